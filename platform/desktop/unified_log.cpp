#include "platform/desktop/unified_log.h"

#include <cstdio>
#include <mutex>

namespace zorv::desktop {

namespace {
std::mutex gMutex;
LogCapture* gCapture = nullptr;
}  // namespace

void logLine(const QString& line) {
  std::lock_guard lock(gMutex);
  if (gCapture) {
    gCapture->_lines.append(line);
    return;
  }
  const QByteArray bytes = line.toUtf8();
  std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

LogCapture::LogCapture() {
  std::lock_guard lock(gMutex);
  _previous = gCapture;
  gCapture = this;
}

LogCapture::~LogCapture() {
  std::lock_guard lock(gMutex);
  gCapture = _previous;
}

QStringList LogCapture::lines() const {
  std::lock_guard lock(gMutex);
  return _lines;
}

int LogCapture::count(const QString& line) const {
  std::lock_guard lock(gMutex);
  return static_cast<int>(_lines.count(line));
}

QStringList LogCapture::startingWith(const QString& prefix) const {
  std::lock_guard lock(gMutex);
  QStringList out;
  for (const auto& l : _lines)
    if (l.startsWith(prefix)) out.append(l);
  return out;
}

void LogCapture::clear() {
  std::lock_guard lock(gMutex);
  _lines.clear();
}

}  // namespace zorv::desktop
