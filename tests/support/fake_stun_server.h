#pragma once

#include "tools/service-sim/stun_wire.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QUdpSocket>
#include <optional>

namespace zorv::test {

// A STUN server on 127.0.0.1 that answers Binding Requests (RFC 5389) the way a test asks.
class FakeStunServer : public QObject {
  Q_OBJECT
 public:
  enum class Mode {
    XorMapped,         // success with XOR-MAPPED-ADDRESS of the sender
    Mapped,            // success with plain MAPPED-ADDRESS
    MappedThenXor,     // MAPPED-ADDRESS first, then an XOR-MAPPED-ADDRESS of another port
    Ipv6Only,          // only an IPv6 XOR-MAPPED-ADDRESS
    WrongTransaction,  // success for another transaction id
    Silent,            // never answers
    Raw,               // answers rawAnswer verbatim
  };

  FakeStunServer();
  quint16 port() const { return _socket.localPort(); }

  Mode mode = Mode::XorMapped;
  QByteArray rawAnswer;
  // The address reported as mapped; the sender's own when unset.
  std::optional<QHostAddress> mappedAddress;
  std::optional<quint16> mappedPort;
  // Answers only the first n requests (then keeps silent); unlimited when unset.
  std::optional<int> answerLimit;

  int requestsSeen() const { return _seen; }
  int answersSent() const { return _answered; }

 signals:
  void requestReceived();

 private:
  void onReadyRead();
  QUdpSocket _socket;
  int _seen = 0;
  int _answered = 0;
};

// The wire format is the simulator's, so both answer alike.
using sim::StunAttr;
using sim::stunBindingSuccess;
using sim::stunRequestTransaction;

}  // namespace zorv::test
