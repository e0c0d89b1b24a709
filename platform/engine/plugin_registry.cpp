#include "platform/engine/plugin_registry.h"

#include "platform/engine/channel_errors.h"

namespace zorv {

PluginRegistrar& PluginRegistry::registrarFor(const QString& pluginKey) {
  for (auto& r : _registrars) {
    if (r->key() == pluginKey) {
      reportChannelMisuse(QStringLiteral("plug-in %1 registered twice").arg(pluginKey));
      return *r;
    }
  }
  _registrars.push_back(std::make_unique<PluginRegistrar>(pluginKey, *_messenger, _view));
  return *_registrars.back();
}

bool PluginRegistry::hasPlugin(const QString& pluginKey) const {
  for (const auto& r : _registrars) {
    if (r->key() == pluginKey) return true;
  }
  return false;
}

QStringList PluginRegistry::pluginKeys() const {
  QStringList keys;
  for (const auto& r : _registrars) keys << r->key();
  return keys;
}

}  // namespace zorv
