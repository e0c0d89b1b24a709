// zorv-vpn: the host program. One main window whose content is the engine view, which loads
// the App library; the local VPN system and tunnel stand-in stand in for the operating system's.
#include "host/app_delegate.h"
#include "host/main_flutter_window.h"
#include "platform/core/extra_ca.h"
#include "platform/desktop/termination.h"
#include "platform/desktop/unified_log.h"
#include "platform/netext/local_netext_system.h"
#include "platform/netext/standin_link.h"
#include "platform/sysext/local_sysext_system.h"

#include <QApplication>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMenuBar>
#include <memory>

namespace {

using namespace zorv;

QString appLibraryPath() {
  const QString override = qEnvironmentVariable("ZORV_APP_LIBRARY");
  if (!override.isEmpty()) return override;
  return QCoreApplication::applicationDirPath() + QStringLiteral("/libzorv_app.so");
}

// Where a running instance listens for a second launch: beside the stand-in's socket, in the
// same user-only folder.
QString instanceSocketPath() {
  return QFileInfo(netext::standinSocketPath()).absolutePath() + QStringLiteral("/zorv-vpn.sock");
}

// The program proper, once this process knows it is the only instance.
struct Program {
  netext::LocalNetextSystem vpn;
  sysext::LocalSysExtSystem extensions;
  host::AppDelegate delegate;
  std::unique_ptr<host::MainFlutterWindow> window;
  QLocalServer instance;

  void launch() {
    // The main interface: the window's launch frame, title and menu bar.
    window = std::make_unique<host::MainFlutterWindow>();
    window->setWindowTitle(QStringLiteral("Zorv VPN"));
    window->resize(1024, 720);
    QMenu* appMenu = window->menuBar()->addMenu(QStringLiteral("Zorv VPN"));
    appMenu->addAction(QStringLiteral("Quit Zorv VPN"), QKeySequence::Quit, qApp, &QCoreApplication::quit);
    QMenu* windowMenu = window->menuBar()->addMenu(QStringLiteral("Window"));
    windowMenu->addAction(QStringLiteral("Minimize"), QKeySequence(QStringLiteral("Ctrl+M")), window.get(),
                          &QWidget::showMinimized);
    delegate.setMenus(window->menuBar(), windowMenu);

    window->awakeFromNib(appLibraryPath());
    window->show();
    delegate.applicationDidFinishLaunching();

    const QString path = instanceSocketPath();
    QLocalServer::removeServer(path);
    instance.setSocketOptions(QLocalServer::UserAccessOption);
    if (!instance.listen(path))
      desktop::logLine(QStringLiteral("zorv-vpn: cannot listen for a second launch"));
    QObject::connect(&instance, &QLocalServer::newConnection, &instance, [this] {
      while (QLocalSocket* s = instance.nextPendingConnection()) {
        s->deleteLater();
        delegate.applicationShouldHandleReopen(window->isVisible());
      }
    });
  }
};

}  // namespace

int main(int argc, char** argv) {
  // The names come first: the data paths derive from them.
  QCoreApplication::setOrganizationName(QStringLiteral("Zorv"));
  QCoreApplication::setApplicationName(QStringLiteral("Zorv VPN"));
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  desktop::quitOnTerminationSignals(app);
  if (trustExtraCaFromEnvironment())
    desktop::logLine(QStringLiteral("zorv-vpn: trusting the extra CA of this run"));

  std::unique_ptr<Program> program;
  // A second launch hands over to the running instance (its reopen) and ends.
  auto* probe = new QLocalSocket(&app);
  QObject::connect(probe, &QLocalSocket::connected, &app, [probe] {
    probe->disconnectFromServer();
    QCoreApplication::exit(0);
  });
  QObject::connect(probe, &QLocalSocket::errorOccurred, &app, [&program, probe] {
    probe->deleteLater();
    if (program) return;
    program = std::make_unique<Program>();
    program->launch();
  });
  // From inside the loop: a local connection can complete within the call itself.
  QMetaObject::invokeMethod(
      probe, [probe] { probe->connectToServer(instanceSocketPath()); }, Qt::QueuedConnection);
  const int code = app.exec();
  // Quitting leaves the tunnel to the stand-in, as the real extension outlives the app.
  program.reset();
  return code;
}
