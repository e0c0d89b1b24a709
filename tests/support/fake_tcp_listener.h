#pragma once

#include <QObject>
#include <QTcpServer>
#include <vector>

namespace zorv::test {

// Accepts TCP connections on 127.0.0.1 and counts them.
class TcpAcceptor : public QObject {
  Q_OBJECT
 public:
  // closeAtOnce: drop every connection as soon as it is accepted.
  explicit TcpAcceptor(bool closeAtOnce = false);
  quint16 port() const { return _server.serverPort(); }
  int accepted() const { return _accepted; }

 signals:
  void connectionAccepted();

 private:
  QTcpServer _server;
  bool _closeAtOnce;
  int _accepted = 0;
};

// A port on 127.0.0.1 where nothing listens: a connection is refused at once.
quint16 closedLoopbackPort();

// A port on 127.0.0.1 whose accept queue is full and never drained, so a new connection
// stays unanswered: connect time-outs without leaving the machine.
class TcpBlackhole {
 public:
  TcpBlackhole();
  ~TcpBlackhole();
  TcpBlackhole(const TcpBlackhole&) = delete;
  TcpBlackhole& operator=(const TcpBlackhole&) = delete;
  quint16 port() const { return _port; }

 private:
  int _listener = -1;
  quint16 _port = 0;
  std::vector<int> _fillers;
};

}  // namespace zorv::test
