#include "platform/core/http_client.h"

#include "platform/core/clock.h"
#include "platform/core/http_wire.h"
#include "platform/core/text.h"

#include <QCoreApplication>
#include <QNetworkProxy>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslError>
#include <QSslSocket>

#include <algorithm>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zorv {

std::int64_t utf16LengthOfUtf8(const QByteArray& bytes) {
  std::int64_t n = 0;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if ((b & 0xC0) != 0x80) ++n;  // every sequence starts with one non-continuation byte
    if (b >= 0xF0) ++n;           // four-byte sequences decode to a surrogate pair
  }
  return n;
}

std::optional<QByteArray> HttpResponse::header(const QByteArray& name) const {
  for (const auto& [key, value] : headers)
    if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
  return std::nullopt;
}

namespace {

int defaultPort(const QUrl& url) {
  return url.scheme() == QLatin1String("https") ? 443 : 80;
}

QByteArray authorityOf(const QUrl& url) {
  QByteArray host = QUrl::toAce(url.host());
  if (url.host().contains(QLatin1Char(':'))) host = '[' + url.host().toLatin1() + ']';
  const int port = url.port(-1);
  if (port != -1 && port != defaultPort(url)) host += ':' + QByteArray::number(port);
  return host;
}

// A connection reads and writes in pieces of this size, with at most a window's worth queued.
constexpr qsizetype kWirePiece = 64 * 1024;
constexpr qint64 kWireWindow = 256 * 1024;
// What one readiness of the socket takes from the kernel. Unbounded, a fast download hands the
// loop everything the kernel queued (megabytes per connection) in one go, and the UI thread
// stalls for as long as that takes to decrypt and count.
constexpr qint64 kWireReadBuffer = 256 * 1024;

void dropHeader(HttpHeaders& headers, const char* name) {
  headers.removeIf([name](const auto& h) { return h.first.compare(name, Qt::CaseInsensitive) == 0; });
}

}  // namespace

// A connection of the client. It carries one exchange at a time and goes back to its client's
// idle list when an answer ended cleanly and the server keeps it open.
struct HttpClient::Wire {
  QString key;  // scheme, dialled address and port, and the name the certificate must carry
  QPointer<QSslSocket> socket;
  bool carried = false;  // has carried an answer before: the server may have dropped it since
  std::unique_ptr<QObject> idleWatch;
  Timer idleTimer;
  // A second descriptor of the TCP connection. Qt reads a reset as an orderly close and closes
  // its own descriptor at once; through this one the connection's state can still be asked.
  int tcpWatch = -1;

  // Once connected.
  void watchTcp() {
    if (tcpWatch < 0 && socket)
      tcpWatch = ::fcntl(static_cast<int>(socket->socketDescriptor()), F_DUPFD_CLOEXEC, 0);
  }
  // Whether the connection ended without the peer's orderly close: after a reset (or a
  // connection the system gave up on) TCP is closed outright; after the peer's FIN it waits for
  // our side to close.
  bool brokenOff() const {
    tcp_info info{};
    socklen_t length = sizeof info;
    return tcpWatch >= 0 && ::getsockopt(tcpWatch, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
           info.tcpi_state == TCP_CLOSE;
  }

  ~Wire() {
    idleTimer.cancel();
    idleWatch.reset();
    if (socket) {
      socket->abort();
      socket->deleteLater();
    }
    if (tcpWatch >= 0) ::close(tcpWatch);
  }
};

struct HttpClient::Exchange : std::enable_shared_from_this<HttpClient::Exchange> {
  enum class Phase { Connecting, AwaitingHead, Body, Done };

  HttpClient* client = nullptr;
  HttpRequest request;
  Deferred<HttpResponse> result;
  HttpResponse response;
  Phase phase = Phase::Connecting;
  std::int64_t chars = 0;
  QStringList sslErrors;
  std::unique_ptr<QObject> context;  // owns the signal connections; gone means disconnected
  Timer connectTimer, headTimer, bodyTimer;

  std::unique_ptr<Wire> wire;
  NetRoute route;
  QString wireKey;
  QByteArray requestHead;
  HttpResponseReader reader;
  bool answered = false;  // a byte of the answer arrived on this connection
  bool retried = false;   // a kept-alive connection already failed once
  bool keepWire = false;  // the answer ended cleanly and the connection may carry another
  qsizetype bodySent = 0;
  bool flushing = false;   // inside writeBody's flush
  int inSocketSignal = 0;  // above zero while a signal of the socket is being handled

  // While one of the socket's signals is handled, the socket is on the stack: code that awaits
  // this call must not run there, as a turn of the event loop it takes (a test clock, say) can
  // delete the socket under it. The outcome is then handed over once the signal has returned.
  void settle(std::function<void()> handOver) {
    if (inSocketSignal == 0 || !QCoreApplication::instance()) return handOver();
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(handOver), Qt::QueuedConnection);
  }

  void start(const HttpClientOptions& options);
  void armStage(Timer& timer, const std::optional<std::int64_t>& ms, NetErrorKind kind);
  void markConnected();
  void takeHead(int status, const QByteArray& reason, const HttpHeaders& headers);
  void deliver(const QByteArray& chunk);
  void finishOk();
  void fail(NetErrorKind kind, const QString& message);
  void release();
  // A handshake failure's text with the certificate errors seen, when there were any.
  QString withCertificateErrors(const QString& message) const {
    if (sslErrors.isEmpty()) return message;
    return message + QStringLiteral(" (") + sslErrors.join(QStringLiteral("; ")) + ')';
  }
  void note(HttpStage stage) {
    if (request.onStage) request.onStage(stage);
  }

  void startWire(const HttpClientOptions& options);
  void openWire();
  void watchWire();
  void wireUp();
  void writeBody();
  void readWire();
  void readerProgress();
  // The connection ended; `orderlyClose` when by the peer's close rather than a reset or error.
  void wireBroke(NetErrorKind kind, const QString& message, bool orderlyClose);
  bool retryOnFreshWire();
};

namespace {

// Marks the handling of one of the socket's signals.
struct SocketSignal {
  explicit SocketSignal(HttpClient::Exchange& e) : exchange(e.shared_from_this()) {
    ++exchange->inSocketSignal;
  }
  ~SocketSignal() { --exchange->inSocketSignal; }
  SocketSignal(const SocketSignal&) = delete;
  SocketSignal& operator=(const SocketSignal&) = delete;
  std::shared_ptr<HttpClient::Exchange> exchange;
};

}  // namespace

void HttpClient::Exchange::armStage(Timer& timer, const std::optional<std::int64_t>& ms, NetErrorKind kind) {
  std::optional<std::int64_t> limit = ms;
  if (request.stagesEndByMonotonicMs) {
    const std::int64_t left = *request.stagesEndByMonotonicMs - clock().monotonicMs();
    limit = limit ? std::min(*limit, left) : left;
  }
  if (!limit) return;
  std::weak_ptr<Exchange> weak = shared_from_this();
  timer.start(std::max<std::int64_t>(*limit, 0), [weak, kind, ms = *limit] {
    auto self = weak.lock();
    if (!self) return;
    if (kind == NetErrorKind::TimeoutBody && self->request.bodyDeadlineStops) {
      self->response.stopped = true;
      return self->finishOk();
    }
    self->fail(kind, QStringLiteral("no progress within %1 ms").arg(ms));
  });
}

void HttpClient::Exchange::start(const HttpClientOptions& options) {
  const QUrl& url = request.url;
  const QString scheme = url.scheme().toLower();
  if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
    return fail(NetErrorKind::Connect, QStringLiteral("not an http(s) URL: %1").arg(url.toDisplayString()));
  if (url.host().isEmpty()) return fail(NetErrorKind::Lookup, QStringLiteral("URL without a host"));
  if (!request.connectTimeoutMs) request.connectTimeoutMs = options.connectTimeoutMs;
  if (request.connectTimeoutMs && *request.connectTimeoutMs <= 0)
    return fail(NetErrorKind::TimeoutConnect, QStringLiteral("no time left to connect"));

  const int port = url.port(defaultPort(url));
  try {
    route = networkPolicy().route(request.pinnedAddress ? request.pinnedAddress->toString() : url.host(),
                                  static_cast<quint16>(port));
  } catch (const NetError& e) {
    return fail(e.kind(), e.message());
  }

  armStage(connectTimer, request.connectTimeoutMs, NetErrorKind::TimeoutConnect);
  startWire(options);
}

void HttpClient::Exchange::markConnected() {
  if (phase != Phase::Connecting) return;
  phase = Phase::AwaitingHead;
  connectTimer.cancel();
  armStage(headTimer, request.headTimeoutMs, NetErrorKind::TimeoutHead);
  note(HttpStage::Connected);
}

void HttpClient::Exchange::takeHead(int status, const QByteArray& reason, const HttpHeaders& headers) {
  if (phase == Phase::Done || phase == Phase::Body) return;
  if (phase == Phase::Connecting) markConnected();
  if (phase != Phase::AwaitingHead) return;
  phase = Phase::Body;
  headTimer.cancel();
  response.status = status;
  response.reason = reason;
  response.headers = headers;
  armStage(bodyTimer, request.bodyTimeoutMs, NetErrorKind::TimeoutBody);
  if (request.onHead) {
    auto keep = shared_from_this();  // the callback may close the client
    request.onHead(response);
    if (phase == Phase::Done) return;
  }
  note(HttpStage::HeadReceived);
}

void HttpClient::Exchange::deliver(const QByteArray& chunk) {
  if (phase != Phase::Body || chunk.isEmpty()) return;
  response.bodyBytes += chunk.size();
  if (request.maxBodyBytes && response.bodyBytes > *request.maxBodyBytes)
    return fail(NetErrorKind::Cap, QStringLiteral("body exceeds %1 bytes").arg(*request.maxBodyBytes));
  if (request.maxBodyChars) {
    chars += utf16LengthOfUtf8(chunk);
    if (chars > *request.maxBodyChars)
      return fail(NetErrorKind::Cap, QStringLiteral("body exceeds %1 characters").arg(*request.maxBodyChars));
  }
  if (request.onChunk) {
    auto keep = shared_from_this();  // the callback may close the client
    const bool more = request.onChunk(chunk);
    if (phase == Phase::Done) return;
    if (!more) {
      response.stopped = true;
      finishOk();
    }
    return;
  }
  response.body += chunk;
}

void HttpClient::Exchange::startWire(const HttpClientOptions& options) {
  const auto head = httpRequestHead(request, authorityOf(request.url));
  if (!head) return fail(NetErrorKind::Protocol, QStringLiteral("the request would not be well-formed HTTP"));
  requestHead = *head;
  reader.expect(request.method.toUpper() == "HEAD");
  wireKey = QStringLiteral("%1|%2|%3|%4")
                .arg(request.url.scheme().toLower(), route.host)
                .arg(route.port)
                .arg(normalizedHost(request.url.host()));
  if (!options.freshConnectionPerCall && !request.acceptAnyCertificate) wire = client->takeIdleWire(wireKey);
  if (!wire) return openWire();
  watchWire();
  wireUp();
}

void HttpClient::Exchange::openWire() {
  wire = std::make_unique<Wire>();
  wire->key = wireKey;
  wire->socket = new QSslSocket();
  QSslSocket* socket = wire->socket;
  socket->setProxy(QNetworkProxy::NoProxy);
  socket->setReadBufferSize(kWireReadBuffer);
  const bool tls = request.url.scheme().toLower() == QLatin1String("https");
  if (tls) {
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    if (request.acceptAnyCertificate) ssl.setPeerVerifyMode(QSslSocket::VerifyNone);
    socket->setSslConfiguration(ssl);
  }
  watchWire();
  std::weak_ptr<Exchange> weak = shared_from_this();
  QObject::connect(socket, &QAbstractSocket::connected, context.get(), [weak, tls] {
    auto self = weak.lock();
    if (!self || !self->wire) return;
    SocketSignal in(*self);
    self->wire->watchTcp();
    self->wire->socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    if (!tls) self->wireUp();
  });
  QObject::connect(socket, &QSslSocket::encrypted, context.get(), [weak] {
    auto self = weak.lock();
    if (!self) return;
    SocketSignal in(*self);
    self->wireUp();
  });
  QObject::connect(socket, &QSslSocket::sslErrors, context.get(), [weak](const QList<QSslError>& errors) {
    auto self = weak.lock();
    if (!self || !self->wire) return;
    if (self->request.acceptAnyCertificate) return self->wire->socket->ignoreSslErrors();
    for (const auto& e : errors) self->sslErrors << e.errorString();
  });
  // Also the TLS server name, and the name the certificate is checked against.
  if (tls)
    socket->connectToHostEncrypted(route.host, route.port, request.url.host());
  else
    socket->connectToHost(route.host, route.port);
}

void HttpClient::Exchange::watchWire() {
  context = std::make_unique<QObject>();
  QSslSocket* socket = wire->socket;
  std::weak_ptr<Exchange> weak = shared_from_this();
  QObject::connect(socket, &QIODevice::readyRead, context.get(), [weak] {
    auto self = weak.lock();
    if (!self) return;
    SocketSignal in(*self);
    self->readWire();
  });
  QObject::connect(socket, &QAbstractSocket::disconnected, context.get(), [weak] {
    auto self = weak.lock();
    if (!self) return;
    SocketSignal in(*self);
    self->wireBroke(NetErrorKind::Protocol, QStringLiteral("connection closed"),
                    self->wire && !self->wire->brokenOff());
  });
  QObject::connect(
      socket, &QAbstractSocket::errorOccurred, context.get(), [weak](QAbstractSocket::SocketError error) {
        auto self = weak.lock();
        if (!self || !self->wire) return;
        SocketSignal in(*self);
        const QString message = self->wire->socket->errorString();
        switch (error) {
          case QAbstractSocket::HostNotFoundError:
            return self->fail(NetErrorKind::Lookup, message);
          case QAbstractSocket::SslHandshakeFailedError:
            return self->fail(NetErrorKind::Tls, self->withCertificateErrors(message));
          default:
            return self->wireBroke(
                self->phase == Phase::Connecting && !self->wire->carried ? NetErrorKind::Connect
                                                                         : NetErrorKind::Protocol,
                message, error == QAbstractSocket::RemoteHostClosedError && !self->wire->brokenOff());
        }
      });
}

void HttpClient::Exchange::wireUp() {
  if (phase != Phase::Connecting || !wire) return;
  wire->socket->write(requestHead);
  bodySent = 0;
  std::weak_ptr<Exchange> weak = shared_from_this();
  auto more = [weak] {
    auto self = weak.lock();
    if (!self) return;
    SocketSignal in(*self);
    self->writeBody();
  };
  QObject::connect(wire->socket, &QIODevice::bytesWritten, context.get(), more);
  QObject::connect(wire->socket, &QSslSocket::encryptedBytesWritten, context.get(), more);
  const QSslSocket* sending = wire->socket;
  writeBody();
  // A kept-alive connection the server reset fails its first write inside the flush, and the
  // request has moved on to a fresh connection by now; that one sends it once it is up.
  if (!wire || wire->socket != sending) return;
  markConnected();
  if (phase != Phase::Done && wire && wire->socket->bytesAvailable() > 0) readWire();
}

void HttpClient::Exchange::writeBody() {
  // The flush below raises bytesWritten from inside itself. The loop goes on after it anyway, and
  // a flush nested there would fail a TLS socket's write under the write still under way: the
  // socket tears its session down at once and the outer write goes on with it.
  if (!wire || phase == Phase::Done || flushing) return;
  QSslSocket* socket = wire->socket;
  // The body goes out in pieces with a bounded amount queued: buffers stay small enough to be
  // reused rather than mapped afresh for every request.
  auto queued = [socket] { return socket->bytesToWrite() + socket->encryptedBytesToWrite(); };
  do {
    while (bodySent < request.body.size() && queued() < kWireWindow) {
      const qsizetype n = std::min<qsizetype>(kWirePiece, request.body.size() - bodySent);
      socket->write(request.body.constData() + bodySent, n);
      bodySent += n;
    }
    // Hands the bytes to the system now rather than on a later turn of the event loop. Called
    // from a bytesWritten handler, what this flush writes raises no further bytesWritten, so
    // the loop goes on for as long as the system takes everything.
    flushing = true;
    socket->flush();
    flushing = false;
  } while (bodySent < request.body.size() && queued() < kWireWindow);
}

void HttpClient::Exchange::readWire() {
  if (phase == Phase::Done || phase == Phase::Connecting || !wire) return;
  auto keep = shared_from_this();
  while (phase != Phase::Done && wire && wire->socket->bytesAvailable() > 0) {
    const QByteArray bytes = wire->socket->read(kWirePiece);
    if (bytes.isEmpty()) return;
    answered = true;
    reader.feed(bytes);
    readerProgress();
  }
}

void HttpClient::Exchange::readerProgress() {
  auto keep = shared_from_this();
  if (const auto& head = reader.head()) {
    takeHead(head->status, head->reason, head->headers);
    if (phase == Phase::Done) return;
  }
  deliver(reader.takeBody());
  if (phase == Phase::Done) return;
  if (reader.error()) return fail(NetErrorKind::Protocol, *reader.error());
  if (reader.done()) {
    // An answer that came before the whole body went out leaves the rest of the body on the
    // connection, where the server would read it as the next request.
    QSslSocket* socket = wire->socket;
    keepWire = reader.reusable() && socket->bytesAvailable() == 0 && bodySent == request.body.size() &&
               socket->bytesToWrite() + socket->encryptedBytesToWrite() == 0;
    finishOk();
  }
}

bool HttpClient::Exchange::retryOnFreshWire() {
  // A kept-alive connection the server dropped before answering: the request never reached
  // it, so it goes once more over a new connection.
  if (!wire || !wire->carried || answered || retried || phase == Phase::Done) return false;
  retried = true;
  phase = Phase::Connecting;
  headTimer.cancel();
  context.reset();
  wire.reset();
  armStage(connectTimer, request.connectTimeoutMs, NetErrorKind::TimeoutConnect);
  openWire();
  return true;
}

void HttpClient::Exchange::wireBroke(NetErrorKind kind, const QString& message, bool orderlyClose) {
  if (phase == Phase::Done || !wire) return;
  auto keep = shared_from_this();
  readWire();
  if (phase == Phase::Done || retryOnFreshWire()) return;
  if (phase != Phase::Connecting) {
    reader.endOfStream(orderlyClose);
    readerProgress();
    if (phase == Phase::Done) return;
  }
  fail(kind, message);
}

void HttpClient::Exchange::finishOk() {
  if (phase == Phase::Done) return;
  if (request.decodeUtf8 && !request.onChunk) {
    auto text = decodeUtf8Strict(response.body);
    if (!text) return fail(NetErrorKind::Decode, QStringLiteral("body is not valid UTF-8"));
    response.text = std::move(*text);
  }
  response.url = request.url;
  phase = Phase::Done;
  auto keep = shared_from_this();
  release();
  settle(
      [result = result, response = std::move(response)]() mutable { result.resolve(std::move(response)); });
}

void HttpClient::Exchange::fail(NetErrorKind kind, const QString& message) {
  if (phase == Phase::Done) return;
  phase = Phase::Done;
  auto keep = shared_from_this();
  release();
  settle([result = result, error = std::make_exception_ptr(NetError(kind, message))]() mutable {
    result.fail(std::move(error));
  });
}

void HttpClient::Exchange::release() {
  connectTimer.cancel();
  headTimer.cancel();
  bodyTimer.cancel();
  context.reset();
  if (wire) {
    if (keepWire && client && !request.acceptAnyCertificate) {
      wire->carried = true;
      client->keepIdleWire(std::move(wire));
    }
    wire.reset();
  }
  if (client) {
    HttpClient* owner = client;
    client = nullptr;
    owner->_exchanges.erase(shared_from_this());
  }
}

HttpClient::HttpClient(HttpClientOptions options) : _options(std::move(options)) {}

HttpClient::~HttpClient() {
  close();
}

std::unique_ptr<HttpClient::Wire> HttpClient::takeIdleWire(const QString& key) {
  for (auto it = _idleWires.begin(); it != _idleWires.end(); ++it) {
    Wire& w = **it;
    if (w.key != key || !w.socket || w.socket->state() != QAbstractSocket::ConnectedState) continue;
    std::unique_ptr<Wire> taken = std::move(*it);
    _idleWires.erase(it);
    taken->idleTimer.cancel();
    taken->idleWatch.reset();
    return taken;
  }
  return nullptr;
}

void HttpClient::keepIdleWire(std::unique_ptr<Wire> wire) {
  if (_closed || _options.freshConnectionPerCall || !wire->socket ||
      wire->socket->state() != QAbstractSocket::ConnectedState)
    return;
  Wire* raw = wire.get();
  auto drop = [this, raw] {
    const auto it =
        std::find_if(_idleWires.begin(), _idleWires.end(), [raw](const auto& w) { return w.get() == raw; });
    if (it == _idleWires.end()) return;
    std::unique_ptr<Wire> gone = std::move(*it);
    _idleWires.erase(it);
  };
  // An idle connection that closes, errs or talks unasked is of no further use.
  raw->idleWatch = std::make_unique<QObject>();
  QObject::connect(raw->socket, &QIODevice::readyRead, raw->idleWatch.get(), drop);
  QObject::connect(raw->socket, &QAbstractSocket::disconnected, raw->idleWatch.get(), drop);
  QObject::connect(raw->socket, &QAbstractSocket::errorOccurred, raw->idleWatch.get(), drop);
  if (_options.idleTimeoutMs) raw->idleTimer.start(*_options.idleTimeoutMs, drop);
  _idleWires.push_back(std::move(wire));
}

void HttpClient::close() {
  _closed = true;
  _idleWires.clear();
  auto pending = std::move(_exchanges);
  _exchanges.clear();
  for (const auto& ex : pending) {
    ex->client = nullptr;
    ex->fail(NetErrorKind::Aborted, QStringLiteral("client closed"));
  }
}

QCoro::Task<HttpResponse> HttpClient::send(HttpRequest request) {
  auto alive = _life.weak();
  for (int hop = 0;; ++hop) {
    if (!alive.alive() || _closed) throw NetError(NetErrorKind::Aborted, QStringLiteral("client closed"));
    auto exchange = std::make_shared<Exchange>();
    exchange->client = this;
    exchange->request = request;
    _exchanges.insert(exchange);
    exchange->start(_options);
    Deferred<HttpResponse> outcome = exchange->result;
    exchange.reset();
    HttpResponse response = co_await outcome;

    static const std::set<int> kRedirects{301, 302, 303, 307, 308};
    const auto location = response.header("Location");
    if (!request.followRedirects || !kRedirects.count(response.status) || !location ||
        hop >= request.maxRedirects)
      co_return response;
    const QUrl next = request.url.resolved(QUrl::fromEncoded(location->trimmed()));
    const QString scheme = next.scheme().toLower();
    // Never let a redirect take a request from https down to plain http.
    if ((scheme != QLatin1String("http") && scheme != QLatin1String("https")) ||
        (request.url.scheme().toLower() == QLatin1String("https") && scheme == QLatin1String("http")))
      co_return response;
    if (normalizedHost(next.host()) != normalizedHost(request.url.host()) ||
        next.port(defaultPort(next)) != request.url.port(defaultPort(request.url))) {
      // Another origin: the pin and the credentials were for the first one.
      request.pinnedAddress.reset();
      dropHeader(request.headers, "Host");
      dropHeader(request.headers, "Authorization");
      dropHeader(request.headers, "Cookie");
    }
    if (response.status == 303 ||
        ((response.status == 301 || response.status == 302) && request.method == "POST")) {
      request.method = request.method == "HEAD" ? "HEAD" : "GET";
      request.body.clear();
      dropHeader(request.headers, "Content-Type");
      dropHeader(request.headers, "Content-Length");
    }
    request.url = next;
  }
}

QCoro::Task<HttpResponse> HttpClient::get(QUrl url, HttpHeaders headers) {
  HttpRequest r;
  r.url = std::move(url);
  r.headers = std::move(headers);
  return send(std::move(r));
}

QCoro::Task<HttpResponse> HttpClient::post(QUrl url, QByteArray body, HttpHeaders headers) {
  HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.body = std::move(body);
  r.headers = std::move(headers);
  return send(std::move(r));
}

}  // namespace zorv
