/*
 * Each call made through fn() takes the next queued answer, or the standing one when the queue is
 * empty. It records the call count, its start time and the peak concurrency before finishing as
 * scripted. A hung call parks a Deferred in hung until releaseHung resolves it false, which the
 * destructor also does. fn() captures shared_from_this, so the probe must already be owned by a
 * shared_ptr, and it stays alive while any call runs.
 */
#pragma once

// A tunnel probe a test scripts per call: an answer, after a delay on the clock, a throw, or no
// end until released.

#include "platform/core/async.h"
#include "platform/core/clock.h"
#include "platform/core/errors.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <vector>

#include <qcoro/qcorotask.h>

namespace zorv::test {

class ScriptedProbe : public std::enable_shared_from_this<ScriptedProbe> {
 public:
  struct Answer {
    bool ok = true;
    std::int64_t delayMs = 0;
    bool throws = false;
    bool hangs = false;  // until releaseHung()
  };
  static Answer pass(std::int64_t delayMs = 0) { return {true, delayMs, false, false}; }
  static Answer fail(std::int64_t delayMs = 0) { return {false, delayMs, false, false}; }
  static Answer error() { return {false, 0, true, false}; }
  static Answer hang() { return {false, 0, false, true}; }

  ~ScriptedProbe() { releaseHung(); }

  void setStanding(Answer a) { standing = a; }
  void queue(Answer a) { queued.push_back(a); }
  // Hung probes end now, failing.
  void releaseHung() {
    // Moving the list out before resolving means a resumed call that hangs again joins a fresh
    // list, not the one being iterated.
    auto h = std::move(hung);
    hung.clear();
    for (auto& d : h) d.resolve(false);
  }

  std::function<QCoro::Task<bool>()> fn() {
    return [self = shared_from_this()] { return run(self); };
  }

  int calls = 0;
  int inFlight = 0;
  int maxInFlight = 0;
  std::vector<std::int64_t> startedAt;  // monotonic ms of each call

 private:
  static QCoro::Task<bool> run(std::shared_ptr<ScriptedProbe> self) {
    Answer a = self->standing;
    if (!self->queued.empty()) {
      a = self->queued.front();
      self->queued.pop_front();
    }
    ++self->calls;
    // maxInFlight lets tests check how many probes ran at once.
    self->maxInFlight = std::max(self->maxInFlight, ++self->inFlight);
    self->startedAt.push_back(clock().monotonicMs());
    // The guard lowers inFlight on every exit from the coroutine: a normal return, a throw, or a
    // hang released later.
    struct Done {
      ScriptedProbe* p;
      ~Done() { --p->inFlight; }
    } done{self.get()};
    if (a.hangs) {
      Deferred<bool> d;
      self->hung.push_back(d);
      co_return co_await d;
    }
    if (a.delayMs > 0) co_await clock().sleep(a.delayMs);
    if (a.throws) throw StateError(QStringLiteral("probe broke"));
    co_return a.ok;
  }

  Answer standing;
  std::deque<Answer> queued;
  std::vector<Deferred<bool>> hung;
};

}  // namespace zorv::test
