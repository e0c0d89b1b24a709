#include "app/config/builtin_credentials.h"

#include "app/config/service_constants.h"

namespace zorv {

QString builtinShadowsocksKey() {
  static const QString key =
      service::fromEnvironment("ZORV_BUILTIN_SHADOWSOCKS_KEY", QStringLiteral("Qm7TzLe3VbR8yNc1HsKuOw=="));
  return key;
}

QString builtinRealityUserId() {
  return service::fromEnvironment("ZORV_BUILTIN_REALITY_USER_ID",
                                  QStringLiteral("5b3f07d1-a26c-4e9b-b7d2-1c0fa9e36b58"));
}

QString builtinRealityPublicKey() {
  return service::fromEnvironment("ZORV_BUILTIN_REALITY_PUBLIC_KEY",
                                  QStringLiteral("Vr2kTq9LmXc7Jf0PsWb4NyYe3GtRz8UaHdM1oKgBi5E"));
}

QString builtinRealityShortId() {
  return service::fromEnvironment("ZORV_BUILTIN_REALITY_SHORT_ID", QStringLiteral("3a9c0b61e8d2f475"));
}

}  // namespace zorv
