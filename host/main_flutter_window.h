#pragma once

#include "host/tunnel_channel.h"
#include "platform/engine/engine_view.h"

#include <QMainWindow>
#include <QPointer>
#include <memory>

namespace zorv::host {

inline constexpr int kMinimumWindowWidth = 820;
inline constexpr int kMinimumWindowHeight = 620;

// The plug-in keys registered for the App, in registration order. The App reaches these
// facilities in-process through the platform library; the keys keep the registration order.
QStringList generatedPluginKeys();
void registerGeneratedPlugins(PluginRegistry& registry);

// The main window: its content is the engine view, it owns the tunnel channel for its whole
// life, and closing it only hides it.
class MainFlutterWindow : public QMainWindow {
  Q_OBJECT
 public:
  explicit MainFlutterWindow(QWidget* parent = nullptr);
  ~MainFlutterWindow() override;

  // Sets the window up (engine view, frame, minimum size, plug-ins, channels) and then loads
  // the App library at `libraryPath`; a library that cannot start leaves the view's message.
  void awakeFromNib(const QString& libraryPath);

  TunnelChannel* tunnelChannel() const { return _tunnelChannel.get(); }
  EngineView* engineView() const { return _view; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  std::unique_ptr<TunnelChannel> _tunnelChannel;
  QPointer<EngineView> _view;
};

}  // namespace zorv::host
