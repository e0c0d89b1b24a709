/*
 * Accepts loopback connections, reads each ClientHello's server name through peekServerName, then
 * wraps the descriptor in a server-side QSslSocket, either at once or after a Timer of
 * handshakeDelayMs. Impl owns the listening server, the peek notifiers, the delay timers, the held
 * descriptors and weak handles to the sockets. The destructor first drops the timers so no delayed
 * answer runs. It then closes the descriptors still held or still peeking, and aborts the sockets
 * that are still alive.
 */
#include "support/tls_listener.h"

#include "platform/core/clock.h"
#include "support/fake_http_server.h"
#include "support/test_certs.h"

#include <QPointer>
#include <QSocketNotifier>
#include <QSslSocket>
#include <QTcpServer>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace zorv::test {

namespace {
class Server : public QTcpServer {
 public:
  // Set by the TlsListener constructor before listen, so it is already in place when the first
  // connection arrives.
  std::function<void(qintptr)> onIncoming;

 protected:
  void incomingConnection(qintptr fd) override { onIncoming(fd); }
};
}  // namespace

struct TlsListener::Impl {
  TlsListener* q;
  Options options;
  Server server;
  std::vector<QSocketNotifier*> peeking;
  std::vector<std::unique_ptr<Timer>> holds;
  // Descriptors waiting out their delay that no QSslSocket owns yet; the destructor closes only
  // these.
  std::vector<int> heldFds;
  // QPointer, because sockets delete themselves after disconnecting and then read as null here.
  std::vector<QPointer<QSslSocket>> sockets;

  void incoming(qintptr fd) {
    peekServerName(q, fd, peeking, [this, fd](const QString& name) {
      q->_serverNames.append(name);
      // The delay is read when the name arrives, so setHandshakeDelayMs affects only handshakes
      // from then on.
      if (options.handshakeDelayMs <= 0) return answer(fd);
      ++q->_held;
      heldFds.push_back(static_cast<int>(fd));
      auto timer = std::make_unique<Timer>();
      timer->start(options.handshakeDelayMs, [this, fd] {
        --q->_held;
        std::erase(heldFds, static_cast<int>(fd));
        answer(fd);
      });
      // Fired timers stay in holds until the listener is destroyed.
      holds.push_back(std::move(timer));
    });
  }

  void answer(qintptr fd) {
    auto* socket = new QSslSocket(q);
    socket->setSocketDescriptor(fd);
    socket->setLocalCertificate(options.certificate.value_or(testServerCertificate()));
    socket->setPrivateKey(options.key.value_or(testServerKey()));
    socket->setPeerVerifyMode(QSslSocket::VerifyNone);
    // Counts only handshakes that reach the encrypted state.
    QObject::connect(socket, &QSslSocket::encrypted, q, [this] { ++q->_completed; });
    QObject::connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    sockets.emplace_back(socket);
    socket->startServerEncryption();
  }
};

TlsListener::TlsListener() : TlsListener(Options{}) {}

TlsListener::TlsListener(Options options) : _d(std::make_unique<Impl>()) {
  _d->q = this;
  _d->options = std::move(options);
  _d->server.onIncoming = [this](qintptr fd) { _d->incoming(fd); };
  // Port 0 lets the system pick a free port, which port() reports.
  if (!_d->server.listen(QHostAddress(QHostAddress::LocalHost), 0))
    throw std::runtime_error("TLS listener cannot listen on loopback");
}

TlsListener::~TlsListener() {
  _d->holds.clear();
  for (int fd : _d->heldFds) ::close(fd);
  for (auto* n : _d->peeking) {
    ::close(static_cast<int>(n->socket()));
    delete n;
  }
  for (auto& s : _d->sockets)
    if (s) {
      s->abort();
      s->deleteLater();
    }
}

void TlsListener::setHandshakeDelayMs(std::int64_t ms) {
  _d->options.handshakeDelayMs = ms;
}

quint16 TlsListener::port() const {
  return _d->server.serverPort();
}

}  // namespace zorv::test
