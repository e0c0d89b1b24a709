#include <gtest/gtest.h>

#include <vector>

#include "platform/core/async.h"
#include "platform/core/virtual_clock.h"
#include "support/task_runner.h"

namespace zorv {
namespace {

TEST(VirtualClock, FiresInTimeOrderIncludingTimersScheduledByTimers) {
  VirtualClock c;
  std::vector<std::string> fired;
  c.schedule(30, [&] { fired.push_back("c30"); });
  c.schedule(10, [&] {
    fired.push_back("a10");
    c.schedule(5, [&] { fired.push_back("nested15"); });
    c.schedule(100, [&] { fired.push_back("late110"); });
  });
  c.schedule(10, [&] { fired.push_back("b10"); });
  c.advance(50);
  EXPECT_EQ(fired, (std::vector<std::string>{"a10", "b10", "nested15", "c30"}));
  EXPECT_EQ(c.monotonicMs(), 50);
  c.advance(60);
  EXPECT_EQ(fired.back(), "late110");
}

TEST(VirtualClock, CancelledTimerNeverFiresAndPeriodicCanCancelItself) {
  VirtualClock c;
  int oneShot = 0, periodic = 0;
  TimerId id = c.schedule(10, [&] { ++oneShot; });
  c.cancel(id);
  TimerId p = 0;
  p = c.schedule(
      10,
      [&] {
        if (++periodic == 3) c.cancel(p);
      },
      true);
  c.advance(1000);
  EXPECT_EQ(oneShot, 0);
  EXPECT_EQ(periodic, 3);
  EXPECT_EQ(c.pendingTimers(), 0u);
}

TEST(VirtualClock, JumpWallMovesWallTimeOnly) {
  VirtualClock c(1'000'000);
  int fired = 0;
  c.schedule(10, [&] { ++fired; });
  c.jumpWall(3'600'000);
  EXPECT_EQ(fired, 0);
  EXPECT_EQ(c.nowMs(), 4'600'000);
  EXPECT_EQ(c.monotonicMs(), 0);
  c.jumpWall(-5'000'000);
  EXPECT_EQ(c.nowMs(), -400'000);
}

TEST(Timer, RestartCancelsThePreviousAndDestructionCancels) {
  ScopedVirtualClock sc;
  int a = 0, b = 0;
  {
    Timer t;
    t.start(10, [&] { ++a; });
    t.start(20, [&] { ++b; });
    sc.clock.advance(15);
    EXPECT_EQ(a, 0);
    EXPECT_TRUE(t.isActive());
    sc.clock.advance(10);
    EXPECT_EQ(b, 1);
    EXPECT_FALSE(t.isActive());
    t.start(10, [&] { ++b; });
  }
  sc.clock.advance(100);
  EXPECT_EQ(b, 1);
}

TEST(Clock, SleepResumesOnVirtualTime) {
  ScopedVirtualClock sc;
  bool woke = false;
  auto task = [](bool& w) -> QCoro::Task<void> {
    co_await clock().sleep(30'000);
    w = true;
  }(woke);
  sc.clock.advance(29'999);
  EXPECT_FALSE(woke);
  sc.clock.advance(1);
  EXPECT_TRUE(woke);
}

}  // namespace
}  // namespace zorv
