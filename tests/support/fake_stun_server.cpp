#include "support/fake_stun_server.h"

#include <QNetworkDatagram>
#include <stdexcept>

namespace zorv::test {

namespace {
constexpr quint32 kCookie = 0x2112A442;

void put16(QByteArray& out, quint16 v) {
  out.append(static_cast<char>(v >> 8));
  out.append(static_cast<char>(v & 0xFF));
}
void put32(QByteArray& out, quint32 v) {
  put16(out, static_cast<quint16>(v >> 16));
  put16(out, static_cast<quint16>(v & 0xFFFF));
}
}  // namespace

std::optional<QByteArray> stunRequestTransaction(const QByteArray& d) {
  if (d.size() < 20) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(d.constData());
  const quint32 cookie = (quint32(p[4]) << 24) | (quint32(p[5]) << 16) | (quint32(p[6]) << 8) | p[7];
  if (p[0] != 0x00 || p[1] != 0x01 || cookie != kCookie) return std::nullopt;
  return d.mid(8, 12);
}

QByteArray stunBindingSuccess(const QByteArray& transaction, const QHostAddress& address, quint16 port,
                              std::initializer_list<StunAttr> attrs) {
  QByteArray body;
  for (StunAttr a : attrs) {
    if (a == StunAttr::XorMappedIpv6) {
      put16(body, 0x0020);
      put16(body, 20);
      body.append('\0');
      body.append('\x02');
      put16(body, port ^ 0x2112);
      for (int i = 0; i < 16; ++i) body.append(static_cast<char>(i == 15 ? 1 : 0));
      continue;
    }
    const bool xored = a == StunAttr::XorMapped;
    put16(body, xored ? 0x0020 : 0x0001);
    put16(body, 8);
    body.append('\0');
    body.append('\x01');
    put16(body, xored ? (port ^ 0x2112) : port);
    put32(body, xored ? (address.toIPv4Address() ^ kCookie) : address.toIPv4Address());
  }
  QByteArray out;
  put16(out, 0x0101);
  put16(out, static_cast<quint16>(body.size()));
  put32(out, kCookie);
  out += transaction.left(12).leftJustified(12, '\0');
  return out + body;
}

FakeStunServer::FakeStunServer() {
  if (!_socket.bind(QHostAddress(QHostAddress::LocalHost), 0))
    throw std::runtime_error("fake STUN server cannot bind on loopback");
  connect(&_socket, &QUdpSocket::readyRead, this, &FakeStunServer::onReadyRead);
}

void FakeStunServer::onReadyRead() {
  while (_socket.hasPendingDatagrams()) {
    const QNetworkDatagram d = _socket.receiveDatagram();
    const auto txn = stunRequestTransaction(d.data());
    if (!txn) continue;
    ++_seen;
    emit requestReceived();
    if (mode == Mode::Silent || (answerLimit && _answered >= *answerLimit)) continue;
    const QHostAddress address = mappedAddress.value_or(d.senderAddress());
    const quint16 port = mappedPort.value_or(static_cast<quint16>(d.senderPort()));
    QByteArray answer;
    switch (mode) {
      case Mode::XorMapped:
        answer = stunBindingSuccess(*txn, address, port, {StunAttr::XorMapped});
        break;
      case Mode::Mapped:
        answer = stunBindingSuccess(*txn, address, port, {StunAttr::Mapped});
        break;
      case Mode::MappedThenXor: {
        answer = stunBindingSuccess(*txn, address, port, {StunAttr::Mapped});
        const QByteArray second =
            stunBindingSuccess(*txn, address, static_cast<quint16>(port + 1), {StunAttr::XorMapped});
        answer += second.mid(20);
        answer[2] = static_cast<char>(((answer.size() - 20) >> 8) & 0xFF);
        answer[3] = static_cast<char>((answer.size() - 20) & 0xFF);
        break;
      }
      case Mode::Ipv6Only:
        answer = stunBindingSuccess(*txn, address, port, {StunAttr::XorMappedIpv6});
        break;
      case Mode::WrongTransaction: {
        QByteArray other = *txn;
        other[0] = static_cast<char>(other[0] ^ 0xFF);
        answer = stunBindingSuccess(other, address, port);
        break;
      }
      case Mode::Raw:
        answer = rawAnswer;
        break;
      case Mode::Silent:
        break;
    }
    _socket.writeDatagram(answer, d.senderAddress(), static_cast<quint16>(d.senderPort()));
    ++_answered;
  }
}

}  // namespace zorv::test
