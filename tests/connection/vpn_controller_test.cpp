#include "connection/controller_fixture.h"

#include "app/config/settings_store.h"
#include "platform/core/errors.h"
#include "platform/core/preference_store.h"

#include "support/task_runner.h"

#include <QWidget>

namespace zorv {
namespace {

using namespace test;

const QString kSecondTap = QStringLiteral(
    "tunnel: ignoring a second tap 1000ms into a dial — reading it as a repeat of the tap that started it, "
    "not a "
    "stop");
const QString kStopRepeat = QStringLiteral(
    "tunnel: ignoring a tap within 1500ms of the last — reading it as a repeat of the stop, not a request to "
    "connect");
const QString kMidCall = QStringLiteral("tunnel: dial abandoned mid-call — the user asked to stop");
const QString kAbandoned = QStringLiteral("tunnel: dial abandoned — the user asked to stop");
const QString kDialFailed = QStringLiteral("tunnel: dial FAILED and the chain has nothing left — ");
const QString kDeadEnd = QStringLiteral(
    "tunnel: the attempt never came up and the chain has nothing left to try — retrying on the dead-end "
    "schedule "
    "instead of stopping here");
const QString kLateConnect = QStringLiteral(
    "tunnel: the platform reported CONNECTED after the person asked to stop — an abandoned dial landed late. "
    "Stopping it again rather than showing a tunnel nobody asked for.");

ServerNode node(const QString& id) {
  ServerNode n;
  n.id = id;
  n.city = id;
  return n;
}

// ---- Construction ----------------------------------------------------------------------------

TEST_F(ControllerTest, AProbeWithoutCadenceIsAnArgumentError) {
  for (int missing = 0; missing < 2; ++missing) {
    VpnControllerOptions o;
    o.tunnelProbe = []() -> QCoro::Task<bool> { co_return true; };
    (missing == 0 ? o.healthProbeInterval : o.healthGracePeriod) = 3000;
    try {
      VpnController c(std::move(o));
      ADD_FAILURE() << "no error";
    } catch (const ArgumentError& e) {
      EXPECT_EQ(e.message(), VpnController::kProbeArgumentError);
      EXPECT_TRUE(
          e.message().startsWith("a tunnelProbe needs healthProbeInterval and healthGracePeriod: the "
                                 "cadence decides when a tunnel is declared dead (failureThreshold "
                                 "consecutive misses) and there is no sensible default for that"));
    }
  }
}

// ---- Taps ------------------------------------------------------------------------------------

TEST_F(ControllerTest, TwoTapsHalfASecondApartStartOneDial) {
  make();
  tap();
  advance(500);
  tap();
  EXPECT_EQ(bridge->count("post:"), 1);
  EXPECT_EQ(bridge->count("stop"), 0);
  EXPECT_TRUE(logged(kSecondTap));
  EXPECT_EQ(ctl->state(), VpnState::Connecting);
  EXPECT_EQ(rec->userConnects, 1);
  // Past the second the tap is a stop.
  advance(600);
  tap();
  EXPECT_EQ(bridge->count("stop"), 1);
}

TEST_F(ControllerTest, TheStopTapGuardIgnoresAndExtends) {
  make();
  connectByTap();
  tap();  // stop at t0
  platform(VpnState::Disconnected);
  ASSERT_EQ(ctl->state(), VpnState::Disconnected);
  advance(1000);
  tap();  // ignored, guard now ends at t0 + 2.5 s
  advance(1400);
  tap();  // ignored, guard now ends at t0 + 3.9 s
  EXPECT_EQ(loggedCount(kStopRepeat), 1) << "repeats fold into one line";
  EXPECT_EQ(bridge->count("post:"), 1);
  advance(1600);
  tap();
  EXPECT_EQ(bridge->count("post:"), 2);
  EXPECT_EQ(ctl->state(), VpnState::Connecting);
}

TEST_F(ControllerTest, AStopDuringThePostEndsTheDialAtOnce) {
  make();
  bridge->setOutcome(Call::Post, Outcome::hang());
  tap();
  advance(1100);
  tap();
  EXPECT_TRUE(logged(kMidCall));
  EXPECT_EQ(ctl->state(), VpnState::Disconnected);
  EXPECT_EQ(bridge->count("start"), 0);
  EXPECT_EQ(bridge->count("stop"), 1) << "the stop ran without waiting for the post";
  EXPECT_FALSE(rec->storedIntent);
  EXPECT_EQ(bridge->heldCount(Call::Post), 1) << "the post itself keeps running";
}

// ---- Failed dials ----------------------------------------------------------------------------

TEST_F(ControllerTest, ThreeThrowsWaitBetweenAttemptsThenFailOnce) {
  make();
  bridge->setOutcome(Call::Post, Outcome::fail("no link for hk-1"));
  tap();
  EXPECT_EQ(bridge->count("post:"), 1);
  advance(799);
  EXPECT_EQ(bridge->count("post:"), 1);
  advance(1);
  EXPECT_EQ(bridge->count("post:"), 2);
  advance(1599);
  EXPECT_EQ(bridge->count("post:"), 2);
  EXPECT_FALSE(logged(kDialFailed));
  advance(1);
  EXPECT_EQ(bridge->count("post:"), 3);
  EXPECT_EQ(loggedCount(kDialFailed + "no link for hk-1"), 1);
  EXPECT_TRUE(logged(kDeadEnd));
  EXPECT_EQ(ctl->errorCode(), "no link for hk-1");
  EXPECT_EQ(ctl->state(), VpnState::Disconnected);
  EXPECT_TRUE(ctl->attemptFailed());
  EXPECT_TRUE(rec->storedIntent) << "the dead end keeps the intent";
}

TEST_F(ControllerTest, ReinstallRequiredEndsWithoutTheFailurePath) {
  for (bool userDial : {true, false}) {
    SCOPED_TRACE(userDial ? "a tap" : "a restored intent");
    ConnectLog::resetForTesting();
    rec->storedIntent = !userDial;
    make();
    bridge->setOutcome(Call::Start, Outcome::fail("host said no"));
    bridge->setLastError(QStringLiteral("reinstall_required"));
    if (userDial)
      tap();
    else
      detach(ctl->restoreConnectIntent());
    advance(3000);
    EXPECT_EQ(bridge->count("start"), userDial ? 3 : 1);
    EXPECT_EQ(ctl->errorCode(), "reinstall_required");
    EXPECT_EQ(ctl->state(), VpnState::Disconnected);
    // The disconnect the bridge reports for the refused start changes none of it.
    platform(VpnState::Disconnected);
    advance(10'000);
    EXPECT_EQ(ctl->errorCode(), "reinstall_required");
    EXPECT_FALSE(ctl->attemptFailed());
    EXPECT_FALSE(ctl->deadEndRetryArmed());
    EXPECT_FALSE(logged(kDialFailed));
    EXPECT_FALSE(logged("attempt FAILED"));
  }
}

TEST_F(ControllerTest, APostThatHangsFailsTheAttemptAt20sAndKeepsRunning) {
  make();
  bridge->queueOutcome(Call::Post, Outcome::hang());
  tap();
  advance(19'999);
  EXPECT_EQ(bridge->count("post:"), 1);
  advance(1);
  EXPECT_EQ(bridge->count("post:"), 1) << "the first retry waits 800 ms";
  advance(800);
  EXPECT_EQ(bridge->count("post:"), 2);
  EXPECT_EQ(bridge->count("start"), 1);
  EXPECT_EQ(bridge->heldCount(Call::Post), 1) << "the timed-out post was not cancelled";
  bridge->release(Call::Post);
  flush();
  EXPECT_EQ(bridge->count("start"), 1) << "its late answer changes nothing";
  EXPECT_EQ(ctl->state(), VpnState::Connecting);
}

TEST_F(ControllerTest, AHungStopIsGivenUpAt20sAndTheNextOperationRuns) {
  make();
  connectByTap();
  bridge->setOutcome(Call::Stop, Outcome::hang());
  detach(ctl->reconnect(QStringLiteral("test-redial")));
  flush();
  EXPECT_TRUE(ctl->opRunning());
  advance(20'000);
  EXPECT_EQ(bridge->count("post:"), 1) << "then the 1 s tear-down";
  advance(1000);
  EXPECT_EQ(bridge->count("post:"), 2);
  EXPECT_TRUE(logged("dial: test-redial"));
  EXPECT_EQ(bridge->heldCount(Call::Stop), 1);
}

// ---- Platform states -------------------------------------------------------------------------

TEST_F(ControllerTest, ALateConnectedIsStoppedOnce) {
  make();
  tap();
  platform(VpnState::Connecting);
  advance(1100);
  tap();  // stop; the platform has not answered yet
  EXPECT_EQ(bridge->count("stop"), 1);
  platform(VpnState::Connected);
  EXPECT_TRUE(logged(kLateConnect));
  EXPECT_EQ(bridge->count("stop"), 2);
  EXPECT_NE(ctl->state(), VpnState::Connected);
  platform(VpnState::Connected);
  EXPECT_EQ(bridge->count("stop"), 2) << "a repeated connected is the same session, stopped once";
  EXPECT_EQ(loggedCount(kLateConnect), 1);
  EXPECT_FALSE(rec->storedIntent);
}

// A start the host was still running when the user stopped raised a second session after the
// first late one had been stopped: it was neither stopped nor shown, and the screen said
// connecting while a tunnel was up against the user's stop.
TEST_F(ControllerTest, EveryLateSessionAfterAStopIsStoppedOnce) {
  make();
  tap();
  platform(VpnState::Connecting);
  advance(1100);
  tap();  // stop
  for (int session = 1; session <= 3; ++session) {
    SCOPED_TRACE(session);
    platform(VpnState::Connecting);
    platform(VpnState::Connected);
    platform(VpnState::Connected);  // repeated by a status refresh
    EXPECT_EQ(bridge->count("stop"), 1 + session);
    EXPECT_TRUE(logged(kLateConnect));
    EXPECT_NE(ctl->state(), VpnState::Connected);
    platform(VpnState::Disconnected);
    EXPECT_EQ(ctl->state(), VpnState::Disconnected);
  }
  advance(60'000);
  EXPECT_EQ(bridge->count("stop"), 4) << "never in a loop";
  EXPECT_EQ(bridge->count("start"), 1);
  EXPECT_FALSE(rec->storedIntent);
}

TEST_F(ControllerTest, AStopDuringASilentDialReachesDisconnectedAt3s) {
  make();
  tap();
  platform(VpnState::Connecting);
  advance(1100);
  tap();
  advance(2999);
  EXPECT_EQ(ctl->state(), VpnState::Connecting);
  advance(1);
  EXPECT_EQ(ctl->state(), VpnState::Disconnected);
  EXPECT_FALSE(ctl->errorCode());
  EXPECT_FALSE(ctl->attemptFailed());
  EXPECT_FALSE(logged(kDeadEnd));
}

TEST_F(ControllerTest, NoConnectedIn30sFailsTheAttempt) {
  make();
  tap();
  platform(VpnState::Connecting);
  advance(29'999);
  EXPECT_EQ(ctl->state(), VpnState::Connecting);
  advance(1);
  EXPECT_EQ(ctl->state(), VpnState::Disconnected);
  EXPECT_EQ(ctl->errorCode(), "connect_failed");
  EXPECT_TRUE(ctl->attemptFailed());
  EXPECT_TRUE(logged(kDeadEnd));
}

TEST_F(ControllerTest, ADropDuringAUserDialShowsOnlyAfter7s) {
  make();
  tap();
  platform(VpnState::Connecting);
  bridge->setLastError(QStringLiteral("tls handshake failed"));
  platform(VpnState::Disconnected);
  EXPECT_EQ(ctl->state(), VpnState::Connecting) << "held back";
  advance(6999);
  EXPECT_EQ(ctl->state(), VpnState::Connecting);
  advance(1);
  EXPECT_EQ(ctl->state(), VpnState::Disconnected);
  EXPECT_EQ(ctl->errorCode(), "tls handshake failed");
  EXPECT_TRUE(logged("tunnel: attempt FAILED — still down 7s after the native drop (tls handshake failed)"));
  EXPECT_TRUE(logged("tunnel: native says disconnected (tls handshake failed)"));
  EXPECT_TRUE(ctl->attemptFailed());

  // A second disconnect 3 s later does not restart the 7 s.
  make();
  tap();
  platform(VpnState::Connecting);
  platform(VpnState::Disconnected);
  advance(3000);
  platform(VpnState::Connecting);
  platform(VpnState::Disconnected);
  advance(3999);
  EXPECT_EQ(ctl->state(), VpnState::Connecting);
  advance(1);
  EXPECT_EQ(ctl->state(), VpnState::Disconnected);
  EXPECT_EQ(ctl->errorCode(), "connect_failed");

  // The platform coming back within the 7 s is no failure.
  make();
  tap();
  platform(VpnState::Disconnected);
  advance(3000);
  platform(VpnState::Connected);
  advance(10'000);
  EXPECT_EQ(ctl->state(), VpnState::Connected);
  EXPECT_FALSE(ctl->errorCode());
}

TEST_F(ControllerTest, FourPassiveReconnectsAndNoFifth) {
  make();
  connectByTap();
  for (int n = 1; n <= 4; ++n) {
    SCOPED_TRACE(n);
    platform(VpnState::Disconnected);
    EXPECT_TRUE(logged(QStringLiteral("tunnel: dropped on its own — silent reconnect %1/4").arg(n)));
    EXPECT_EQ(bridge->count("post:"), n);
    advance(500);
    EXPECT_EQ(bridge->count("post:"), n + 1);
    EXPECT_TRUE(ctl->reconnecting());
    platform(VpnState::Connecting);
    platform(VpnState::Connected);
    EXPECT_FALSE(ctl->reconnecting());
  }
  platform(VpnState::Disconnected);
  advance(5000);
  EXPECT_EQ(bridge->count("post:"), 5);
  EXPECT_EQ(ctl->state(), VpnState::Disconnected);
  EXPECT_EQ(ctl->passiveReconnects(), 4);
}

// A live tunnel that the platform sent through reasserting and then lost was taken for a dial
// that never came up: no passive reconnect, and nothing armed with the intent on.
TEST_F(ControllerTest, ADropAfterReassertingIsADrop) {
  make();
  connectByTap();
  platform(VpnState::Connecting);  // reasserting
  EXPECT_EQ(ctl->state(), VpnState::Connecting);
  platform(VpnState::Disconnected);
  EXPECT_TRUE(logged("tunnel: dropped on its own — silent reconnect 1/4"));
  advance(500);
  EXPECT_TRUE(logged("dial: passive-reconnect"));
}

TEST_F(ControllerTest, NetworkChangesCountOnlyWhileUpOrComingUp) {
  make();
  monitor->change();
  EXPECT_EQ(rec->networkChanges, 0);
  tap();
  monitor->change();
  EXPECT_EQ(rec->networkChanges, 1);
  platform(VpnState::Connected);
  // A change cancels a pending passive reconnect.
  platform(VpnState::Disconnected);
  ASSERT_TRUE(ctl->passiveReconnectPending());
  monitor->change();
  EXPECT_EQ(rec->networkChanges, 1) << "down now";
  make();
  connectByTap();
  monitor->change();
  EXPECT_EQ(rec->networkChanges, 2);
  ctl->dispose();
  EXPECT_TRUE(monitor->disposed);
  monitor->change();
  EXPECT_EQ(rec->networkChanges, 2);
}

// ---- Nodes and intent ------------------------------------------------------------------------

TEST_F(ControllerTest, SwitchNodeWhileDownOnlySelectsAndWhileUpRedials) {
  make();
  runTask(ctl->switchNode(node("hk-1")));
  EXPECT_EQ(ctl->selectedNode(), node("hk-1"));
  EXPECT_TRUE(bridge->calls().isEmpty());
  connectByTap();
  EXPECT_EQ(bridge->calls(), QStringList({"post:hk-1", "start"}));
  bridge->clearCalls();
  detach(ctl->switchNode(node("sg-2")));
  flush();
  EXPECT_EQ(bridge->calls(), QStringList({"stop"}));
  advance(1000);
  EXPECT_EQ(bridge->calls(), QStringList({"stop", "post:sg-2", "start"}));
  EXPECT_TRUE(logged("dial: switch-node"));
  EXPECT_EQ(rec->userConnects, 2);

  bridge->clearCalls();
  detach(ctl->selectAuto());
  advance(1000);
  EXPECT_EQ(bridge->calls(), QStringList({"stop", "post:auto", "start"}));
  EXPECT_FALSE(ctl->selectedNode());
}

TEST_F(ControllerTest, ThePlatformsDisconnectInsideASwitchIsNoDrop) {
  make();
  connectByTap();
  bridge->clearCalls();
  detach(ctl->switchNode(node("sg-2")));
  flush();
  platform(VpnState::Disconnected);  // the old tunnel going down, during the tear-down wait
  advance(1000);
  platform(VpnState::Connecting);
  platform(VpnState::Connected);
  advance(10'000);
  EXPECT_FALSE(logged("dropped on its own"));
  EXPECT_EQ(bridge->calls(), QStringList({"stop", "post:sg-2", "start"}));
  EXPECT_EQ(ctl->passiveReconnects(), 0);
  EXPECT_EQ(ctl->state(), VpnState::Connected);
}

TEST_F(ControllerTest, EveryDialWithoutANodeAsksForAuto) {
  make();
  connectByTap();
  platform(VpnState::Disconnected);
  advance(500);
  detach(ctl->reconnect(QStringLiteral("x")));
  advance(2000);
  for (const QString& c : bridge->calls()) {
    if (c.startsWith("post:")) {
      EXPECT_EQ(c, "post:auto");
    }
  }
  EXPECT_GE(bridge->count("post:"), 3);
}

TEST_F(ControllerTest, RestoreConnectIntentDialsAtMostOnce) {
  rec->storedIntent = true;
  make();
  detach(ctl->restoreConnectIntent());
  detach(ctl->restoreConnectIntent());
  flush();
  EXPECT_EQ(bridge->count("refresh"), 1);
  advance(399);
  EXPECT_EQ(bridge->count("post:"), 0) << "waits 0.4 s for the platform";
  advance(1);
  EXPECT_EQ(bridge->count("post:"), 1);
  EXPECT_TRUE(logged("dial: restore-connect-intent"));
  EXPECT_EQ(rec->userConnects, 0);
  platform(VpnState::Disconnected);
  detach(ctl->restoreConnectIntent());
  advance(1000);
  EXPECT_EQ(bridge->count("post:"), 1);

  // A tunnel the platform reports up during the settle is left alone.
  rec->storedIntent = true;
  make();
  bridge->setRefreshState(VpnState::Connected);
  detach(ctl->restoreConnectIntent());
  advance(1000);
  EXPECT_EQ(bridge->count("post:"), 0);
  EXPECT_EQ(ctl->state(), VpnState::Connected);
  EXPECT_TRUE(ConnectLog::inheritedTunnel == !ConnectLog::dialedThisProcess);
}

TEST_F(ControllerTest, ConnectBySettingRespectsAStop) {
  make();
  runTask(ctl->connectBySetting());
  EXPECT_EQ(rec->settingConnects, 1);
  EXPECT_EQ(rec->userConnects, 0);
  EXPECT_TRUE(logged("dial: auto-connect-setting"));
  platform(VpnState::Connected);
  tap();
  platform(VpnState::Disconnected);
  runTask(ctl->connectBySetting());
  EXPECT_TRUE(logged("auto-connect: not dialling — you stopped the VPN"));
  EXPECT_EQ(bridge->count("post:"), 1);
}

TEST_F(ControllerTest, TheIntentIsCachedAndWrittenOnlyOnChange) {
  make();
  EXPECT_FALSE(ctl->connectIntent());
  rec->storedIntent = true;
  EXPECT_TRUE(ctl->connectIntent()) << "reading never fills the cache";
  rec->storedIntent = false;
  connectByTap();
  EXPECT_EQ(rec->intentWrites, std::vector<bool>{true});
  platform(VpnState::Connected);
  EXPECT_EQ(rec->intentWrites, std::vector<bool>{true}) << "unchanged, not written again";
  tap();
  EXPECT_EQ(rec->intentWrites, (std::vector<bool>{true, false}));
  rec->storedIntent = true;  // someone else's write does not reach a filled cache
  EXPECT_FALSE(ctl->connectIntent());
}

TEST_F(ControllerTest, TheIntentPersistsInTheSettingsStore) {
  SettingsStore::resetForTesting();
  MemoryPreferenceStore prefs;
  runTask(SettingsStore::init(prefs, {}));
  auto build = [&] { make(true, [](VpnControllerOptions& o) { o.useSettingsConnectIntent(); }); };
  build();
  EXPECT_FALSE(ctl->connectIntent());
  connectByTap();
  EXPECT_TRUE(SettingsStore::instance().connectIntent());
  EXPECT_EQ(prefs.getBool(QStringLiteral("connect_intent_v1")), true);
  build();
  EXPECT_TRUE(ctl->connectIntent()) << "a new controller reads what the last one wrote";
  connectByTap();
  tap();
  EXPECT_FALSE(SettingsStore::instance().connectIntent());
  build();
  EXPECT_FALSE(ctl->connectIntent());
  ctl.reset();
  SettingsStore::resetForTesting();
}

// ---- Statistics and evidence -----------------------------------------------------------------

TEST_F(ControllerTest, StatsFeedLastStatsCountersAndUsageDeltas) {
  make();
  connectByTap();
  stats(1000, 1500);
  EXPECT_EQ(ctl->lastStats()->rxBytes, 1000);
  EXPECT_EQ(TunnelCounters::instance().rx(), 1000);
  EXPECT_EQ(TunnelCounters::instance().total(), 1500);
  EXPECT_TRUE(rec->usage.empty()) << "the first sample is the baseline";
  stats(1800, 2600);
  stats(1800, 2600);  // no growth, no tick
  stats(500, 700);    // a restarted counter gives no negative delta
  stats(900, 1300);
  EXPECT_EQ(rec->usage, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1100, 800}, {600, 400}}));

  // A redial takes a new baseline.
  detach(ctl->reconnect(QStringLiteral("x")));
  advance(1000);
  platform(VpnState::Connected);
  stats(5000, 9000);
  EXPECT_EQ(rec->usage.size(), 2u);
  platform(VpnState::Disconnected);
  EXPECT_FALSE(ctl->lastStats()) << "cleared when the tunnel goes down";
}

TEST_F(ControllerTest, UsageTickFailuresAreDropped) {
  make(true, [](VpnControllerOptions& o) {
    o.recordUsage = [](std::int64_t, std::int64_t) -> QCoro::Task<void> {
      throw StateError(QStringLiteral("usage endpoint down"));
      co_return;
    };
  });
  connectByTap();
  stats(100, 200);
  stats(300, 600);
  EXPECT_EQ(ctl->state(), VpnState::Connected);
}

TEST_F(ControllerTest, ReceivedBytesEvidence) {
  make();
  connectByTap();
  const struct {
    const char* what;
    std::int64_t charge;  // probe bytes added before the sample
    std::int64_t rx;
    std::int64_t advanceMs;
    std::int64_t recent;  // _recentRealRx after the sample
  } steps[] = {
      {"the first sample sets the base", 0, 10'000, 0, 0},
      {"real bytes", 0, 15'000, 1000, 5'000},
      {"probe debt equal to the growth", 66'560, 81'560, 1000, 5'000},
      {"debt larger than the growth carries over", 1'400, 82'000, 1000, 5'000},
      {"the rest of the debt is paid first", 0, 83'000, 1000, 5'040},
      {"a restarted counter records nothing", 0, 100, 1000, 5'040},
      {"growth from the new base", 0, 1'100, 1000, 6'040},
      {"a minute later the window is empty", 0, 1'100, 61'000, 0},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    advance(s.advanceMs);
    rec->probeBytes += s.charge;
    stats(s.rx, s.rx);
    EXPECT_EQ(ctl->_recentRealRx(), s.recent);
  }
}

TEST_F(ControllerTest, OldProbeDebtExpiresAfterAMinute) {
  make();
  connectByTap();
  stats(1000, 1000);
  rec->probeBytes += 5000;
  stats(1000, 1000);  // debt of 5000 noted, nothing received yet
  advance(61'000);
  stats(4000, 4000);
  EXPECT_EQ(ctl->_recentRealRx(), 3000) << "the expired debt no longer discounts";
}

// ---- Without a state stream ------------------------------------------------------------------

TEST_F(ControllerTest, WithoutAStateStreamTheControllerDrivesTheStates) {
  make(false);
  tap();
  EXPECT_EQ(ctl->state(), VpnState::Connecting);
  advance(999);
  EXPECT_EQ(ctl->state(), VpnState::Connecting);
  advance(1);
  EXPECT_EQ(ctl->state(), VpnState::Connected);
  detach(ctl->switchNode(node("hk-1")));
  flush();
  EXPECT_EQ(bridge->calls(), QStringList({"post:auto", "start", "stop", "post:hk-1", "start"}));
  advance(1000);
  EXPECT_EQ(ctl->state(), VpnState::Connected);
  tap();
  EXPECT_EQ(ctl->state(), VpnState::Disconnected);
  EXPECT_FALSE(ctl->selectedNode()) << "a stop without a state stream forgets the node";
  EXPECT_EQ(rec->states,
            (std::vector<VpnState>{VpnState::Connecting, VpnState::Connected, VpnState::Disconnected,
                                   VpnState::Connecting, VpnState::Connected, VpnState::Disconnected}));
}

TEST_F(ControllerTest, WithoutABridgeCallsCompleteAtOnce) {
  VpnControllerOptions o;
  VpnController c(std::move(o));
  detach(c.toggle());
  flush();
  EXPECT_EQ(c.state(), VpnState::Connecting);
  advance(1000);
  EXPECT_EQ(c.state(), VpnState::Connected);
}

// ---- Regressions -----------------------------------------------------------------------------

// A stop whose "disconnected" never came left the next tunnel's real drop looking expected.
TEST_F(ControllerTest, AStaleExpectedDropDoesNotSwallowTheNextRealDrop) {
  make();
  bridge->queueOutcome(Call::Post, Outcome::hang());
  tap();
  advance(1100);
  tap();  // stop during the post; the platform never says disconnected
  ASSERT_TRUE(logged(kMidCall));
  advance(2000);
  tap();
  platform(VpnState::Connecting);
  platform(VpnState::Connected);
  ASSERT_EQ(ctl->state(), VpnState::Connected);
  platform(VpnState::Disconnected);
  EXPECT_TRUE(logged("tunnel: dropped on its own — silent reconnect 1/4"));
  advance(500);
  EXPECT_TRUE(logged("dial: passive-reconnect"));
}

// The 1 s connect delay emitted connected even when a stop came during it.
TEST_F(ControllerTest, AStopDuringTheConnectDelayIsNotShownAsConnected) {
  make(false);
  bridge->queueOutcome(Call::Post, Outcome::hang());
  tap();
  advance(500);
  bridge->release(Call::Post);
  flush();  // the connect delay now runs until 1.5 s
  advance(700);
  tap();  // stop at 1.2 s
  advance(2000);
  EXPECT_TRUE(logged(kAbandoned));
  EXPECT_EQ(ctl->state(), VpnState::Disconnected);
  EXPECT_EQ(std::count(rec->states.begin(), rec->states.end(), VpnState::Connected), 0);
  EXPECT_FALSE(ctl->reconnecting());
}

// Dispose cancelled the connect delay and the tear-down wait without resuming their waiters.
TEST_F(ControllerTest, DisposeEndsOperationsWaitingOnItsTimers) {
  {
    SCOPED_TRACE("connect delay");
    make(false);
    auto done = std::make_shared<bool>(false);
    [](VpnController* c, std::shared_ptr<bool> d) -> QCoro::Task<void> {
      co_await c->toggle();
      *d = true;
    }(ctl.get(), done);
    flush();
    ASSERT_FALSE(*done);
    ctl->dispose();
    EXPECT_TRUE(*done) << "the dial ended";
    EXPECT_FALSE(ctl->opRunning());
    advance(5000);
    EXPECT_EQ(ctl->state(), VpnState::Connecting) << "nothing changes after dispose";
  }
  {
    SCOPED_TRACE("tear-down");
    make();
    connectByTap();
    auto done = std::make_shared<bool>(false);
    [](VpnController* c, std::shared_ptr<bool> d) -> QCoro::Task<void> {
      co_await c->reconnect(QStringLiteral("x"));
      *d = true;
    }(ctl.get(), done);
    flush();
    ASSERT_FALSE(*done);
    ASSERT_EQ(bridge->count("stop"), 1);
    ctl->dispose();
    EXPECT_TRUE(*done);
    advance(5000);
    EXPECT_EQ(bridge->count("post:"), 1) << "no dial after dispose";
    EXPECT_EQ(bridge->calls().last(), "dispose");
  }
  {
    SCOPED_TRACE("retry pause and a hung post");
    make();
    bridge->queueOutcome(Call::Post, Outcome::fail("x"));
    bridge->queueOutcome(Call::Post, Outcome::hang());
    auto done = std::make_shared<int>(0);
    auto run = [](VpnController* c, std::shared_ptr<int> d) -> QCoro::Task<void> {
      co_await c->toggle();
      ++*d;
    };
    run(ctl.get(), done);
    flush();
    ctl->dispose();
    EXPECT_EQ(*done, 1);
    make();
    bridge->setOutcome(Call::Post, Outcome::hang());
    run(ctl.get(), done);
    flush();
    ctl->dispose();
    EXPECT_EQ(*done, 2) << "a dial waiting on the bridge ends too";
  }
}

// A newer wait on the same timer ends the older one as cancelled instead of stranding it.
TEST_F(ControllerTest, ANewerWaitCancelsTheOlderOne) {
  std::vector<std::optional<bool>> outcomes(3);
  auto waitInto = [](detail::CancellableWait* w, std::int64_t ms,
                     std::optional<bool>* out) -> QCoro::Task<void> { *out = co_await w->wait(ms); };
  detail::CancellableWait wait;
  waitInto(&wait, 1000, &outcomes[0]);
  advance(500);
  waitInto(&wait, 1000, &outcomes[1]);
  EXPECT_EQ(outcomes[0], false);
  advance(999);
  EXPECT_FALSE(outcomes[1]);
  advance(1);
  EXPECT_EQ(outcomes[1], true);
  waitInto(&wait, 1000, &outcomes[2]);
  wait.cancel();
  EXPECT_EQ(outcomes[2], false);
  EXPECT_FALSE(wait.isActive());
}

// Dispose ended the post's wait before it disposed the bridge, and the dial went on to start.
TEST_F(ControllerTest, DisposeDuringThePostStartsNothing) {
  make();
  bridge->setOutcome(Call::Post, Outcome::hang());
  tap();
  ctl->dispose();
  bridge->release(Call::Post);
  advance(60'000);
  EXPECT_EQ(bridge->calls(), QStringList({"post:auto", "dispose"}));
}

// A tap in the half second before a passive reconnect got a second dial on top of its own,
// and that dial took away the user's 7 s drop check.
TEST_F(ControllerTest, ATapCancelsAPendingPassiveReconnect) {
  make();
  connectByTap();
  advance(2000);
  bridge->clearCalls();
  platform(VpnState::Disconnected);
  ASSERT_TRUE(ctl->passiveReconnectPending());
  advance(300);
  tap();
  EXPECT_FALSE(ctl->passiveReconnectPending());
  advance(1000);
  EXPECT_EQ(bridge->calls(), QStringList({"post:auto", "start"}));
  EXPECT_FALSE(logged("dial: passive-reconnect"));
  platform(VpnState::Connecting);
  platform(VpnState::Disconnected);
  EXPECT_EQ(ctl->state(), VpnState::Connecting) << "still the user's dial: held back";
  advance(7000);
  EXPECT_TRUE(logged("tunnel: attempt FAILED — still down 7s after the native drop"));
}

// The disconnect that a refused start reports started the 7 s drop check while the dial was
// still retrying, and the check failed the dial mid-attempt.
TEST_F(ControllerTest, ADisconnectBeforeTheDialHasStartedIsNotItsDrop) {
  make();
  bridge->queueOutcome(Call::Start, Outcome::fail("start_failed"));
  bridge->queueOutcome(Call::Post, Outcome::succeed());
  bridge->queueOutcome(Call::Post, Outcome::hang());
  tap();
  platform(VpnState::Disconnected);  // what the bridge reports for the refused start
  advance(10'000);                   // the retry's post is still running
  EXPECT_EQ(ctl->state(), VpnState::Connecting);
  EXPECT_FALSE(ctl->dropCheckArmed());
  EXPECT_FALSE(ctl->attemptFailed());
  bridge->release(Call::Post);
  flush();
  platform(VpnState::Connecting);
  platform(VpnState::Connected);
  EXPECT_EQ(ctl->state(), VpnState::Connected);
  EXPECT_FALSE(logged("attempt FAILED"));
}

// A late disconnect while a redial was still in its attempts showed the controller down during
// the dial, so a tap read as a connect and queued a second dial on top of it.
TEST_F(ControllerTest, ADisconnectDuringARedialsAttemptsIsNotShown) {
  make();
  connectByTap();
  advance(2000);
  bridge->queueOutcome(Call::Post, Outcome::hang());
  detach(ctl->reconnect(QStringLiteral("x")));
  advance(1000);  // torn down; the redial's post hangs
  platform(VpnState::Disconnected);
  EXPECT_EQ(ctl->state(), VpnState::Connecting);
  tap();  // a stop
  EXPECT_FALSE(rec->storedIntent);
  bridge->release(Call::Post);
  advance(5000);
  EXPECT_EQ(bridge->count("start"), 1) << "no dial after the first";
  EXPECT_EQ(ctl->state(), VpnState::Disconnected);
}

// A tap while the dial of an earlier one waited behind a hung stop queued a second dial; and
// that queued dial, run after a later stop, undid the stop.
TEST_F(ControllerTest, TapsWhileADialWaitsItsTurn) {
  make();
  tapQueuedBehindAHungStop();
  advance(500);
  tap();
  advance(2000);
  tap();
  bridge->clearCalls();
  bridge->setOutcome(Call::Post, Outcome::fail("no route"));
  advance(30'000);
  EXPECT_EQ(bridge->count("post:"), 3) << "one dial of three attempts";

  make();
  tapQueuedBehindAHungStop();
  platform(VpnState::Connecting);  // the platform coming back by itself
  advance(1100);
  tap();  // stop
  EXPECT_FALSE(rec->storedIntent);
  bridge->clearCalls();
  advance(20'000);
  EXPECT_EQ(bridge->count("post:"), 0);
  EXPECT_FALSE(rec->storedIntent);

  // A tap whose turn comes when the platform is already bringing a late session up takes that
  // session: the tap ended the stop, so its coming up is no late connect to stop again.
  make();
  tapQueuedBehindAHungStop();
  platform(VpnState::Connecting);
  bridge->release(Call::Stop);
  flush();
  platform(VpnState::Connected);
  EXPECT_EQ(ctl->state(), VpnState::Connected);
  EXPECT_TRUE(rec->storedIntent);
  EXPECT_FALSE(logged(kLateConnect));

  // A tap while a node switch tears the old tunnel down: the switch's dial is the one.
  make();
  connectByTap();
  advance(2000);
  bridge->queueOutcome(Call::Stop, Outcome::hang());
  detach(ctl->switchNode(node("sg-2")));
  flush();
  platform(VpnState::Disconnected);
  tap();
  bridge->clearCalls();
  bridge->release(Call::Stop);
  advance(5'000);
  EXPECT_EQ(bridge->calls(), QStringList({"post:sg-2", "start"}));
}

// An adopted session kept the stop's expectation of a disconnect when the stop's own disconnect
// never came: its later drop was read as the stop's, and nothing reconnected it.
TEST_F(ControllerTest, AnAdoptedSessionsDropIsNotTheStops) {
  make();
  tapQueuedBehindAHungStopOfADial();
  platform(VpnState::Connecting);
  bridge->release(Call::Stop);
  flush();
  platform(VpnState::Connected);
  ASSERT_EQ(ctl->state(), VpnState::Connected);
  platform(VpnState::Disconnected);
  EXPECT_TRUE(ctl->passiveReconnectPending());
}

// A tap while a tapped dial waited its turn added nothing, even when a stop had come between:
// the queued dial then saw the stop and did nothing, and the last tap, a connect, was lost.
TEST_F(ControllerTest, ATapAfterAStopThatVoidedAQueuedDialQueuesItsOwn) {
  make();
  tapQueuedBehindAHungStop();
  platform(VpnState::Connecting);  // a late session
  advance(1100);
  tap();  // stop
  platform(VpnState::Disconnected);
  advance(1600);
  tap();  // connect
  bridge->clearCalls();
  bridge->release(Call::Stop);
  advance(2000);
  EXPECT_EQ(bridge->calls(), QStringList({"stop", "post:auto", "start"})) << "the second stop, then the dial";
  EXPECT_TRUE(rec->storedIntent);
  EXPECT_EQ(ctl->state(), VpnState::Connecting);
}

// A tap queued behind a hung stop adopted a late session that the stop had held back as it came
// up: no report followed, so the tunnel stayed unshown and the watchdog ended it as a failure.
TEST_F(ControllerTest, ATapAdoptsALateSessionAlreadyUp) {
  make();
  tapQueuedBehindAHungStopOfADial();
  platform(VpnState::Connected);  // the late session, held back: its stop queues behind the tap
  bridge->clearCalls();
  bridge->release(Call::Stop);
  flush();
  EXPECT_EQ(ctl->state(), VpnState::Connected);
  EXPECT_TRUE(bridge->calls().isEmpty()) << "neither redialled nor stopped";
  advance(60'000);
  EXPECT_EQ(ctl->state(), VpnState::Connected);
  EXPECT_FALSE(ctl->attemptFailed());
}

// A late session's stop, queued while the user's stop held, ran after the tap the user made
// later and stopped the session that tap had taken.
TEST_F(ControllerTest, ALateSessionsStopQueuedBeforeTheUsersNextDialLeavesItAlone) {
  make();
  tapQueuedBehindAHungStop();
  platform(VpnState::Connected);  // a late session: its stop queues behind the dial
  ASSERT_TRUE(logged(kLateConnect));
  bridge->clearCalls();
  bridge->release(Call::Stop);
  advance(2000);
  EXPECT_TRUE(bridge->calls().isEmpty()) << "the tap took the session that is up, and nothing stops it";
  EXPECT_EQ(ctl->state(), VpnState::Connected);
  EXPECT_TRUE(rec->storedIntent);
}

// A tap whose queued dial adopted a session already coming up left that session unwatched: a
// platform that then refused it left the app disconnected with the intent on and nothing armed.
TEST_F(ControllerTest, AnAdoptedSessionIsWatchedAsTheUsersOwnDial) {
  make();
  tapQueuedBehindAHungStop();
  platform(VpnState::Connecting);  // a late session coming up
  bridge->release(Call::Stop);
  flush();
  EXPECT_TRUE(rec->storedIntent) << "stored at once, before the session is up";
  EXPECT_TRUE(ctl->connectWatchdogArmed());
  bridge->clearCalls();
  platform(VpnState::Disconnected);  // the platform refuses it
  EXPECT_EQ(ctl->state(), VpnState::Connecting) << "the drop check decides";
  EXPECT_TRUE(ctl->dropCheckArmed());
  advance(7'000);
  EXPECT_TRUE(logged("tunnel: attempt FAILED — still down 7s after the native drop"));
  EXPECT_EQ(ctl->state(), VpnState::Disconnected);
  EXPECT_TRUE(ctl->attemptFailed());
  EXPECT_TRUE(ctl->deadEndRetryArmed());
  EXPECT_TRUE(rec->storedIntent);

  // A session that stays silent has a dial's 30 s, not the stop's 3 s, then ends at the watchdog.
  make();
  tapQueuedBehindAHungStop();
  platform(VpnState::Connecting);
  bridge->release(Call::Stop);
  flush();
  advance(10'000);
  EXPECT_EQ(ctl->state(), VpnState::Connecting);
  EXPECT_FALSE(ctl->attemptFailed());
  advance(20'000);
  EXPECT_EQ(ctl->state(), VpnState::Disconnected);
  EXPECT_EQ(ctl->errorCode(), "connect_failed");
  EXPECT_TRUE(ctl->deadEndRetryArmed());
}

// A redial asked for while the user's stop was still under way dialled once a later tap had
// cleared the stop, and the tap's own dial then found it already under way.
TEST_F(ControllerTest, NoRedialUndoesAStop) {
  make();
  connectByTap();
  advance(2000);
  bridge->queueOutcome(Call::Stop, Outcome::hang());
  tap();  // stop; still shown connected
  detach(ctl->reconnect(QStringLiteral("cdn-mode-flipped")));
  platform(VpnState::Disconnected);
  advance(1600);
  tap();  // connect, queued
  bridge->clearCalls();
  bridge->release(Call::Stop);
  advance(2000);
  EXPECT_FALSE(logged("dial: cdn-mode-flipped"));
  EXPECT_EQ(bridge->calls(), QStringList({"post:auto", "start"})) << "the tap's dial";
  platform(VpnState::Connecting);
  platform(VpnState::Connected);
  EXPECT_EQ(ctl->state(), VpnState::Connected);

  // A reconnect whose stop hangs still counts as queued when the user stops and then, once
  // disconnected shows, picks a node: after the stop nothing of ours dials, and the choice is
  // only stored.
  ConnectLog::resetForTesting();
  make();
  connectByTap();
  advance(2000);
  bridge->queueOutcome(Call::Stop, Outcome::hang());
  detach(ctl->reconnect(QStringLiteral("cdn-mode-flipped")));
  flush();
  tap();  // stop, queued behind the reconnect's hung stop
  platform(VpnState::Disconnected);
  advance(1600);
  ServerNode fi;
  fi.id = QStringLiteral("fi-1");
  detach(ctl->switchNode(fi));
  flush();
  bridge->clearCalls();
  bridge->release(Call::Stop);
  advance(5000);
  EXPECT_EQ(bridge->count("post:"), 0);
  EXPECT_FALSE(logged("dial: switch-node"));
  EXPECT_FALSE(logged("dial: cdn-mode-flipped"));
  EXPECT_EQ(ctl->state(), VpnState::Disconnected);
  EXPECT_FALSE(rec->storedIntent);
  ASSERT_TRUE(ctl->selectedNode());
  EXPECT_EQ(ctl->selectedNode()->id, "fi-1");
}

// A passive reconnect that fired while another dial held the operation chain dialled again
// on top of that dial once its turn came.
TEST_F(ControllerTest, AQueuedPassiveReconnectFindsADialUnderWay) {
  make();
  connectByTap();
  platform(VpnState::Disconnected);  // passive reconnect in 0.5 s
  bridge->setOutcome(Call::Post, Outcome::hang());
  detach(ctl->connectBySetting());
  advance(1000);
  bridge->clearCalls();
  bridge->setOutcome(Call::Post, Outcome::succeed());
  bridge->release(Call::Post);
  advance(2000);
  EXPECT_EQ(bridge->calls(), QStringList({"start"})) << "the setting's dial only";
  EXPECT_FALSE(logged("dial: passive-reconnect"));
}

// The 3 s watchdog of a stop failed the next dial when the stopped one never started.
TEST_F(ControllerTest, AStopsWatchdogDoesNotFailTheNextDial) {
  make();
  bridge->queueOutcome(Call::Post, Outcome::hang());
  tap();
  advance(1100);
  tap();  // stop during the post; its watchdog would end at 4.1 s
  advance(1600);
  bridge->queueOutcome(Call::Post, Outcome::hang());
  tap();  // at 2.7 s, a dial whose post takes 2 s
  advance(2000);
  EXPECT_EQ(ctl->state(), VpnState::Connecting);
  bridge->release(Call::Post);
  flush();
  platform(VpnState::Connecting);
  platform(VpnState::Connected);
  EXPECT_EQ(ctl->state(), VpnState::Connected);
  EXPECT_FALSE(ctl->errorCode());
  EXPECT_FALSE(ctl->attemptFailed());
  EXPECT_FALSE(ctl->deadEndRetryArmed());
  EXPECT_FALSE(logged(kDeadEnd));
}

// A stop tapped while a node switch was still stopping the old tunnel was undone by the
// switch's dial: the intent came back on and the stop's disconnect read as a failed dial.
TEST_F(ControllerTest, AStopDuringASwitchWins) {
  const struct {
    const char* what;
    bool selectAuto;
    bool duringTearDown;  // else while the bridge stop is held
  } cases[] = {
      {"switchNode, bridge stop held", false, false},
      {"switchNode, tear-down wait", false, true},
      {"selectAuto, bridge stop held", true, false},
      {"selectAuto, tear-down wait", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ConnectLog::resetForTesting();
    make();
    connectByTap();
    advance(2000);
    if (!c.duringTearDown) bridge->queueOutcome(Call::Stop, Outcome::hang());
    detach(c.selectAuto ? ctl->selectAuto() : ctl->switchNode(node("sg-2")));
    flush();
    if (c.duringTearDown) advance(500);
    tap();  // stop
    bridge->release(Call::Stop);
    flush();
    platform(VpnState::Disconnected);
    advance(120'000);
    EXPECT_EQ(ctl->state(), VpnState::Disconnected);
    EXPECT_FALSE(rec->storedIntent);
    EXPECT_EQ(bridge->count("post:"), 1) << "no dial after the stop";
    EXPECT_FALSE(ctl->attemptFailed());
    EXPECT_FALSE(ctl->errorCode());
    EXPECT_FALSE(ctl->deadEndRetryArmed());
    EXPECT_FALSE(ctl->connectWatchdogArmed());
    EXPECT_FALSE(ctl->dropCheckArmed());
    EXPECT_FALSE(ctl->passiveReconnectPending());
  }

  // A switch asked for after the stop is the last word: it dials.
  make();
  connectByTap();
  advance(2000);
  bridge->queueOutcome(Call::Stop, Outcome::hang());
  tap();
  detach(ctl->switchNode(node("sg-2")));
  flush();
  advance(22'000);
  EXPECT_EQ(bridge->count("post:sg-2"), 1);
  EXPECT_TRUE(rec->storedIntent);
}

// reconnect handed its operation to the queue as a lambda inside a co_await expression; the
// compiler destroyed that lambda twice and over-released the node id it had copied, freeing the
// selected node's id while the controller still held it.
TEST_F(ControllerTest, AReconnectLeavesTheSelectedNodeIntact) {
  make();
  const QString id = QStringLiteral("hk-%1").arg(7);  // built at run time: a counted string
  runTask(ctl->switchNode(node(id)));
  connectByTap();
  for (int n = 0; n < 3; ++n) {
    runTask(ctl->reconnect(QStringLiteral("cause-%1").arg(n)), &vclock.clock);
    platform(VpnState::Connected);
  }
  EXPECT_EQ(ctl->selectedNode()->id, QStringLiteral("hk-7"));
  EXPECT_EQ(bridge->count("post:hk-7"), 4);
  ctl.reset();
}

TEST_F(ControllerTest, NothingChangesAfterDispose) {
  make();
  connectByTap();
  int changes = 0;
  QObject::connect(ctl.get(), &VpnController::changed, [&] { ++changes; });
  ctl->dispose();
  platform(VpnState::Disconnected);
  stats(10, 20);
  monitor->change();
  tap();
  runTask(ctl->switchNode(node("hk-1")));
  runTask(ctl->reconnect(QStringLiteral("x")));
  advance(60'000);
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(ctl->state(), VpnState::Connected);
  EXPECT_EQ(bridge->count("post:"), 1);
}

// ---- VpnScope --------------------------------------------------------------------------------

TEST_F(ControllerTest, ScopeFindsTheControllerAboveAWidget) {
  make();
  QWidget root;
  auto* mid = new QWidget(&root);
  auto* leaf = new QWidget(mid);
  QWidget stray;
  EXPECT_THROW(VpnScope::of(leaf), StateError);
  EXPECT_EQ(VpnScope::maybeOf(&stray), nullptr);
  new VpnScope(*ctl, root);
  EXPECT_EQ(&VpnScope::of(leaf), ctl.get());
  EXPECT_EQ(VpnScope::maybeOf(mid), ctl.get());
  EXPECT_EQ(VpnScope::maybeOf(&stray), nullptr);
  // A lookup is only a lookup: a page that shows the controller follows `changed` with its own
  // rebuild, and nothing repaints the whole caller on every statistics tick.
  EXPECT_FALSE(QObject::disconnect(ctl.get(), &VpnController::changed, leaf, qOverload<>(&QWidget::update)));
  EXPECT_FALSE(QObject::disconnect(ctl.get(), &VpnController::changed, mid, qOverload<>(&QWidget::update)));
}

}  // namespace
}  // namespace zorv
