#pragma once

// Values the engine would load as they stand, for configurations built in tests.

#include <QString>

namespace zorv::test {

// A REALITY public key: base64url of 32 bytes.
inline const QString kRealityPublicKey = QStringLiteral("Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw");

// A real X.509 certificate in PEM (self-signed for pin.zorv.example), for pinned-certificate
// blocks; the text carries no trailing new line.
QString pinnedCertificatePem();

}  // namespace zorv::test
