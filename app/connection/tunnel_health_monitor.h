#pragma once

// Runs the tunnel probe on a fixed cadence while a tunnel is up and says when the tunnel failed
// enough consecutive probes. Failed samples measured across a suspension of the whole app (a
// sleeping laptop, a frozen process) are discarded, within a budget, instead of counted.

#include "platform/core/async.h"
#include "platform/core/clock.h"

#include <cstdint>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace zorv {

struct TunnelHealthMonitorConfig {
  // True when the tunnel works.
  std::function<QCoro::Task<bool>()> probe;
  // The tunnel is declared dead; the monitor has stopped itself before this is called.
  std::function<void()> onDead;
  // The first pass per tunnel that healthConfirmed agrees with.
  std::function<void()> onHealthy;
  // Absent counts as true.
  std::function<bool()> healthConfirmed;
  std::int64_t interval = 3'000;
  std::int64_t gracePeriod = 3'000;
  int failureThreshold = 2;
  // (ms since the previous check, probe duration in ms, discards spent so far)
  std::function<void(std::int64_t, std::int64_t, int)> onDiscard;
  // (ms since the previous check, probe duration in ms)
  std::function<void(std::int64_t, std::int64_t)> onBelieved;
  // Timers and the wall time; the process clock when null.
  Clock* clock = nullptr;
};

class TunnelHealthMonitor {
 public:
  static constexpr std::int64_t kSuspensionSlackMs = 10'000;
  static constexpr int kDiscardBudget = 5;

  explicit TunnelHealthMonitor(TunnelHealthMonitorConfig config);
  TunnelHealthMonitor(const TunnelHealthMonitor&) = delete;
  TunnelHealthMonitor& operator=(const TunnelHealthMonitor&) = delete;

  // Checks begin after the grace period; a running monitor is left alone.
  void start();
  void stop();

  // Whether a failed sample says more about the app having been suspended than about the tunnel.
  static bool sampleSpansASuspension(std::int64_t probeTimeoutMs, std::int64_t sinceMs, std::int64_t tookMs);

  std::int64_t probeTimeoutMs() const { return _probeTimeoutMs; }
  std::int64_t suspensionGapMs() const { return _suspensionGapMs; }
  bool running() const { return _running; }
  int misses() const { return _misses; }
  int discards() const { return _discards; }

 private:
  Clock& useClock() const { return _config.clock ? *_config.clock : clock(); }
  void _tick();
  QCoro::Task<void> _check();
  // The probe's verdict, false on an error or after the probe time-out. A probe still running
  // at the time-out holds further checks until it ends.
  QCoro::Task<bool> _probeWithTimeout();

  TunnelHealthMonitorConfig _config;
  std::int64_t _probeTimeoutMs;
  std::int64_t _suspensionGapMs;

  bool _running = false;
  bool _busy = false;
  int _generation = 0;
  int _misses = 0;
  int _discards = 0;
  bool _confirmedFired = false;
  std::optional<std::int64_t> _lastCheckEnd;
  Timer _timer;

  // A probe that outlived its time-out still writes the probe's shared state: no other probe
  // may start beside it until it ends, or until this monotonic time at the latest.
  std::optional<std::int64_t> _abandonedHoldUntil;
  std::uint64_t _probeSerial = 0;

  LifeGuard _guard;
};

}  // namespace zorv
