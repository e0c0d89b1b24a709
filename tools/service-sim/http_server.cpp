/*
 * Serves HTTP/1.1 on loopback: the Listener hands each accepted descriptor to incoming, which
 * wraps it in a plain or TLS socket and keeps a shared Conn in _conns, while every signal handler
 * holds only a weak pointer to it. Data goes readyRead → onReadable (parse the head, read the
 * body) → handler → answer (the head and any inline body) → pump (a generated body from one fill
 * buffer, as writes drain) → finish, which either closes or resumes parsing. The busy flag keeps a
 * second request from being parsed until finish runs. capped charges body bytes to an optional
 * shared RateCap and calls its caller again 5 ms later when the cap allows nothing.
 */
#include "tools/service-sim/http_server.h"

#include <QPointer>
#include <QSslSocket>
#include <QTcpSocket>
#include <stdexcept>

namespace zorv::sim {

namespace {

// A head still lacking its blank line after this many bytes gets a 431, and the connection is
// closed.
constexpr qsizetype kMaxHead = 32 * 1024;
// The unit of every body read and write, the fill buffer's size, and the read-buffer size under a
// rate cap.
constexpr qint64 kPiece = 256 * 1024;

// Every generated body is a slice of this one buffer, written piece by piece.
const QByteArray& fillBuffer() {
  static const QByteArray buffer(kPiece, 'z');
  return buffer;
}

}  // namespace

// _rate bytes/s times elapsed ms gives thousandths of a byte directly. At 1,250,000 B/s, 4 ms adds
// 5,000,000, i.e. 5,000 bytes. The bucket holds one piece (262,144,000), since 50 ms at that rate
// is only 62,500 bytes.
std::int64_t RateCap::allowance() {
  const std::int64_t now = clock().monotonicMs();
  // The bucket holds one piece or 50 ms at the rate, whichever is more: enough that the pauses
  // between retries lose nothing, little enough that time spent idle buys no lasting burst.
  const std::int64_t full = std::max<std::int64_t>(kPiece * 1000, _rate * 50);
  // The first call starts from a full bucket.
  _milliTokens = _lastMs < 0 ? full : std::min(full, _milliTokens + _rate * (now - _lastMs));
  _lastMs = now;
  return std::max<std::int64_t>(0, _milliTokens / 1000);
}

std::optional<QByteArray> Request::header(const QByteArray& name) const {
  for (const auto& [k, v] : headers)
    if (k.compare(name, Qt::CaseInsensitive) == 0) return v;
  return std::nullopt;
}

QByteArray reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 411:
      return "Length Required";
    case 413:
      return "Content Too Large";
    case 415:
      return "Unsupported Media Type";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Status";
  }
}

// Overriding incomingConnection takes the raw descriptor before QTcpServer builds a socket, so
// incoming can choose a QTcpSocket or a QSslSocket.
class HttpServer::Listener : public QTcpServer {
 public:
  std::function<void(qintptr)> onIncoming;

 protected:
  void incomingConnection(qintptr fd) override { onIncoming(fd); }
};

struct HttpServer::Conn {
  QPointer<QTcpSocket> socket;
  // Bytes read but not yet consumed: the rest of a head, body bytes that came with it, or a
  // pipelined next request.
  QByteArray buffer;
  std::optional<Request> pending;  // head read, body still arriving
  std::int64_t bodyLeft = 0;
  std::int64_t toSend = 0;  // generated body bytes still to write
  bool retryArmed = false;  // a rate-capped retry is pending
  // Set from dispatch (or refusal) until finish; while set, onReadable parses no new head.
  bool busy = false;
  bool closeAfter = false;
};

HttpServer::HttpServer(Options options, Handler handler)
    : _options(std::move(options)), _handler(std::move(handler)), _listener(std::make_unique<Listener>()) {
  _listener->onIncoming = [this](qintptr fd) { incoming(fd); };
  if (!_listener->listen(QHostAddress(QHostAddress::LocalHost), 0))
    throw std::runtime_error("service simulator cannot listen on loopback");
}

HttpServer::~HttpServer() {
  for (auto& c : _conns)
    if (c->socket) c->socket->abort();
}

quint16 HttpServer::port() const {
  return _listener->serverPort();
}

void HttpServer::incoming(qintptr fd) {
  ++_connections;
  auto c = std::make_shared<Conn>();
  QTcpSocket* socket = nullptr;
  if (_options.tls) {
    auto* ssl = new QSslSocket(this);
    ssl->setSocketDescriptor(fd);
    ssl->setLocalCertificate(_options.certificate);
    ssl->setPrivateKey(_options.key);
    ssl->setPeerVerifyMode(QSslSocket::VerifyNone);
    // Write progress is what drives pump for a streamed body; the weak pointer stops this once the
    // Conn leaves _conns.
    connect(ssl, &QSslSocket::encryptedBytesWritten, this, [this, w = std::weak_ptr<Conn>(c)] {
      if (auto conn = w.lock()) pump(conn);
    });
    connect(ssl, &QSslSocket::sslErrors, ssl, [ssl] { ssl->abort(); });
    ssl->startServerEncryption();
    socket = ssl;
  } else {
    socket = new QTcpSocket(this);
    socket->setSocketDescriptor(fd);
    connect(socket, &QTcpSocket::bytesWritten, this, [this, w = std::weak_ptr<Conn>(c)] {
      if (auto conn = w.lock()) pump(conn);
    });
  }
  c->socket = socket;
  // Answers go out as soon as they are written, as a tuned server's would.
  socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
  // Under a cap the socket holds little, so a fast sender is held back by TCP itself.
  if (_options.rateCap) socket->setReadBufferSize(kPiece);
  // _conns holds the only owning pointer, so removing a Conn ends its callbacks and pending
  // retries.
  _conns.append(c);
  std::weak_ptr<Conn> weak = c;
  connect(socket, &QTcpSocket::readyRead, this, [this, weak] {
    if (auto conn = weak.lock()) onReadable(conn);
  });
  connect(socket, &QTcpSocket::disconnected, this, [this, weak, socket] {
    if (auto conn = weak.lock()) _conns.removeOne(conn);
    socket->deleteLater();
  });
}

void HttpServer::onReadable(const std::shared_ptr<Conn>& c) {
  while (c->socket) {
    if (c->pending) {
      // Body bytes: kept up to the stored cap, otherwise only counted. Only bytes already here
      // are charged to the cap, so a sender that trickles is not billed for what it has not sent.
      const std::int64_t here = c->buffer.isEmpty() ? c->socket->bytesAvailable() : c->buffer.size();
      if (here == 0 && c->bodyLeft > 0) return;
      // E.g. Content-Length 300,000 with 10,000 bytes arriving alongside the head: chunks of
      // 10,000 from the buffer, then 262,144 and 27,856 from the socket. A zero-length body
      // reaches here with want 0 and is dispatched at once.
      const std::int64_t want =
          capped(c, std::min<std::int64_t>({c->bodyLeft, kPiece, here}), &HttpServer::onReadable);
      if (want == 0 && c->bodyLeft > 0) return;
      const QByteArray chunk = c->buffer.isEmpty() ? c->socket->read(want) : c->buffer.left(want);
      if (!c->buffer.isEmpty()) c->buffer.remove(0, chunk.size());
      if (chunk.isEmpty() && c->bodyLeft > 0) return;
      c->bodyLeft -= chunk.size();
      c->pending->bodyBytes += chunk.size();
      // Once the count passes maxStoredBody, later chunks are dropped and the stored prefix is
      // cleared, so the handler sees bodyBytes above body.size().
      if (c->pending->bodyBytes <= _options.maxStoredBody) c->pending->body += chunk;
      if (c->bodyLeft > 0) continue;
      Request req = std::move(*c->pending);
      c->pending.reset();
      if (req.bodyBytes > _options.maxStoredBody) req.body.clear();
      c->busy = true;
      const bool head = req.method == "HEAD";
      answer(c, _handler(req), head);
      return;
    }
    if (c->busy) return;
    c->buffer += c->socket->readAll();
    const auto headEnd = c->buffer.indexOf("\r\n\r\n");
    if (headEnd < 0) {
      if (c->buffer.size() > kMaxHead) {
        c->closeAfter = true;
        c->busy = true;
        answer(c, Response{431, {}, "request head too large\n", std::nullopt}, false);
      }
      return;
    }
    const QList<QByteArray> lines = c->buffer.left(headEnd).split('\n');
    c->buffer.remove(0, headEnd + 4);
    // Every refused head also closes the connection after its answer.
    auto bad = [&](int status, const QByteArray& why) {
      c->closeAfter = true;
      c->busy = true;
      answer(c, Response{status, {}, why + '\n', std::nullopt}, false);
    };
    // The line must split into exactly three parts, e.g. "GET /ping HTTP/1.1"; an absolute-form
    // target fails the '/' test.
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    if (first.size() != 3 || first[0].isEmpty() || !first[1].startsWith('/') ||
        !first[2].startsWith("HTTP/1."))
      return bad(400, "bad request line");
    Request req;
    req.method = first[0];
    req.target = first[1];
    req.tls = _options.tls;
    // With a scheme and host in front, QUrl splits "/speed/down?bytes=10" into path "/speed/down"
    // and query bytes=10.
    const QUrl url(QString::fromLatin1("http://x" + req.target));
    req.path = url.path();
    req.query = QUrlQuery(url);
    std::int64_t length = 0;
    for (qsizetype k = 1; k < lines.size(); ++k) {
      const QByteArray line = lines[k].endsWith('\r') ? lines[k].chopped(1) : lines[k];
      const auto colon = line.indexOf(':');
      if (colon <= 0) return bad(400, "bad header line");
      const QByteArray name = line.left(colon).trimmed();
      const QByteArray value = line.mid(colon + 1).trimmed();
      req.headers.append({name, value});
      if (name.compare("content-length", Qt::CaseInsensitive) == 0) {
        bool ok = false;
        length = value.toLongLong(&ok);
        if (!ok || length < 0) return bad(400, "bad content-length");
      } else if (name.compare("transfer-encoding", Qt::CaseInsensitive) == 0) {
        // Any Transfer-Encoding is refused, so chunked bodies are never read.
        return bad(411, "a body needs a content-length");
      } else if (name.compare("host", Qt::CaseInsensitive) == 0) {
        // "[::1]:8443" becomes "::1" and "Example.org:443" becomes "example.org"; an unbracketed
        // value with several colons is kept whole.
        QString host = QString::fromLatin1(value).toLower();
        if (host.startsWith('['))
          host = host.mid(1, host.indexOf(']') - 1);
        else if (host.count(':') == 1)
          host = host.left(host.indexOf(':'));
        req.host = host;
      }
    }
    // This is checked before any body byte is read, so an oversized upload is refused without
    // being received.
    if (length > _options.maxBody) return bad(413, "body too large");
    const auto connection = req.header("connection");
    c->closeAfter = connection && connection->compare("close", Qt::CaseInsensitive) == 0;
    // A client that waits for leave to send its body (curl does for large uploads) gets it.
    const auto expect = req.header("expect");
    if (length > 0 && expect && expect->compare("100-continue", Qt::CaseInsensitive) == 0)
      c->socket->write("HTTP/1.1 100 Continue\r\n\r\n");
    c->pending = std::move(req);
    c->bodyLeft = length;
  }
}

void HttpServer::answer(const std::shared_ptr<Conn>& c, Response r, bool head) {
  if (!c->socket) return;
  QByteArray out = "HTTP/1.1 " + QByteArray::number(r.status) + ' ' + reasonPhrase(r.status) + "\r\n";
  for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
  // For HEAD this is still the full GET length, although no body follows.
  const std::int64_t length = r.generatedBytes ? *r.generatedBytes : r.body.size();
  out += "Content-Length: " + QByteArray::number(length) + "\r\n";
  if (c->closeAfter) out += "Connection: close\r\n";
  out += "\r\n";
  if (!head) {
    if (r.generatedBytes)
      c->toSend = *r.generatedBytes;
    else
      out += r.body;
  }
  c->socket->write(out);
  pump(c);
}

void HttpServer::pump(const std::shared_ptr<Conn>& c) {
  if (!c->socket || !c->busy) return;
  // Keep a few pieces queued, never the whole body.
  while (c->toSend > 0 && c->socket->bytesToWrite() < 2 * kPiece) {
    const qint64 n = capped(c, std::min<std::int64_t>(c->toSend, kPiece), &HttpServer::pump);
    if (n == 0) return;
    c->socket->write(fillBuffer().constData(), n);
    c->toSend -= n;
  }
  if (c->toSend == 0) finish(c);
}

std::int64_t HttpServer::capped(const std::shared_ptr<Conn>& c, std::int64_t want,
                                void (HttpServer::*again)(const std::shared_ptr<Conn>&)) {
  if (!_options.rateCap || want == 0) return want;
  const std::int64_t n = std::min(want, _options.rateCap->allowance());
  if (n > 0) {
    _options.rateCap->take(n);
    return n;
  }
  // retryArmed keeps at most one pending retry per connection.
  if (!c->retryArmed) {
    c->retryArmed = true;
    QPointer<HttpServer> self = this;
    std::weak_ptr<Conn> weak = c;
    clock().schedule(5, [self, weak, again] {
      auto conn = weak.lock();
      if (!self || !conn) return;
      conn->retryArmed = false;
      ((*self).*again)(conn);
    });
  }
  return 0;
}

void HttpServer::finish(const std::shared_ptr<Conn>& c) {
  c->busy = false;
  if (c->closeAfter) {
    // disconnectFromHost closes only after the queued bytes are written, so the response is not
    // cut short.
    c->socket->disconnectFromHost();
    return;
  }
  // Bytes already read into the buffer raise no new readyRead, so parsing is resumed here.
  if (!c->buffer.isEmpty() || c->socket->bytesAvailable() > 0) onReadable(c);
}

}  // namespace zorv::sim
