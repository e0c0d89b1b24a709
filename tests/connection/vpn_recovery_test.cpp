#include "connection/controller_fixture.h"
#include "connection/scripted_probe.h"

#include "support/task_runner.h"

namespace zorv {
namespace {

using namespace test;

const QString kDialFailed = QStringLiteral("tunnel: dial FAILED and the chain has nothing left — ");

class RecoveryTest : public ControllerTest {
 protected:
  void TearDown() override {
    ControllerTest::TearDown();
    probe->releaseHung();
  }
  // A controller with a health probe (failing unless told otherwise) and failover callbacks.
  void makeWithProbe(std::function<void(VpnControllerOptions&)> tweak = {}) {
    probe->setStanding(ScriptedProbe::fail());
    make(true, [this, tweak](VpnControllerOptions& o) {
      o.tunnelProbe = probe->fn();
      o.healthProbeInterval = 3'000;
      o.healthGracePeriod = 3'000;
      o.healthConfirmed = [this] { return confirmed; };
      o.onBeforeFailover = [r = rec] { ++r->beforeFailover; };
      o.killSwitchEnabled = [this] { return killSwitch; };
      o.failoverEnabled = [this] { return failover; };
      if (tweak) tweak(o);
    });
  }
  // From connected: the probe fails at 3 and 6 s, the failover stops, tears down for 1 s and
  // dials again; the platform brings the new tunnel up unless told otherwise.
  void dieAndRedial(bool comesUp = true) {
    advance(7'000);
    if (comesUp) {
      platform(VpnState::Connecting);
      platform(VpnState::Connected);
    }
  }

  std::shared_ptr<ScriptedProbe> probe = std::make_shared<ScriptedProbe>();
  bool confirmed = false;
  bool killSwitch = false;
  bool failover = true;
};

TEST_F(RecoveryTest, AFailingProbeReachesTheFailoversPostSevenSecondsAfterConnected) {
  makeWithProbe();
  connectByTap();
  bridge->clearCalls();
  advance(6'999);
  EXPECT_EQ(bridge->calls(), QStringList({"stop"})) << "dead at 6 s, stopped, tearing down";
  EXPECT_TRUE(ctl->failingOver());
  EXPECT_EQ(ctl->failovers(), 1);
  EXPECT_EQ(rec->beforeFailover, 1);
  advance(1);
  EXPECT_EQ(bridge->calls(), QStringList({"stop", "post:auto", "start"}));
  EXPECT_TRUE(logged("dial: dead-tunnel-failover"));
  EXPECT_FALSE(ctl->silentReconnecting()) << "its operation ended with the start";
  EXPECT_TRUE(ctl->reconnecting()) << "until the platform reports the tunnel";
  platform(VpnState::Connected);
  EXPECT_FALSE(ctl->reconnecting());
}

TEST_F(RecoveryTest, ThreeThrowsFailOverOnceThenTheWatchdogAndTheRetry) {
  makeWithProbe();
  bridge->setOutcome(Call::Post, Outcome::fail("no route"));
  tap();
  advance(2'400);  // the third attempt throws
  EXPECT_EQ(ctl->failovers(), 1);
  EXPECT_TRUE(ctl->failingOver());
  EXPECT_TRUE(logged(QStringLiteral("dial: start-threw-escalation")) == false) << "after the tear-down";
  advance(1'000);
  EXPECT_TRUE(logged("dial: start-threw-escalation"));
  EXPECT_EQ(bridge->count("post:"), 4);
  EXPECT_EQ(ctl->failovers(), 2) << "its own throw counts, but starts no further redial";
  EXPECT_EQ(loggedCount("dial: start-threw-escalation"), 1);
  advance(29'999);
  EXPECT_EQ(ctl->state(), VpnState::Connecting);
  advance(1);
  EXPECT_EQ(ctl->state(), VpnState::Disconnected);
  EXPECT_EQ(ctl->errorCode(), "connect_failed");
  EXPECT_TRUE(ctl->attemptFailed());
  EXPECT_FALSE(ctl->failingOver());
  EXPECT_EQ(bridge->count("post:"), 4);
  advance(59'999);
  EXPECT_EQ(bridge->count("post:"), 4);
  advance(1);
  EXPECT_EQ(bridge->count("post:"), 5);
  EXPECT_TRUE(logged("dial: dead-end-retry"));
}

TEST_F(RecoveryTest, TheBudgetEndsInTheDeadEnd) {
  const struct {
    const char* what;
    std::function<void(VpnControllerOptions&)> tweak;
    int budget;
  } cases[] = {
      {"plain", {}, 4},
      {"an untried chain member", [](VpnControllerOptions& o) { o.onChainHasUntried = [] { return true; }; },
       7},
      {"no untried member, though on a fallback transport",
       [](VpnControllerOptions& o) {
         o.onChainHasUntried = [] { return false; };
         o.onFallbackTransport = [] { return true; };
       },
       4},
      {"a fallback transport", [](VpnControllerOptions& o) { o.onFallbackTransport = [] { return true; }; },
       7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ConnectLog::resetForTesting();
    makeWithProbe(c.tweak);
    connectByTap();
    for (int n = 1; n < c.budget; ++n) dieAndRedial();
    EXPECT_EQ(ctl->failovers(), c.budget - 1);
    bridge->setOutcome(Call::Post, Outcome::fail("no route"));
    dieAndRedial(false);
    EXPECT_EQ(ctl->failovers(), c.budget);
    EXPECT_EQ(loggedCount(kDialFailed + "no route"), 1);
    EXPECT_EQ(ctl->state(), VpnState::Disconnected);
    EXPECT_TRUE(ctl->attemptFailed());
    EXPECT_FALSE(ctl->failingOver());
  }
}

TEST_F(RecoveryTest, ADeathSoonAfterANetworkChangeIsAHandover) {
  makeWithProbe();
  monitor->change();
  advance(4'000);
  connectByTap();
  advance(6'000);  // dead 10 s after the change
  EXPECT_EQ(ctl->failovers(), 0);
  EXPECT_EQ(rec->beforeFailover, 0);
  EXPECT_FALSE(ctl->failingOver());
  advance(1'000);
  EXPECT_TRUE(logged("dial: dead-tunnel-after-handover"));
  EXPECT_EQ(ctl->failovers(), 0);

  // 21 s after a change it is the endpoint's fault.
  ConnectLog::resetForTesting();
  makeWithProbe();
  monitor->change();
  advance(15'000);
  connectByTap();
  advance(7'000);
  EXPECT_TRUE(logged("dial: dead-tunnel-failover"));
  EXPECT_EQ(ctl->failovers(), 1);
}

TEST_F(RecoveryTest, AThrowAfterAHandoverFailsOverWithoutShowingIt) {
  makeWithProbe();
  monitor->change();
  connectByTap();
  bridge->queueOutcome(Call::Post, Outcome::fail("x"));
  advance(7'000);  // handover redial throws
  EXPECT_EQ(ctl->failovers(), 1);
  EXPECT_FALSE(ctl->failingOver()) << "after a handover the user is not shown a failover";
}

TEST_F(RecoveryTest, RealTrafficOrFailoverOffOnlyRestartsTheMonitor) {
  const struct {
    const char* what;
    std::int64_t realBytes;
    bool failoverOn;
    bool failsOver;
  } cases[] = {
      {"65,537 bytes", 65'537, true, false},
      {"65,536 bytes", 65'536, true, true},
      {"failover off", 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    failover = c.failoverOn;
    makeWithProbe();
    connectByTap();
    stats(1'000, 1'000);
    advance(1'000);
    stats(1'000 + c.realBytes, 1'000 + c.realBytes);
    bridge->clearCalls();
    advance(5'000);  // dead at 6 s
    EXPECT_EQ(bridge->count("stop"), c.failsOver ? 1 : 0);
    EXPECT_EQ(ctl->failovers(), c.failsOver ? 1 : 0);
    if (!c.failsOver) {
      EXPECT_TRUE(ctl->healthMonitor()->running()) << "watching again";
      const int calls = probe->calls;
      advance(3'000);
      EXPECT_EQ(probe->calls, calls + 1);
    }
  }
}

TEST_F(RecoveryTest, ADisconnectWithin5sOfASilentReconnectKeepsIt) {
  // `connecting`: the platform reported the redial's "connecting" before the disconnect.
  const struct {
    std::int64_t after;
    bool connecting;
    bool kept;
  } cases[] = {{3'000, false, true}, {5'000, true, true}, {5'001, false, true}, {5'001, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.after << (c.connecting ? " after connecting" : ""));
    ConnectLog::resetForTesting();
    makeWithProbe();
    connectByTap();
    advance(6'000);  // dead: the silent reconnect begins
    ASSERT_TRUE(ctl->reconnecting());
    ASSERT_TRUE(ctl->silentReconnecting());
    advance(c.after);
    ASSERT_EQ(ctl->state(), VpnState::Connecting) << "its dial started at 1 s";
    if (c.connecting) platform(VpnState::Connecting);
    platform(VpnState::Disconnected);
    EXPECT_EQ(ctl->state(), VpnState::Disconnected);
    EXPECT_FALSE(ctl->passiveReconnectPending());
    EXPECT_EQ(ctl->passiveReconnects(), 0);
    if (c.kept) {
      EXPECT_TRUE(ctl->connectWatchdogArmed());
      EXPECT_TRUE(ctl->reconnecting());
      EXPECT_EQ(ctl->failovers(), 1);
    } else {
      // Later, and after the redial's own "connecting", it is the platform refusing the redial:
      // a failed dial like any other. Before it, it is the old session's tear-down.
      EXPECT_EQ(ctl->failovers(), 2);
      advance(1'000);
      EXPECT_TRUE(logged("dial: start-threw-escalation"));
    }
  }
}

TEST_F(RecoveryTest, TheKillSwitchHoldsADeadTunnelUpAndRetriesSealed) {
  killSwitch = true;
  makeWithProbe();
  connectByTap();
  for (int n = 0; n < 4; ++n) dieAndRedial();
  const int stops = bridge->count("stop");
  advance(6'000);  // dead again, the budget is spent
  EXPECT_EQ(ctl->state(), VpnState::Connected);
  EXPECT_TRUE(ctl->attemptFailed());
  EXPECT_EQ(ctl->errorCode(), "tunnel unreachable");
  EXPECT_EQ(bridge->count("stop"), stops);
  EXPECT_TRUE(ctl->deadEndRetryArmed());
  advance(59'999);
  EXPECT_FALSE(logged("dial: dead-end-retry-while-sealed"));
  advance(1'001);
  EXPECT_TRUE(logged("dial: dead-end-retry-while-sealed"));
  EXPECT_EQ(bridge->count("stop"), stops + 1);
}

TEST_F(RecoveryTest, ARepeatedConnectedKeepsTheSeal) {
  killSwitch = true;
  makeWithProbe();
  connectByTap();
  for (int n = 0; n < 4; ++n) dieAndRedial();
  advance(6'000);
  ASSERT_TRUE(ctl->attemptFailed());
  platform(VpnState::Connected);
  EXPECT_TRUE(ctl->attemptFailed());
  EXPECT_TRUE(ctl->deadEndRetryArmed());
}

TEST_F(RecoveryTest, ADeadEndTimerDuringAHungStopStepsOnAndQueuesNoDial) {
  killSwitch = true;
  makeWithProbe();
  connectByTap();
  for (int n = 0; n < 4; ++n) dieAndRedial();
  advance(6'000);  // sealed; the first retry in 60 s
  ASSERT_EQ(ctl->deadEndRetries(), 1);
  advance(50'000);
  bridge->queueOutcome(Call::Stop, Outcome::hang());
  detach(ctl->reconnect(QStringLiteral("x")));
  flush();
  const int posts = bridge->count("post:");
  advance(10'000);  // the retry falls due while the stop hangs
  EXPECT_EQ(ctl->deadEndRetries(), 2);
  EXPECT_TRUE(ctl->deadEndRetryArmed());
  advance(12'000);  // the stop is given up and the redial runs
  EXPECT_EQ(bridge->count("post:"), posts + 1);
  platform(VpnState::Connecting);
  platform(VpnState::Connected);
  advance(5'000);
  EXPECT_FALSE(logged("dial: dead-end-retry-while-sealed"));
  EXPECT_EQ(bridge->count("post:"), posts + 1);
}

TEST_F(RecoveryTest, WithoutTheKillSwitchADeadTunnelPastTheBudgetIsStopped) {
  makeWithProbe();
  connectByTap();
  for (int n = 0; n < 4; ++n) dieAndRedial();
  advance(6'000);
  EXPECT_EQ(ctl->errorCode(), "tunnel unreachable");
  platform(VpnState::Disconnected);
  EXPECT_EQ(ctl->state(), VpnState::Disconnected);
  EXPECT_EQ(ctl->passiveReconnects(), 0) << "an expected drop";
  EXPECT_EQ(ctl->errorCode(), "tunnel unreachable") << "kept while the dead end holds";
  EXPECT_TRUE(ctl->deadEndRetryArmed());
  advance(60'000);
  EXPECT_TRUE(logged("dial: dead-end-retry"));
}

TEST_F(RecoveryTest, DeadEndRetryWaitsGrow) {
  make();
  bridge->setOutcome(Call::Post, Outcome::fail("no route"));
  tap();
  advance(2'400);
  ASSERT_TRUE(ctl->attemptFailed());
  int posts = bridge->count("post:");
  for (std::int64_t wait : {60'000, 120'000, 300'000, 900'000, 1'800'000, 1'800'000}) {
    SCOPED_TRACE(wait);
    advance(wait - 1);
    EXPECT_EQ(bridge->count("post:"), posts);
    advance(1);
    EXPECT_EQ(bridge->count("post:"), ++posts);
  }
  EXPECT_EQ(ctl->deadEndRetries(), 7);
}

TEST_F(RecoveryTest, AStopCancelsTheRetryAndAnIntentOffTimerDoesNothing) {
  make();
  bridge->setOutcome(Call::Post, Outcome::fail("no route"));
  tap();
  advance(2'400);
  ASSERT_TRUE(ctl->deadEndRetryArmed());
  // The dead end shows disconnected, so a stop comes from elsewhere: a dial that the user stops.
  platform(VpnState::Connecting);
  tap();
  EXPECT_FALSE(ctl->deadEndRetryArmed());

  // A dial that was not the user's leaves the intent to the store; switched off there, the
  // retry finds nothing to do.
  rec->storedIntent = true;
  make();
  bridge->setOutcome(Call::Post, Outcome::fail("no route"));
  detach(ctl->restoreConnectIntent());
  advance(400);
  ASSERT_TRUE(ctl->deadEndRetryArmed());
  rec->storedIntent = false;
  const int posts = bridge->count("post:");
  advance(60'000);
  EXPECT_EQ(bridge->count("post:"), posts);
}

TEST_F(RecoveryTest, AConfirmedTunnelResetsTheCounters) {
  makeWithProbe();
  connectByTap();
  dieAndRedial();
  platform(VpnState::Disconnected);  // a drop: one passive reconnect
  advance(500);
  platform(VpnState::Connected);
  EXPECT_EQ(ctl->failovers(), 1);
  EXPECT_EQ(ctl->passiveReconnects(), 1);
  probe->setStanding(ScriptedProbe::pass());
  advance(3'000);
  EXPECT_EQ(ctl->failovers(), 1) << "a pass without proven payload confirms nothing";
  confirmed = true;
  advance(3'000);
  EXPECT_EQ(ctl->failovers(), 0);
  EXPECT_EQ(ctl->passiveReconnects(), 0);
  EXPECT_EQ(ctl->deadEndRetries(), 0);
  EXPECT_FALSE(ctl->failingOver());
}

TEST_F(RecoveryTest, TheProbeLogLines) {
  makeWithProbe();
  probe->queue(ScriptedProbe::pass());
  connectByTap();
  advance(3'000);
  for (int n = 1; n <= 6; ++n) {
    vclock.clock.jumpWall(70'000);
    advance(3'000);
  }
  EXPECT_TRUE(logged(
      "probe: verdict discarded — the app was frozen (73000ms since the last check, probe took 0ms; 1 of 5 "
      "discards spent, and the budget refills on a confirmed success or a new tunnel). Nothing was measured "
      "about "
      "the tunnel here."));
  EXPECT_TRUE(
      logged("probe: the app was frozen (73000ms since the last check, probe took 0ms) and this failure is "
             "being BELIEVED "
             "— the 5-discard budget is spent, so the next such sample counts whatever measured it."));
}

TEST_F(RecoveryTest, TheMonitorRunsWhileThePlatformSaysConnected) {
  makeWithProbe();
  EXPECT_FALSE(ctl->healthMonitor()->running());
  connectByTap();
  EXPECT_TRUE(ctl->healthMonitor()->running());
  platform(VpnState::Disconnected);
  EXPECT_FALSE(ctl->healthMonitor()->running());
  advance(10'000);
  EXPECT_EQ(probe->calls, 0);

  make();
  EXPECT_EQ(ctl->healthMonitor(), nullptr) << "none without a probe";
}

TEST_F(RecoveryTest, DisposeStopsTheMonitor) {
  makeWithProbe();
  connectByTap();
  ctl->dispose();
  advance(30'000);
  EXPECT_EQ(probe->calls, 0);
  EXPECT_FALSE(ctl->healthMonitor()->running());
}

// ---- Regressions ------------------------------------------------------------------------------

// A sealed retry whose dial failed armed the next retry in the dead end and again afterwards.
TEST_F(RecoveryTest, ASealedRetryThatFailsTakesTheNextStepOnly) {
  killSwitch = true;
  makeWithProbe();
  connectByTap();
  for (int n = 0; n < 4; ++n) dieAndRedial();
  advance(6'000);  // sealed; the first retry waits 60 s
  bridge->setOutcome(Call::Post, Outcome::fail("no route"));
  advance(60'000 + 1'000);  // the sealed retry's dial throws
  ASSERT_TRUE(logged("dial: dead-end-retry-while-sealed"));
  ASSERT_TRUE(ctl->attemptFailed());
  EXPECT_EQ(ctl->deadEndRetries(), 2);
  const int posts = bridge->count("post:");
  advance(119'999);
  EXPECT_EQ(bridge->count("post:"), posts);
  advance(1);
  EXPECT_EQ(bridge->count("post:"), posts + 1) << "the 120 s step, not 300 s";
}

// A retry that met the platform reconnecting by itself ended without re-arming.
TEST_F(RecoveryTest, ARetryThatMeetsConnectingComesAgain) {
  make();
  bridge->setOutcome(Call::Post, Outcome::fail("no route"));
  tap();
  advance(2'400);
  ASSERT_TRUE(ctl->attemptFailed());
  platform(VpnState::Connecting);  // reasserting
  advance(60'000);
  EXPECT_TRUE(ctl->deadEndRetryArmed());
  platform(VpnState::Disconnected);
  EXPECT_EQ(ctl->state(), VpnState::Disconnected) << "the failed dial is over: no drop of it to hold back";
  const int posts = bridge->count("post:");
  advance(120'000);
  EXPECT_EQ(bridge->count("post:"), posts + 1);
  EXPECT_TRUE(logged("dial: dead-end-retry"));
}

// The retry's dial ran outside the operation chain, so another operation's stop could land
// between its post and its start.
TEST_F(RecoveryTest, TheDeadEndDialRunsInTheOperationChain) {
  make();
  bridge->setOutcome(Call::Post, Outcome::fail("no route"));
  tap();
  advance(2'400);
  bridge->setOutcome(Call::Post, Outcome::hang());
  bridge->clearCalls();
  advance(60'000);
  ASSERT_EQ(bridge->calls(), QStringList({"post:auto"}));
  EXPECT_TRUE(ctl->opRunning());
  detach(ctl->reconnect(QStringLiteral("x")));
  flush();
  EXPECT_EQ(bridge->calls(), QStringList({"post:auto"})) << "the redial waits for the dial";
  bridge->release(Call::Post);
  flush();
  EXPECT_EQ(bridge->calls(), QStringList({"post:auto", "start", "stop"}));
}

// A tunnel that came up after the watchdog or the drop check had given up on it kept the dead
// end's flag and timer, and the retry tore the working tunnel down a minute later.
TEST_F(RecoveryTest, ATunnelThatComesUpLateLeavesTheDeadEnd) {
  for (bool dropCheck : {false, true}) {
    SCOPED_TRACE(dropCheck ? "drop check" : "watchdog");
    makeWithProbe();
    probe->setStanding(ScriptedProbe::pass());
    confirmed = true;
    tap();
    platform(VpnState::Connecting);
    if (dropCheck) {
      platform(VpnState::Disconnected);
      advance(7'000);
    } else {
      advance(30'000);
    }
    ASSERT_EQ(ctl->state(), VpnState::Disconnected);
    ASSERT_TRUE(ctl->attemptFailed());
    platform(VpnState::Connecting);
    platform(VpnState::Connected);
    EXPECT_FALSE(ctl->attemptFailed());
    EXPECT_FALSE(ctl->deadEndRetryArmed());
    const int stops = bridge->count("stop");
    advance(3'600'000);
    EXPECT_EQ(bridge->count("stop"), stops);
    EXPECT_EQ(ctl->state(), VpnState::Connected);
  }
}

// A recovery dial that the platform refused after "connecting" ended disconnected with the
// intent on and nothing armed, for good.
TEST_F(RecoveryTest, ARefusedDeadEndRetryStepsOnTheSchedule) {
  make();
  bridge->setOutcome(Call::Post, Outcome::fail("no route"));
  tap();
  advance(2'400);
  ASSERT_TRUE(ctl->attemptFailed());
  bridge->setOutcome(Call::Post, Outcome::succeed());
  advance(60'000);
  ASSERT_TRUE(logged("dial: dead-end-retry"));
  platform(VpnState::Connecting);
  advance(6'000);
  bridge->setLastError(QStringLiteral("handshake refused"));
  platform(VpnState::Disconnected);
  EXPECT_EQ(ctl->state(), VpnState::Disconnected);
  EXPECT_TRUE(ctl->attemptFailed());
  EXPECT_EQ(ctl->errorCode(), "handshake refused");
  EXPECT_TRUE(ctl->deadEndRetryArmed());
  const int posts = bridge->count("post:");
  advance(119'999);
  EXPECT_EQ(bridge->count("post:"), posts);
  advance(1);
  EXPECT_EQ(bridge->count("post:"), posts + 1) << "the 120 s step";
}

TEST_F(RecoveryTest, ARefusedPassiveReconnectFailsOver) {
  makeWithProbe();
  connectByTap();
  platform(VpnState::Disconnected);
  advance(500);
  ASSERT_TRUE(logged("dial: passive-reconnect"));
  platform(VpnState::Connecting);
  advance(6'000);
  platform(VpnState::Disconnected);
  EXPECT_EQ(ctl->failovers(), 1);
  EXPECT_EQ(rec->beforeFailover, 1);
  EXPECT_TRUE(ctl->failingOver());
  advance(1'000);
  EXPECT_TRUE(logged("dial: start-threw-escalation"));
  EXPECT_EQ(ctl->state(), VpnState::Connecting);
}

// A silent redial whose start the host refused failed over with its further redial dropped;
// the disconnect the bridge reports for the refused start then cancelled the watchdog that was
// to end the attempt, and nothing was left armed.
TEST_F(RecoveryTest, ARefusedStartInsideASilentRedialStillEndsAtTheWatchdog) {
  makeWithProbe();
  connectByTap();
  bridge->queueOutcome(Call::Stop, Outcome::hang());
  advance(6'000);  // dead: the failover's stop hangs for 20 s
  bridge->queueOutcome(Call::Start, Outcome::fail("start_failed"));
  advance(21'000);  // its dial's start throws
  ASSERT_EQ(ctl->failovers(), 2);
  ASSERT_EQ(loggedCount("dial: dead-tunnel-failover"), 1);
  platform(VpnState::Disconnected);  // the refused start's disconnect
  EXPECT_TRUE(ctl->connectWatchdogArmed());
  advance(30'000);
  EXPECT_EQ(ctl->errorCode(), "connect_failed");
  EXPECT_TRUE(ctl->attemptFailed());
  EXPECT_TRUE(ctl->deadEndRetryArmed());
}

// A passive reconnect that the platform refused within its first 5 s was left to the watchdog;
// a repeated "disconnected" (a status sync) then cancelled the watchdog and nothing was armed.
TEST_F(RecoveryTest, ARepeatedDisconnectKeepsARedialsWatchdog) {
  make();
  connectByTap();
  platform(VpnState::Disconnected);
  advance(500);
  ASSERT_TRUE(logged("dial: passive-reconnect"));
  platform(VpnState::Connecting);
  advance(1'000);
  platform(VpnState::Disconnected);
  ASSERT_TRUE(ctl->connectWatchdogArmed());
  advance(1'000);
  bridge->setRefreshState(VpnState::Disconnected);
  runTask(ctl->syncStatus());
  flush();
  EXPECT_TRUE(ctl->connectWatchdogArmed());
  advance(30'000);
  EXPECT_EQ(ctl->errorCode(), "connect_failed");
  EXPECT_TRUE(ctl->attemptFailed());
  EXPECT_TRUE(ctl->deadEndRetryArmed());
}

// A tunnel found dead while the user's stop was still under way failed over, and its redial
// ran once a later tap had cleared the stop.
TEST_F(RecoveryTest, NoFailoverForATunnelBeingStopped) {
  makeWithProbe();
  connectByTap();
  advance(5'000);
  bridge->queueOutcome(Call::Stop, Outcome::hang());
  tap();           // stop; still shown connected
  advance(1'000);  // dead at 6 s
  EXPECT_EQ(ctl->failovers(), 0);
  EXPECT_EQ(rec->beforeFailover, 0);
  platform(VpnState::Disconnected);
  advance(1'600);
  tap();  // connect, queued behind the hung stop
  bridge->release(Call::Stop);
  advance(2'000);
  EXPECT_FALSE(logged("dial: dead-tunnel-failover"));
}

TEST_F(RecoveryTest, NothingRecoversAfterDispose) {
  makeWithProbe();
  connectByTap();
  advance(6'000);  // dead, silent reconnect tearing down
  ctl->dispose();
  const QStringList calls = bridge->calls();
  advance(120'000);
  EXPECT_EQ(bridge->calls(), calls);
  EXPECT_EQ(ctl->state(), VpnState::Connected);
}

// ---- Late, stale and repeated platform reports ----------------------------------------------

// A redial's start went out while the old session was still up; the host reported that
// session's tear-down after the start. It was read as the platform refusing the redial: a
// failover, and the new session stopped as it came up. A disconnect after the new session's
// "connecting" is still a refusal.
TEST_F(RecoveryTest, TheOldSessionsLateTearDownIsNoRefusalOfTheRedial) {
  makeWithProbe();
  probe->setStanding(ScriptedProbe::pass());
  connectByTap();
  bridge->clearCalls();
  detach(ctl->reconnect(QStringLiteral("cdn-mode-flipped")));
  advance(1'000);  // the stop answered at once; the start goes out after the tear-down pause
  ASSERT_EQ(bridge->calls(), QStringList({"stop", "post:auto", "start"}));
  platform(VpnState::Disconnected);  // the old session, reported late
  EXPECT_EQ(ctl->failovers(), 0);
  EXPECT_EQ(rec->beforeFailover, 0);
  EXPECT_TRUE(ctl->connectWatchdogArmed());
  EXPECT_FALSE(ctl->passiveReconnectPending());
  EXPECT_EQ(ctl->state(), VpnState::Disconnected) << "the state follows the platform";
  platform(VpnState::Connecting);
  platform(VpnState::Connected);
  advance(2'000);
  EXPECT_EQ(ctl->state(), VpnState::Connected);
  EXPECT_EQ(bridge->count("stop"), 1) << "the new session is kept";
  EXPECT_EQ(ctl->failovers(), 0);

  bridge->clearCalls();
  detach(ctl->reconnect(QStringLiteral("cdn-mode-flipped")));
  advance(1'000);
  platform(VpnState::Disconnected);
  platform(VpnState::Connecting);
  platform(VpnState::Disconnected);  // after this dial's "connecting": the platform refused it
  EXPECT_EQ(ctl->failovers(), 1);
  EXPECT_EQ(rec->beforeFailover, 1);

  // The restored intent's dial is coming up when the user picks a node: the choice's redial
  // stops that session, and its disconnected is our own stop, no refusal of the dial.
  rec->storedIntent = true;
  rec->beforeFailover = 0;
  makeWithProbe();
  probe->setStanding(ScriptedProbe::pass());
  detach(ctl->restoreConnectIntent());
  advance(400);
  ASSERT_TRUE(logged("dial: restore-connect-intent"));
  platform(VpnState::Connecting);
  bridge->clearCalls();
  ServerNode fi;
  fi.id = QStringLiteral("fi-1");
  detach(ctl->switchNode(fi));
  flush();
  ASSERT_EQ(bridge->calls(), QStringList({"stop"}));
  platform(VpnState::Disconnected);
  EXPECT_EQ(ctl->failovers(), 0);
  EXPECT_EQ(rec->beforeFailover, 0);
  advance(1'000);
  EXPECT_EQ(bridge->calls(), QStringList({"stop", "post:fi-1", "start"}));
  platform(VpnState::Connecting);
  platform(VpnState::Connected);
  advance(2'000);
  EXPECT_EQ(ctl->state(), VpnState::Connected);
  EXPECT_EQ(ctl->failovers(), 0);
  EXPECT_EQ(bridge->count("stop"), 1);
}

// A failover's dial saw a status refresh report the old tunnel connected, then down, while its
// post still ran. The drop was held back as if the dial still showed connecting; the post then
// failed, its redial was dropped and the watchdog ignored the connected state: Connected stayed
// on screen for good while the platform was down.
TEST_F(RecoveryTest, ADropAfterConnectedWasShownMidDialIsShown) {
  makeWithProbe();
  connectByTap();
  bridge->queueOutcome(Call::Post, Outcome::hang());
  advance(7'000);  // dead at 6 s; the failover's dial posts at 7 s
  ASSERT_TRUE(logged("dial: dead-tunnel-failover"));
  ASSERT_EQ(ctl->state(), VpnState::Connecting);
  platform(VpnState::Connected);  // a refresh repeats the old tunnel's state
  ASSERT_EQ(ctl->state(), VpnState::Connected);
  platform(VpnState::Disconnected);
  EXPECT_EQ(ctl->state(), VpnState::Disconnected);
  bridge->release(Call::Post, QStringLiteral("no route"));
  flush();
  advance(31'000);
  EXPECT_EQ(ctl->state(), VpnState::Disconnected);
  EXPECT_TRUE(ctl->attemptFailed());
  EXPECT_TRUE(ctl->deadEndRetryArmed());
}

// A stale "connected" while a passive reconnect's start hung at the host, then the drop of that
// tunnel: the start's time-out was taken for a dial some report had already decided, and the
// dial ended with nothing armed while the intent was on.
TEST_F(RecoveryTest, AStartThatTimesOutAfterAStaleConnectedStillFails) {
  makeWithProbe();
  probe->setStanding(ScriptedProbe::pass());
  connectByTap();
  bridge->queueOutcome(Call::Start, Outcome::hang());
  platform(VpnState::Disconnected);
  advance(500);
  ASSERT_TRUE(logged("dial: passive-reconnect"));
  ASSERT_EQ(bridge->heldCount(Call::Start), 1);
  platform(VpnState::Connected);  // a refresh answered with the state it had read earlier
  platform(VpnState::Disconnected);
  advance(20'000);  // the start times out
  EXPECT_EQ(ctl->failovers(), 1) << "the failure path of a dial that threw";
  EXPECT_TRUE(ctl->connectWatchdogArmed());
  advance(30'000);
  EXPECT_TRUE(ctl->attemptFailed());
  EXPECT_TRUE(ctl->deadEndRetryArmed());
}

// A node switch's dial showed a stale "connected" and its drop while its post was out; a tap
// then queued read the disconnected screen as nothing under way and dialled a second time on
// top of the session the switch had just started.
TEST_F(RecoveryTest, AQueuedTapTakesTheSessionItsDialStartedUnderADisconnectedScreen) {
  make();
  connectByTap();
  bridge->queueOutcome(Call::Post, Outcome::hang());
  ServerNode sg;
  sg.id = QStringLiteral("sg-2");
  detach(ctl->switchNode(sg));
  advance(1'000);
  ASSERT_EQ(bridge->heldCount(Call::Post), 1);
  platform(VpnState::Connected);  // stale
  platform(VpnState::Disconnected);
  ASSERT_EQ(ctl->state(), VpnState::Disconnected);
  advance(1'600);
  tap();  // connect, queued behind the switch
  bridge->clearCalls();
  bridge->release(Call::Post);
  advance(2'000);
  EXPECT_EQ(bridge->calls(), QStringList({"start"})) << "the switch's dial only";
  EXPECT_TRUE(ctl->connectWatchdogArmed());
  platform(VpnState::Connecting);
  platform(VpnState::Connected);
  EXPECT_EQ(ctl->state(), VpnState::Connected);
  EXPECT_TRUE(rec->storedIntent);
}

// A dial's session came up and dropped while the host's answer to its start was still out: the
// drop found the dial's operation running and reconnected nothing, and the dial then ended with
// nothing armed.
TEST_F(RecoveryTest, ASessionThatDropsBeforeItsStartIsAnsweredIsReconnected) {
  make();
  bridge->queueOutcome(Call::Start, Outcome::hang());
  tap();
  platform(VpnState::Connecting);
  platform(VpnState::Connected);
  platform(VpnState::Disconnected);
  EXPECT_FALSE(ctl->passiveReconnectPending()) << "the dial's operation still runs";
  bridge->release(Call::Start);
  flush();
  EXPECT_TRUE(logged("tunnel: dropped on its own — silent reconnect 1/4"));
  bridge->clearCalls();
  advance(500);
  EXPECT_TRUE(logged("dial: passive-reconnect"));
  EXPECT_EQ(bridge->calls(), QStringList({"post:auto", "start"}));
}

// A passive reconnect whose turn came while a stale "connecting" was on screen took it for a dial
// under way and did nothing; the truth followed and nothing was left armed.
TEST_F(RecoveryTest, APassiveReconnectIsNotStoppedByAStaleConnecting) {
  make();
  connectByTap();
  platform(VpnState::Disconnected);
  ASSERT_TRUE(ctl->passiveReconnectPending());
  platform(VpnState::Connecting);  // the report before the drop, delivered late
  bridge->clearCalls();
  advance(500);
  EXPECT_TRUE(logged("dial: passive-reconnect"));
  EXPECT_EQ(bridge->calls(), QStringList({"post:auto", "start"}));
}

// A redial's start was out when a stale "connecting", the old tunnel's "connected", its
// tear-down and then the redial's own "connecting" arrived. The old "connected" was taken for the
// redial's session, so the dial ended unwatched; the platform then refused it and nothing was left.
TEST_F(RecoveryTest, ARedialsSessionStillComingUpAfterAStaleConnectedIsWatched) {
  makeWithProbe();
  probe->setStanding(ScriptedProbe::pass());
  connectByTap();
  bridge->queueOutcome(Call::Start, Outcome::hang());
  detach(ctl->reconnect(QStringLiteral("cdn-mode-flipped")));
  advance(1'000);
  ASSERT_EQ(bridge->heldCount(Call::Start), 1);
  platform(VpnState::Connecting);  // stale
  platform(VpnState::Connected);   // the old tunnel, still up
  platform(VpnState::Disconnected);
  platform(VpnState::Connecting);  // the redial's session
  bridge->release(Call::Start);
  flush();
  EXPECT_TRUE(ctl->connectWatchdogArmed());
  platform(VpnState::Disconnected);  // refused
  EXPECT_EQ(ctl->failovers(), 1);
  advance(1'000);
  EXPECT_TRUE(logged("dial: start-threw-escalation"));
}

// ---- The node chosen last --------------------------------------------------------------------

// A second choice made while an earlier redial was still tearing the old tunnel down found the
// screen disconnected and was only stored; the redial then dialled the earlier choice, and the
// screen named a node the tunnel did not run through. A redial of the controller's own keeps its
// node, and the user's choice is dialled after it as the user's dial.
TEST_F(RecoveryTest, TheNodeChosenLastIsTheNodeDialledLast) {
  enum class First { Switch, Reconnect, Failover, StopThenSwitch };
  const struct {
    const char* what;
    First first;
    bool downShown;  // the old tunnel's tear-down is on screen before the second choice
    bool thenAuto;
    QStringList posts;
  } cases[] = {
      {"switch, then switch", First::Switch, true, false, {"post:hk-1", "post:fi-1"}},
      {"switch, then Auto", First::Switch, true, true, {"post:hk-1", "post:auto"}},
      {"switch, then switch before the tear-down shows",
       First::Switch,
       false,
       false,
       {"post:hk-1", "post:fi-1"}},
      {"reconnect, then switch", First::Reconnect, true, false, {"post:hk-1", "post:hk-1", "post:fi-1"}},
      {"failover, then switch", First::Failover, true, false, {"post:hk-1", "post:hk-1", "post:fi-1"}},
      // The user's stop; a choice while connected still shows redials, and a choice once the
      // stop shows is only stored: the redial dials it.
      {"stop, switch, then switch", First::StopThenSwitch, true, false, {"post:hk-1", "post:fi-1"}},
  };
  const auto node = [](const char* id) {
    ServerNode n;
    n.id = QString::fromLatin1(id);
    return n;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ConnectLog::resetForTesting();
    makeWithProbe();
    probe->setStanding(ScriptedProbe::pass());
    runTask(ctl->switchNode(node("hk-1")));
    connectByTap();
    advance(2'000);
    const int userDials = rec->userConnects;
    switch (c.first) {
      case First::Switch:
        detach(ctl->switchNode(node("sg-2")));
        flush();
        break;
      case First::Reconnect:
        detach(ctl->reconnect(QStringLiteral("cdn-mode-flipped")));
        flush();
        break;
      case First::Failover:
        probe->setStanding(ScriptedProbe::fail());
        advance(4'000);  // the probes at 3 and 6 s fail: the failover stops the tunnel
        probe->setStanding(ScriptedProbe::pass());
        ASSERT_EQ(ctl->failovers(), 1);
        break;
      case First::StopThenSwitch:
        tap();
        ASSERT_EQ(ctl->state(), VpnState::Connected);
        detach(ctl->switchNode(node("sg-2")));
        flush();
        ASSERT_EQ(bridge->calls().filter(QStringLiteral("stop")).size(), 2) << "the user's and the redial's";
        break;
    }
    ASSERT_EQ(bridge->calls().last(), QStringLiteral("stop"));
    if (c.downShown) {
      platform(VpnState::Disconnected);
      ASSERT_EQ(ctl->state(), VpnState::Disconnected);
    }
    advance(300);
    detach(c.thenAuto ? ctl->selectAuto() : ctl->switchNode(node("fi-1")));
    flush();
    // The platform follows every stop and start.
    for (int seen = bridge->calls().size(), step = 0; step < 20; ++step) {
      advance(500);
      for (; seen < bridge->calls().size(); ++seen) {
        if (bridge->calls()[seen] == QStringLiteral("stop")) platform(VpnState::Disconnected);
        if (bridge->calls()[seen] == QStringLiteral("start")) {
          platform(VpnState::Connecting);
          platform(VpnState::Connected);
        }
      }
    }
    QStringList posts = bridge->calls().filter(QStringLiteral("post:"));
    EXPECT_EQ(posts, c.posts);
    EXPECT_EQ(ctl->state(), VpnState::Connected);
    EXPECT_EQ(ctl->selectedNode() ? ctl->selectedNode()->id : QStringLiteral("auto"), c.posts.last().mid(5));
    EXPECT_TRUE(logged(c.thenAuto ? "dial: select-auto" : "dial: switch-node"));
    EXPECT_EQ(rec->userConnects, userDials + 1) << "the choice is dialled once, as the user's dial";
    EXPECT_FALSE(ctl->opRunning());
  }
}

// A choice while the screen shows a drop and nothing of ours is under way is only stored: the
// next dial reads it.
TEST_F(RecoveryTest, AChoiceWithNothingUnderWayIsOnlyStored) {
  makeWithProbe();
  probe->setStanding(ScriptedProbe::pass());
  connectByTap();
  advance(2'000);
  platform(VpnState::Disconnected);  // a drop: a passive reconnect in 0.5 s
  ServerNode n;
  n.id = QStringLiteral("fi-1");
  bridge->clearCalls();
  detach(ctl->switchNode(n));
  flush();
  EXPECT_FALSE(ctl->opRunning());
  EXPECT_TRUE(bridge->calls().isEmpty());
  advance(500);
  EXPECT_EQ(bridge->calls(), QStringList({"post:fi-1", "start"}));
  EXPECT_TRUE(logged("dial: passive-reconnect"));
  EXPECT_FALSE(logged("dial: switch-node"));
}

// A dial given up on, and a node chosen since; then the given-up session came up, through the
// earlier node, and was shown as the tunnel. The host refuses starts while the given-up one still
// runs ("start_in_flight"): those raise no session, so the one that comes up is still the earlier
// node's.
TEST_F(RecoveryTest, ASessionThatComesUpAfterALaterChoiceIsRedialledToIt) {
  enum class Then {
    StoreChoice,
    StoreSameNode,
    ChooseWhileConnecting,
    ChooseThenTap,
    ChooseThenTapUpMidFailover
  };
  const struct {
    const char* what;
    Then then;
  } cases[] = {
      {"the watchdog gave up; a node chosen since", Then::StoreChoice},
      {"the watchdog gave up; the choice is the node dialled", Then::StoreSameNode},
      {"the start hung; a node chosen while connecting, its starts refused", Then::ChooseWhileConnecting},
      {"the start hung; a node chosen later and a tap, its starts refused", Then::ChooseThenTap},
      {"the start hung; a node chosen later and a tap, up while the tap's dial fails over",
       Then::ChooseThenTapUpMidFailover},
  };
  ServerNode hk;
  hk.id = QStringLiteral("hk-1");
  ServerNode fi;
  fi.id = QStringLiteral("fi-1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ConnectLog::resetForTesting();
    makeWithProbe();
    probe->setStanding(ScriptedProbe::pass());
    runTask(ctl->switchNode(hk));
    const bool startHangs = c.then != Then::StoreChoice && c.then != Then::StoreSameNode;
    if (startHangs) {
      // The host works on the first start past the dial's bound and refuses every start meanwhile.
      bridge->queueOutcome(Call::Start, Outcome::hang());
      bridge->setOutcome(Call::Start, Outcome::refuse(QStringLiteral("start_in_flight")));
    }
    tap();
    if (!startHangs) platform(VpnState::Connecting);
    switch (c.then) {
      case Then::StoreChoice:
      case Then::StoreSameNode:
        advance(30'000);
        ASSERT_EQ(ctl->state(), VpnState::Disconnected);
        ASSERT_TRUE(ctl->deadEndRetryArmed());
        runTask(ctl->switchNode(c.then == Then::StoreSameNode ? hk : fi));
        EXPECT_EQ(bridge->count("post:"), 1) << "only stored";
        break;
      case Then::ChooseWhileConnecting:
        advance(20'000);
        ASSERT_EQ(ctl->state(), VpnState::Connecting);
        detach(ctl->switchNode(fi));
        for (int s = 0; s < 60; ++s) advance(1'000);
        break;
      case Then::ChooseThenTap:
      case Then::ChooseThenTapUpMidFailover:
        for (int s = 0; s < 60; ++s) advance(1'000);
        ASSERT_EQ(ctl->state(), VpnState::Disconnected);
        runTask(ctl->switchNode(fi));
        tap();
        for (int s = 0; s < (c.then == Then::ChooseThenTap ? 60 : 10); ++s) advance(1'000);
        break;
    }
    if (startHangs) {
      ASSERT_GT(bridge->count("post:fi-1"), 0);
      if (c.then == Then::ChooseThenTapUpMidFailover) {
        ASSERT_TRUE(ctl->connectWatchdogArmed()) << "the failed-over dial waits on its watchdog";
      } else {
        ASSERT_EQ(ctl->state(), VpnState::Disconnected);
      }
      ASSERT_FALSE(ctl->opRunning());
      // The hung start ends and raises its session; the host takes starts again.
      bridge->setOutcome(Call::Start, Outcome::succeed());
      bridge->release(Call::Start);
      platform(VpnState::Connecting);
    }
    bridge->clearCalls();
    platform(VpnState::Connected);
    EXPECT_EQ(ctl->state(), VpnState::Connected);
    advance(1'000);
    if (c.then == Then::StoreSameNode) {
      EXPECT_TRUE(bridge->calls().isEmpty());
      continue;
    }
    EXPECT_EQ(bridge->calls(), QStringList({"stop", "post:fi-1", "start"}));
    EXPECT_TRUE(logged("dial: switch-node"));
    platform(VpnState::Connecting);
    platform(VpnState::Connected);
    advance(5'000);
    EXPECT_EQ(bridge->count("post:"), 1) << "the choice's own session is kept";
  }
}

}  // namespace
}  // namespace zorv
