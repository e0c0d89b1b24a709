#pragma once

#include <cstdint>
#include <functional>

#include "platform/core/virtual_clock.h"

namespace zorv::test {

// Delivers events until loopback I/O has come to rest: the main loop had nothing to deliver and
// no other thread of this process was runnable for `quietMs` of real time. A busy machine only
// makes this take longer; it does not let a reply land after the next virtual step. Returns
// early when `done` holds, and gives up after `capMs` of real time (returns false then).
bool settleIo(const std::function<bool()>& done = {}, int quietMs = 5, int capMs = 3000);

// Moves `clock` in steps of `stepMs`, letting loopback I/O settle before each step, until `done`
// holds or `budgetMs` of virtual time passed. Returns whether `done` holds.
bool stepUntil(VirtualClock& clock, const std::function<bool()>& done, std::int64_t budgetMs,
               std::int64_t stepMs = 100, int quietMs = 5);

}  // namespace zorv::test
