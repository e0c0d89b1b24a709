#include "app/config/service_constants.h"

#include <QByteArray>
#include <QtGlobal>

namespace zorv::service {

QString fromEnvironment(const char* name, const QString& fallback) {
  const QByteArray value = qgetenv(name);
  return value.isEmpty() ? fallback : QString::fromUtf8(value);
}

QString apiGatewayHost() {
  return fromEnvironment("ZORV_API_HOST", QStringLiteral("api.zorv.example"));
}

QString payloadHost() {
  return fromEnvironment("ZORV_PAYLOAD_HOST", QStringLiteral("cdn.zorv.example"));
}

const QStringList& adDomainSuffixes() {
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
  static const QStringList list = {"mask.icloud.com", "mask-h2.icloud.com", "mask-canary.icloud.com",
                                   "mask-api.icloud.com"};
  return list;
}

}  // namespace zorv::service
