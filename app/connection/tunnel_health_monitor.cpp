#include "app/connection/tunnel_health_monitor.h"

#include <algorithm>

namespace zorv {

TunnelHealthMonitor::TunnelHealthMonitor(TunnelHealthMonitorConfig config)
    : _config(std::move(config)),
      _probeTimeoutMs(std::max<std::int64_t>(4 * _config.interval, 30'000)),
      _suspensionGapMs(std::max<std::int64_t>(8 * _config.interval, 60'000)),
      _timer(_config.clock) {}

bool TunnelHealthMonitor::sampleSpansASuspension(std::int64_t probeTimeoutMs, std::int64_t sinceMs,
                                                 std::int64_t tookMs) {
  // Both derive from the interval: the suspension gap, max(8 × interval, 60 s), is twice the
  // probe time-out, max(4 × interval, 30 s).
  const std::int64_t suspensionGapMs = 2 * probeTimeoutMs;
  return sinceMs > suspensionGapMs || tookMs > probeTimeoutMs + kSuspensionSlackMs;
}

void TunnelHealthMonitor::start() {
  if (_running) return;
  _running = true;
  _misses = 0;
  _confirmedFired = false;
  _lastCheckEnd.reset();
  _discards = 0;
  // A probe from before the restart still holds the monitor until it ends or times out.
  ++_generation;
  _timer.cancel();
  _timer.start(_config.gracePeriod, [this] {
    if (!_running) return;
    _tick();
    if (_running) _timer.startPeriodic(_config.interval, [this] { _tick(); });
  });
}

void TunnelHealthMonitor::stop() {
  _running = false;
  _timer.cancel();
  _misses = 0;
}

void TunnelHealthMonitor::_tick() {
  if (!_running || _busy) return;
  if (_abandonedHoldUntil) {
    if (useClock().monotonicMs() < *_abandonedHoldUntil) return;
    _abandonedHoldUntil.reset();
  }
  detach(_check(), QStringLiteral("health check"));
}

QCoro::Task<bool> TunnelHealthMonitor::_probeWithTimeout() {
  Deferred<bool> verdict;
  const std::uint64_t serial = ++_probeSerial;
  auto timedOut = std::make_shared<bool>(false);
  auto timer = std::make_shared<Timer>(_config.clock);
  timer->start(_probeTimeoutMs, [verdict, timedOut]() mutable {
    *timedOut = true;
    verdict.resolve(false);
  });
  // Runs the probe to its end, whoever is still waiting for it then.
  [](TunnelHealthMonitor* self, LifeGuard::Weak alive, std::uint64_t serial,
     std::function<QCoro::Task<bool>()> probe, Deferred<bool> verdict,
     std::shared_ptr<Timer> timer) -> QCoro::Task<void> {
    bool ok = false;
    try {
      ok = co_await probe();
    } catch (...) {
      ok = false;
    }
    timer->cancel();
    verdict.resolve(ok);
    // The abandoned probe has ended: checks may go on.
    if (alive.alive() && self->_probeSerial == serial) self->_abandonedHoldUntil.reset();
  }(this, _guard.weak(), serial, _config.probe, verdict, timer);

  const std::int64_t startedMono = useClock().monotonicMs();
  const auto alive = _guard.weak();
  const bool ok = co_await verdict;
  if (*timedOut && alive.alive()) {
    // Still running unless it resolved in the same turn as the time-out.
    _abandonedHoldUntil = startedMono + 2 * _probeTimeoutMs;
  }
  co_return ok;
}

QCoro::Task<void> TunnelHealthMonitor::_check() {
  const auto alive = _guard.weak();
  _busy = true;
  const int generation = _generation;
  const std::int64_t started = useClock().nowMs();

  const bool ok = co_await _probeWithTimeout();
  if (!alive.alive()) co_return;

  // Whichever run it belonged to, this probe held the monitor: no other one started beside it.
  _busy = false;
  const std::int64_t ended = useClock().nowMs();
  const std::int64_t took = ended - started;
  const std::optional<std::int64_t> previous = _lastCheckEnd;
  if (!_running || generation != _generation) co_return;
  _lastCheckEnd = ended;

  if (ok) {
    _misses = 0;
    const bool confirmed = !_config.healthConfirmed || _config.healthConfirmed();
    if (confirmed) _discards = 0;
    if (!_confirmedFired && confirmed) {
      _confirmedFired = true;
      if (_config.onHealthy) _config.onHealthy();
    }
    co_return;
  }

  const std::int64_t since = previous ? started - *previous : 0;
  if (sampleSpansASuspension(_probeTimeoutMs, since, took)) {
    if (_discards < kDiscardBudget) {
      ++_discards;
      _misses = 0;
      if (_config.onDiscard) _config.onDiscard(since, took, _discards);
      co_return;
    }
    if (_config.onBelieved) _config.onBelieved(since, took);
  }
  ++_misses;
  if (_misses >= _config.failureThreshold) {
    stop();
    if (_config.onDead) _config.onDead();
  }
}

}  // namespace zorv
