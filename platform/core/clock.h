#pragma once

#include <QObject>
#include <QPointer>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

namespace zorv {

using TimerId = std::uint64_t;

// The one source of time. Production code never reads a system clock or starts a QTimer
// itself, so tests can swap in VirtualClock and run hours of timers in microseconds.
class Clock {
 public:
  virtual ~Clock() = default;

  // Wall-clock epoch milliseconds: timestamps, persisted times, suspension detection.
  virtual std::int64_t nowMs() const = 0;
  // Milliseconds from an arbitrary origin that never goes back: elapsed-time measurements.
  virtual std::int64_t monotonicMs() const = 0;

  // Runs `fire` once after `delayMs` (or every `delayMs` when periodic). Returns an id for cancel().
  virtual TimerId schedule(std::int64_t delayMs, std::function<void()> fire, bool periodic = false) = 0;
  // Cancelling an unknown or already fired one-shot timer is harmless.
  virtual void cancel(TimerId id) = 0;

  // co_await clock.sleep(ms): resumes on this clock after `ms`.
  QCoro::Task<void> sleep(std::int64_t ms);
};

// The process-wide clock: the system clock unless a test installed another one.
Clock& clock();
// Installs `c` as the process-wide clock (nullptr restores the system clock). The caller keeps ownership.
void setClockForTesting(Clock* c);

// The production clock over QTimer and the system clocks.
class SystemClock : public Clock {
 public:
  SystemClock();
  ~SystemClock() override;
  std::int64_t nowMs() const override;
  std::int64_t monotonicMs() const override;
  TimerId schedule(std::int64_t delayMs, std::function<void()> fire, bool periodic = false) override;
  void cancel(TimerId id) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> _impl;
};

// An owned timer that cancels itself when destroyed or restarted.
class Timer {
 public:
  explicit Timer(Clock* c = nullptr) : _clock(c) {}
  ~Timer() { cancel(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void start(std::int64_t delayMs, std::function<void()> fire);
  void startPeriodic(std::int64_t intervalMs, std::function<void()> fire);
  void cancel();
  bool isActive() const { return *_live != 0; }

 private:
  Clock& useClock() const { return _clock ? *_clock : clock(); }
  Clock* _clock;
  Clock* _used = nullptr;
  std::uint64_t _generation = 0;
  // The pending timer's id, shared with its callback so a one-shot can mark itself done
  // without touching a Timer that may already be gone.
  std::shared_ptr<TimerId> _live = std::make_shared<TimerId>(0);
};

}  // namespace zorv
