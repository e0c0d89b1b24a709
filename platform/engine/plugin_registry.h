#pragma once

#include "platform/engine/binary_messenger.h"

#include <QString>
#include <QStringList>
#include <memory>
#include <vector>

class QWidget;

namespace zorv {

// What one plug-in gets from the engine: the host side of the messenger, to create its
// channels on, and the view it serves.
class PluginRegistrar {
 public:
  PluginRegistrar(QString key, BinaryMessenger& messenger, QWidget* view)
      : _key(std::move(key)), _messenger(&messenger), _view(view) {}
  const QString& key() const { return _key; }
  BinaryMessenger& messenger() const { return *_messenger; }
  QWidget* view() const { return _view; }

 private:
  QString _key;
  BinaryMessenger* _messenger;
  QWidget* _view;
};

// The host registers its plug-ins here, one registrar per plug-in key, and the order of
// registration is kept. Asking twice for one key is a programming error (reported as channel
// misuse); the first registrar is handed out again.
class PluginRegistry {
 public:
  PluginRegistry(BinaryMessenger& messenger, QWidget* view) : _messenger(&messenger), _view(view) {}
  PluginRegistry(const PluginRegistry&) = delete;
  PluginRegistry& operator=(const PluginRegistry&) = delete;

  PluginRegistrar& registrarFor(const QString& pluginKey);
  bool hasPlugin(const QString& pluginKey) const;
  // Plug-in keys in the order they were registered.
  QStringList pluginKeys() const;

 private:
  BinaryMessenger* _messenger;
  QWidget* _view;
  std::vector<std::unique_ptr<PluginRegistrar>> _registrars;
};

}  // namespace zorv
