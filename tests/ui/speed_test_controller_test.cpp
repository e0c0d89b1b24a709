/*
 * Exercises the SpeedTestController singleton: its phase names, its starting state, the smoothed
 * gauge fed through _pushGauge, and full runs driven by scripted speed services on a virtual
 * clock. Each fixture test resets the singleton before and after. On every changed notification it
 * records the current phase into phases, so tests can check the order ping, download, upload,
 * done. Runs advance virtual time instead of waiting, so the 9'000 ms download and 8'000 ms upload
 * limits are reached exactly, and late scripted answers can be placed past them.
 */
#include "app/ui/speed_test_controller.h"
#include "platform/core/virtual_clock.h"
#include "support/net_test_util.h"
#include "support/scripted_speed_service.h"
#include "support/task_runner.h"

#include <gtest/gtest.h>

namespace zorv {
namespace {

using Answer = test::SpeedAnswer;
using ScriptedService = test::ScriptedSpeedService;

class SpeedTestControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SpeedTestController::resetForTesting();
    // Records the phase at every changed notification; RunsAsATable clears it per case so each
    // case's sequence stands alone.
    QObject::connect(&c(), &SpeedTestController::changed, [this] { phases.push_back(c().phase()); });
  }
  void TearDown() override { SpeedTestController::resetForTesting(); }
  static SpeedTestController& c() { return SpeedTestController::instance(); }

  void runToEnd(std::shared_ptr<SpeedTestService> service) {
    // Drives run() to its end by advancing the virtual clock, so scripted delays of many seconds
    // cost no real time.
    test::runTask(c().run(std::move(service)), &time.clock, 60'000, 1);
  }

  ScopedVirtualClock time;
  std::vector<SpeedPhase> phases;
};

TEST(SpeedPhaseText, Names) {
  EXPECT_EQ(speedPhaseName(SpeedPhase::idle), "SpeedPhase.idle");
  EXPECT_EQ(speedPhaseName(SpeedPhase::ping), "SpeedPhase.ping");
  EXPECT_EQ(speedPhaseName(SpeedPhase::download), "SpeedPhase.download");
  EXPECT_EQ(speedPhaseName(SpeedPhase::upload), "SpeedPhase.upload");
  EXPECT_EQ(speedPhaseName(SpeedPhase::done), "SpeedPhase.done");
}

TEST_F(SpeedTestControllerTest, InitialState) {
  EXPECT_EQ(c().phase(), SpeedPhase::idle);
  EXPECT_EQ(c().result(), SpeedResult{});
  // The default result marks ping as unmeasured with -1, which is why a ping of 0 counts as a real
  // answer in the table below.
  EXPECT_EQ(c().result().pingMs, -1);
  EXPECT_FALSE(c().finished() || c().error() || c().noData() || c().running());
  // These limits are the 9'000 ms download and 8'000 ms upload spans that PhaseLimitsRunOnTheClock
  // observes.
  EXPECT_EQ(c().downloadTimeoutMs, 9'000);
  EXPECT_EQ(c().uploadTimeoutMs, 8'000);
}

TEST_F(SpeedTestControllerTest, GaugeSmoothsTheMedianOfTheLastFive) {
  // Worked step: the gauge starts at 0 and moves 0.4 of the way to the median, 0 + (10 − 0) × 0.4
  // = 4; the next push gives 4 + (10 − 4) × 0.4 = 6.4, and the peak follows a rising gauge.
  c()._pushGauge(10);
  EXPECT_DOUBLE_EQ(c().gauge(), 4.0);
  c()._pushGauge(10);
  EXPECT_DOUBLE_EQ(c().gauge(), 6.4);
  EXPECT_DOUBLE_EQ(c().peak(), 6.4);

  SpeedTestController::resetForTesting();
  // 5, 1, 9, 3: medians 5, 5 (upper middle of 1 5), 5, 5 (index 2 of 1 3 5 9).
  double g = 0;
  for (double v : {5.0, 1.0, 9.0, 3.0}) {
    c()._pushGauge(v);
    // Mirrors the controller's rising step, with the median at 5 for all four pushes.
    g += (5.0 - g) * 0.4;
    EXPECT_DOUBLE_EQ(c().gauge(), g) << v;
  }
  // A sixth rate pushes out the first; rates that are not numbers, infinite or negative are
  // ignored and notify nobody.
  c()._pushGauge(7);
  c()._pushGauge(8);
  // Only the last five rates are kept: the leading 5 has gone after the sixth push.
  EXPECT_EQ(c().samples(), (QList<double>{1, 9, 3, 7, 8}));
  int notes = 0;
  QObject::connect(&c(), &SpeedTestController::changed, [&] { ++notes; });
  const double before = c().gauge();
  // NaN, infinity and a negative rate each leave gauge, samples and notifications untouched.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -0.5}) c()._pushGauge(bad);
  EXPECT_EQ(c().gauge(), before);
  EXPECT_EQ(c().samples().size(), 5);
  EXPECT_EQ(notes, 0);
  // A falling median uses 0.55 and leaves the peak where it was.
  for (int i = 0; i < 4; ++i) c()._pushGauge(0);
  const double peak = c().peak();
  const double last = c().gauge();
  c()._pushGauge(0);
  // Once the window holds five zeros the median is 0, so the gauge drops 0.55 of the way: last +
  // (0 − last) × 0.55 = last × 0.45.
  EXPECT_DOUBLE_EQ(c().gauge(), last * 0.45);
  EXPECT_EQ(c().peak(), peak);
}

TEST_F(SpeedTestControllerTest, FallingFromAFinishedReading) {
  auto s = std::make_shared<ScriptedService>();
  s->pings = {{.afterMs = 10, .value = 20}};
  s->down = {.afterMs = 10, .value = 60};
  s->up = {.afterMs = 10, .value = 50};
  runToEnd(s);
  // After the run the gauge holds the final upload result, 50, and the peak matches it.
  EXPECT_EQ(c().gauge(), 50.0);
  EXPECT_EQ(c().peak(), 50.0);
  c()._pushGauge(20);
  // Falling step towards a median of 20: 50 − (50 − 20) × 0.55 = 33.5.
  EXPECT_DOUBLE_EQ(c().gauge(), 33.5);
}

TEST_F(SpeedTestControllerTest, RunsAsATable) {
  struct Case {
    const char* name;
    std::vector<Answer> pings;
    Answer down, up;
    SpeedResult want;
    // Expected calls to the scripted ping; 2 means a second attempt followed a failed or timed-out
    // first one.
    int pingCalls;
    bool noData, error;
  };
  // Transfers that answer past their limits (9'500 > 9'000, 8'500 > 8'000) report -1 and noData;
  // rates of 0 on both also give noData, while any nonzero download such as 0.5 does not; a
  // failing stage sets error and keeps the results measured before it.
  const Case cases[] = {
      {"plain",
       {{.afterMs = 100, .value = 30}},
       {.afterMs = 5'000, .value = 50},
       {.afterMs = 6'000, .value = 20},
       {30, 50, 20},
       1,
       false,
       false},
      {"ping 0 is an answer",
       {{.afterMs = 10, .value = 0}},
       {.afterMs = 10, .value = 1},
       {.afterMs = 10, .value = 1},
       {0, 1, 1},
       1,
       false,
       false},
      {"second ping attempt",
       {{.afterMs = 100, .value = -1}, {.afterMs = 100, .value = 25}},
       {.afterMs = 10, .value = 5},
       {.afterMs = 10, .value = 4},
       {25, 5, 4},
       2,
       false,
       false},
      {"ping times out twice",
       {{.afterMs = 20'000, .value = 30}},
       {.afterMs = 10, .value = 5},
       {.afterMs = 10, .value = 4},
       {-1, 5, 4},
       2,
       false,
       false},
      {"transfers time out",
       {{.afterMs = 10, .value = 9}},
       {.afterMs = 9'500, .value = 50},
       {.afterMs = 8'500, .value = 20},
       {9, -1.0, -1.0},
       1,
       true,
       false},
      {"nothing measured",
       {{.afterMs = 10, .value = 9}},
       {.afterMs = 10, .value = 0},
       {.afterMs = 10, .value = 0},
       {9, 0, 0},
       1,
       true,
       false},
      {"some download",
       {{.afterMs = 10, .value = 9}},
       {.afterMs = 10, .value = 0.5},
       {.afterMs = 10, .value = 0},
       {9, 0.5, 0},
       1,
       false,
       false},
      {"upload fails",
       {{.afterMs = 10, .value = 9}},
       {.afterMs = 10, .value = 7},
       {.afterMs = 10, .value = 0, .fails = true},
       {9, 7, 0},
       1,
       false,
       true},
      {"ping fails", {{.afterMs = 10, .value = 0, .fails = true}}, {}, {}, {-1, 0, 0}, 1, false, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    phases.clear();
    auto s = std::make_shared<ScriptedService>();
    s->pings = k.pings;
    s->down = k.down;
    s->up = k.up;
    runToEnd(s);
    EXPECT_EQ(c().phase(), SpeedPhase::done);
    EXPECT_EQ(c().result(), k.want);
    EXPECT_EQ(s->pingCalls, k.pingCalls);
    EXPECT_EQ(c().noData(), k.noData);
    EXPECT_EQ(c().error(), k.error);
    EXPECT_TRUE(c().finished());
    ASSERT_FALSE(phases.empty());
    EXPECT_EQ(phases.front(), SpeedPhase::ping);
    EXPECT_EQ(phases.back(), SpeedPhase::done);
    // Failed runs may skip stages, so for them only the first and last phase are checked above.
    if (!k.error) {
      EXPECT_EQ(phases, (std::vector<SpeedPhase>{SpeedPhase::ping, SpeedPhase::download, SpeedPhase::upload,
                                                 SpeedPhase::done}));
    }
  }
}

TEST_F(SpeedTestControllerTest, PhaseLimitsRunOnTheClock) {
  auto s = std::make_shared<ScriptedService>();
  s->pings = {{.afterMs = 60'000, .value = 1}};
  s->down = {.afterMs = 60'000, .value = 1};
  s->up = {.afterMs = 60'000, .value = 1};
  const std::int64_t t0 = time.clock.monotonicMs();
  std::vector<std::pair<SpeedPhase, std::int64_t>> at;
  QObject::connect(&c(), &SpeedTestController::changed,
                   [&] { at.emplace_back(c().phase(), time.clock.monotonicMs() - t0); });
  runToEnd(s);
  // Ping's 24'000 ms covers both attempts cut off by their limit; download then takes 9'000 and
  // upload 8'000, the limits from InitialState.
  EXPECT_EQ(at, (std::vector<std::pair<SpeedPhase, std::int64_t>>{{SpeedPhase::ping, 0},
                                                                  {SpeedPhase::download, 24'000},
                                                                  {SpeedPhase::upload, 33'000},
                                                                  {SpeedPhase::done, 41'000}}));
}

TEST_F(SpeedTestControllerTest, RunDuringARunIsIgnoredAndARunFromDoneClearsTheFlags) {
  auto failing = std::make_shared<ScriptedService>();
  failing->pings = {{.afterMs = 10, .value = 0, .fails = true}};
  runToEnd(failing);
  ASSERT_TRUE(c().error());

  auto s = std::make_shared<ScriptedService>();
  s->pings = {{.afterMs = 10, .value = 12}};
  s->down = {.afterMs = 1'000, .value = 0, .rates = {{500, 3}}};
  s->up = {.afterMs = 1'000, .value = 0};
  // test::start begins the run without driving the clock, so the test can inspect and poke the
  // controller while it is mid-run.
  auto run = test::start([](std::shared_ptr<ScriptedService> s) -> QCoro::Task<bool> {
    co_await SpeedTestController::instance().run(s);
    co_return true;
  }(s));
  // The reset: flags cleared, `finished` kept.
  EXPECT_EQ(c().phase(), SpeedPhase::ping);
  EXPECT_FALSE(c().error());
  EXPECT_FALSE(c().noData());
  EXPECT_TRUE(c().finished());
  // 600 ms in: the ping answered at 10 ms and the scripted download rate at 500 ms has moved the
  // gauge.
  time.clock.advance(600);
  ASSERT_EQ(c().phase(), SpeedPhase::download);
  const double gauge = c().gauge();
  EXPECT_GT(gauge, 0.0);

  auto other = std::make_shared<ScriptedService>();
  other->pings = {{.afterMs = 1, .value = 1}};
  // A second run() during a run returns at once: the other service is never pinged and the live
  // gauge is untouched.
  test::runTask(c().run(other));
  EXPECT_EQ(other->pingCalls, 0);
  EXPECT_EQ(c().phase(), SpeedPhase::download);
  EXPECT_EQ(c().gauge(), gauge);

  time.clock.advance(2'000);
  ASSERT_TRUE(run->done);
  // Both transfers measured 0, so the run ends with noData but, after the reset, without the first
  // run's error.
  EXPECT_TRUE(c().noData());
  EXPECT_FALSE(c().error());
}

// The limits do not stop the engine, so a phase that outlasts its limit keeps reporting rates.
// They must not move the next phase's gauge and peak, nor the reading after the end.
TEST_F(SpeedTestControllerTest, LateRatesOfAnEndedPhaseAreIgnored) {
  // Download's 9'500 ms rate arrives past its 9'000 ms limit and upload's 8'500 ms rate past its
  // 8'000 ms limit, and both transfers end at 20'000, so the result shows both as -1.
  auto s = std::make_shared<ScriptedService>();
  s->pings = {{.afterMs = 10, .value = 12}};
  s->down = {.afterMs = 20'000, .value = 90, .rates = {{100, 2}, {9'500, 100}}};  // late: during upload
  s->up = {.afterMs = 20'000, .value = 90, .rates = {{100, 1}, {8'500, 100}}};    // late: after done
  double peakInUpload = 0;
  QObject::connect(&c(), &SpeedTestController::changed, [&] {
    // Tracks the highest peak shown during upload, proving the late download rate of 100 never
    // reaches it.
    if (c().phase() == SpeedPhase::upload) peakInUpload = std::max(peakInUpload, c().peak());
  });
  runToEnd(s);
  ASSERT_EQ(c().phase(), SpeedPhase::done);
  EXPECT_EQ(c().result(), (SpeedResult{12, -1.0, -1.0}));
  const double gaugeAtDone = c().gauge();
  const double peakAtDone = c().peak();
  EXPECT_DOUBLE_EQ(peakAtDone, 0.8);  // the first download rate of 2 → 0.8; the upload's 1 → 0.4
  EXPECT_DOUBLE_EQ(peakInUpload, 0.8);
  // Runs the clock well past both scripted 20'000 ms ends so every late rate has fired.
  time.clock.advance(30'000);
  EXPECT_EQ(c().gauge(), gaugeAtDone);
  EXPECT_EQ(c().peak(), peakAtDone);
}

}  // namespace
}  // namespace zorv
