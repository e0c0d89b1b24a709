#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <execinfo.h>
#include <unistd.h>

#include "platform/engine/channel_errors.h"

namespace {
// A crash in a test prints where it happened before the process goes, so a rare one in CI
// leaves something to read.
void printCrash(int sig) {
  void* frames[64];
  const int n = backtrace(frames, 64);
  const char msg[] = "\n*** test process crashed; backtrace:\n";
  (void)!write(STDERR_FILENO, msg, sizeof msg - 1);
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// Points the home and every per-user folder at `root`, so the run neither reads what an
// earlier one left nor writes into the home of whoever runs it. Child processes inherit it.
bool useOwnDataFolders(const QString& root) {
  const struct {
    const char* variable;
    const char* folder;
  } homes[] = {{"HOME", "home"},
               {"XDG_DATA_HOME", "data"},
               {"XDG_CONFIG_HOME", "config"},
               {"XDG_CACHE_HOME", "cache"},
               {"XDG_STATE_HOME", "state"},
               {"XDG_RUNTIME_DIR", "runtime"}};
  for (const auto& h : homes) {
    const QString path = root + QLatin1Char('/') + QLatin1String(h.folder);
    // The runtime folder must be ours alone, or the toolkit will not use it.
    if (!QDir().mkpath(path) ||
        !QFile::setPermissions(path,
                               QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner))
      return false;
    qputenv(h.variable, QFile::encodeName(path));
  }
  return true;
}
}  // namespace

// Every test binary runs inside one QApplication (offscreen), so event-loop, network and
// widget code all have what they need.
int main(int argc, char** argv) {
  std::signal(SIGSEGV, printCrash);
  std::signal(SIGABRT, printCrash);
  // Made before the application object, which may already look at these folders; removed at exit.
  QTemporaryDir dataRoot(QDir::tempPath() + QStringLiteral("/zorv-tests-XXXXXX"));
  if (!dataRoot.isValid() || !useOwnDataFolders(dataRoot.path())) {
    std::fprintf(stderr, "test main: could not make a data folder of its own\n");
    return 1;
  }
  // Tests may reach loopback addresses only, whoever starts them.
  qputenv("ZORV_LOOPBACK_ONLY", "1");
  qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("zorv-vpn-tests"));
  ::testing::InitGoogleTest(&argc, argv);
  // Answering a call twice and the like is a failure in every test build, not just a log line.
  zorv::setChannelMisuseHandler([](const QString& what) { ADD_FAILURE() << what.toStdString(); });
  const int result = RUN_ALL_TESTS();
  // Objects handed to deleteLater (network managers with their worker threads among them) are
  // deleted here, as a running app's exec() would on its way out. Left alone, such a thread
  // can still be delivering events while the application object is torn down.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
  return result;
}
