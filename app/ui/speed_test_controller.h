#pragma once

#include "app/ui/speed_test_service.h"
#include "platform/core/async.h"

#include <QList>
#include <QObject>
#include <QString>
#include <cstdint>
#include <memory>

namespace zorv {

enum class SpeedPhase { idle, ping, download, upload, done };

// "SpeedPhase." and the value's name.
QString speedPhaseName(SpeedPhase phase);

// Runs one speed test at a time (ping, download, upload), each phase under its own limit, and
// turns the live rates into a smoothed gauge with a peak. One per process, so a test keeps
// running and its result stays while the user is on another page.
class SpeedTestController : public QObject {
  Q_OBJECT
 public:
  static SpeedTestController& instance();
  // Drops the instance; the next instance() starts from the initial state.
  static void resetForTesting();

  SpeedPhase phase() const { return _phase; }
  double gauge() const { return _gauge; }
  double peak() const { return _peak; }
  const QList<double>& samples() const { return _samples; }
  const SpeedResult& result() const { return _result; }
  bool finished() const { return _finished; }
  bool error() const { return _error; }
  bool noData() const { return _noData; }
  bool running() const {
    return _phase == SpeedPhase::ping || _phase == SpeedPhase::download || _phase == SpeedPhase::upload;
  }

  std::int64_t pingTimeoutMs = 12'000;
  std::int64_t downloadTimeoutMs = 9'000;
  std::int64_t uploadTimeoutMs = 8'000;

  // Does nothing while a run is under way.
  QCoro::Task<void> run(std::shared_ptr<SpeedTestService> service);
  // Folds a live rate into the gauge: median of the last five, smoothed.
  void _pushGauge(double mbps);

 signals:
  void changed();

 private:
  SpeedTestController() = default;
  // The progress callback of the phase now starting. The engine's work outlives the phase's
  // limit, so a rate from a phase that is no longer current is dropped.
  SpeedProgress gaugeFeedForNewPhase();

  SpeedPhase _phase = SpeedPhase::idle;
  double _gauge = 0.0;
  double _peak = 0.0;
  QList<double> _samples;
  SpeedResult _result;
  bool _finished = false;
  bool _error = false;
  bool _noData = false;
  std::uint64_t _phaseToken = 0;
  LifeGuard _life;
};

}  // namespace zorv
