#include "host/main_flutter_window.h"

#include <QCloseEvent>

namespace zorv::host {

QStringList generatedPluginKeys() {
  return {QStringLiteral("AppLinksPlugin"),     QStringLiteral("PackageInfoPlugin"),
          QStringLiteral("PathProviderPlugin"), QStringLiteral("SharePlugin"),
          QStringLiteral("PreferencesPlugin"),  QStringLiteral("UrlLauncherPlugin")};
}

void registerGeneratedPlugins(PluginRegistry& registry) {
  for (const QString& key : generatedPluginKeys()) registry.registrarFor(key);
}

MainFlutterWindow::MainFlutterWindow(QWidget* parent)
    : QMainWindow(parent), _tunnelChannel(std::make_unique<TunnelChannel>()) {}

MainFlutterWindow::~MainFlutterWindow() = default;

void MainFlutterWindow::awakeFromNib(const QString& libraryPath) {
  auto* view = new EngineView();
  _view = view;
  // Installing the content must not resize the window.
  const QRect frame = geometry();
  setCentralWidget(view);
  setGeometry(frame);
  setMinimumSize(kMinimumWindowWidth, kMinimumWindowHeight);
  setAttribute(Qt::WA_DeleteOnClose, false);
  registerGeneratedPlugins(view->pluginRegistry());
  _tunnelChannel->registerWith(view->messenger());
  // The App's own code runs on a later turn of the event loop, after the channels stand.
  view->load(libraryPath);
}

void MainFlutterWindow::closeEvent(QCloseEvent* event) {
  hide();
  event->ignore();
}

}  // namespace zorv::host
