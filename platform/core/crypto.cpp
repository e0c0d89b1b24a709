#include "platform/core/crypto.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

#include "platform/core/text.h"

namespace zorv {

QByteArray sha256(const QByteArray& data) {
  return QCryptographicHash::hash(data, QCryptographicHash::Sha256);
}

QString sha256Hex(const QByteArray& data) {
  return toHex(sha256(data));
}

QByteArray secureRandomBytes(int count) {
  QByteArray out(count, Qt::Uninitialized);
  auto* gen = QRandomGenerator::system();
  for (int i = 0; i < count; ++i) out[i] = static_cast<char>(gen->bounded(256));
  return out;
}

QString uuidV4() {
  QByteArray b = secureRandomBytes(16);
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
  const QString h = toHex(b);
  return h.mid(0, 8) + '-' + h.mid(8, 4) + '-' + h.mid(12, 4) + '-' + h.mid(16, 4) + '-' + h.mid(20, 12);
}

}  // namespace zorv
