#include "platform/core/virtual_clock.h"

#include <QCoreApplication>
#include <QEvent>

namespace zorv {

VirtualClock::VirtualClock(std::int64_t wallStartMs) : _wallOffset(wallStartMs) {}

TimerId VirtualClock::schedule(std::int64_t delayMs, std::function<void()> fire, bool periodic) {
  const TimerId id = _nextId++;
  const std::int64_t delay = std::max<std::int64_t>(delayMs, 0);
  _timers.emplace(std::make_pair(_mono + delay, id),
                  Entry{std::move(fire), periodic ? std::max<std::int64_t>(delay, 1) : 0});
  return id;
}

void VirtualClock::cancel(TimerId id) {
  for (auto it = _timers.begin(); it != _timers.end(); ++it) {
    if (it->first.second == id) {
      _timers.erase(it);
      return;
    }
  }
}

void VirtualClock::flush() {
  if (!QCoreApplication::instance()) return;
  for (int i = 0; i < 8; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents(QEventLoop::AllEvents);
  }
}

void VirtualClock::advance(std::int64_t ms) {
  const std::int64_t target = _mono + std::max<std::int64_t>(ms, 0);
  flush();
  while (!_timers.empty() && _timers.begin()->first.first <= target) {
    auto node = _timers.extract(_timers.begin());
    _mono = node.key().first;
    const TimerId id = node.key().second;
    Entry& entry = node.mapped();
    auto fire = entry.fire;
    // A periodic timer is re-armed before it fires, so cancelling from inside the callback works.
    if (entry.interval > 0) _timers.emplace(std::make_pair(_mono + entry.interval, id), std::move(entry));
    fire();
    flush();
  }
  _mono = target;
  flush();
}

}  // namespace zorv
