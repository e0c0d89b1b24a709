#pragma once

#include "platform/core/clock.h"

#include <QObject>
#include <cstdint>
#include <functional>
#include <optional>

namespace zorv {

// Folds a page's change notifications into at most one rebuild per display frame. A request
// only marks the page for rebuilding: the rebuild runs on a later turn of the event loop, at
// once when the last one is a frame old, else when that frame is over. A source that notifies
// thousands of times a second (the speed test's live rate) then costs one rebuild a frame.
class RebuildScheduler {
 public:
  static constexpr std::int64_t kFrameMs = 16;

  // `context` bounds the queued call's life (the page); `rebuild` is what runs.
  RebuildScheduler(QObject* context, std::function<void()> rebuild);

  void request();
  // Runs a pending rebuild now (or a fresh one), for callers that need the page current.
  void runNow();
  bool pending() const { return _pending; }
  int rebuilds() const { return _rebuilds; }

 private:
  void run();

  QObject* _context;
  std::function<void()> _rebuild;
  Timer _frame;
  bool _pending = false;
  bool _queued = false;
  std::optional<std::int64_t> _lastRunMs;
  int _rebuilds = 0;
};

}  // namespace zorv
