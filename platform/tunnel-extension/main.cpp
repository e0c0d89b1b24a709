// zorv-tunnel-standin: stands in for the packet-tunnel extension on this machine.
#include "platform/desktop/termination.h"
#include "platform/netext/standin_link.h"
#include "platform/tunnel-extension/tunnel_standin.h"

#include <QCoreApplication>
#include <QTimer>
#include <csignal>
#include <cstdio>

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // Like the real extension, it is not tied to the terminal or the program that started it.
  std::signal(SIGHUP, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  // SIGTERM and SIGINT end it as a stop does: its own socket and pid file go with it.
  zorv::desktop::quitOnTerminationSignals(app);
  const QStringList args = app.arguments();
  const qsizetype at = args.indexOf(QStringLiteral("--socket"));
  const QString path = at >= 0 && at + 1 < args.size() ? args[at + 1] : zorv::netext::standinSocketPath();
  zorv::tunnel::TunnelStandin standin;
  if (!standin.listen(path)) {
    if (standin.anotherAnswers()) {
      // The host links to whichever stand-in answers on the socket; that one carries on.
      std::fprintf(stderr, "zorv-tunnel-standin: another stand-in answers on %s; leaving it be and exiting\n",
                   qPrintable(path));
      return zorv::tunnel::TunnelStandin::kExitAnotherAnswers;
    }
    std::fprintf(stderr, "zorv-tunnel-standin: cannot listen on %s: %s\n", qPrintable(path),
                 qPrintable(standin.listenError()));
    return 1;
  }
  // Let the last status frame leave before the process goes.
  QObject::connect(&standin, &zorv::tunnel::TunnelStandin::finished, &app,
                   [] { QTimer::singleShot(100, qApp, &QCoreApplication::quit); });
  // The socket and pid file go with `standin`, while they are still its own.
  return app.exec();
}
