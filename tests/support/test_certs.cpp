#include "support/test_certs.h"

#include <QFile>
#include <stdexcept>

namespace zorv::test {

namespace {
QByteArray readData(const QString& relative) {
  QFile f(testDataPath(relative));
  if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("missing test data: " + relative.toStdString());
  return f.readAll();
}
QSslCertificate certAt(const QString& relative) {
  const auto certs = QSslCertificate::fromData(readData(relative), QSsl::Pem);
  if (certs.isEmpty()) throw std::runtime_error("bad certificate: " + relative.toStdString());
  return certs.first();
}
QSslKey keyAt(const QString& relative) {
  QSslKey key(readData(relative), QSsl::Rsa, QSsl::Pem);
  if (key.isNull()) throw std::runtime_error("bad key: " + relative.toStdString());
  return key;
}
}  // namespace

QString testDataPath(const QString& relative) {
  return QStringLiteral(ZORV_TEST_DATA_DIR "/") + relative;
}

QSslCertificate testCaCertificate() {
  return certAt(QStringLiteral("tls/ca.pem"));
}
QSslCertificate testServerCertificate() {
  return certAt(QStringLiteral("tls/server.pem"));
}
QSslKey testServerKey() {
  return keyAt(QStringLiteral("tls/server.key"));
}
QSslCertificate selfSignedCertificate() {
  return certAt(QStringLiteral("tls/selfsigned.pem"));
}
QSslKey selfSignedKey() {
  return keyAt(QStringLiteral("tls/selfsigned.key"));
}

ScopedTrustTestCa::ScopedTrustTestCa() : _previous(QSslConfiguration::defaultConfiguration()) {
  QSslConfiguration config = _previous;
  config.setCaCertificates({testCaCertificate()});
  QSslConfiguration::setDefaultConfiguration(config);
}

ScopedTrustTestCa::~ScopedTrustTestCa() {
  QSslConfiguration::setDefaultConfiguration(_previous);
}

}  // namespace zorv::test
