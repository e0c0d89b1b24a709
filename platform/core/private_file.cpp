#include "platform/core/private_file.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace zorv {

bool writePrivateFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QSaveFile out(path);
  // Unbuffered, so a write the file system refuses (a full disk) fails at the write. Buffered,
  // the bytes would only go out in the flush inside commit(), whose failure commit() ignores: it
  // would then put a short or empty file in place of a good one.
  const char* failed = nullptr;
  QString reason;
  if (!out.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
    failed = "create a file beside";
  } else if (!out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
    failed = "restrict the permissions of";
  } else if (errno = 0; out.write(bytes) != bytes.size()) {
    failed = "write";
    if (errno != 0) reason = QString::fromLocal8Bit(std::strerror(errno));
  } else if (::fsync(out.handle()) != 0) {
    // Some file systems only find out here that the space is gone.
    failed = "sync";
    reason = QString::fromLocal8Bit(std::strerror(errno));
  } else if (!out.commit()) {
    failed = "replace";
  }
  if (!failed) return true;
  if (reason.isEmpty()) reason = out.errorString();
  // The unfinished copy goes with `out`; the previous file was never touched.
  qWarning().noquote() << QStringLiteral("private file: could not %1 %2 (%3); the previous file stays")
                              .arg(QLatin1String(failed), path, reason);
  return false;
}

namespace {

FileRead readFromSystem(const QString& path) {
  FileRead out;
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return out;
    out.outcome = FileRead::Outcome::Failed;
    out.reason = QString::fromLocal8Bit(std::strerror(errno));
    return out;
  }
  // A directory in its place fails here too (EISDIR).
  int error = 0;
  char buffer[64 * 1024];
  while (error == 0) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0)
      out.bytes.append(buffer, n);
    else if (n == 0)
      break;
    else if (errno != EINTR)
      error = errno;
  }
  ::close(fd);
  if (error != 0) {
    out.outcome = FileRead::Outcome::Failed;
    out.reason = QString::fromLocal8Bit(std::strerror(error));
    out.bytes.clear();
  } else {
    out.outcome = FileRead::Outcome::Read;
  }
  return out;
}

std::function<FileRead(const QString&)> gFileReader;

}  // namespace

FileRead readWholeFile(const QString& path) {
  return gFileReader ? gFileReader(path) : readFromSystem(path);
}

void setFileReaderForTesting(std::function<FileRead(const QString& path)> reader) {
  gFileReader = std::move(reader);
}

std::optional<Json> PrivateJsonFile::load() {
  const FileRead read = readWholeFile(_path);
  switch (read.outcome) {
    case FileRead::Outcome::Absent:
      return std::nullopt;
    case FileRead::Outcome::Failed:
      // Not corrupt, only out of reach: what it holds may be whole, so nothing may replace it.
      _unreadable = true;
      qWarning().noquote() << QStringLiteral(
                                  "private file: could not read %1 (%2); it stays as it is and is not "
                                  "written over, the values in use are the defaults")
                                  .arg(_path, read.reason);
      return std::nullopt;
    case FileRead::Outcome::Read:
      break;
  }
  Json doc = Json::parse(read.bytes.constData(), read.bytes.constData() + read.bytes.size(), nullptr, false);
  if (doc.is_object()) return doc;
  const QString aside = _path + QStringLiteral(".corrupt");
  QFile::remove(aside);
  const bool moved = QFile::rename(_path, aside);
  // The name only: the content may hold secrets.
  qWarning().noquote() << (moved ? QStringLiteral(
                                       "private file: %1 does not hold a JSON object; set aside as %2")
                                       .arg(_path, aside)
                                 : QStringLiteral("private file: %1 does not hold a JSON object and could "
                                                  "not be set aside")
                                       .arg(_path));
  return std::nullopt;
}

bool PrivateJsonFile::write(const Json& doc) {
  if (_unreadable) {
    qWarning().noquote()
        << QStringLiteral("private file: not writing over %1, which could not be read").arg(_path);
    return false;
  }
  return writePrivateFile(_path,
                          QByteArray::fromStdString(doc.dump(1, ' ', false, Json::error_handler_t::replace)));
}

}  // namespace zorv
