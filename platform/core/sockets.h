#pragma once

#include "platform/core/network_policy.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <cstdint>
#include <memory>

#include <qcoro/qcorotask.h>

namespace zorv {

// Name lookup. The production resolver is the network policy's (loopback-only mode answers
// from the destination map and asks no resolver). Throws NetError (Lookup).
class HostResolver {
 public:
  virtual ~HostResolver() = default;
  virtual QCoro::Task<QList<QHostAddress>> lookup(QString host) = 0;
};

struct TlsHandshakeOptions {
  QString serverName;  // sent in the handshake and checked against the certificate
  bool acceptAnyCertificate = false;
  std::int64_t connectTimeoutMs = 5000;
  std::int64_t handshakeTimeoutMs = 5000;
};

// Connection timing over TCP. Each call opens its own socket and closes it before returning.
// Durations are real elapsed milliseconds (they measure traffic); deadlines run on the
// process clock. Failures throw NetError.
class TcpConnector {
 public:
  virtual ~TcpConnector() = default;
  // Milliseconds from the start until the connection stood.
  virtual QCoro::Task<std::int64_t> connectTime(QString host, quint16 port, std::int64_t timeoutMs) = 0;
  // Milliseconds from the start until a TLS handshake over a new connection completed.
  virtual QCoro::Task<std::int64_t> tlsHandshakeTime(QString host, quint16 port,
                                                     TlsHandshakeOptions options) = 0;
};

// A UDP socket. Datagrams to a destination go through the network policy.
class UdpSocket : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  // Binds to the IPv4 any-address on an ephemeral port. Throws NetError (Connect) on failure.
  virtual void bindAnyIpv4() = 0;
  // Bytes handed to the system (0 when it took none). Throws NetError: Connect when the policy
  // refuses the destination or the system rejects the send.
  virtual qint64 sendTo(const QByteArray& datagram, const QHostAddress& address, quint16 port) = 0;
  virtual void close() = 0;
  virtual quint16 localPort() const = 0;

 signals:
  void datagramReceived(const QByteArray& datagram, const QHostAddress& from, quint16 fromPort);
  void failed(const QString& message);
};

class UdpSocketFactory {
 public:
  virtual ~UdpSocketFactory() = default;
  virtual std::unique_ptr<UdpSocket> create() = 0;
};

// The process-wide implementations; tests install their own (nullptr restores the real one).
HostResolver& hostResolver();
void setHostResolverForTesting(HostResolver* resolver);
TcpConnector& tcpConnector();
void setTcpConnectorForTesting(TcpConnector* connector);
UdpSocketFactory& udpSocketFactory();
void setUdpSocketFactoryForTesting(UdpSocketFactory* factory);

// The real ones, over the network policy, QTcpSocket, QSslSocket and QUdpSocket.
class PolicyHostResolver : public HostResolver {
 public:
  QCoro::Task<QList<QHostAddress>> lookup(QString host) override;
};

class QtTcpConnector : public TcpConnector {
 public:
  QCoro::Task<std::int64_t> connectTime(QString host, quint16 port, std::int64_t timeoutMs) override;
  QCoro::Task<std::int64_t> tlsHandshakeTime(QString host, quint16 port,
                                             TlsHandshakeOptions options) override;
};

class QtUdpSocketFactory : public UdpSocketFactory {
 public:
  std::unique_ptr<UdpSocket> create() override;
};

}  // namespace zorv
