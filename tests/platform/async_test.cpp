#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "platform/core/async.h"
#include "platform/core/errors.h"
#include "platform/core/virtual_clock.h"
#include "support/task_runner.h"

namespace zorv {
namespace {

QCoro::Task<int> valueAfter(std::int64_t ms, int value) {
  co_await clock().sleep(ms);
  co_return value;
}

QCoro::Task<int> failAfter(std::int64_t ms, QString why) {
  co_await clock().sleep(ms);
  throw StateError(why);
}

TEST(WithTimeout, GivesTheValueWhenInTimeAndTheFallbackAtTheDeadline) {
  ScopedVirtualClock sc;
  EXPECT_EQ(test::runTask(withTimeout(valueAfter(100, 7), 500, -1), &sc.clock), 7);
  EXPECT_EQ(sc.clock.monotonicMs(), 100);
  EXPECT_EQ(test::runTask(withTimeout(valueAfter(900, 7), 500, -1), &sc.clock), -1);
  EXPECT_EQ(sc.clock.monotonicMs(), 600);
  sc.clock.advance(1000);  // let the abandoned inner task finish before the clock goes
}

TEST(WithTimeout, InnerTaskCompletesLaterWithoutHarm) {
  ScopedVirtualClock sc;
  auto finished = std::make_shared<bool>(false);
  auto slow = [](std::shared_ptr<bool> f) -> QCoro::Task<int> {
    co_await clock().sleep(1000);
    *f = true;
    co_return 1;
  };
  EXPECT_EQ(test::runTask(withTimeout(slow(finished), 10, 0), &sc.clock), 0);
  EXPECT_FALSE(*finished);
  sc.clock.advance(2000);  // the late result lands on a Deferred nobody waits for any more
  EXPECT_TRUE(*finished);
}

TEST(WithTimeout, AnEarlyErrorReachesTheCallerAndALateOneIsDropped) {
  ScopedVirtualClock sc;
  EXPECT_THROW(test::runTask(withTimeout(failAfter(10, "early"), 100, 0), &sc.clock), StateError);
  EXPECT_EQ(test::runTask(withTimeout(failAfter(500, "late"), 100, 5), &sc.clock), 5);
  sc.clock.advance(1000);
}

TEST(WithTimeout, VoidTaskReportsWhetherItFinished) {
  ScopedVirtualClock sc;
  EXPECT_TRUE(test::runTask(withTimeout(clock().sleep(10), 50), &sc.clock));
  EXPECT_FALSE(test::runTask(withTimeout(clock().sleep(100), 50), &sc.clock));
  sc.clock.advance(100);
}

TEST(FirstOf, TheEarlierTaskWinsAndTheOtherRunsOn) {
  ScopedVirtualClock sc;
  auto r = test::runTask(firstOf(valueAfter(300, 1), valueAfter(200, 2)), &sc.clock);
  EXPECT_EQ(r.index, 1);
  EXPECT_EQ(r.value, 2);
  sc.clock.advance(500);
  auto first = test::runTask(firstOf(valueAfter(10, 1), failAfter(20, "x")), &sc.clock);
  EXPECT_EQ(first.value, 1);
  sc.clock.advance(50);
  EXPECT_THROW(test::runTask(firstOf(valueAfter(30, 1), failAfter(20, "x")), &sc.clock), StateError);
  sc.clock.advance(50);
}

TEST(Detach, ReportsExceptionsInsteadOfLosingThem) {
  ScopedVirtualClock sc;
  std::vector<QString> reports;
  setDetachErrorHandler(
      [&](const QString& what, const QString& error) { reports.push_back(what + ": " + error); });
  detach(failAfter(10, "boom"), "refresh");
  detach(valueAfter(10, 1), "fine");
  sc.clock.advance(20);
  setDetachErrorHandler(nullptr);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "refresh: boom");
}

TEST(SerialQueue, RunsOneAtATimeInOrderAndEachCallerGetsItsOwnOutcome) {
  ScopedVirtualClock sc;
  SerialQueue q;
  auto log = std::make_shared<std::vector<QString>>();
  auto op = [log](QString name, std::int64_t ms, bool fail) {
    return [log, name, ms, fail]() -> QCoro::Task<int> {
      return
          [](std::shared_ptr<std::vector<QString>> l, QString n, std::int64_t d, bool f) -> QCoro::Task<int> {
            l->push_back(n + " start");
            co_await clock().sleep(d);
            l->push_back(n + " end");
            if (f) throw StateError(n);
            co_return static_cast<int>(d);
          }(log, name, ms, fail);
    };
  };
  auto a = q.run(op("a", 30, false));
  auto b = q.run(op("b", 10, true));
  auto c = q.run(op("c", 20, false));
  EXPECT_EQ(q.pending(), 3);
  EXPECT_EQ(test::runTask(std::move(a), &sc.clock), 30);
  EXPECT_THROW(test::runTask(std::move(b), &sc.clock), StateError);
  EXPECT_EQ(test::runTask(std::move(c), &sc.clock), 20);
  EXPECT_EQ(*log, (std::vector<QString>{"a start", "a end", "b start", "b end", "c start", "c end"}));
  EXPECT_EQ(q.pending(), 0);
}

TEST(LifeGuard, WeakSeesTheOwnerGo) {
  LifeGuard::Weak weak = [] {
    LifeGuard g;
    auto w = g.weak();
    EXPECT_TRUE(w.alive());
    return w;
  }();
  EXPECT_FALSE(weak.alive());
}

}  // namespace
}  // namespace zorv
