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
#include "platform/core/clock.h"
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

// A shared budget of bytes per second for every body byte the servers that hold it send or
// read, so a run can model a slower link. Time comes from the process clock.
class RateCap {
 public:
  explicit RateCap(std::int64_t bytesPerSecond) : _rate(bytesPerSecond) {}
  // How many bytes may move now (never negative).
  std::int64_t allowance();
  void take(std::int64_t n) { _milliTokens -= n * 1000; }

 private:
  std::int64_t _rate;
  std::int64_t _lastMs = -1;
  // Credit in thousandths of a byte, so a refill over a single millisecond keeps its fraction.
  std::int64_t _milliTokens = 0;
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
    std::shared_ptr<RateCap> rateCap;  // none: as fast as the socket goes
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
  // Bytes the rate cap lets through now, at most `want`; when none, retries `again` shortly.
  std::int64_t capped(const std::shared_ptr<Conn>& c, std::int64_t want,
                      void (HttpServer::*again)(const std::shared_ptr<Conn>&));

  Options _options;
  Handler _handler;
  std::unique_ptr<Listener> _listener;
  QList<std::shared_ptr<Conn>> _conns;
  int _connections = 0;
};

// The standard reason phrase of the statuses the simulator sends.
QByteArray reasonPhrase(int status);

}  // namespace zorv::sim
