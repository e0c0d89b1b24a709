#include "app/config/remote_config_defaults.h"

#include <QtGlobal>

namespace zorv {

namespace {

QString fromEnv(const char* name, const QString& fallback) {
  const QString v = qEnvironmentVariable(name).trimmed();
  return v.isEmpty() ? fallback : v;
}

}  // namespace

QString builtinWebproxyHost() {
  static const QString v = fromEnv("ZORV_WEBPROXY_HOST", QStringLiteral("live.cdn.zorv.example"));
  return v;
}

QStringList builtinWebproxyConnectIps() {
  return {QStringLiteral("198.51.101.11"), QStringLiteral("198.51.101.12"), QStringLiteral("198.51.101.13"),
          QStringLiteral("198.51.101.14"), QStringLiteral("198.51.101.15")};
}

QString builtinShadowsocksServer() {
  return QStringLiteral("198.51.101.20");
}

QString defaultTlsServerName() {
  return QStringLiteral("www.wikipedia.org");
}

QString builtinResolverPrimary() {
  return QStringLiteral("1.1.1.1");
}
QString builtinResolverSecondary() {
  return QStringLiteral("1.0.0.1");
}

}  // namespace zorv
