#include "platform/core/extra_ca.h"

#include "platform/core/network_policy.h"

#include <QSslCertificate>
#include <QSslConfiguration>

namespace zorv {

bool trustExtraCaFromEnvironment() {
  const QString path = qEnvironmentVariable("ZORV_TRUST_CA");
  if (path.isEmpty() || !networkPolicy().loopbackOnly()) return false;
  const QList<QSslCertificate> extra = QSslCertificate::fromPath(path, QSsl::Pem);
  if (extra.isEmpty()) return false;
  QSslConfiguration config = QSslConfiguration::defaultConfiguration();
  QList<QSslCertificate> cas = config.caCertificates();
  cas += extra;
  config.setCaCertificates(cas);
  QSslConfiguration::setDefaultConfiguration(config);
  return true;
}

}  // namespace zorv
