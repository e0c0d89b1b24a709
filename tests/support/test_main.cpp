#include <QApplication>
#include <gtest/gtest.h>

#include <csignal>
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
}  // namespace

// Every test binary runs inside one QApplication (offscreen), so event-loop, network and
// widget code all have what they need.
int main(int argc, char** argv) {
  std::signal(SIGSEGV, printCrash);
  std::signal(SIGABRT, printCrash);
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
