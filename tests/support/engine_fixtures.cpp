/*
 * Reads the certificate PEM from the test data directory once and caches the trimmed text; an
 * unreadable file caches an empty string.
 */
#include "support/engine_fixtures.h"

#include <QFile>

namespace zorv::test {

QString pinnedCertificatePem() {
  static const QString pem = [] {
    QFile f(QStringLiteral(ZORV_TEST_DATA_DIR "/remote_config_cert.pem"));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).trimmed() : QString();
  }();
  return pem;
}

}  // namespace zorv::test
