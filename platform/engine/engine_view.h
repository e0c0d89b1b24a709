#pragma once

#include "platform/engine/app_entry.h"
#include "platform/engine/binary_messenger.h"
#include "platform/engine/in_process_messenger.h"
#include "platform/engine/plugin_registry.h"

#include <QLibrary>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <memory>

class QLabel;

namespace zorv {

// The UI engine's view: owns the engine's message pipe and plug-in registry, loads the App
// library and hosts the root widget the library returns. The host creates it, registers its
// plug-ins and channels on messenger(), then loads the library; the library's first
// messages are delivered after that, once the event loop runs.
class EngineView : public QWidget {
  Q_OBJECT
 public:
  explicit EngineView(QWidget* parent = nullptr);
  ~EngineView() override;

  // The host's side of the pipe.
  BinaryMessenger& messenger() { return _engine->host(); }
  // The App's side, as the library's entry function gets it; tests speak as the App through it.
  BinaryMessenger& appMessenger() { return _engine->app(); }
  PluginRegistry& pluginRegistry() { return *_plugins; }

  // Loads the library at `libraryPath`, calls its entry function with the App side of the
  // pipe and shows the root widget. On failure returns false, keeps the reason in
  // errorString() and shows it in the view instead. Only one library is ever loaded; it is
  // never unloaded, since its widgets and types may be referenced to the end.
  bool load(const QString& libraryPath);

  bool isLoaded() const { return !_root.isNull(); }
  QWidget* rootWidget() const { return _root.data(); }
  const QString& errorString() const { return _error; }

 private:
  bool fail(const QString& reason);

  std::unique_ptr<InProcessMessenger> _engine;
  std::unique_ptr<PluginRegistry> _plugins;
  QLibrary _library;
  QPointer<QWidget> _root;
  QLabel* _errorLabel = nullptr;
  QString _error;
  bool _attempted = false;
};

}  // namespace zorv
