#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QTcpServer>
#include <QUrlQuery>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace zorv::sim {

using Headers = QList<QPair<QByteArray, QByteArray>>;

// One request as the handler sees it. The body is kept only up to the server's stored-body
// cap; a request with a longer body is counted and its bytes dropped as they arrive.
struct Request {
  QByteArray method;
  QByteArray target;
  QString path;
  QUrlQuery query;
  QString host;  // from the Host header, lower-case, without port
  Headers headers;
  QByteArray body;
  std::int64_t bodyBytes = 0;
  bool tls = false;
  std::optional<QByteArray> header(const QByteArray& name) const;
};

struct Response {
  int status = 200;
  Headers headers;
  QByteArray body;
  // A body of this many bytes streamed from one shared buffer in place of `body`.
  std::optional<std::int64_t> generatedBytes;
};

// A small HTTP/1.1 server on 127.0.0.1, plain or TLS, kept-alive connections, HEAD answered
// with the GET head. Bodies longer than the stored-body cap are counted, not kept.
class HttpServer : public QObject {
  Q_OBJECT
 public:
  struct Options {
    bool tls = false;
    QSslCertificate certificate;
    QSslKey key;
    std::int64_t maxStoredBody = 64 * 1024;
    std::int64_t maxBody = 64LL * 1024 * 1024;
  };
  using Handler = std::function<Response(const Request&)>;

  HttpServer(Options options, Handler handler);
  ~HttpServer() override;
  quint16 port() const;
  // How many connections were accepted, TLS or not.
  int connections() const { return _connections; }

  class Listener;
  struct Conn;

 private:
  void incoming(qintptr fd);
  void onReadable(const std::shared_ptr<Conn>& c);
  void answer(const std::shared_ptr<Conn>& c, Response r, bool head);
  void pump(const std::shared_ptr<Conn>& c);
  void finish(const std::shared_ptr<Conn>& c);

  Options _options;
  Handler _handler;
  std::unique_ptr<Listener> _listener;
  QList<std::shared_ptr<Conn>> _conns;
  int _connections = 0;
};

// The standard reason phrase of the statuses the simulator sends.
QByteArray reasonPhrase(int status);

}  // namespace zorv::sim
