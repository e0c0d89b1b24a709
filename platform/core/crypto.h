#pragma once

#include <QByteArray>
#include <QString>

namespace zorv {

QByteArray sha256(const QByteArray& data);
// Lower-case hex of SHA-256.
QString sha256Hex(const QByteArray& data);
// Bytes from the operating system's secure generator.
QByteArray secureRandomBytes(int count);
// A random (version 4) UUID in lower-case canonical form.
QString uuidV4();

}  // namespace zorv
