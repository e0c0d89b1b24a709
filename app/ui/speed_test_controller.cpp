/*
 * Runs ping, download and upload in turn on one process-wide controller, and announces each step
 * with changed(). Live rates come in through a fresh callback for each phase; a token check drops
 * calls from an earlier phase or run. _pushGauge median-filters those rates and eases them into
 * the gauge and peak. run() resets the state, then records the final result as done, or marks an
 * error if anything throws.
 */
#include "app/ui/speed_test_controller.h"

#include <QPointer>
#include <algorithm>
#include <cmath>

namespace zorv {

namespace {
// Each sample closes 40% of the gap on a rise and 55% on a fall, so drops settle faster than
// climbs.
constexpr int kGaugeSamples = 5;
constexpr double kRiseFactor = 0.4;
constexpr double kFallFactor = 0.55;

// The pointer lives in a function-local static; instance() fills it lazily and resetForTesting
// deletes it.
SpeedTestController*& slot() {
  static SpeedTestController* instance = nullptr;
  return instance;
}
}  // namespace

QString speedPhaseName(SpeedPhase phase) {
  switch (phase) {
    case SpeedPhase::idle:
      return QStringLiteral("SpeedPhase.idle");
    case SpeedPhase::ping:
      return QStringLiteral("SpeedPhase.ping");
    case SpeedPhase::download:
      return QStringLiteral("SpeedPhase.download");
    case SpeedPhase::upload:
      return QStringLiteral("SpeedPhase.upload");
    case SpeedPhase::done:
      return QStringLiteral("SpeedPhase.done");
  }
  return {};
}

SpeedTestController& SpeedTestController::instance() {
  if (!slot()) slot() = new SpeedTestController();
  return *slot();
}

void SpeedTestController::resetForTesting() {
  delete slot();
  slot() = nullptr;
}

void SpeedTestController::_pushGauge(double mbps) {
  // Non-finite or negative rates are dropped without changing the samples or sending changed().
  if (!std::isfinite(mbps) || mbps < 0) return;
  _samples.append(mbps);
  while (_samples.size() > kGaugeSamples) _samples.removeFirst();
  QList<double> sorted = _samples;
  std::sort(sorted.begin(), sorted.end());
  // size/2 picks the upper middle: [3, 9, 4] sorts to [3, 4, 9] and gives 4, and two samples give
  // the larger one.
  const double median = sorted.at(sorted.size() / 2);
  const double k = median > _gauge ? kRiseFactor : kFallFactor;
  // For example, a gauge of 10 with a median of 20 becomes 14 (factor 0.4), and a gauge of 20 with
  // a median of 10 becomes 14.5 (factor 0.55).
  _gauge = _gauge + (median - _gauge) * k;
  if (_gauge > _peak) _peak = _gauge;
  emit changed();
}

SpeedProgress SpeedTestController::gaugeFeedForNewPhase() {
  // Incrementing the token voids every earlier callback, and the QPointer covers a controller that
  // has been deleted.
  const std::uint64_t token = ++_phaseToken;
  QPointer<SpeedTestController> self(this);
  return [self, token](double mbps) {
    if (self && self->_phaseToken == token) self->_pushGauge(mbps);
  };
}

QCoro::Task<void> SpeedTestController::run(std::shared_ptr<SpeedTestService> service) {
  // A second call during a run returns at once.
  if (running()) co_return;
  const auto alive = _life.weak();
  _phase = SpeedPhase::ping;
  _gauge = 0.0;
  _peak = 0.0;
  _samples.clear();
  _error = false;
  _noData = false;
  _result = SpeedResult{};
  // This token bump voids any callback still held from a previous run.
  ++_phaseToken;
  emit changed();

  try {
    // A ping that times out yields -1 and is tried once more; a second -1 stays in the result.
    int pingMs = co_await withTimeout(service->ping(), pingTimeoutMs, -1);
    if (!alive.alive()) co_return;
    if (pingMs < 0) {
      pingMs = co_await withTimeout(service->ping(), pingTimeoutMs, -1);
      if (!alive.alive()) co_return;
    }

    _phase = SpeedPhase::download;
    _result = SpeedResult{pingMs, 0.0, 0.0};
    emit changed();
    const double down =
        co_await withTimeout(service->download(gaugeFeedForNewPhase()), downloadTimeoutMs, -1.0);
    if (!alive.alive()) co_return;

    _phase = SpeedPhase::upload;
    // Upload starts its gauge and samples from zero, but the peak carries over from download.
    _gauge = 0.0;
    _samples.clear();
    _result = SpeedResult{pingMs, down, 0.0};
    emit changed();
    const double up = co_await withTimeout(service->upload(gaugeFeedForNewPhase()), uploadTimeoutMs, -1.0);
    if (!alive.alive()) co_return;

    // The token bump means no late upload rate moves the final gauge.
    ++_phaseToken;
    _phase = SpeedPhase::done;
    _finished = true;
    _gauge = up > 0 ? up : 0.0;
    if (up > _peak) _peak = up;
    _result = SpeedResult{pingMs, down, up};
    // Timeouts give -1, so "no data" means neither rate came back positive.
    _noData = !(down > 0) && !(up > 0);
    emit changed();
  } catch (...) {
    // After an exception, the controller's liveness is checked before any state is touched.
    if (!alive.alive()) co_return;
    ++_phaseToken;
    _phase = SpeedPhase::done;
    _finished = true;
    _error = true;
    emit changed();
  }
}

}  // namespace zorv
