#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QUrl>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QSocketNotifier;

namespace zorv::test {

using RawHeaders = QList<QPair<QByteArray, QByteArray>>;

// What the fake server answers on one route.
struct FakeResponse {
  int status = 200;
  QByteArray reason{};   // from the status when empty
  RawHeaders headers{};  // sent as given; Content-Length is added unless chunked or already there
  QByteArray body{};
  bool chunked = false;  // Transfer-Encoding: chunked
  // Read the request, then say nothing until releaseStalls().
  bool stallBeforeHead = false;
  // Read the request, then hold the head this long on the process clock.
  std::int64_t headDelayMs = 0;
  // Send the head and this many body bytes, then hold the rest until releaseStalls().
  std::optional<int> stallAfterBodyBytes{};
  // Send the body in pieces of dripBytes, one every dripIntervalMs on the process clock.
  int dripBytes = 0;
  std::int64_t dripIntervalMs = 0;
  // Close the connection after reading the request, without answering.
  bool closeWithoutAnswer = false;
  // Bytes sent verbatim in place of a built response; the connection closes after them.
  QByteArray raw{};
  // After `raw`, end the connection with a reset (SO_LINGER 0) rather than an orderly close.
  bool resetAfterRaw = false;
};

// One request as it arrived.
struct CapturedRequest {
  QByteArray method;
  QByteArray target;  // path and query as sent
  RawHeaders headers;
  QByteArray body;
  QString serverName;  // TLS server name of the connection ("" for plain HTTP or none sent)
  int connection = 0;  // 1-based number of the connection that carried it
  std::optional<QByteArray> header(const QByteArray& name) const;
  QByteArray path() const {
    return target.left(target.indexOf('?') < 0 ? target.size() : target.indexOf('?'));
  }
};

// A scripted HTTP/1.1 server on 127.0.0.1 (HTTPS with the test certificate when asked).
// Routes match the request path (query ignored); anything else gets 404.
class FakeHttpServer : public QObject {
  Q_OBJECT
 public:
  struct Options {
    bool tls = false;
    std::optional<QSslCertificate> certificate{};  // the test server certificate by default
    std::optional<QSslKey> key{};
  };
  FakeHttpServer();
  explicit FakeHttpServer(Options options);
  ~FakeHttpServer() override;

  quint16 port() const;
  // "http(s)://127.0.0.1:<port>" + path.
  QUrl url(const QString& pathAndQuery = QStringLiteral("/")) const;

  void route(const QByteArray& path, FakeResponse response);
  // Answers every request the routes do not cover.
  void setFallback(std::function<FakeResponse(const CapturedRequest&)> handler);

  const QList<CapturedRequest>& requests() const { return _requests; }
  int connectionCount() const { return _connectionCount; }
  // Server names seen per connection, in accept order.
  const QStringList& serverNames() const { return _serverNames; }
  // Lets every stalled response go on.
  void releaseStalls();
  void closeConnections();

 signals:
  void requestReceived();

 private:
  struct Impl;
  std::unique_ptr<Impl> _d;
  QList<CapturedRequest> _requests;
  QStringList _serverNames;
  int _connectionCount = 0;
  friend struct Impl;
};

// The server name of a TLS ClientHello record at the start of `bytes`: nullopt while the
// record is incomplete, "" when it is complete but names no server or is not a ClientHello.
std::optional<QString> serverNameOfClientHello(const QByteArray& bytes);

// Waits on the accepted socket `fd` until its ClientHello's server name can be read without
// taking the bytes, then calls `ready` with it ("" when it names none). A peer that closes
// first has `fd` closed and `ready` is never called. The notifier sits in `pending` meanwhile,
// so the owner's destructor can close what is still waiting.
void peekServerName(QObject* owner, qintptr fd, std::vector<QSocketNotifier*>& pending,
                    std::function<void(const QString&)> ready);

// Parses one HTTP/1.1 request from the front of `buffer`. nullopt while incomplete; throws
// std::runtime_error when the bytes cannot be a request. `consumed` is set on success.
std::optional<CapturedRequest> parseHttpRequest(const QByteArray& buffer, int* consumed);

}  // namespace zorv::test
