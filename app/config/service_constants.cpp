/*
 * Supplies the service's host names, fixed addresses, domain lists and public links. Most hosts go
 * through fromEnvironment, so a non-blank environment variable replaces the built-in default. The
 * addresses, resolvers and support bot link are fixed literals. The lists and the web-proxy host
 * are built once per process and returned from static locals.
 */
#include "app/config/service_constants.h"

#include <QByteArray>
#include <QtGlobal>

namespace zorv::service {

// Trims before testing, so a whitespace-only value counts as unset and " h " yields "h".
QString fromEnvironment(const char* name, const QString& fallback) {
  const QString value = qEnvironmentVariable(name).trimmed();
  return value.isEmpty() ? fallback : value;
}

QString apiGatewayHost() {
  // Read again on every call, so a change to the environment reaches the next caller.
  return fromEnvironment("ZORV_API_HOST", QStringLiteral("api.zorv.example"));
}

QString payloadHost() {
  return fromEnvironment("ZORV_PAYLOAD_HOST", QStringLiteral("cdn.zorv.example"));
}

QString builtinWebproxyHost() {
  // Unlike the other hosts, it reads the environment only on the first call; later changes are not
  // seen.
  static const QString v = fromEnvironment("ZORV_WEBPROXY_HOST", QStringLiteral("live.cdn.zorv.example"));
  return v;
}

// Builds a new list on every call.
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

QString realityCamouflageHost() {
  return fromEnvironment("ZORV_REALITY_CAMOUFLAGE_HOST", QStringLiteral("www.microsoft.com"));
}

QString builtinResolverPrimary() {
  return QStringLiteral("1.1.1.1");
}

QString builtinResolverSecondary() {
  return QStringLiteral("1.0.0.1");
}

const QStringList& adDomainSuffixes() {
  // Initialised once on first call, which the language makes safe across threads, then returned by
  // reference without copying.
  static const QStringList list = {
      "doubleclick.net",
      "googlesyndication.com",
      "googleadservices.com",
      "google-analytics.com",
      "adservice.google.com",
      "app-measurement.com",
      "adnxs.com",
      "adsrvr.org",
      "criteo.com",
      "criteo.net",
      "taboola.com",
      "outbrain.com",
      "scorecardresearch.com",
      "moatads.com",
      "amazon-adsystem.com",
      "ads.yahoo.com",
      "advertising.com",
      "pubmatic.com",
      "rubiconproject.com",
      "openx.net",
      "appsflyer.com",
      "adjust.com",
  };
  return list;
}

const QStringList& privateRelayHosts() {
  // Same once-built static list as the ad suffixes.
  static const QStringList list = {"mask.icloud.com", "mask-h2.icloud.com", "mask-canary.icloud.com",
                                   "mask-api.icloud.com"};
  return list;
}

QString webPortalHost() {
  return fromEnvironment("ZORV_WEB_PORTAL_HOST", QStringLiteral("portal.zorv.example"));
}

QString captivePortalHost() {
  return fromEnvironment("ZORV_CAPTIVE_PORTAL_HOST", QStringLiteral("captive.zorv.example"));
}

QString connectivityCheckHost() {
  return fromEnvironment("ZORV_CONNECTIVITY_CHECK_HOST", QStringLiteral("connectivity.zorv.example"));
}

QUrl connectivityCheckUrl() {
  // Uses the current connectivityCheckHost, so its override applies here too. %1 inserts the host
  // as is, so a host carrying a port ends up in the URL unchanged.
  return QUrl(QStringLiteral("https://%1/generate_204").arg(connectivityCheckHost()));
}

QString publicCdnHost() {
  return fromEnvironment("ZORV_PUBLIC_CDN_HOST", QStringLiteral("edge.zorv.example"));
}

QString aiApiHost() {
  return fromEnvironment("ZORV_AI_API_HOST", QStringLiteral("ai-api.zorv.example"));
}

QString encyclopediaHost() {
  return fromEnvironment("ZORV_ENCYCLOPEDIA_HOST", QStringLiteral("encyclopedia.zorv.example"));
}

QString nameCheckHost() {
  // The variable is ZORV_CONNECTIVITY_204_HOST, not one named after this function.
  return fromEnvironment("ZORV_CONNECTIVITY_204_HOST", QStringLiteral("check.zorv.example"));
}

QString exitEchoHost() {
  return fromEnvironment("ZORV_ECHO_HOST", QStringLiteral("echo.zorv.example"));
}

QString stunHostPrimary() {
  return fromEnvironment("ZORV_STUN_HOST", QStringLiteral("stun.zorv.example"));
}

QString stunHostSecondary() {
  return fromEnvironment("ZORV_STUN_HOST_2", QStringLiteral("stun2.zorv.example"));
}

QString siteOrigin() {
  // A full origin with scheme. _base appends "/" and a language code, so a trailing slash here
  // would double it.
  return fromEnvironment("ZORV_SITE_ORIGIN", QStringLiteral("https://www.zorv.example"));
}

const QMap<QString, QString>& telegramChannelLinks() {
  // A QMap, so iteration runs in language-code order, not in the order written.
  static const QMap<QString, QString> links = {
      {"ru", "https://t.zorv.example/zorv_vpn_ru"}, {"en", "https://t.zorv.example/zorv_vpn"},
      {"tr", "https://t.zorv.example/zorv_vpn_tr"}, {"ar", "https://t.zorv.example/zorv_vpn_ar"},
      {"id", "https://t.zorv.example/zorv_vpn_id"}, {"hi", "https://t.zorv.example/zorv_vpn_hi"},
      {"th", "https://t.zorv.example/zorv_vpn_th"}, {"ms", "https://t.zorv.example/zorv_vpn_ms"},
  };
  return links;
}

QString telegramSupportBotLink() {
  return QStringLiteral("https://t.zorv.example/zorv_support_bot");
}

QString supportEmail() {
  // Overridable like the hosts, although it is an address, not a host.
  return fromEnvironment("ZORV_SUPPORT_EMAIL", QStringLiteral("support@zorv.example"));
}

}  // namespace zorv::service
