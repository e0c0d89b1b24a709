#include "app/config/builtin_credentials.h"

#include <QtGlobal>

namespace zorv {

QString builtinShadowsocksKey() {
  static const QString key = [] {
    const QString v = qEnvironmentVariable("ZORV_BUILTIN_SHADOWSOCKS_KEY").trimmed();
    return v.isEmpty() ? QStringLiteral("Qm7TzLe3VbR8yNc1HsKuOw==") : v;
  }();
  return key;
}

}  // namespace zorv
