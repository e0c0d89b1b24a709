#include "support/fake_tcp_listener.h"

#include <QTcpSocket>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace zorv::test {

TcpAcceptor::TcpAcceptor(bool closeAtOnce) : _closeAtOnce(closeAtOnce) {
  if (!_server.listen(QHostAddress(QHostAddress::LocalHost), 0))
    throw std::runtime_error("cannot listen on loopback");
  connect(&_server, &QTcpServer::newConnection, this, [this] {
    while (QTcpSocket* s = _server.nextPendingConnection()) {
      ++_accepted;
      connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
      if (_closeAtOnce) s->abort();
      emit connectionAccepted();
    }
  });
}

quint16 closedLoopbackPort() {
  QTcpServer probe;
  if (!probe.listen(QHostAddress(QHostAddress::LocalHost), 0))
    throw std::runtime_error("cannot listen on loopback");
  const quint16 port = probe.serverPort();
  probe.close();
  return port;
}

namespace {
sockaddr_in loopback(quint16 port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}
}  // namespace

TcpBlackhole::TcpBlackhole() {
  _listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(0);
  if (_listener < 0 || ::bind(_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(_listener, 0) != 0)
    throw std::runtime_error("cannot set up the blackhole listener");
  socklen_t len = sizeof a;
  ::getsockname(_listener, reinterpret_cast<sockaddr*>(&a), &len);
  _port = ntohs(a.sin_port);
  // Fill the accept queue; from then on the kernel drops new SYNs for this port.
  for (int i = 0; i < 3; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    sockaddr_in to = loopback(_port);
    ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    _fillers.push_back(fd);
  }
}

TcpBlackhole::~TcpBlackhole() {
  for (int fd : _fillers) ::close(fd);
  if (_listener >= 0) ::close(_listener);
}

}  // namespace zorv::test
