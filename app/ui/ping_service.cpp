#include "app/ui/ping_service.h"

#include "app/config/service_constants.h"
#include "platform/core/clock.h"
#include "platform/core/sockets.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace zorv {

namespace {

// std::round takes halves away from zero.
int rounded(double v) {
  return static_cast<int>(std::round(v));
}

std::int64_t now() {
  return clock().monotonicMs();
}

}  // namespace

const PingService& pingService() {
  static const PingService instance;
  return instance;
}

Diagnostics Diagnostics::fromSamples(const QList<int>& samples, int sent, int lost) {
  const int lossPct = sent == 0 ? 0 : rounded(lost * 100.0 / sent);
  if (samples.isEmpty()) return failure();
  const int rttMs = *std::min_element(samples.begin(), samples.end());
  // RFC 3550 interarrival jitter with gain 1/16.
  double jitter = 0.0;
  for (qsizetype i = 1; i < samples.size(); ++i) {
    const double d = std::abs(samples[i] - samples[i - 1]);
    jitter += (d - jitter) / 16.0;
  }
  const int jitterMs = rounded(jitter);
  const double latencyCost = std::clamp((rttMs - 60) / 8.0, 0.0, 45.0);
  const double jitterCost = std::clamp(jitterMs / 8.0, 0.0, 15.0);
  const int score = rounded(std::clamp(100.0 - latencyCost - lossPct - jitterCost, 0.0, 100.0));
  return Diagnostics{rttMs, jitterMs, lossPct, score};
}

QCoro::Task<HttpResponse> PingService::_open(HttpClient& client, QUrl uri, std::int64_t timeoutMs) {
  const std::int64_t headBy = now() + timeoutMs;
  auto request = [&](const char* method) {
    HttpRequest r;
    r.method = method;
    r.url = uri;
    const std::int64_t left = headBy - now();
    r.connectTimeoutMs = left;
    r.headTimeoutMs = left;
    // A HEAD has no body, so one end for all its stages is exact; a GET's body keeps a time of
    // its own from the head, so its head stage may start its count late on a cold connection.
    if (qstrcmp(method, "HEAD") == 0) r.stagesEndByMonotonicMs = headBy;
    // A server that sends its head and then stalls must not hold the request for good.
    r.bodyTimeoutMs = timeoutMs;
    r.onChunk = [](const QByteArray&) { return true; };
    return r;
  };
  try {
    co_return co_await client.send(request("HEAD"));
  } catch (const NetError&) {
    // Some servers refuse HEAD outright; GET gets what is left of the time.
  }
  co_return co_await client.send(request("GET"));
}

QCoro::Task<bool> PingService::_probe(HttpClient& client, QUrl uri, std::int64_t timeoutMs) {
  try {
    co_await _open(client, std::move(uri), timeoutMs);
    co_return true;
  } catch (const std::exception&) {
    co_return false;
  }
}

QCoro::Task<bool> PingService::_probeWithRetry(HttpClient& client, QUrl uri, std::int64_t timeoutMs) {
  const std::int64_t each = std::min(timeoutMs, kProbeCapMs);
  for (int i = 0; i < kProbeTries; ++i) {
    if (co_await _probe(client, uri, each)) co_return true;
    if (i + 1 < kProbeTries) co_await clock().sleep(kProbePauseMs);
  }
  co_return false;
}

QCoro::Task<RttRun> PingService::_httpRtts(QUrl uri, int count, std::int64_t timeoutMs,
                                           std::optional<std::int64_t> deadlineMs) const {
  HttpClientOptions options;
  options.connectTimeoutMs = timeoutMs;
  options.idleTimeoutMs = kIdleMs;
  // One client for the warm-up and every timed request, so the samples time exchanges over
  // the warmed connection. Its destructor closes it forcibly on every way out.
  HttpClient client(options);
  RttRun run;
  if (!co_await _probeWithRetry(client, uri, timeoutMs)) {
    client.close();
    co_return run;
  }
  for (int i = 0; i < count; ++i) {
    if (deadlineMs && now() >= *deadlineMs) break;
    ++run.attempts;
    const std::int64_t start = now();
    try {
      co_await _open(client, uri, timeoutMs);
    } catch (const NetError&) {
      continue;
    }
    run.samples.append(static_cast<int>(now() - start));
  }
  client.close();
  co_return run;
}

QCoro::Task<int> PingService::pingUrl(QUrl uri) const {
  const RttRun run = co_await _httpRtts(std::move(uri), kPingRequests, kPingTimeoutMs);
  if (run.samples.isEmpty()) co_return -1;
  co_return *std::min_element(run.samples.begin(), run.samples.end());
}

QCoro::Task<int> PingService::tlsHandshakeRtt(QString host, int port) const {
  int best = -1;
  for (int i = 0; i < kHandshakeAttempts; ++i) {
    TlsHandshakeOptions options;
    options.serverName = service::webPortalHost();
    // This socket only times the handshake and sends no data, so any certificate will do.
    options.acceptAnyCertificate = true;
    options.connectTimeoutMs = kHandshakeConnectMs;
    options.handshakeTimeoutMs = kHandshakeMs;
    try {
      const std::int64_t start = now();
      // The connector times with a stopwatch of its own; the process clock is read here while
      // the task, and with it the socket, is still alive.
      auto handshake = tcpConnector().tlsHandshakeTime(host, static_cast<quint16>(port), options);
      co_await handshake;
      const int ms = static_cast<int>(now() - start);
      if (best < 0 || ms < best) best = ms;
    } catch (const NetError&) {
      // A failed attempt records nothing.
    }
  }
  co_return best;
}

QCoro::Task<Diagnostics> PingService::diagnose(QUrl primary, QList<QUrl> fallbacks) const {
  const std::int64_t deadline = now() + kDiagnoseBudgetMs;
  QList<QUrl> targets{std::move(primary)};
  targets += fallbacks;
  for (const QUrl& target : targets) {
    const RttRun run = co_await _httpRtts(target, kDiagnoseRequests, kDiagnoseTimeoutMs, deadline);
    if (!run.samples.isEmpty())
      co_return Diagnostics::fromSamples(run.samples, run.attempts,
                                         run.attempts - static_cast<int>(run.samples.size()));
    if (now() >= deadline) co_return Diagnostics::failure();
  }
  co_return Diagnostics::failure();
}

}  // namespace zorv
