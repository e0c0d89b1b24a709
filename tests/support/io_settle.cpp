#include "support/io_settle.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <sys/syscall.h>
#include <unistd.h>

namespace zorv::test {
namespace {

// Counts every event the main thread delivers, whichever dispatcher is in use.
class EventCounter : public QObject {
 public:
  EventCounter() { QCoreApplication::instance()->installEventFilter(this); }
  ~EventCounter() override {
    if (auto* app = QCoreApplication::instance()) app->removeEventFilter(this);
  }
  bool eventFilter(QObject*, QEvent*) override {
    ++count;
    return false;
  }
  std::uint64_t count = 0;
};

// Whether another thread of this process is running or waiting for a CPU (an HTTP thread in the
// middle of a TLS exchange, say): its answer is still to come.
bool otherThreadRunnable() {
  const long self = static_cast<long>(::syscall(SYS_gettid));
  const QStringList tids =
      QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
  for (const QString& tid : tids) {
    if (tid.toLong() == self) continue;
    QFile stat(QStringLiteral("/proc/self/task/%1/stat").arg(tid));
    if (!stat.open(QIODevice::ReadOnly)) continue;
    const QByteArray line = stat.readAll();
    // The state follows the parenthesised command name, which may itself hold spaces.
    const qsizetype close = line.lastIndexOf(')');
    if (close < 0 || close + 2 >= line.size()) continue;
    const char state = line.at(close + 2);
    if (state == 'R' || state == 'D') return true;
  }
  return false;
}

}  // namespace

bool settleIo(const std::function<bool()>& done, int quietMs, int capMs) {
  if (!QCoreApplication::instance()) return true;
  EventCounter counter;
  QDeadlineTimer cap(capMs);
  QElapsedTimer quiet;
  quiet.start();
  while (!(done && done())) {
    const std::uint64_t before = counter.count;
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    if (counter.count != before || otherThreadRunnable()) {
      quiet.restart();
    } else if (quiet.elapsed() >= quietMs) {
      return true;
    }
    if (cap.hasExpired()) return false;
    QThread::usleep(200);
  }
  return true;
}

bool stepUntil(VirtualClock& clock, const std::function<bool()>& done, std::int64_t budgetMs,
               std::int64_t stepMs, int quietMs) {
  for (std::int64_t spent = 0; spent < budgetMs; spent += stepMs) {
    settleIo(done, quietMs);
    if (done()) return true;
    clock.advance(stepMs);
  }
  settleIo(done, quietMs);
  return done();
}

}  // namespace zorv::test
