#pragma once

#include "platform/core/async.h"
#include "platform/core/network_policy.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace zorv {

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

enum class HttpStage {
  Connected,     // the connection stands (TLS included) and the request went out
  HeadReceived,  // status line and headers arrived
};

struct HttpResponse;

struct HttpRequest {
  QByteArray method = "GET";  // GET, POST or HEAD
  QUrl url{};
  // Sent as given. The client adds what HTTP/1.1 needs (Host, Content-Length, Connection) and,
  // where the caller set none, the neutral values of kNeutralHeaders; nothing else.
  HttpHeaders headers{};
  QByteArray body{};

  // Stage deadlines on the process clock; none when unset. A deadline of zero or less fails
  // that stage at once: a "deadline − now" that has already run out must not wait forever.
  std::optional<std::int64_t> connectTimeoutMs{};  // until the connection stands and the request is out
  std::optional<std::int64_t> headTimeoutMs{};     // from then until the response head
  std::optional<std::int64_t> bodyTimeoutMs{};     // from the head until the whole body
  // A point on the clock's monotonic time that no stage may pass: each stage's deadline is
  // cut to what is left of it when the stage begins. For callers with one budget over a call.
  std::optional<std::int64_t> stagesEndByMonotonicMs{};

  bool followRedirects = false;
  int maxRedirects = 5;

  // Connect here instead of resolving the URL's host; the TLS server name, the certificate
  // check and the Host header stay on the URL's host.
  std::optional<QHostAddress> pinnedAddress{};
  // Skips the certificate check for this request only; such a request always gets a
  // connection of its own, so no checked request ever rides an unchecked connection.
  bool acceptAnyCertificate = false;

  // Caps, checked as data arrives: the request aborts with NetErrorKind::Cap as soon as one
  // is passed. Characters count UTF-16 code units of the decoded text.
  std::optional<std::int64_t> maxBodyBytes{};
  std::optional<std::int64_t> maxBodyChars{};
  // Decode the body as strict UTF-8 into HttpResponse::text (NetErrorKind::Decode when invalid).
  bool decodeUtf8 = false;

  // Streaming: every chunk goes here and nothing is kept. Returning false stops reading;
  // the response then comes back with `stopped` set.
  std::function<bool(const QByteArray& chunk)> onChunk{};
  // Progress notes, e.g. for timing the connection.
  std::function<void(HttpStage)> onStage{};
  // The body deadline ends the body as `stopped` instead of failing the request, for callers
  // to whom the status already received is the answer and the body only a drain.
  bool bodyDeadlineStops = false;
  // The status line and headers as soon as they arrive, before any body chunk; lets a
  // streaming caller treat the body by its status.
  std::function<void(const HttpResponse& head)> onHead{};
};

// What a request sends where the caller set nothing: fixed values that tell nothing of the
// device or its user (no own User-Agent, compression list or UI languages).
inline const HttpHeaders kNeutralHeaders = {
    {"User-Agent", "Mozilla/5.0"}, {"Accept-Encoding", "identity"}, {"Accept-Language", "*"}};

struct HttpResponse {
  int status = 0;
  QByteArray reason;
  HttpHeaders headers;  // in arrival order; repeated names arrive joined by ", "
  QByteArray body;      // empty in streaming mode
  QString text;         // with decodeUtf8
  std::int64_t bodyBytes = 0;
  bool stopped = false;  // the chunk callback (or, with bodyDeadlineStops, the deadline) ended the body early
  QUrl url;              // the URL that answered (after redirects)

  bool ok() const { return status >= 200 && status < 300; }
  // The first value of a header, by case-insensitive name.
  std::optional<QByteArray> header(const QByteArray& name) const;
};

struct HttpClientOptions {
  // Each call gets a connection of its own that is closed after it; otherwise calls on one
  // client share kept-alive connections.
  bool freshConnectionPerCall = false;
  // Defaults for requests that leave their connect deadline unset.
  std::optional<std::int64_t> connectTimeoutMs{};
  // How long an idle kept-alive connection is held.
  std::optional<std::int64_t> idleTimeoutMs{};
};

// An HTTP/1.1 client over sockets of its own, on this thread. It reads the answer itself: a
// response head past 64 KiB ends the call at once (NetErrorKind::Protocol), so a peer cannot make
// it hold an endless header section until the head deadline. It writes a body straight to the
// socket and sends without Nagle's wait. Every destination goes through the network policy, there
// is no system proxy, no cookie store and no cache. A status outside 2xx is a response, not an
// error; failures throw NetError.
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  QCoro::Task<HttpResponse> send(HttpRequest request);
  QCoro::Task<HttpResponse> get(QUrl url, HttpHeaders headers = {});
  QCoro::Task<HttpResponse> post(QUrl url, QByteArray body, HttpHeaders headers = {});

  // Forced close: every call in flight fails with NetErrorKind::Aborted, kept-alive connections
  // are dropped and later calls fail the same way.
  void close();
  bool isClosed() const { return _closed; }
  int inFlight() const { return static_cast<int>(_exchanges.size()); }

  struct Exchange;
  struct Wire;

 private:
  friend struct Exchange;
  // An idle kept-alive connection to `key`, or nullptr.
  std::unique_ptr<Wire> takeIdleWire(const QString& key);
  void keepIdleWire(std::unique_ptr<Wire> wire);

  HttpClientOptions _options;
  std::set<std::shared_ptr<Exchange>> _exchanges;
  std::vector<std::unique_ptr<Wire>> _idleWires;
  bool _closed = false;
  LifeGuard _life;
};

// Codes in UTF-16 units of the text that valid UTF-8 `bytes` decode to; a running count as
// data arrives, fine for enforcing a character cap before decoding.
std::int64_t utf16LengthOfUtf8(const QByteArray& bytes);

}  // namespace zorv
