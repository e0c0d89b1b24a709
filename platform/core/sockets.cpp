#include "platform/core/sockets.h"

#include "platform/core/async.h"
#include "platform/core/clock.h"

#include <QElapsedTimer>
#include <QNetworkDatagram>
#include <QNetworkProxy>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>
#include <QUdpSocket>

namespace zorv {

namespace {
HostResolver* gResolver = nullptr;
TcpConnector* gConnector = nullptr;
UdpSocketFactory* gUdp = nullptr;

NetErrorKind kindOf(QAbstractSocket::SocketError error, bool connected) {
  switch (error) {
    case QAbstractSocket::HostNotFoundError:
      return NetErrorKind::Lookup;
    case QAbstractSocket::SslHandshakeFailedError:
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError:
      return NetErrorKind::Tls;
    case QAbstractSocket::SocketTimeoutError:
      return connected ? NetErrorKind::TimeoutHandshake : NetErrorKind::TimeoutConnect;
    default:
      return connected ? NetErrorKind::Tls : NetErrorKind::Connect;
  }
}

// One measured connection. The socket is deleted later, never from inside its own signal.
struct Attempt {
  QPointer<QSslSocket> socket;
  QElapsedTimer elapsed;
  Deferred<std::int64_t> result;
  Timer timer;
  bool connected = false;

  ~Attempt() {
    if (!socket) return;
    socket->disconnect();
    if (socket->state() == QAbstractSocket::ConnectedState && socket->isEncrypted()) {
      // Say goodbye properly, then go.
      QObject::connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
      socket->disconnectFromHost();
      if (socket->state() == QAbstractSocket::UnconnectedState) socket->deleteLater();
    } else {
      socket->abort();
      socket->deleteLater();
    }
  }
  void fail(NetErrorKind kind, const QString& message) {
    result.fail(std::make_exception_ptr(NetError(kind, message)));
  }
};

QCoro::Task<std::int64_t> measure(QString host, quint16 port, std::int64_t connectTimeoutMs,
                                  std::optional<TlsHandshakeOptions> tls) {
  if (connectTimeoutMs <= 0)
    throw NetError(NetErrorKind::TimeoutConnect, QStringLiteral("no time left to connect"));
  const NetRoute route = networkPolicy().route(host, port);  // throws when refused

  auto attempt = std::make_shared<Attempt>();
  attempt->socket = new QSslSocket();
  QSslSocket* socket = attempt->socket;
  socket->setProxy(QNetworkProxy::NoProxy);
  std::weak_ptr<Attempt> weak = attempt;

  QObject::connect(socket, &QAbstractSocket::errorOccurred, socket,
                   [weak](QAbstractSocket::SocketError error) {
                     auto a = weak.lock();
                     if (!a || !a->socket) return;
                     a->fail(kindOf(error, a->connected), a->socket->errorString());
                   });
  QObject::connect(socket, &QAbstractSocket::connected, socket, [weak, tls] {
    auto a = weak.lock();
    if (!a) return;
    a->connected = true;
    if (!tls) {
      a->result.resolve(a->elapsed.elapsed());
      return;
    }
    a->timer.start(std::max<std::int64_t>(tls->handshakeTimeoutMs, 0), [weak, ms = tls->handshakeTimeoutMs] {
      if (auto a = weak.lock())
        a->fail(NetErrorKind::TimeoutHandshake,
                QStringLiteral("TLS handshake not done within %1 ms").arg(ms));
    });
  });
  if (tls) {
    QObject::connect(socket, &QSslSocket::encrypted, socket, [weak] {
      if (auto a = weak.lock()) a->result.resolve(a->elapsed.elapsed());
    });
    QObject::connect(socket, &QSslSocket::sslErrors, socket,
                     [weak, accept = tls->acceptAnyCertificate](const QList<QSslError>& errors) {
                       auto a = weak.lock();
                       if (!a || !a->socket) return;
                       if (accept) {
                         a->socket->ignoreSslErrors();
                         return;
                       }
                       QStringList text;
                       for (const auto& e : errors) text << e.errorString();
                       a->fail(NetErrorKind::Tls, text.join(QStringLiteral("; ")));
                     });
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    if (tls->acceptAnyCertificate) config.setPeerVerifyMode(QSslSocket::VerifyNone);
    socket->setSslConfiguration(config);
  }

  attempt->timer.start(connectTimeoutMs, [weak, connectTimeoutMs] {
    if (auto a = weak.lock())
      a->fail(NetErrorKind::TimeoutConnect,
              QStringLiteral("not connected within %1 ms").arg(connectTimeoutMs));
  });
  attempt->elapsed.start();
  if (tls) {
    const QString name = tls->serverName.isEmpty() ? host : tls->serverName;
    socket->connectToHostEncrypted(route.host, route.port, name);
  } else {
    socket->connectToHost(route.host, route.port);
  }
  Deferred<std::int64_t> outcome = attempt->result;
  // The attempt (and with it the socket) lives until the outcome is known.
  const std::int64_t ms = co_await outcome;
  co_return ms;
}

// QUdpSocket behind the replaceable interface. The real socket is deleted later, so a
// listener may drop this object from inside datagramReceived.
class QtUdpSocket : public UdpSocket {
 public:
  QtUdpSocket() : _socket(new QUdpSocket()) {
    _socket->setProxy(QNetworkProxy::NoProxy);
    QObject::connect(_socket, &QUdpSocket::readyRead, this, [this] { drain(); });
    QObject::connect(_socket, &QUdpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
      if (_socket) emit failed(_socket->errorString());
    });
  }
  ~QtUdpSocket() override { close(); }

  void bindAnyIpv4() override {
    if (!_socket) throw NetError(NetErrorKind::Connect, QStringLiteral("socket closed"));
    if (!_socket->bind(QHostAddress(QHostAddress::AnyIPv4), 0))
      throw NetError(NetErrorKind::Connect, _socket->errorString());
  }

  qint64 sendTo(const QByteArray& datagram, const QHostAddress& address, quint16 port) override {
    if (!_socket) throw NetError(NetErrorKind::Connect, QStringLiteral("socket closed"));
    const NetRoute route = networkPolicy().route(address.toString(), port);
    const qint64 written = _socket->writeDatagram(datagram, QHostAddress(route.host), route.port);
    if (written < 0) throw NetError(NetErrorKind::Connect, _socket->errorString());
    return written;
  }

  void close() override {
    if (!_socket) return;
    _socket->disconnect(this);
    _socket->close();
    _socket->deleteLater();
    _socket = nullptr;
  }

  quint16 localPort() const override { return _socket ? _socket->localPort() : 0; }

 private:
  void drain() {
    QList<QNetworkDatagram> got;
    while (_socket && _socket->hasPendingDatagrams()) got.append(_socket->receiveDatagram());
    QPointer<QtUdpSocket> self(this);
    for (const auto& d : got) {
      if (!self || !_socket) return;
      emit datagramReceived(d.data(), d.senderAddress(), static_cast<quint16>(d.senderPort()));
    }
  }

  QUdpSocket* _socket;
};

}  // namespace

QCoro::Task<QList<QHostAddress>> PolicyHostResolver::lookup(QString host) {
  return networkPolicy().resolve(std::move(host));
}

QCoro::Task<std::int64_t> QtTcpConnector::connectTime(QString host, quint16 port, std::int64_t timeoutMs) {
  return measure(std::move(host), port, timeoutMs, std::nullopt);
}

QCoro::Task<std::int64_t> QtTcpConnector::tlsHandshakeTime(QString host, quint16 port,
                                                           TlsHandshakeOptions options) {
  const std::int64_t connectTimeout = options.connectTimeoutMs;
  return measure(std::move(host), port, connectTimeout, std::move(options));
}

std::unique_ptr<UdpSocket> QtUdpSocketFactory::create() {
  return std::make_unique<QtUdpSocket>();
}

HostResolver& hostResolver() {
  static PolicyHostResolver real;
  return gResolver ? *gResolver : real;
}
void setHostResolverForTesting(HostResolver* resolver) {
  gResolver = resolver;
}

TcpConnector& tcpConnector() {
  static QtTcpConnector real;
  return gConnector ? *gConnector : real;
}
void setTcpConnectorForTesting(TcpConnector* connector) {
  gConnector = connector;
}

UdpSocketFactory& udpSocketFactory() {
  static QtUdpSocketFactory real;
  return gUdp ? *gUdp : real;
}
void setUdpSocketFactoryForTesting(UdpSocketFactory* factory) {
  gUdp = factory;
}

}  // namespace zorv
