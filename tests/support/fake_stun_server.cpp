#include "support/fake_stun_server.h"

#include <QNetworkDatagram>
#include <stdexcept>

namespace zorv::test {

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
