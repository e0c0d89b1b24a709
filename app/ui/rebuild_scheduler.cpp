#include "app/ui/rebuild_scheduler.h"

#include <algorithm>

namespace zorv {

RebuildScheduler::RebuildScheduler(QObject* context, std::function<void()> rebuild)
    : _context(context), _rebuild(std::move(rebuild)) {}

void RebuildScheduler::request() {
  if (_pending) return;
  _pending = true;
  const std::int64_t now = clock().monotonicMs();
  // Clamped: a clock swapped since the last run must not hold the page back.
  const std::int64_t wait =
      _lastRunMs ? std::clamp(*_lastRunMs + kFrameMs - now, std::int64_t{0}, kFrameMs) : 0;
  if (wait > 0) {
    _frame.start(wait, [this] { run(); });
    return;
  }
  if (_queued) return;  // one is on its way
  // Not now: the notifier may be in the middle of its own change.
  _queued = true;
  QMetaObject::invokeMethod(
      _context,
      [this] {
        _queued = false;
        if (!_frame.isActive()) run();  // else the frame's end runs it
      },
      Qt::QueuedConnection);
}

void RebuildScheduler::runNow() {
  _pending = true;
  run();
}

void RebuildScheduler::run() {
  if (!_pending) return;  // a runNow() came first
  _pending = false;
  _frame.cancel();
  _lastRunMs = clock().monotonicMs();
  ++_rebuilds;
  _rebuild();
}

}  // namespace zorv
