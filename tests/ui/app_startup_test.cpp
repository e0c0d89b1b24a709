/*
 * Tests app start-up and lifecycle wiring: the check-in ping and refresh timer set up on creation,
 * and resumes that run status sync, config refresh and check-in each on its own interval. It also
 * checks the 30 s throttle on unforced refreshes, CDN-mode flips, the two-minute gap between
 * placement fetches, and the tunnel-bridge link shared by process state and the tunnel probe.
 * Later tests build a VpnController straight from an AppEnvironment to check how the bridge is
 * handed out and released, the settings getters with and without a store, and start-up over a
 * store whose writes fail. advance moves time and now() reads it, so interval edges are checked to
 * the millisecond.
 */
#include "app_fixture.h"

#include "app/config/remote_config_service.h"
#include "app/config/service_constants.h"
#include "app/connection/route_checks.h"
#include "app/connection/tunnel_probe.h"
#include "platform/engine/in_process_messenger.h"

#include "support/fake_tunnel_host.h"

namespace zorv {
namespace {

using test::AppTest;
using test::FakeResponse;
using test::pumpFor;

// One minute in milliseconds, the unit every clock in these tests uses.
constexpr std::int64_t kMinute = 60'000;

// Creation alone checks in once, starts the refresh timer and leaves both refresh and resume
// stamps empty. The bridge link is shared by process state and probe state.
TEST_F(AppTest, StateCreationChecksInOnceAndStartsTheRefreshTimer) {
  make();
  ASSERT_TRUE(seen("/v1/user/ping", 1));
  const QByteArray body = lastBody("/v1/user/ping");
  EXPECT_TRUE(body.contains("\"platform\":\"dmg\"")) << body.toStdString();
  EXPECT_TRUE(app->configRefreshTimerActive());
  EXPECT_FALSE(app->lastConfigRefresh().has_value());
  EXPECT_FALSE(app->lastResumeCheckIn().has_value());
  ASSERT_NE(appProcessState()._tunnelBridge, nullptr);
  EXPECT_EQ(tunnelProbeState()._tunnelBridge, appProcessState()._tunnelBridge);
  // The status sync after the first frame.
  EXPECT_EQ(bridge->count(QStringLiteral("refresh")), 1);
}

// A resume syncs status every time, refreshes config once 10 minutes have passed since the last
// refresh, and checks in only when more than 15 minutes have passed since the last resume
// check-in.
TEST_F(AppTest, ResumesSyncRefreshAndCheckInByTheirOwnClocks) {
  make();
  ASSERT_TRUE(seen("/v1/user/ping", 1));
  const int syncs = bridge->count(QStringLiteral("refresh"));

  // The first resume checks in again although the start-up check-in just ran.
  const std::int64_t first = now();
  app->didChangeAppLifecycleState(Qt::ApplicationActive);
  EXPECT_EQ(app->lastConfigRefresh(), first);
  EXPECT_EQ(app->lastResumeCheckIn(), first);
  ASSERT_TRUE(seen("/v1/user/ping", 2));

  // 20 s later: a sync, no refresh, no check-in.
  advance(20'000);
  app->didChangeAppLifecycleState(Qt::ApplicationActive);
  // One sync for the first resume, one for this one.
  EXPECT_EQ(bridge->count(QStringLiteral("refresh")), syncs + 2);
  EXPECT_EQ(app->lastConfigRefresh(), first);
  EXPECT_EQ(app->lastResumeCheckIn(), first);

  // Other lifecycle states are ignored.
  app->didChangeAppLifecycleState(Qt::ApplicationInactive);
  app->didChangeAppLifecycleState(Qt::ApplicationHidden);
  EXPECT_EQ(bridge->count(QStringLiteral("refresh")), syncs + 2);

  // 10 minutes after the check-in: a refresh but no check-in.
  advance(10 * kMinute - 20'000);
  app->didChangeAppLifecycleState(Qt::ApplicationActive);
  EXPECT_EQ(app->lastConfigRefresh(), now());
  EXPECT_EQ(app->lastResumeCheckIn(), first);

  // Exactly 15 minutes is not more than 15 minutes; 15 min 1 s is.
  advance(5 * kMinute);
  app->didChangeAppLifecycleState(Qt::ApplicationActive);
  EXPECT_EQ(app->lastResumeCheckIn(), first);
  advance(1000);
  app->didChangeAppLifecycleState(Qt::ApplicationActive);
  EXPECT_EQ(app->lastResumeCheckIn(), now());
  EXPECT_TRUE(seen("/v1/user/ping", 3));
}

// First refresh at t, forced at t + 1 s. At t + 30 s it is only 29 s after the forced one, so it
// is skipped; at t + 31 s the gap is exactly 30 s and it runs, so 30 s is enough here.
TEST_F(AppTest, UnforcedRefreshesAreThirtySecondsApartAndAForcedOneRestartsTheWindow) {
  make();
  app->_refreshRemoteConfig();
  const std::int64_t first = now();
  ASSERT_TRUE(seen("/v1/config", 1));
  advance(1000);
  app->_refreshRemoteConfig();
  EXPECT_EQ(app->lastConfigRefresh(), first);
  app->_refreshRemoteConfig(true);
  const std::int64_t forced = now();
  EXPECT_EQ(app->lastConfigRefresh(), forced);
  ASSERT_TRUE(seen("/v1/config", 2));
  // 30 s after the first but only 29 s after the forced one.
  advance(29'000);
  app->_refreshRemoteConfig();
  EXPECT_EQ(app->lastConfigRefresh(), forced);
  advance(1000);
  app->_refreshRemoteConfig();
  EXPECT_EQ(app->lastConfigRefresh(), now());
}

TEST_F(AppTest, TheThreeMinuteTimerRefreshes) {
  make();
  // After one full timer period the timer refresh must have stamped the current time.
  advance(kConfigRefreshPeriodMs);
  EXPECT_EQ(app->lastConfigRefresh(), now());
  EXPECT_TRUE(seen("/v1/config", 1));
}

class CdnFlipTest : public AppTest {
 protected:
  // Brings the controller to `state`, then lets a refresh turn CDN mode on.
  int reconnectsAfterFlip(VpnState state) {
    make();
    VpnController& vpn = app->vpn();
    if (state == VpnState::Connected) {
      connectApp();
      EXPECT_EQ(vpn.state(), VpnState::Connected);
    } else if (state == VpnState::Connecting) {
      bridge->setOutcome(test::ScriptedVpnBridge::Call::Start, test::ScriptedVpnBridge::Outcome::hang());
      detach(vpn.toggle());
      advance(2000);
      EXPECT_EQ(vpn.state(), VpnState::Connecting);
    }
    // The baseline is taken after the controller reaches its state, so only posts caused by the
    // flip count.
    const int posts = bridge->count(QStringLiteral("post:"));
    // The config answer turns CDN mode to forced with a fallback link.
    gateway.route("/v1/config", FakeResponse{.body = R"({"cdn_mode": "force",
        "cdn_fallback_link": "vless://x@cdn.zorv.example:443"})"});
    app->_refreshRemoteConfig(true);
    // Waits until the service has taken the new mode before letting the flip's effects run.
    EXPECT_TRUE(test::pumpUntil([] { return RemoteConfigService::instance().cdnForced(); }));
    settle();
    advance(5000);
    // A refresh that keeps the mode is no flip.
    app->_refreshRemoteConfig(true);
    settle();
    advance(5000);
    // Posts made since the baseline, the number of reconnects.
    return bridge->count(QStringLiteral("post:")) - posts;
  }
};

TEST_F(CdnFlipTest, ReconnectsOnceWhileConnected) {
  // Only a connected controller reconnects, once, and logs the flip.
  EXPECT_EQ(reconnectsAfterFlip(VpnState::Connected), 1);
  EXPECT_TRUE(ConnectLog::dump().contains(QStringLiteral("cdn-mode-flipped")))
      << ConnectLog::dump().toStdString();
}

TEST_F(CdnFlipTest, NoReconnectWhileConnecting) {
  EXPECT_EQ(reconnectsAfterFlip(VpnState::Connecting), 0);
}

TEST_F(CdnFlipTest, NoReconnectWhileDisconnected) {
  EXPECT_EQ(reconnectsAfterFlip(VpnState::Disconnected), 0);
}

// Disconnected notices share one placement fetch and config refresh per 120 s. Five notices 20 s
// apart end at t + 100 s, still inside the gap; at exactly t + 120 s the next fetch runs. None
// stamps the tunnel as active.
TEST_F(AppTest, DisconnectedNotificationsTakeOnePlacementFetchPerTwoMinutes) {
  make();
  VpnController& vpn = app->vpn();
  const std::int64_t first = now();
  emit vpn.changed();
  EXPECT_EQ(appProcessState()._lastPlacementFetchAt, first);
  EXPECT_EQ(app->lastConfigRefresh(), first);
  for (int i = 0; i < 5; ++i) {
    advance(20'000);
    emit vpn.changed();
  }
  EXPECT_EQ(appProcessState()._lastPlacementFetchAt, first);
  EXPECT_EQ(app->lastConfigRefresh(), first);
  // Lands exactly on first + 120000, whatever time has passed so far.
  advance(first + 120'000 - now());
  emit vpn.changed();
  EXPECT_EQ(appProcessState()._lastPlacementFetchAt, first + 120'000);
  EXPECT_EQ(app->lastConfigRefresh(), first + 120'000);
  EXPECT_FALSE(appProcessState()._lastTunnelActiveAt.has_value());
}

TEST_F(AppTest, ADisconnectedNotificationRemembersTheLineExitAddress) {
  // Sends the exit echo host's port 443 to the fake gateway, whose "/" answer becomes the line's
  // exit address.
  networkPolicy().addMapping(service::exitEchoHost(), 443, QHostAddress(QHostAddress::LocalHost),
                             gateway.port());
  gateway.route("/", FakeResponse{.body = "198.51.100.23\n"});
  make();
  emit app->vpn().changed();
  // The stored address lacks the body's trailing newline.
  ASSERT_TRUE(
      test::pumpUntil([] { return routeCheckState()._lineExitIp == QStringLiteral("198.51.100.23"); }));
}

TEST_F(AppTest, ARefreshHandsTheReportedEgressToTheRouteChecks) {
  make();
  gateway.route("/v1/config", FakeResponse{.body = R"({"egress_ip": "203.0.113.40"})"});
  // A forced refresh hands the egress address from the config body to the route checks.
  app->_refreshRemoteConfig(true);
  EXPECT_TRUE(
      test::pumpUntil([] { return routeCheckState()._lastEgressIp == QStringLiteral("203.0.113.40"); }));
}

// Connecting stamps the tunnel as active after the start time, mirrors the stamp into route checks
// and takes no placement fetch.
TEST_F(AppTest, AnActiveNotificationStampsTheTunnel) {
  make();
  const std::int64_t start = now();
  connectApp();
  ASSERT_TRUE(appProcessState()._lastTunnelActiveAt.has_value());
  EXPECT_GT(*appProcessState()._lastTunnelActiveAt, start);
  EXPECT_EQ(routeCheckState()._lastTunnelActiveAt, appProcessState()._lastTunnelActiveAt);
  EXPECT_FALSE(appProcessState()._lastPlacementFetchAt.has_value());
}

// A bridge whose tunnel carries IPv6.
class Ipv6Bridge final : public VpnBridge, public TunIpv6Aware {
 public:
  VpnStateStream* stateStream() override { return &_states; }
  VpnStatsStream* statsStream() override { return &_stats; }
  std::optional<QString> lastError() const override { return std::nullopt; }
  QCoro::Task<void> postSession(QString) override { co_return; }
  QCoro::Task<void> start() override { co_return; }
  QCoro::Task<void> stop() override { co_return; }
  QCoro::Task<void> refreshStatus() override { co_return; }
  void dispose() override {}
  // The only answer that matters here: every other call does nothing.
  bool tunCarriesIpv6() const override { return true; }

 private:
  VpnStateStream _states;
  VpnStatsStream _stats;
};

// buildVpnController gives the same bridge link to process state and probe state. After dispose,
// releaseTunnelBridge and reset, a copy held elsewhere must answer false and both states must hold
// null.
TEST_F(AppTest, TheProbeReadsTheBridgesIpv6SideUntilTheControllerGoes) {
  AppEnvironment env;
  env.makeBridge = [] { return std::unique_ptr<VpnBridge>(std::make_unique<Ipv6Bridge>()); };
  auto vpn = buildVpnController(env);
  // A shared copy that outlives the controller, used to read the link after the bridge is gone.
  std::shared_ptr<TunIpv6Aware> held = tunnelProbeState()._tunnelBridge;
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held, appProcessState()._tunnelBridge);
  EXPECT_TRUE(held->tunCarriesIpv6());
  // A bridge without the extension's logs gives nothing.
  SettingsCollaborators settings = appSettingsCollaborators();
  // The settings page must get nothing from fetchTunnelLogs when the bridge has no logs to give.
  EXPECT_EQ(test::runTask(settings.fetchTunnelLogs()), std::nullopt);
  vpn->dispose();
  releaseTunnelBridge();
  vpn.reset();
  // A probe still holding the link after the bridge is gone reads "no IPv6", never freed memory.
  EXPECT_FALSE(held->tunCarriesIpv6());
  EXPECT_EQ(test::runTask(settings.fetchSelfHealTrail()), std::nullopt);
  EXPECT_EQ(appProcessState()._tunnelBridge, nullptr);
  EXPECT_EQ(tunnelProbeState()._tunnelBridge, nullptr);
}

// A real bridge over an in-process messenger asks the fake host for "logs". After release,
// fetchTunnelLogs returns nullopt without reaching the host, so the call count stays 1.
TEST_F(AppTest, TheSettingsPageReadsTheExtensionsLogsThroughTheRealBridge) {
  InProcessMessenger pipe;
  test::FakeTunnelHost host(pipe.host());
  host.setAnswer(QStringLiteral("logs"), test::FakeAnswer::ok(ChannelValue(QStringLiteral("engine log"))));
  AppEnvironment env;
  env.messenger = &pipe.app();
  auto vpn = buildVpnController(env);
  SettingsCollaborators settings = appSettingsCollaborators();
  EXPECT_EQ(test::runTask(settings.fetchTunnelLogs()), QStringLiteral("engine log"));
  EXPECT_EQ(host.callCount(QStringLiteral("logs")), 1);
  vpn->dispose();
  releaseTunnelBridge();
  vpn.reset();
  EXPECT_EQ(test::runTask(settings.fetchTunnelLogs()), std::nullopt);
  EXPECT_EQ(host.callCount(QStringLiteral("logs")), 1);
}

// With no last fetch, any time qualifies, even 0 or negative. Otherwise the gap must be at least
// 120000 ms: 119999 is refused, 120000 allowed, and the same moment refused.
TEST(AppStartup, PlacementFetchGap) {
  EXPECT_TRUE(shouldTakePlacementFetch(std::nullopt, 0));
  EXPECT_TRUE(shouldTakePlacementFetch(std::nullopt, -5));
  const std::int64_t last = 1'700'000'000'000;
  EXPECT_FALSE(shouldTakePlacementFetch(last, last + 119'999));
  EXPECT_TRUE(shouldTakePlacementFetch(last, last + 120'000));
  EXPECT_FALSE(shouldTakePlacementFetch(last, last));
}

TEST_F(AppTest, AnEmptyVersionChecksInAsUnknown) {
  // With the cached version empty, the check-in reports "unknown". The value is cleared again at
  // the end so later tests start from the same state.
  RemoteConfigService::_cachedVersion.clear();
  EXPECT_EQ(_appVersion(), QStringLiteral("unknown"));
  make();
  ASSERT_TRUE(seen("/v1/user/ping", 1));
  EXPECT_TRUE(lastBody("/v1/user/ping").contains("\"appVersion\":\"unknown\""));
  RemoteConfigService::_cachedVersion = QStringLiteral("3.1.0+12");
  EXPECT_EQ(_appVersion(), QStringLiteral("3.1.0+12"));
  RemoteConfigService::_cachedVersion.clear();
}

// The option getters read the store on each call, so settings made after the options were built
// still show. failoverEnabled follows the remote flag and probeRxBytes follows the meter. Without
// a store the getters answer false, and a write does nothing.
TEST_F(AppTest, GettersFollowTheStoreAndAnswerFalseWithoutOne) {
  initSettings();
  AppEnvironment env;
  env.makeBridge = [] { return std::unique_ptr<VpnBridge>(std::make_unique<test::ScriptedVpnBridge>()); };
  VpnControllerOptions o = vpnControllerOptions(env);
  SettingsStore& settings = SettingsStore::instance();
  EXPECT_FALSE(o.killSwitchEnabled());
  EXPECT_FALSE(o.readConnectIntent());
  settings.setKillSwitch(true);
  o.writeConnectIntent(true);
  EXPECT_TRUE(o.killSwitchEnabled());
  EXPECT_TRUE(settings.connectIntent());
  EXPECT_TRUE(o.readConnectIntent());
  // True while the remote flag is on; the next line turns it off.
  EXPECT_TRUE(o.failoverEnabled());
  RemoteConfigService::instance().deadTunnelFailover = false;
  EXPECT_FALSE(o.failoverEnabled());
  ProbeRxMeter::instance().charge(350);
  EXPECT_EQ(o.probeRxBytes(), 350);
  EXPECT_EQ(o.healthProbeInterval, 3000);
  EXPECT_EQ(o.healthGracePeriod, 3000);

  SettingsStore::resetForTesting();
  EXPECT_FALSE(o.killSwitchEnabled());
  EXPECT_FALSE(o.readConnectIntent());
  o.writeConnectIntent(true);  // nowhere to write; must not raise
}

// A store whose every write fails: init publishes the store, then throws on its first write.
class BrokenStore : public MemoryPreferenceStore {
 protected:
  // Arms one failure just before each base persist, so each persist fails.
  QCoro::Task<void> persist() override {
    failNextWrites(1);
    return MemoryPreferenceStore::persist();
  }
};

// The broken store outlives the app and the settings store that refers to it.
class FailingStoreTest : public AppTest {
 protected:
  // The app root is dropped and pending timers and network work are drained before the base
  // teardown, while the broken store still exists.
  void TearDown() override {
    root.reset();
    VirtualClock::flush();
    quiesceNetwork();
    AppTest::TearDown();
  }
  // Declared before root, so it is destroyed after the root that uses it.
  BrokenStore broken;
  std::unique_ptr<AppRoot> root;
};

TEST_F(FailingStoreTest, TheAppIsBuiltAllTheSame) {
  // init fails on its first write; resetForTesting then clears what it left behind.
  EXPECT_THROW(test::runTask(SettingsStore::init(broken, {QStringLiteral("en-US")})), std::exception);
  SettingsStore::resetForTesting();

  // Start-up over the broken store: the app comes up all the same.
  AppEnvironment env;
  env.preferredLocales = [] { return QStringList{QStringLiteral("en-US")}; };
  env.makeBridge = [] { return std::unique_ptr<VpnBridge>(std::make_unique<test::ScriptedVpnBridge>()); };
  root = std::make_unique<AppRoot>(env);
  root->resize(400, 800);
  root->show();
  bool built = false;
  QObject::connect(root.get(), &AppRoot::appBuilt, [&] { built = true; });
  // Runs start-up on the virtual clock with a 5000 ms limit.
  test::runTask(root->main(&broken), &vclock.clock, 5000);
  EXPECT_TRUE(built);
  ASSERT_NE(root->app(), nullptr);
  EXPECT_NE(root->app()->gate(), nullptr);
  // The failed store is logged, and the app is built anyway.
  EXPECT_TRUE(ConnectLog::dump().contains(QStringLiteral("settings: store unavailable")));
}

}  // namespace
}  // namespace zorv
