#pragma once

#include "platform/core/async.h"

#include <QList>
#include <QUrl>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

namespace zorv {

// The figures of one speed test; −1 ms and 0 Mbps stand for "not measured".
struct SpeedResult {
  int pingMs = -1;
  double downloadMbps = 0.0;
  double uploadMbps = 0.0;
  bool operator==(const SpeedResult&) const = default;
};

struct HttpResponse;

// What an upload answer earns: its bytes, another try of the same size after a pause, or the
// end of the stream.
enum class UploadVerdict { credit, retry, stop };

// Live rate in Mbps while a transfer phase runs.
using SpeedProgress = std::function<void(double mbps)>;

// Measures latency, download and upload through whatever path the device uses.
class SpeedTestService {
 public:
  virtual ~SpeedTestService() = default;
  // ms, −1 when nothing answered.
  virtual QCoro::Task<int> ping() = 0;
  // The phase's steady rate in Mbps.
  virtual QCoro::Task<double> download(SpeedProgress onProgress) = 0;
  virtual QCoro::Task<double> upload(SpeedProgress onProgress) = 0;
};

// Samples of the last second of a phase: elapsed µs and cumulative bytes at that moment.
class RateWindow {
 public:
  // Adds a sample and answers the live rate over the window in Mbps.
  double add(std::int64_t elapsedUs, std::int64_t cumulativeBytes);
  std::size_t size() const { return _times.size(); }

 private:
  std::deque<std::int64_t> _times;
  std::deque<std::int64_t> _bytes;
};

// Counters one transfer phase shares across its streams. The stopwatch reads the process
// clock, so bodies dripped on a virtual clock give exact rates.
class SpeedPhaseCounters {
 public:
  SpeedPhaseCounters(std::int64_t warmupMs, SpeedProgress onProgress);
  std::int64_t elapsedUs() const;
  std::int64_t elapsedMs() const { return elapsedUs() / 1000; }
  // The monotonic time at which a phase of `durationMs` ends.
  std::int64_t endMs(std::int64_t durationMs) const { return _startMs + durationMs; }
  // Byte accounting: counts n, sets the warm mark once the warm-up has passed and reports
  // the live rate.
  void account(std::int64_t n);
  // The steady rate at this moment.
  double steady() const;

 private:
  std::int64_t _startMs;
  std::int64_t _warmupUs;
  SpeedProgress _onProgress;
  RateWindow _window;
  std::int64_t _cumulative = 0;
  std::int64_t _warmBytes = -1;
  std::int64_t _warmUs = 0;
};

struct SpeedTestTimings {
  std::int64_t connectTimeoutMs = 8'000;
  int downloadStreams = 4;
  int uploadStreams = 3;
  std::int64_t downloadDurationMs = 5'000;
  std::int64_t uploadDurationMs = 6'000;
  std::int64_t warmupMs = 1'000;
  std::int64_t backoffMs = 250;
};

// The speed test over HTTPS against the service's CDN speed endpoints and a few ping targets.
// Every call builds its own clients and counters and keeps nothing on the object, so a call
// may outlive the service.
class HttpSpeedTestService : public SpeedTestService {
 public:
  explicit HttpSpeedTestService(std::optional<QUrl> extraPingUri = std::nullopt,
                                SpeedTestTimings timings = {});

  QCoro::Task<int> ping() override;
  QCoro::Task<double> download(SpeedProgress onProgress) override;
  QCoro::Task<double> upload(SpeedProgress onProgress) override;

  const QUrl& downloadUri() const { return _downloadUri; }
  const QUrl& uploadUri() const { return _uploadUri; }
  const QList<QUrl>& pingUris() const { return _pingUris; }
  const SpeedTestTimings& timings() const { return _timings; }

  // bytes × 8 ÷ 1,000,000 ÷ seconds; 0 for a duration of zero or less.
  static double mbps(std::int64_t bytes, std::int64_t durationUs);
  // The rate after the warm mark when one is set and something came after it, else over the
  // whole phase.
  static double _steady(std::int64_t bytes, std::int64_t elapsedUs, std::int64_t warmBytes,
                        std::int64_t warmUs);
  // The pause when at least that much of the phase is left, else none.
  static std::optional<std::int64_t> _backoffWithin(std::int64_t elapsedMs, std::int64_t phaseMs,
                                                    std::int64_t pauseMs);
  // Grows fast requests and shrinks slow ones, within 16 KiB .. 512 KiB.
  static std::int64_t nextUploadBodySize(std::int64_t size, std::int64_t lastRequestMs);
  // Only a 2xx with protocol "2" and the exact size confirmed, each header sent once, is
  // credited; another status or an unconfirmed size is retried; anything else ends the stream.
  static UploadVerdict uploadVerdict(const HttpResponse& response, std::int64_t size);
  // One target: the smallest of three timed GETs after a warm-up, −1 without a sample.
  static QCoro::Task<int> _pingOne(QUrl uri);

  static constexpr std::int64_t kMinUploadBody = 16'384;
  static constexpr std::int64_t kMaxUploadBody = 524'288;

 private:
  QUrl _downloadUri;
  QUrl _uploadUri;
  QList<QUrl> _pingUris;
  SpeedTestTimings _timings;
};

}  // namespace zorv
