#include "app/connection/tunnel_health_monitor.h"
#include "platform/core/virtual_clock.h"

#include "connection/scripted_probe.h"

#include <gtest/gtest.h>

namespace zorv {
namespace {

using test::ScriptedProbe;

struct Seen {
  int dead = 0;
  bool runningAtDeath = true;
  int healthy = 0;
  std::vector<std::tuple<std::int64_t, std::int64_t, int>> discards;
  std::vector<std::pair<std::int64_t, std::int64_t>> believed;
};

class HealthMonitorTest : public testing::Test {
 protected:
  void make(std::function<bool()> confirmed = {}) {
    TunnelHealthMonitorConfig c;
    c.probe = probe->fn();
    c.onDead = [this] {
      ++seen.dead;
      seen.runningAtDeath = monitor->running();
    };
    c.onHealthy = [this] { ++seen.healthy; };
    c.healthConfirmed = std::move(confirmed);
    c.onDiscard = [this](std::int64_t since, std::int64_t took, int n) {
      seen.discards.emplace_back(since, took, n);
    };
    c.onBelieved = [this](std::int64_t since, std::int64_t took) { seen.believed.emplace_back(since, took); };
    monitor = std::make_unique<TunnelHealthMonitor>(std::move(c));
  }
  void TearDown() override {
    monitor.reset();
    probe->releaseHung();
    vclock.clock.advance(120'000);  // let delayed probes of the test end
  }
  void advance(std::int64_t ms) { vclock.clock.advance(ms); }

  ScopedVirtualClock vclock;
  std::shared_ptr<ScriptedProbe> probe = std::make_shared<ScriptedProbe>();
  Seen seen;
  std::unique_ptr<TunnelHealthMonitor> monitor;
};

TEST(HealthMonitorConstants, DeriveFromTheInterval) {
  const struct {
    std::int64_t interval, timeout, gap;
  } cases[] = {{3'000, 30'000, 60'000}, {10'000, 40'000, 80'000}, {1'000, 30'000, 60'000}};
  for (const auto& c : cases) {
    TunnelHealthMonitorConfig cfg;
    cfg.interval = c.interval;
    TunnelHealthMonitor m(std::move(cfg));
    EXPECT_EQ(m.probeTimeoutMs(), c.timeout);
    EXPECT_EQ(m.suspensionGapMs(), c.gap);
  }
  EXPECT_TRUE(TunnelHealthMonitor::sampleSpansASuspension(30'000, 60'001, 0));
  EXPECT_FALSE(TunnelHealthMonitor::sampleSpansASuspension(30'000, 60'000, 40'000));
  EXPECT_TRUE(TunnelHealthMonitor::sampleSpansASuspension(30'000, 0, 40'001));
  EXPECT_TRUE(TunnelHealthMonitor::sampleSpansASuspension(40'000, 0, 50'001));
  EXPECT_FALSE(TunnelHealthMonitor::sampleSpansASuspension(40'000, 80'000, 50'000));
}

TEST_F(HealthMonitorTest, FirstCheckAfterTheGraceThenEveryInterval) {
  make();
  monitor->start();
  advance(2'999);
  EXPECT_EQ(probe->calls, 0);
  advance(1);
  EXPECT_EQ(probe->calls, 1);
  advance(3'000);
  EXPECT_EQ(probe->calls, 2);
  advance(9'000);
  EXPECT_EQ(probe->calls, 5);
  monitor->start();  // running: changes nothing
  advance(3'000);
  EXPECT_EQ(probe->calls, 6);
  monitor->stop();
  advance(30'000);
  EXPECT_EQ(probe->calls, 6);
}

TEST_F(HealthMonitorTest, TwoFailuresInARowAreDeathOnce) {
  make();
  probe->setStanding(ScriptedProbe::fail());
  monitor->start();
  advance(3'000);
  EXPECT_EQ(seen.dead, 0);
  advance(3'000);
  EXPECT_EQ(seen.dead, 1);
  EXPECT_FALSE(seen.runningAtDeath) << "stopped before onDead";
  advance(30'000);
  EXPECT_EQ(seen.dead, 1);
  EXPECT_EQ(probe->calls, 2);
}

TEST_F(HealthMonitorTest, AFailureThenAPassIsNothing) {
  make();
  probe->queue(ScriptedProbe::fail());
  probe->queue(ScriptedProbe::pass());
  probe->queue(ScriptedProbe::fail());
  probe->queue(ScriptedProbe::error());  // a throw is a miss
  monitor->start();
  advance(9'000);
  EXPECT_EQ(seen.dead, 0);
  EXPECT_EQ(monitor->misses(), 1);
  advance(3'000);
  EXPECT_EQ(seen.dead, 1);
}

TEST_F(HealthMonitorTest, FrozenAppSamplesAreDiscardedFiveTimesThenBelieved) {
  make();
  probe->queue(ScriptedProbe::pass());
  probe->setStanding(ScriptedProbe::fail());
  monitor->start();
  advance(3'000);  // a pass: the next checks have a previous one
  for (int n = 1; n <= 6; ++n) {
    vclock.clock.jumpWall(70'000);
    advance(3'000);
  }
  ASSERT_EQ(seen.discards.size(), 5u);
  for (int n = 1; n <= 5; ++n)
    EXPECT_EQ(seen.discards[n - 1], (std::tuple<std::int64_t, std::int64_t, int>(73'000, 0, n)));
  ASSERT_EQ(seen.believed.size(), 1u);
  EXPECT_EQ(seen.believed[0], (std::pair<std::int64_t, std::int64_t>(73'000, 0)));
  EXPECT_EQ(monitor->misses(), 1) << "the believed sample counts";
  EXPECT_EQ(seen.dead, 0);
  advance(3'000);
  EXPECT_EQ(seen.dead, 1);

  // A restart refills the budget.
  monitor->start();
  advance(3'000);
  vclock.clock.jumpWall(70'000);
  advance(3'000);
  EXPECT_EQ(seen.discards.size(), 6u);
  EXPECT_EQ(std::get<2>(seen.discards.back()), 1);
}

TEST_F(HealthMonitorTest, ALongProbeSpansASuspensionATimedOutOneDoesNot) {
  make();
  probe->queue(ScriptedProbe::fail(5'000));
  probe->setStanding(ScriptedProbe::fail());
  monitor->start();
  advance(3'000);
  vclock.clock.jumpWall(40'000);  // the machine slept while the probe ran: it took 45 s
  advance(5'000);
  ASSERT_EQ(seen.discards.size(), 1u);
  EXPECT_EQ(std::get<1>(seen.discards[0]), 45'000);
  EXPECT_EQ(monitor->misses(), 0);

  make();
  probe->queue(ScriptedProbe::hang());
  monitor->start();
  advance(3'000 + 30'000);
  EXPECT_TRUE(seen.discards.size() == 1u) << "a time-out at 30 s is a plain miss";
  EXPECT_EQ(monitor->misses(), 1);
}

TEST_F(HealthMonitorTest, PassesRefillOnlyWhenConfirmedAndHealthyFiresOncePerStart) {
  bool confirmed = false;
  make([&] { return confirmed; });
  probe->setStanding(ScriptedProbe::fail());
  probe->queue(ScriptedProbe::pass());
  monitor->start();
  advance(3'000);
  vclock.clock.jumpWall(70'000);
  advance(3'000);
  EXPECT_EQ(monitor->discards(), 1);
  probe->queue(ScriptedProbe::pass());
  advance(3'000);
  EXPECT_EQ(monitor->discards(), 1) << "an unconfirmed pass does not refill";
  EXPECT_EQ(seen.healthy, 0);
  confirmed = true;
  probe->queue(ScriptedProbe::pass());
  probe->queue(ScriptedProbe::pass());
  advance(6'000);
  EXPECT_EQ(monitor->discards(), 0);
  EXPECT_EQ(seen.healthy, 1) << "once per start";
  monitor->stop();
  monitor->start();
  probe->queue(ScriptedProbe::pass());
  advance(3'000);
  EXPECT_EQ(seen.healthy, 2);
}

TEST_F(HealthMonitorTest, AProbeRunningAtStopOrRestartCountsNothing) {
  make();
  probe->setStanding(ScriptedProbe::fail(2'000));
  monitor->start();
  advance(3'000);
  monitor->stop();
  advance(10'000);
  EXPECT_EQ(monitor->misses(), 0);

  probe->setStanding(ScriptedProbe::fail());
  probe->queue(ScriptedProbe::fail(2'000));
  monitor->start();
  advance(3'000);  // a slow failing probe is in flight
  monitor->stop();
  monitor->start();
  advance(2'000);  // it ends now, for the old run
  EXPECT_EQ(monitor->misses(), 0);
  advance(1'000);  // the new run's first check
  EXPECT_EQ(monitor->misses(), 1);
  EXPECT_EQ(seen.dead, 0);
}

TEST_F(HealthMonitorTest, GoneMonitorIgnoresItsProbe) {
  make();
  probe->queue(ScriptedProbe::fail(2'000));
  monitor->start();
  advance(3'000);
  monitor.reset();
  advance(5'000);
  EXPECT_EQ(seen.dead, 0);
}

// A probe that outlived its time-out kept writing the probe's shared state while the next
// tick started a second one beside it.
TEST_F(HealthMonitorTest, NoSecondProbeBesideOneThatTimedOut) {
  make();
  probe->queue(ScriptedProbe::fail(40'000));
  probe->setStanding(ScriptedProbe::pass());
  monitor->start();
  advance(3'000);  // probe 1 starts at 3 s
  advance(30'000);
  EXPECT_EQ(monitor->misses(), 1) << "failed at its time-out";
  advance(9'000);  // ticks at 36, 39 and 42 s are skipped
  EXPECT_EQ(probe->calls, 1);
  EXPECT_EQ(probe->inFlight, 1);
  advance(1'000);  // probe 1 ends at 43 s
  EXPECT_EQ(probe->inFlight, 0);
  advance(2'000);  // tick at 45 s
  EXPECT_EQ(probe->calls, 2);
  EXPECT_EQ(probe->startedAt[1], 45'000);

  // One that never ends holds the checks one more time-out at most.
  make();
  probe->queue(ScriptedProbe::hang());
  const std::int64_t t0 = vclock.clock.monotonicMs();
  monitor->start();
  advance(3'000);
  advance(59'999);
  EXPECT_EQ(probe->calls, 3);
  advance(1);
  EXPECT_EQ(probe->calls, 4) << "checks resume 60 s after it began";
  EXPECT_EQ(probe->startedAt.back(), t0 + 63'000);
  EXPECT_EQ(probe->inFlight, 1);
}

// A restart after a drop cleared the busy flag while the probe from before the drop still ran.
TEST_F(HealthMonitorTest, AProbeFromBeforeARestartHoldsTheNewRun) {
  make();
  probe->setStanding(ScriptedProbe::pass(10'000));
  monitor->start();
  advance(3'000);  // probe 1 runs from 3 s to 13 s
  advance(3'000);
  monitor->stop();  // the tunnel drops and comes back at 6 s
  monitor->start();
  advance(7'000);  // the new run's ticks at 9 and 12 s are skipped; probe 1 ends at 13 s
  EXPECT_EQ(probe->calls, 1);
  EXPECT_EQ(probe->inFlight, 0);
  advance(2'000);  // the tick at 15 s
  EXPECT_EQ(probe->calls, 2);
  EXPECT_EQ(probe->startedAt[1], 15'000);
  EXPECT_EQ(probe->maxInFlight, 1);
}

// An old probe outlives its hold, a new one starts, then the old one ends: the new one still
// holds the monitor.
TEST_F(HealthMonitorTest, AnOldProbeEndingLateLeavesTheNewOnesHold) {
  make();
  probe->queue(ScriptedProbe::hang());
  probe->setStanding(ScriptedProbe::pass(20'000));
  const std::int64_t t0 = vclock.clock.monotonicMs();
  monitor->start();
  advance(3'000);  // the hung probe starts
  advance(7'000);
  monitor->stop();
  monitor->start();
  advance(53'000);  // its hold lapses at 63 s; the new run's tick at 64 s starts probe 2
  ASSERT_EQ(probe->calls, 1) << "the hung probe held the new run";
  advance(1'000);
  ASSERT_EQ(probe->calls, 2);
  EXPECT_EQ(probe->startedAt.back(), t0 + 64'000);
  probe->releaseHung();  // the old probe ends while probe 2 runs
  advance(19'000);       // ticks up to 82 s
  EXPECT_EQ(probe->calls, 2) << "no third probe beside probe 2";
  EXPECT_EQ(probe->inFlight, 1);
  EXPECT_EQ(probe->maxInFlight, 2) << "only the lapsed hold lets two overlap";
  advance(3'000);  // probe 2 ends at 84 s, the tick at 85 s starts the next
  EXPECT_EQ(probe->calls, 3);
  EXPECT_EQ(probe->startedAt.back(), t0 + 85'000);
}

}  // namespace
}  // namespace zorv
