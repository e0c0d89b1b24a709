#include "platform/netext/standin_link.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QtEndian>
#include <sys/stat.h>
#include <unistd.h>

namespace zorv::netext {

QByteArray encodeStandinFrame(const Json& message) {
  const std::string text = message.dump(-1, ' ', false, Json::error_handler_t::replace);
  QByteArray out(4, '\0');
  qToBigEndian(static_cast<quint32>(text.size()), out.data());
  out.append(text.data(), static_cast<qsizetype>(text.size()));
  return out;
}

std::vector<Json> StandinFrameDecoder::feed(const QByteArray& bytes) {
  std::vector<Json> out;
  if (_failed) return out;
  _buffer += bytes;
  while (_buffer.size() >= 4) {
    const quint32 length = qFromBigEndian<quint32>(_buffer.constData());
    if (length > kMaxStandinFrameBytes) {
      _failed = true;
      break;
    }
    if (_buffer.size() < 4 + static_cast<qsizetype>(length)) break;
    const char* begin = _buffer.constData() + 4;
    Json message = Json::parse(begin, begin + length, nullptr, false);
    _buffer.remove(0, 4 + static_cast<qsizetype>(length));
    if (message.is_discarded() || !message.is_object()) {
      _failed = true;
      break;
    }
    out.push_back(std::move(message));
  }
  if (_failed) {
    _buffer.clear();
    out.clear();
  }
  return out;
}

bool ensureUserOnlyDir(const QString& dir) {
  const QByteArray path = QFile::encodeName(dir);
  if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(path.constData(), &st) != 0) return false;
  // Somebody else's folder, a link, or one others can enter is not a place for our socket.
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

QString standinSocketPath() {
  const QString override = qEnvironmentVariable("ZORV_STANDIN_SOCKET");
  if (!override.isEmpty()) return override;
  const QString name = QStringLiteral("/zorv-tunnel.sock");
  QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (!dir.isEmpty()) dir += QStringLiteral("/zorv-vpn");
  if (dir.isEmpty() || QFile::encodeName(dir + name).size() >= 107 || !ensureUserOnlyDir(dir))
    dir = QStringLiteral("/tmp/zorv-vpn-%1").arg(::getuid());
  ensureUserOnlyDir(dir);
  return dir + name;
}

}  // namespace zorv::netext
