#include "platform/desktop/termination.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace zorv::desktop {

namespace {

int gSignalPair[2] = {-1, -1};

void onSignal(int) {
  const char b = 1;
  // Only async-signal-safe work here: the notifier picks it up on the main thread.
  [[maybe_unused]] const auto n = ::write(gSignalPair[1], &b, 1);
}

}  // namespace

void quitOnTerminationSignals(QCoreApplication& app) {
  if (gSignalPair[0] >= 0) return;
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gSignalPair) != 0) return;
  auto* notifier = new QSocketNotifier(gSignalPair[0], QSocketNotifier::Read, &app);
  QObject::connect(notifier, &QSocketNotifier::activated, &app, [notifier] {
    char b;
    [[maybe_unused]] const auto n = ::read(notifier->socket(), &b, 1);
    QCoreApplication::quit();
  });
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace zorv::desktop
