#pragma once

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QString>

namespace zorv::test {

// Test-only TLS material under tests/data/tls (see make-certs.sh there). The server
// certificate is signed by the test CA for every host under zorv.example (and *.cdn.zorv.example),
// localhost, 127.0.0.1, 1.1.1.1 and 1.0.0.1; the self-signed one is signed by nobody.
QString testDataPath(const QString& relative);
QSslCertificate testCaCertificate();
QSslCertificate testServerCertificate();
QSslKey testServerKey();
QSslCertificate selfSignedCertificate();
QSslKey selfSignedKey();

// Trusts the test CA (and only it) in the process default TLS configuration while in scope.
class ScopedTrustTestCa {
 public:
  ScopedTrustTestCa();
  ~ScopedTrustTestCa();
  ScopedTrustTestCa(const ScopedTrustTestCa&) = delete;
  ScopedTrustTestCa& operator=(const ScopedTrustTestCa&) = delete;

 private:
  QSslConfiguration _previous;
};

}  // namespace zorv::test
