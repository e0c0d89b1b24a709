/*
 * Runs the speed test over HTTPS: a latency race across several targets, then a download phase and
 * an upload phase. Each transfer phase starts several concurrent streams that share one
 * SpeedPhaseCounters. The streams report received or confirmed bytes to it, and it keeps a running
 * total, sets a warm mark once and reports a live rate from a one-second RateWindow. Once every
 * stream has ended, the phase result is the steady rate measured after the warm mark. Download
 * streams repeat GETs until the phase time runs out; upload streams POST bodies whose size adapts
 * to how fast each request took, and count only bytes the server confirms.
 */
#include "app/ui/speed_test_service.h"

#include "app/config/service_constants.h"
#include "platform/core/http_client.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace zorv {

namespace {

constexpr std::int64_t kPingConnectTimeoutMs = 5'000;
constexpr std::int64_t kPingIdleTimeoutMs = 10'000;
// Caps the whole probe of one target, including its warm-up and timed attempts.
constexpr std::int64_t kPingProbeLimitMs = 11'000;
constexpr std::int64_t kPingWarmupHeadMs = 5'000;
constexpr std::int64_t kPingHeadMs = 4'000;
constexpr std::int64_t kPingBodyMs = 2'000;
constexpr int kPingAttempts = 3;
// Upload retries pause for this fixed time rather than the configured backoffMs.
constexpr std::int64_t kUploadRetryMs = 100;

QUrl httpsUrl(const QString& host, const QString& path, const QString& query = {}) {
  QUrl url;
  url.setScheme(QStringLiteral("https"));
  url.setHost(host);
  url.setPath(path);
  if (!query.isEmpty()) url.setQuery(query);
  return url;
}

// GET the URI and read its body to the end without keeping it.
HttpRequest drainingGet(const QUrl& uri, std::int64_t headMs, std::int64_t bodyMs) {
  HttpRequest r;
  r.url = uri;
  r.headTimeoutMs = headMs;
  r.bodyTimeoutMs = bodyMs;
  // Returning true keeps the body flowing; each chunk is dropped as soon as it arrives.
  r.onChunk = [](const QByteArray&) { return true; };
  return r;
}

// Again: fetch at once; BackOff: pause when time allows, else end the stream.
enum class FetchOutcome { Again, BackOff };

QCoro::Task<FetchOutcome> fetchOnce(HttpClient& client, QUrl uri, std::shared_ptr<SpeedPhaseCounters> phase,
                                    std::int64_t durationMs) {
  // Shared so that onHead can record the status before onChunk reads it; bytes of a non-200 answer
  // are never counted.
  auto ok = std::make_shared<bool>(false);
  HttpRequest r;
  r.url = uri;
  r.stagesEndByMonotonicMs = phase->endMs(durationMs);
  r.onHead = [ok](const HttpResponse& head) { *ok = head.status == 200; };
  r.onChunk = [ok, phase, durationMs](const QByteArray& chunk) {
    if (!*ok) return true;  // a refusal's body is read and dropped
    phase->account(chunk.size());
    // Returning false stops reading once the phase time has passed, which ends the request early.
    return phase->elapsedMs() < durationMs;
  };
  try {
    const HttpResponse response = co_await client.send(std::move(r));
    // Any 200 is fetched again at once, even one cut short; the stream's loop then re-checks the
    // phase time.
    if (response.status == 200) co_return FetchOutcome::Again;
  } catch (const NetError&) {
    // A refusal whose body broke off is still a refusal; a 200 that broke off is retried.
  }
  co_return FetchOutcome::BackOff;
}

// A transfer stream's client. It writes bodies straight to its socket without Nagle's wait, so
// the reading is the path's rate.
HttpClientOptions streamClient(const SpeedTestTimings& t) {
  return {.connectTimeoutMs = t.connectTimeoutMs};
}

QCoro::Task<void> downloadStream(QUrl uri, std::shared_ptr<SpeedPhaseCounters> phase, SpeedTestTimings t) {
  HttpClient client(streamClient(t));
  // With 5000 ms and a 250 ms backoff, a refusal at 4800 ms leaves only 200 ms, so _backoffWithin
  // gives nothing and the stream ends.
  while (phase->elapsedMs() < t.downloadDurationMs) {
    const FetchOutcome outcome = co_await fetchOnce(client, uri, phase, t.downloadDurationMs);
    if (outcome == FetchOutcome::Again) continue;
    const auto pause =
        HttpSpeedTestService::_backoffWithin(phase->elapsedMs(), t.downloadDurationMs, t.backoffMs);
    if (!pause) break;
    co_await clock().sleep(*pause);
  }
  client.close();
}

// Upload bodies share one filled buffer; a body of the largest size is that buffer itself.
QByteArray uploadBody(std::int64_t size) {
  static const QByteArray largest(static_cast<qsizetype>(HttpSpeedTestService::kMaxUploadBody), 'A');
  const auto n = static_cast<qsizetype>(size);
  return n == largest.size() ? largest : QByteArray(n, 'A');
}

QCoro::Task<void> uploadStream(QUrl uri, std::shared_ptr<SpeedPhaseCounters> phase, SpeedTestTimings t) {
  HttpClient client(streamClient(t));
  // Every stream starts at 16 KiB and adapts on its own.
  std::int64_t size = HttpSpeedTestService::kMinUploadBody;
  for (;;) {
    if (phase->elapsedMs() >= t.uploadDurationMs) break;
    HttpRequest r;
    r.method = "POST";
    r.url = uri;
    r.stagesEndByMonotonicMs = phase->endMs(t.uploadDurationMs);
    r.headers = {{"content-type", "application/octet-stream"}, {"cache-control", "no-store"}};
    r.body = uploadBody(size);
    // Records the phase time when the answer's head arrived; it is shared because onHead fills it
    // in during the send.
    auto headAtMs = std::make_shared<std::int64_t>(0);
    r.onHead = [headAtMs, phase](const HttpResponse&) { *headAtMs = phase->elapsedMs(); };
    const std::int64_t startedMs = clock().monotonicMs();
    std::optional<HttpResponse> response;
    try {
      response = co_await client.send(std::move(r));
    } catch (const NetError&) {
    }
    // A network error ends this stream, whereas an unconfirmed answer is retried.
    if (!response) break;
    // An answer that came after the phase ended earns nothing.
    if (*headAtMs >= t.uploadDurationMs) break;
    // tookMs is the full round trip, body sending included, and it drives the size of the next
    // body.
    const std::int64_t tookMs = clock().monotonicMs() - startedMs;
    const UploadVerdict verdict = HttpSpeedTestService::uploadVerdict(*response, size);
    if (verdict == UploadVerdict::stop) break;
    if (verdict == UploadVerdict::retry) {
      const auto pause =
          HttpSpeedTestService::_backoffWithin(phase->elapsedMs(), t.uploadDurationMs, kUploadRetryMs);
      if (!pause) break;
      co_await clock().sleep(*pause);
      continue;
    }
    // Bytes count only after confirmation, so the live rate moves in steps of one whole body.
    phase->account(size);
    // For example, 16384 bytes taking 200 ms gives 65536, 1000 ms keeps 16384, and 2500 ms halves
    // it to 8192, which is clamped back to 16384.
    size = HttpSpeedTestService::nextUploadBodySize(size, tookMs);
  }
  client.close();
}

template <typename Stream>
QCoro::Task<double> runPhase(int streams, SpeedTestTimings t, SpeedProgress onProgress, QUrl uri,
                             Stream stream) {
  // Built before any stream starts, so every stream's elapsed time counts from the same start.
  auto phase = std::make_shared<SpeedPhaseCounters>(t.warmupMs, std::move(onProgress));
  std::vector<Deferred<void>> running;
  // Every stream is created before the first is awaited; the rate is read only after each one has
  // finished.
  for (int i = 0; i < streams; ++i) running.push_back(share(stream(uri, phase, t)));
  for (auto& d : running) co_await d;
  co_return phase->steady();
}

}  // namespace

namespace {

// The single value of an answer header ("" when absent); nullopt when it came more than once,
// which Qt hands over joined with ", ".
std::optional<QByteArray> singleHeader(const HttpResponse& response, const QByteArray& name) {
  // A missing header becomes empty. An empty protocol fails the "2" check and stops the stream,
  // while an empty byte count fails isDecimal and is retried.
  const QByteArray value = response.header(name).value_or(QByteArray());
  // A single value that contains a comma is treated like a repeated header.
  if (value.contains(',')) return std::nullopt;
  return value.trimmed();
}

bool isDecimal(const QByteArray& text) {
  // Up to 18 digits always fits in int64 for toLongLong.
  return !text.isEmpty() && text.size() <= 18 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

UploadVerdict HttpSpeedTestService::uploadVerdict(const HttpResponse& response, std::int64_t size) {
  if (!response.ok()) return UploadVerdict::retry;
  const auto protocol = singleHeader(response, "x-upload-protocol");
  const auto bytes = singleHeader(response, "x-upload-bytes");
  // The protocol is checked first, so an answer without protocol "2" stops the stream even when
  // its size matches.
  if (!protocol || !bytes || *protocol != "2") return UploadVerdict::stop;
  if (!isDecimal(*bytes) || bytes->toLongLong() != size) return UploadVerdict::retry;
  return UploadVerdict::credit;
}

double RateWindow::add(std::int64_t elapsedUs, std::int64_t cumulativeBytes) {
  _times.push_back(elapsedUs);
  _bytes.push_back(cumulativeBytes);
  // Samples more than 1 s older than the newest are dropped, keeping at least one. With samples at
  // 0, 400000 and 1200000 µs, the one at 0 goes and the rate covers 400000..1200000.
  while (_times.size() > 1 && elapsedUs - _times.front() > 1'000'000) {
    _times.pop_front();
    _bytes.pop_front();
  }
  // A lone sample, or a window with no elapsed time, has no rate yet.
  if (_times.size() < 2 || elapsedUs - _times.front() <= 0) return 0.0;
  return HttpSpeedTestService::mbps(cumulativeBytes - _bytes.front(), elapsedUs - _times.front());
}

SpeedPhaseCounters::SpeedPhaseCounters(std::int64_t warmupMs, SpeedProgress onProgress)
    : _startMs(clock().monotonicMs()), _warmupUs(warmupMs * 1000), _onProgress(std::move(onProgress)) {}

std::int64_t SpeedPhaseCounters::elapsedUs() const {
  // The clock reads whole ms, so this value is always a multiple of 1000.
  return (clock().monotonicMs() - _startMs) * 1000;
}

void SpeedPhaseCounters::account(std::int64_t n) {
  _cumulative += n;
  const std::int64_t t = elapsedUs();
  // A negative _warmBytes means no mark yet, so the mark is set only once, at the first chunk at
  // or past the warm-up, and that chunk is included in it.
  if (_warmBytes < 0 && t >= _warmupUs) {
    _warmBytes = _cumulative;
    _warmUs = t;
  }
  const double live = _window.add(t, _cumulative);
  if (_onProgress) _onProgress(live);
}

double SpeedPhaseCounters::steady() const {
  return HttpSpeedTestService::_steady(_cumulative, elapsedUs(), _warmBytes, _warmUs);
}

HttpSpeedTestService::HttpSpeedTestService(std::optional<QUrl> extraPingUri, SpeedTestTimings timings)
    : _downloadUri(
          httpsUrl(service::payloadHost(), QStringLiteral("/speed/down"), QStringLiteral("bytes=10000000"))),
      _uploadUri(httpsUrl(service::payloadHost(), QStringLiteral("/speed/up"))),
      _timings(timings) {
  // The node's probe URL, when given, goes first; all targets are raced together anyway.
  if (extraPingUri) _pingUris << *extraPingUri;
  _pingUris << httpsUrl(service::payloadHost(), QStringLiteral("/")) << service::connectivityCheckUrl();
}

double HttpSpeedTestService::mbps(std::int64_t bytes, std::int64_t durationUs) {
  if (durationUs <= 0) return 0.0;
  // For example, 1,250,000 bytes over 1,000,000 µs is 10,000,000 bits in 1 s, giving 10 Mbps.
  const double seconds = static_cast<double>(durationUs) / 1'000'000.0;
  return static_cast<double>(bytes) * 8.0 / 1'000'000.0 / seconds;
}

double HttpSpeedTestService::_steady(std::int64_t bytes, std::int64_t elapsedUs, std::int64_t warmBytes,
                                     std::int64_t warmUs) {
  // For example, 10,000,000 bytes at 5 s with a mark of 2,000,000 bytes at 1 s gives 8,000,000
  // bytes over 4 s, which is 16 Mbps.
  if (warmBytes >= 0 && bytes > warmBytes && elapsedUs > warmUs)
    return mbps(bytes - warmBytes, elapsedUs - warmUs);
  return mbps(bytes, elapsedUs);
}

std::optional<std::int64_t> HttpSpeedTestService::_backoffWithin(std::int64_t elapsedMs, std::int64_t phaseMs,
                                                                 std::int64_t pauseMs) {
  // A pause that exactly fills the time left is still allowed.
  if (phaseMs - elapsedMs >= pauseMs) return pauseMs;
  return std::nullopt;
}

std::int64_t HttpSpeedTestService::nextUploadBodySize(std::int64_t size, std::int64_t lastRequestMs) {
  std::int64_t next = size;
  if (lastRequestMs <= 250)
    next = size * 4;
  else if (lastRequestMs <= 800)
    next = size * 2;
  else if (lastRequestMs >= 2'000)
    next = size / 2;
  return std::clamp(next, kMinUploadBody, kMaxUploadBody);
}

QCoro::Task<int> HttpSpeedTestService::_pingOne(QUrl uri) {
  // Shared so that the probe and the close after the time limit act on the same client; closing it
  // also ends the attempts loop.
  auto client = std::make_shared<HttpClient>(
      HttpClientOptions{.connectTimeoutMs = kPingConnectTimeoutMs, .idleTimeoutMs = kPingIdleTimeoutMs});
  auto samples = std::make_shared<std::vector<std::int64_t>>();
  auto probe = [](std::shared_ptr<HttpClient> client, QUrl uri,
                  std::shared_ptr<std::vector<std::int64_t>> samples) -> QCoro::Task<void> {
    try {
      // Untimed, with failures ignored, so that connection setup stays out of the samples.
      co_await client->send(drainingGet(uri, kPingWarmupHeadMs, kPingBodyMs));
    } catch (const NetError&) {
    }
    // Stops early once the client is closed.
    for (int i = 0; i < kPingAttempts && !client->isClosed(); ++i) {
      const std::int64_t started = clock().monotonicMs();
      try {
        co_await client->send(drainingGet(uri, kPingHeadMs, kPingBodyMs));
        samples->push_back(clock().monotonicMs() - started);
      } catch (const NetError&) {
      }
    }
  };
  // When the limit passes, the samples gathered so far count.
  co_await withTimeout(probe(client, uri, samples), kPingProbeLimitMs);
  client->close();
  if (samples->empty()) co_return -1;
  co_return static_cast<int>(*std::min_element(samples->begin(), samples->end()));
}

QCoro::Task<int> HttpSpeedTestService::ping() {
  // A local copy, so the race never reads the object after it suspends.
  const QList<QUrl> uris = _pingUris;
  if (uris.isEmpty()) co_return -1;
  struct Race {
    Deferred<int> first;
    int pending = 0;
  };
  auto race = std::make_shared<Race>();
  // The first target with a sample resolves the race with its time; a failure resolves it with -1
  // only when it is the last target still pending.
  race->pending = static_cast<int>(uris.size());
  for (const QUrl& uri : uris) {
    // uri and race are taken by value so they live in each coroutine's frame after the loop moves
    // on.
    [](QUrl uri, std::shared_ptr<Race> race) -> QCoro::Task<void> {
      int ms = -1;
      try {
        ms = co_await _pingOne(uri);
      } catch (...) {
        ms = -1;
      }
      --race->pending;
      if (ms >= 0)
        race->first.resolve(ms);
      else if (race->pending == 0)
        race->first.resolve(-1);
    }(uri, race);
  }
  co_return co_await race->first;
}

QCoro::Task<double> HttpSpeedTestService::download(SpeedProgress onProgress) {
  // Download streams pause for the configured backoffMs after a refusal; upload streams use their
  // own fixed retry pause.
  return runPhase(_timings.downloadStreams, _timings, std::move(onProgress), _downloadUri, downloadStream);
}

QCoro::Task<double> HttpSpeedTestService::upload(SpeedProgress onProgress) {
  return runPhase(_timings.uploadStreams, _timings, std::move(onProgress), _uploadUri, uploadStream);
}

}  // namespace zorv
