#include "platform/core/http_client.h"

#include "platform/core/clock.h"
#include "platform/core/text.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslError>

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

bool isHttpStatusError(QNetworkReply::NetworkError e) {
  // Qt reports 4xx/5xx answers as errors; here they are ordinary responses.
  return (e >= QNetworkReply::ContentAccessDenied && e <= QNetworkReply::UnknownContentError) ||
         (e >= QNetworkReply::InternalServerError && e <= QNetworkReply::UnknownServerError) ||
         e == QNetworkReply::ProtocolInvalidOperationError;
}

void dropHeader(HttpHeaders& headers, const char* name) {
  headers.removeIf([name](const auto& h) { return h.first.compare(name, Qt::CaseInsensitive) == 0; });
}

}  // namespace

struct HttpClient::Exchange : std::enable_shared_from_this<HttpClient::Exchange> {
  enum class Phase { Connecting, AwaitingHead, Body, Done };

  HttpClient* client = nullptr;
  HttpRequest request;
  Deferred<HttpResponse> result;
  HttpResponse response;
  Phase phase = Phase::Connecting;
  std::int64_t chars = 0;
  QStringList sslErrors;
  QPointer<QNetworkReply> reply;
  QPointer<QNetworkAccessManager> ownManager;
  std::unique_ptr<QObject> context;  // owns the signal connections; gone means disconnected
  Timer connectTimer, headTimer, bodyTimer;

  void start(QNetworkAccessManager* sharedManager, const HttpClientOptions& options);
  void armStage(Timer& timer, const std::optional<std::int64_t>& ms, NetErrorKind kind);
  void markConnected();
  void markHead();
  void readData();
  void finished();
  void finishOk();
  void fail(NetErrorKind kind, const QString& message);
  void release();
  void note(HttpStage stage) {
    if (request.onStage) request.onStage(stage);
  }
};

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

void HttpClient::Exchange::start(QNetworkAccessManager* sharedManager, const HttpClientOptions& options) {
  const QUrl& url = request.url;
  const QString scheme = url.scheme().toLower();
  if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
    return fail(NetErrorKind::Connect, QStringLiteral("not an http(s) URL: %1").arg(url.toDisplayString()));
  if (url.host().isEmpty()) return fail(NetErrorKind::Lookup, QStringLiteral("URL without a host"));
  if (!request.connectTimeoutMs) request.connectTimeoutMs = options.connectTimeoutMs;
  if (request.connectTimeoutMs && *request.connectTimeoutMs <= 0)
    return fail(NetErrorKind::TimeoutConnect, QStringLiteral("no time left to connect"));

  const int port = url.port(defaultPort(url));
  NetRoute route;
  try {
    route = networkPolicy().route(request.pinnedAddress ? request.pinnedAddress->toString() : url.host(),
                                  static_cast<quint16>(port));
  } catch (const NetError& e) {
    return fail(e.kind(), e.message());
  }

  QUrl target = url;
  target.setHost(route.host);
  target.setPort(route.port == defaultPort(url) ? -1 : route.port);
  const bool rewritten = normalizedHost(route.host) != normalizedHost(url.host()) || route.port != port;

  QNetworkRequest req(target);
  // Repeated names are joined, which is what HTTP allows for them anyway.
  for (const auto& [name, value] : request.headers) {
    const QByteArray existing = req.rawHeader(name);
    req.setRawHeader(name, req.hasRawHeader(name) ? existing + ", " + value : value);
  }
  if (request.onlyCallerHeaders)
    for (const auto& [name, value] : kNeutralHeaders)
      if (!req.hasRawHeader(name)) req.setRawHeader(name, value);
  if (rewritten) {
    if (!req.hasRawHeader("Host")) req.setRawHeader("Host", authorityOf(url));
    req.setPeerVerifyName(url.host());  // also the TLS server name sent
  }
  req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  // HTTP/2 would take :authority from the dialled address and ignore the Host header.
  req.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  req.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
  req.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
  // Always-network writes Cache-Control and Pragma; with no cache on the manager, prefer-network
  // goes to the network just the same and writes nothing.
  req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, request.onlyCallerHeaders
                                                                   ? QNetworkRequest::PreferNetwork
                                                                   : QNetworkRequest::AlwaysNetwork);
  req.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  if (options.idleTimeoutMs)
    req.setAttribute(QNetworkRequest::ConnectionCacheExpiryTimeoutSecondsAttribute,
                     static_cast<int>(std::max<std::int64_t>(*options.idleTimeoutMs / 1000, 1)));
  req.setTransferTimeout(0);  // deadlines are ours, on the process clock
  if (scheme == QLatin1String("https")) {
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    if (request.acceptAnyCertificate) ssl.setPeerVerifyMode(QSslSocket::VerifyNone);
    req.setSslConfiguration(ssl);
  }

  // A connection that skipped the certificate check must never carry a checked request later.
  QNetworkAccessManager* manager = request.acceptAnyCertificate ? nullptr : sharedManager;
  if (!manager) {
    ownManager = new QNetworkAccessManager();
    ownManager->setProxy(QNetworkProxy::NoProxy);
    ownManager->setAutoDeleteReplies(false);
    manager = ownManager;
  }

  const QByteArray method = request.method.toUpper();
  if (method == "GET")
    reply = manager->get(req);
  else if (method == "HEAD")
    reply = manager->head(req);
  else
    // A custom verb keeps Qt from inventing a Content-Type for a POST without one.
    reply = manager->sendCustomRequest(req, method, request.body);

  context = std::make_unique<QObject>();
  auto* ctx = context.get();
  std::weak_ptr<Exchange> weak = shared_from_this();
  auto with = [weak](auto fn) {
    return [weak, fn](auto&&...) {
      if (auto self = weak.lock()) fn(*self);
    };
  };
  QObject::connect(reply, &QNetworkReply::encrypted, ctx, with([](Exchange& e) { e.markConnected(); }));
  QObject::connect(reply, &QNetworkReply::requestSent, ctx, with([](Exchange& e) { e.markConnected(); }));
  QObject::connect(reply, &QNetworkReply::uploadProgress, ctx, [weak](qint64 sent, qint64) {
    if (auto self = weak.lock(); self && sent > 0) self->markConnected();
  });
  QObject::connect(reply, &QNetworkReply::metaDataChanged, ctx, with([](Exchange& e) { e.markHead(); }));
  QObject::connect(reply, &QNetworkReply::readyRead, ctx, with([](Exchange& e) { e.readData(); }));
  QObject::connect(reply, &QNetworkReply::finished, ctx, with([](Exchange& e) { e.finished(); }));
  QObject::connect(reply, &QNetworkReply::sslErrors, ctx, [weak](const QList<QSslError>& errors) {
    auto self = weak.lock();
    if (!self || !self->reply) return;
    if (self->request.acceptAnyCertificate) {
      self->reply->ignoreSslErrors();
      return;
    }
    for (const auto& e : errors) self->sslErrors << e.errorString();
  });
  armStage(connectTimer, request.connectTimeoutMs, NetErrorKind::TimeoutConnect);
}

void HttpClient::Exchange::markConnected() {
  if (phase != Phase::Connecting) return;
  phase = Phase::AwaitingHead;
  connectTimer.cancel();
  armStage(headTimer, request.headTimeoutMs, NetErrorKind::TimeoutHead);
  note(HttpStage::Connected);
}

void HttpClient::Exchange::markHead() {
  if (phase == Phase::Done || phase == Phase::Body || !reply) return;
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (!status.isValid()) return;
  if (phase == Phase::Connecting) markConnected();
  if (phase != Phase::AwaitingHead) return;
  phase = Phase::Body;
  headTimer.cancel();
  response.status = status.toInt();
  response.reason = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray();
  response.headers = reply->rawHeaderPairs();
  armStage(bodyTimer, request.bodyTimeoutMs, NetErrorKind::TimeoutBody);
  if (request.onHead) {
    auto keep = shared_from_this();  // the callback may close the client
    request.onHead(response);
    if (phase == Phase::Done) return;
  }
  note(HttpStage::HeadReceived);
}

void HttpClient::Exchange::readData() {
  if (phase != Phase::Body) markHead();
  if (phase != Phase::Body || !reply) return;
  const QByteArray chunk = reply->readAll();
  if (chunk.isEmpty()) return;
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

void HttpClient::Exchange::finished() {
  if (phase == Phase::Done || !reply) return;
  readData();
  if (phase == Phase::Done || !reply) return;
  const auto error = reply->error();
  if (phase == Phase::Body && (error == QNetworkReply::NoError || isHttpStatusError(error)))
    return finishOk();
  if (error == QNetworkReply::NoError)
    return fail(NetErrorKind::Protocol, QStringLiteral("no response head"));
  NetErrorKind kind;
  switch (error) {
    case QNetworkReply::HostNotFoundError:
      kind = NetErrorKind::Lookup;
      break;
    case QNetworkReply::SslHandshakeFailedError:
      kind = NetErrorKind::Tls;
      break;
    case QNetworkReply::OperationCanceledError:
      kind = NetErrorKind::Aborted;
      break;
    case QNetworkReply::TimeoutError:
      kind = phase == Phase::Connecting     ? NetErrorKind::TimeoutConnect
             : phase == Phase::AwaitingHead ? NetErrorKind::TimeoutHead
                                            : NetErrorKind::TimeoutBody;
      break;
    default:
      kind = phase == Phase::Connecting ? NetErrorKind::Connect : NetErrorKind::Protocol;
      break;
  }
  QString message = reply->errorString();
  if (kind == NetErrorKind::Tls && !sslErrors.isEmpty())
    message += QStringLiteral(" (") + sslErrors.join(QStringLiteral("; ")) + ')';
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
  result.resolve(std::move(response));
}

void HttpClient::Exchange::fail(NetErrorKind kind, const QString& message) {
  if (phase == Phase::Done) return;
  phase = Phase::Done;
  auto keep = shared_from_this();
  release();
  result.fail(std::make_exception_ptr(NetError(kind, message)));
}

void HttpClient::Exchange::release() {
  connectTimer.cancel();
  headTimer.cancel();
  bodyTimer.cancel();
  context.reset();
  if (reply) {
    if (reply->isRunning()) reply->abort();
    reply->deleteLater();
    reply = nullptr;
  }
  if (ownManager) {
    ownManager->deleteLater();
    ownManager = nullptr;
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

QNetworkAccessManager* HttpClient::sharedManager() {
  if (_options.freshConnectionPerCall) return nullptr;
  if (!_manager) {
    _manager = new QNetworkAccessManager();
    _manager->setProxy(QNetworkProxy::NoProxy);
    _manager->setAutoDeleteReplies(false);
  }
  return _manager;
}

void HttpClient::close() {
  _closed = true;
  auto pending = std::move(_exchanges);
  _exchanges.clear();
  for (const auto& ex : pending) {
    ex->client = nullptr;
    ex->fail(NetErrorKind::Aborted, QStringLiteral("client closed"));
  }
  if (_manager) {
    _manager->deleteLater();  // drops the kept-alive connections
    _manager = nullptr;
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
    exchange->start(sharedManager(), _options);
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
