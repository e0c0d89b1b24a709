#pragma once

#include "platform/core/clock.h"

#include <map>
#include <utility>

namespace zorv {

// Virtual time for tests. Nothing moves until the test says so.
class VirtualClock : public Clock {
 public:
  explicit VirtualClock(std::int64_t wallStartMs = 1'700'000'000'000);

  std::int64_t nowMs() const override { return _wallOffset + _mono; }
  std::int64_t monotonicMs() const override { return _mono; }
  TimerId schedule(std::int64_t delayMs, std::function<void()> fire, bool periodic = false) override;
  void cancel(TimerId id) override;

  // Moves time forward by `ms`, firing every timer that falls due in time order (a timer
  // scheduled by another one fires too if it falls inside the window), and lets the event
  // loop deliver what each one posted.
  void advance(std::int64_t ms);
  // Moves only the wall clock (a machine that slept or had its clock set); fires nothing.
  void jumpWall(std::int64_t ms) { _wallOffset += ms; }
  // Delivers posted events without moving time.
  static void flush();

  std::size_t pendingTimers() const { return _timers.size(); }

 private:
  struct Entry {
    std::function<void()> fire;
    std::int64_t interval;  // 0 for one-shot
  };
  std::int64_t _mono = 0;
  std::int64_t _wallOffset;
  TimerId _nextId = 1;
  // Keyed by (due time, id): equal due times fire in the order they were scheduled.
  std::map<std::pair<std::int64_t, TimerId>, Entry> _timers;
};

// Installs a VirtualClock as the process clock for the lifetime of the scope.
class ScopedVirtualClock {
 public:
  explicit ScopedVirtualClock(std::int64_t wallStartMs = 1'700'000'000'000) : clock(wallStartMs) {
    setClockForTesting(&clock);
  }
  ~ScopedVirtualClock() { setClockForTesting(nullptr); }
  VirtualClock clock;
};

}  // namespace zorv
