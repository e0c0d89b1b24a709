#pragma once

#include "platform/core/http_client.h"

#include <QList>
#include <QString>
#include <QUrl>
#include <cstdint>
#include <optional>

#include <qcoro/qcorotask.h>

namespace zorv {

// The outcome of a short quality run.
struct Diagnostics {
  int rttMs = -1;     // the smallest sample, −1 when nothing answered
  int jitterMs = 0;   // smoothed variation between consecutive samples
  int lossPct = 100;  // share of timed requests that failed, 0..100
  int score = 0;      // overall quality, 0..100

  // Nothing answered.
  static constexpr Diagnostics failure() { return Diagnostics{-1, 0, 100, 0}; }
  // From samples in arrival order, the timed requests sent and the number of them lost.
  static Diagnostics fromSamples(const QList<int>& samples, int sent, int lost);

  friend bool operator==(const Diagnostics&, const Diagnostics&) = default;
};

// One timed run: the samples in the order they were taken and the timed requests started
// (the warm-up is not one of them).
struct RttRun {
  QList<int> samples;
  int attempts = 0;
};

// The stateless latency engine behind the diagnostics and multi-node ping pages. Every call
// builds and closes its own client or sockets, so calls may run side by side.
class PingService {
 public:
  static constexpr int kPingRequests = 3;
  static constexpr std::int64_t kPingTimeoutMs = 5000;
  static constexpr int kDiagnoseRequests = 20;
  static constexpr std::int64_t kDiagnoseTimeoutMs = 2000;
  static constexpr std::int64_t kDiagnoseBudgetMs = 10000;
  static constexpr std::int64_t kProbeCapMs = 2000;
  static constexpr int kProbeTries = 3;
  static constexpr std::int64_t kProbePauseMs = 400;
  static constexpr std::int64_t kIdleMs = 10000;
  static constexpr int kHandshakeAttempts = 3;
  static constexpr std::int64_t kHandshakeConnectMs = 5000;
  static constexpr std::int64_t kHandshakeMs = 5000;

  // The smallest of up to three timed HTTP exchanges in ms, or −1.
  QCoro::Task<int> pingUrl(QUrl uri) const;
  // The smallest of up to three connect-plus-TLS-handshake times in ms, or −1.
  QCoro::Task<int> tlsHandshakeRtt(QString host, int port) const;
  // Tries the primary, then each fallback; the first that gives a sample decides.
  QCoro::Task<Diagnostics> diagnose(QUrl primary, QList<QUrl> fallbacks) const;

  // The steps, open to tests.
  // One warmed client; `deadlineMs` is on the process clock's monotonic time.
  QCoro::Task<RttRun> _httpRtts(QUrl uri, int count, std::int64_t timeoutMs,
                                std::optional<std::int64_t> deadlineMs = std::nullopt) const;
  // HEAD, or GET when the HEAD fails before its head; `timeoutMs` covers both up to the head,
  // and the body (read as a stream, nothing kept) has the same time of its own from the head.
  static QCoro::Task<HttpResponse> _open(HttpClient& client, QUrl uri, std::int64_t timeoutMs);
  static QCoro::Task<bool> _probe(HttpClient& client, QUrl uri, std::int64_t timeoutMs);
  // The warm-up: up to three probes, 400 ms apart.
  static QCoro::Task<bool> _probeWithRetry(HttpClient& client, QUrl uri, std::int64_t timeoutMs);
};

// The constant instance the pages share; it holds no state.
const PingService& pingService();

}  // namespace zorv
