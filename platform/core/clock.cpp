#include "platform/core/clock.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QTimer>
#include <atomic>
#include <unordered_map>

namespace zorv {

namespace {
Clock* gOverride = nullptr;
// Bumped whenever the process clock is swapped, so a Timer never cancels on a clock that is gone.
std::atomic<std::uint64_t> gGeneration{1};

struct SleepAwaiter {
  Clock& clock;
  std::int64_t ms;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    clock.schedule(ms, [h] { h.resume(); });
  }
  void await_resume() const noexcept {}
};
}  // namespace

QCoro::Task<void> Clock::sleep(std::int64_t ms) {
  co_await SleepAwaiter{*this, ms};
}

Clock& clock() {
  static SystemClock system;
  return gOverride ? *gOverride : system;
}

void setClockForTesting(Clock* c) {
  gOverride = c;
  ++gGeneration;
}

struct SystemClock::Impl {
  QObject owner;
  QElapsedTimer elapsed;
  TimerId nextId = 1;
  std::unordered_map<TimerId, QTimer*> timers;
};

SystemClock::SystemClock() : _impl(std::make_unique<Impl>()) {
  _impl->elapsed.start();
}
SystemClock::~SystemClock() = default;

std::int64_t SystemClock::nowMs() const {
  return QDateTime::currentMSecsSinceEpoch();
}
std::int64_t SystemClock::monotonicMs() const {
  return _impl->elapsed.elapsed();
}

TimerId SystemClock::schedule(std::int64_t delayMs, std::function<void()> fire, bool periodic) {
  const TimerId id = _impl->nextId++;
  auto* timer = new QTimer(&_impl->owner);
  timer->setSingleShot(!periodic);
  timer->setTimerType(Qt::PreciseTimer);
  _impl->timers.emplace(id, timer);
  QObject::connect(timer, &QTimer::timeout, &_impl->owner, [this, id, periodic, fire = std::move(fire)] {
    if (periodic) {
      fire();
      return;
    }
    auto it = _impl->timers.find(id);
    if (it == _impl->timers.end()) return;
    it->second->deleteLater();
    _impl->timers.erase(it);
    auto once = fire;  // the lambda owning `fire` may go with the timer
    once();
  });
  timer->start(static_cast<int>(std::clamp<std::int64_t>(delayMs, 0, INT32_MAX)));
  return id;
}

void SystemClock::cancel(TimerId id) {
  auto it = _impl->timers.find(id);
  if (it == _impl->timers.end()) return;
  it->second->stop();
  it->second->deleteLater();
  _impl->timers.erase(it);
}

void Timer::start(std::int64_t delayMs, std::function<void()> fire) {
  cancel();
  _used = &useClock();
  _generation = gGeneration.load();
  auto live = _live;
  *live = _used->schedule(delayMs, [live, fire = std::move(fire)] {
    *live = 0;
    fire();
  });
}

void Timer::startPeriodic(std::int64_t intervalMs, std::function<void()> fire) {
  cancel();
  _used = &useClock();
  _generation = gGeneration.load();
  *_live = _used->schedule(std::max<std::int64_t>(intervalMs, 1), std::move(fire), true);
}

void Timer::cancel() {
  if (*_live != 0 && _used && _generation == gGeneration.load()) _used->cancel(*_live);
  *_live = 0;
}

}  // namespace zorv
