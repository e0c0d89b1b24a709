#include "app/config/builtin_credentials.h"

#include "app/config/service_constants.h"

namespace zorv {

QString builtinShadowsocksKey() {
  static const QString key =
      service::fromEnvironment("ZORV_BUILTIN_SHADOWSOCKS_KEY", QStringLiteral("Qm7TzLe3VbR8yNc1HsKuOw=="));
  return key;
}

}  // namespace zorv
