/*
 * Runs a loopback HTTP or HTTPS server whose replies a test scripts per path, recording every
 * request it parses. Accepted descriptors go through `Impl::incoming`: plain ones become sockets
 * at once, while TLS ones first have their ClientHello peeked for the server name. Each socket's
 * bytes build up in a `Conn` buffer that `process` parses one request at a time. `respond` then
 * writes, delays, drips, stalls or cuts off the reply, and `done` moves on to the next pipelined
 * request. Stalled replies wait until `releaseStalls`, and `closeConnections` drops them.
 */
#include "support/fake_http_server.h"

#include "platform/core/clock.h"
#include "support/test_certs.h"

#include <QPointer>
#include <QSocketNotifier>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <cerrno>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace zorv::test {

// Names match without regard to case, and the first match wins, so later duplicates are never
// returned; an absent header gives nullopt, which is not the same as an empty value.
std::optional<QByteArray> CapturedRequest::header(const QByteArray& name) const {
  for (const auto& [k, v] : headers)
    if (k.compare(name, Qt::CaseInsensitive) == 0) return v;
  return std::nullopt;
}

// Has three outcomes: nullopt when the first record is not all here yet (fewer than 5 bytes, or
// fewer than its stated length), an empty string when it is not a ClientHello, has no host name or
// is malformed, and otherwise the host name.
std::optional<QString> serverNameOfClientHello(const QByteArray& bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
  const qsizetype n = bytes.size();
  if (n < 5) return std::nullopt;
  if (p[0] != 0x16) return QString();  // not a handshake record
  // A big-endian length from bytes 3 and 4: 0x01 0x2c gives 300, so 305 bytes are needed in all.
  const qsizetype recordLen = (p[3] << 8) | p[4];
  if (n < 5 + recordLen) return std::nullopt;
  qsizetype i = 5;
  const qsizetype end = 5 + recordLen;
  auto need = [&](qsizetype count) { return i + count <= end; };
  // Handshake type 1, then skips its type byte and 3-byte length.
  if (!need(4) || p[i] != 0x01) return QString();  // not a ClientHello
  i += 4;
  if (!need(2 + 32)) return QString();
  i += 2 + 32;  // version, random
  if (!need(1)) return QString();
  i += 1 + p[i];  // session id
  if (!need(2)) return QString();
  i += 2 + ((p[i] << 8) | p[i + 1]);  // cipher suites
  if (!need(1)) return QString();
  i += 1 + p[i];  // compression methods
  if (!need(2)) return QString();
  // Clamped to the record's end, so an extension block length larger than the record cannot carry
  // the loop past it.
  const qsizetype extEnd = std::min(end, i + 2 + ((p[i] << 8) | p[i + 1]));
  i += 2;
  while (i + 4 <= extEnd) {
    const int type = (p[i] << 8) | p[i + 1];
    const qsizetype len = (p[i + 2] << 8) | p[i + 3];
    i += 4;
    if (i + len > extEnd) return QString();
    // Type 0 is server_name; 5 bytes covers the list length (2), name type (1) and name length
    // (2).
    if (type == 0x0000 && len >= 5) {
      qsizetype j = i + 2;  // past the list length
      // Name type 0 is a host name; any other first entry gives an empty string.
      if (p[j] == 0x00) {
        const qsizetype nameLen = (p[j + 1] << 8) | p[j + 2];
        if (j + 3 + nameLen <= i + len)
          return QString::fromLatin1(reinterpret_cast<const char*>(p + j + 3), nameLen);
      }
      return QString();
    }
    i += len;
  }
  return QString();
}

// Peeks rather than reads, so the ClientHello stays in the kernel buffer for the TLS socket that
// takes the descriptor later; `pending` lists live notifiers so the destructor can close
// descriptors still waiting.
void peekServerName(QObject* owner, qintptr fd, std::vector<QSocketNotifier*>& pending,
                    std::function<void(const QString&)> ready) {
  auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, owner);
  pending.push_back(notifier);
  QObject::connect(notifier, &QSocketNotifier::activated, owner,
                   [&pending, notifier, fd, ready = std::move(ready)] {
                     // One maximum-size TLS record plus its 5-byte header; once the peek fills
                     // this, waiting longer cannot complete the record, so it goes on with an
                     // empty name.
                     char buf[16384 + 5];
                     const auto n = ::recv(static_cast<int>(fd), buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
                     // A wake-up with nothing to read: keep watching.
                     if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
                     std::optional<QString> name;
                     if (n > 0) {
                       name = serverNameOfClientHello(QByteArray(buf, static_cast<int>(n)));
                       if (!name && n < static_cast<ssize_t>(sizeof buf))
                         return;  // the record is not complete yet
                     }
                     // The notifier is removed and deleted later, not deleted here, because this
                     // runs inside its own signal.
                     notifier->setEnabled(false);
                     std::erase(pending, notifier);
                     notifier->deleteLater();
                     // The peer closed or the read failed before any bytes arrived: the descriptor
                     // is closed and no socket is made.
                     if (n <= 0) {
                       ::close(static_cast<int>(fd));
                       return;
                     }
                     ready(name.value_or(QString()));
                   });
}

// Returns nullopt while the head or body is incomplete and throws on malformed input; `consumed`
// is set only when a request is returned.
std::optional<CapturedRequest> parseHttpRequest(const QByteArray& buffer, int* consumed) {
  const auto headEnd = buffer.indexOf("\r\n\r\n");
  if (headEnd < 0) {
    // A head with no blank line after 64 KiB is treated as malformed rather than waited on.
    if (buffer.size() > 65536) throw std::runtime_error("request head too long");
    return std::nullopt;
  }
  // Split on '\n' alone, so a trailing '\r' is stripped from each header line below.
  const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
  const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
  // Needs exactly three space-separated parts, such as "GET /a HTTP/1.1".
  if (first.size() != 3 || first[0].isEmpty() || !first[2].startsWith("HTTP/1."))
    throw std::runtime_error("bad request line");
  CapturedRequest req;
  req.method = first[0];
  req.target = first[1];
  qint64 length = 0;
  for (qsizetype k = 1; k < lines.size(); ++k) {
    const QByteArray line = lines[k].endsWith('\r') ? lines[k].chopped(1) : lines[k];
    const auto colon = line.indexOf(':');
    // No colon, or a colon at the start (an empty name), is rejected.
    if (colon <= 0) throw std::runtime_error("bad header line");
    const QByteArray name = line.left(colon).trimmed();
    const QByteArray value = line.mid(colon + 1).trimmed();
    req.headers.append({name, value});
    if (name.compare("content-length", Qt::CaseInsensitive) == 0) {
      bool ok = false;
      length = value.toLongLong(&ok);
      // 64 << 20 is 64 MiB; with repeated Content-Length headers the last one wins.
      if (!ok || length < 0 || length > (64 << 20)) throw std::runtime_error("bad content-length");
    }
    if (name.compare("transfer-encoding", Qt::CaseInsensitive) == 0)
      throw std::runtime_error("chunked request bodies are not supported");
  }
  // Example: a head ending at index 100 with a 10-byte body gives 100 + 4 + 10 = 114 bytes
  // consumed.
  const qint64 total = headEnd + 4 + length;
  if (buffer.size() < total) return std::nullopt;
  req.body = buffer.mid(headEnd + 4, length);
  *consumed = static_cast<int>(total);
  return req;
}

namespace {

// Passes each accepted descriptor to a callback instead of queueing a socket, so the server picks
// a plain or TLS socket itself.
class Listener : public QTcpServer {
 public:
  std::function<void(qintptr)> onIncoming;

 protected:
  void incomingConnection(qintptr fd) override { onIncoming(fd); }
};

// Codes not listed get "Status"; a reason set on the response overrides this table.
QByteArray reasonFor(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

}  // namespace

// `q` points back to the owning server, whose request log, server-name list and connection count
// this updates.
struct FakeHttpServer::Impl {
  struct Conn {
    int id = 0;
    // Goes null once the socket is deleted after a disconnect, which is why every write checks it.
    QPointer<QTcpSocket> socket;
    QByteArray buffer;
    // Set while a reply is in progress; `process` parses no further pipelined request until it
    // clears, so replies go out in request order.
    bool busy = false;
    bool closeAfter = false;
    // `drip` writes the body piece by piece; `hold` delays the head.
    std::unique_ptr<Timer> drip;
    std::unique_ptr<Timer> hold;
  };

  FakeHttpServer* q;
  Options options;
  Listener listener;
  QMap<QByteArray, FakeResponse> routes;
  std::function<FakeResponse(const CapturedRequest&)> fallback;
  // Keeps every connection's state until `closeConnections`, even after its socket is gone.
  std::vector<std::shared_ptr<Conn>> conns;
  // Deferred reply steps, each holding its connection strongly, run by `releaseStalls`.
  std::vector<std::function<void()>> stalled;
  std::vector<QSocketNotifier*> peeking;

  void incoming(qintptr fd) {
    if (!options.tls) {
      auto* socket = new QTcpSocket(q);
      socket->setSocketDescriptor(fd);
      attach(socket, QString());
      return;
    }
    // Read the ClientHello's server name before TLS starts, without taking the bytes.
    peekServerName(q, fd, peeking, [this, fd](const QString& name) {
      auto* socket = new QSslSocket(q);
      socket->setSocketDescriptor(fd);
      // The test certificate and key unless options supply their own; VerifyNone means the client
      // is not asked for a certificate.
      socket->setLocalCertificate(options.certificate.value_or(testServerCertificate()));
      socket->setPrivateKey(options.key.value_or(testServerKey()));
      socket->setPeerVerifyMode(QSslSocket::VerifyNone);
      attach(socket, name);
      socket->startServerEncryption();
    });
  }

  void attach(QTcpSocket* socket, const QString& serverName) {
    auto conn = std::make_shared<Conn>();
    // The id is the running connection count; it is stamped on each request parsed from this
    // connection.
    conn->id = ++q->_connectionCount;
    conn->socket = socket;
    q->_serverNames.append(serverName);
    conns.push_back(conn);
    std::weak_ptr<Conn> weak = conn;
    // A weak pointer keeps the lambda from holding the connection's state alive.
    QObject::connect(socket, &QTcpSocket::readyRead, q, [this, weak, serverName] {
      auto c = weak.lock();
      if (!c || !c->socket) return;
      c->buffer += c->socket->readAll();
      process(c, serverName);
    });
    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
  }

  void process(const std::shared_ptr<Conn>& c, const QString& serverName) {
    // Handles every complete request already buffered, stopping when one is incomplete or a reply
    // stays pending.
    while (!c->busy && c->socket) {
      int consumed = 0;
      std::optional<CapturedRequest> req;
      try {
        req = parseHttpRequest(c->buffer, &consumed);
      } catch (const std::exception&) {
        c->socket->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        c->socket->disconnectFromHost();
        return;
      }
      if (!req) return;
      c->buffer.remove(0, consumed);
      req->serverName = serverName;
      req->connection = c->id;
      q->_requests.append(*req);
      const auto connection = req->header("Connection");
      // Only the latest request's Connection header decides whether to close after the reply.
      c->closeAfter = connection && connection->compare("close", Qt::CaseInsensitive) == 0;
      FakeResponse response;
      // An exact route wins, then the fallback, then a plain 404.
      if (routes.contains(req->path()))
        response = routes.value(req->path());
      else if (fallback)
        response = fallback(*req);
      else {
        response.status = 404;
        response.body = "not found";
      }
      // `busy` is set first because `respond` may finish at once and call back into `process` for
      // the next request; the loop then finds nothing left and returns.
      c->busy = true;
      // Emitted before any reply bytes are written.
      emit q->requestReceived();
      respond(c, req->method == "HEAD", response, serverName);
    }
  }

  void write(const std::shared_ptr<Conn>& c, const QByteArray& bytes) {
    if (c->socket) c->socket->write(bytes);
  }

  void writeBody(const std::shared_ptr<Conn>& c, const FakeResponse& r, const QByteArray& piece) {
    // Empty pieces write nothing, which matters for chunked replies, where a zero-size chunk would
    // end the body.
    if (piece.isEmpty()) return;
    if (r.chunked)
      write(c, QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n");
    else
      write(c, piece);
  }

  void done(const std::shared_ptr<Conn>& c, const FakeResponse& r, const QString& serverName) {
    if (r.chunked) write(c, "0\r\n\r\n");
    c->busy = false;
    c->drip.reset();
    // A `Connection: close` request ends the connection here instead of reading further requests.
    if (c->closeAfter && c->socket) {
      c->socket->disconnectFromHost();
      return;
    }
    process(c, serverName);
  }

  // Takes the response by value so each deferred step can clear its own flag before re-entering: a
  // resumed stall or an elapsed delay goes straight on to the next stage instead of repeating.
  void respond(const std::shared_ptr<Conn>& c, bool isHead, FakeResponse r, const QString& serverName) {
    if (r.closeWithoutAnswer) {
      if (c->socket) c->socket->disconnectFromHost();
      return;
    }
    if (r.stallBeforeHead) {
      r.stallBeforeHead = false;
      stalled.push_back([this, c, isHead, r, serverName] { respond(c, isHead, r, serverName); });
      return;
    }
    if (r.headDelayMs > 0) {
      const std::int64_t delay = r.headDelayMs;
      r.headDelayMs = 0;
      // Replaces any earlier hold timer on this connection.
      c->hold = std::make_unique<Timer>();
      std::weak_ptr<Conn> weak = c;
      c->hold->start(delay, [this, weak, isHead, r, serverName] {
        if (auto conn = weak.lock()) respond(conn, isHead, r, serverName);
      });
      return;
    }
    // Raw bytes are written as they are, with no head and no `done`, so `busy` stays set and no
    // later request on this connection is answered.
    if (!r.raw.isEmpty()) {
      write(c, r.raw);
      if (!c->socket) return;
      if (!r.resetAfterRaw) return c->socket->disconnectFromHost();
      c->socket->flush();
      // SO_LINGER on with a zero timeout makes the close send a reset instead of an orderly FIN;
      // the flush first hands the raw bytes to the socket.
      const linger reset{1, 0};
      ::setsockopt(static_cast<int>(c->socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset,
                   sizeof reset);
      c->socket->abort();
      return;
    }
    QByteArray head = "HTTP/1.1 " + QByteArray::number(r.status) + ' ' +
                      (r.reason.isEmpty() ? reasonFor(r.status) : r.reason) + "\r\n";
    bool hasLength = false;
    for (const auto& [k, v] : r.headers) {
      head += k + ": " + v + "\r\n";
      // A caller's own Content-Length is kept and none is added; otherwise one is computed, so a
      // "hello" body gets "Content-Length: 5".
      hasLength |= k.compare("content-length", Qt::CaseInsensitive) == 0;
    }
    if (r.chunked)
      head += "Transfer-Encoding: chunked\r\n";
    else if (!hasLength)
      head += "Content-Length: " + QByteArray::number(r.body.size()) + "\r\n";
    head += "\r\n";
    write(c, head);
    // HEAD gets the head alone, with the length the body would have had, and the next request is
    // processed.
    if (isHead) {
      c->busy = false;
      process(c, serverName);
      return;
    }
    QByteArray body = r.body;
    // Writes the first N bytes, capped at the body size, now and the rest on release: a 10-byte
    // body stalled at 4 sends 4 bytes, then 6.
    if (r.stallAfterBodyBytes) {
      const int first = std::min<int>(*r.stallAfterBodyBytes, body.size());
      writeBody(c, r, body.left(first));
      stalled.push_back([this, c, r, rest = body.mid(first), serverName] {
        writeBody(c, r, rest);
        done(c, r, serverName);
      });
      return;
    }
    // Each tick writes the next `dripBytes` through a shared offset, at least 1 ms apart: a
    // 10-byte body at 4 bytes per tick sends 4, 4 and 2, and `done` runs when the offset reaches
    // 12.
    if (r.dripBytes > 0) {
      auto offset = std::make_shared<qsizetype>(0);
      c->drip = std::make_unique<Timer>();
      std::weak_ptr<Conn> weak = c;
      c->drip->startPeriodic(std::max<std::int64_t>(r.dripIntervalMs, 1),
                             [this, weak, r, offset, serverName] {
                               auto conn = weak.lock();
                               if (!conn) return;
                               writeBody(conn, r, r.body.mid(*offset, r.dripBytes));
                               *offset += r.dripBytes;
                               if (*offset >= r.body.size()) done(conn, r, serverName);
                             });
      return;
    }
    writeBody(c, r, body);
    done(c, r, serverName);
  }
};

FakeHttpServer::FakeHttpServer() : FakeHttpServer(Options{}) {}

// Port 0 lets the system pick a free loopback port; failing to listen throws.
FakeHttpServer::FakeHttpServer(Options options) : _d(std::make_unique<Impl>()) {
  _d->q = this;
  _d->options = std::move(options);
  _d->listener.onIncoming = [this](qintptr fd) { _d->incoming(fd); };
  if (!_d->listener.listen(QHostAddress(QHostAddress::LocalHost), 0))
    throw std::runtime_error("fake HTTP server cannot listen on loopback");
}

// Descriptors still being peeked never became sockets, so they are closed here directly.
FakeHttpServer::~FakeHttpServer() {
  closeConnections();
  for (auto* n : _d->peeking) {
    ::close(static_cast<int>(n->socket()));
    delete n;
  }
  _d->peeking.clear();
}

quint16 FakeHttpServer::port() const {
  return _d->listener.serverPort();
}

QUrl FakeHttpServer::url(const QString& pathAndQuery) const {
  return QUrl(QStringLiteral("%1://127.0.0.1:%2%3")
                  .arg(_d->options.tls ? QStringLiteral("https") : QStringLiteral("http"))
                  .arg(port())
                  .arg(pathAndQuery));
}

// Replaces any earlier route for the same path; paths must match exactly.
void FakeHttpServer::route(const QByteArray& path, FakeResponse response) {
  _d->routes[path] = std::move(response);
}

void FakeHttpServer::setFallback(std::function<FakeResponse(const CapturedRequest&)> handler) {
  _d->fallback = std::move(handler);
}

// The list is moved out first, so a resumed reply that stalls again waits for the next release
// instead of running now.
void FakeHttpServer::releaseStalls() {
  auto pending = std::move(_d->stalled);
  _d->stalled.clear();
  for (auto& resume : pending) resume();
}

// Drops pending stalls without running them and aborts every socket; the server keeps listening.
void FakeHttpServer::closeConnections() {
  _d->stalled.clear();
  for (auto& c : _d->conns) {
    c->drip.reset();
    c->hold.reset();
    if (c->socket) {
      c->socket->abort();
      c->socket->deleteLater();
    }
  }
  _d->conns.clear();
}

}  // namespace zorv::test
