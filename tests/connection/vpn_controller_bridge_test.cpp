// The controller over the real tunnel bridge, the in-process messenger and the fake host.

#include "app/config/connect_log.h"
#include "app/config/remote_config_service.h"
#include "app/connection/probe_meter.h"
#include "app/connection/vpn_controller.h"
#include "app/engine/group_trace.h"
#include "app/engine/tunnel_bridge.h"
#include "platform/core/async.h"
#include "platform/core/preference_store.h"
#include "platform/core/virtual_clock.h"
#include "platform/engine/in_process_messenger.h"

#include "support/fake_tunnel_host.h"
#include "support/engine_fixtures.h"
#include "support/remote_config_reset.h"
#include "support/task_runner.h"

#include <gtest/gtest.h>

namespace zorv {
namespace {

using test::FakeAnswer;
using test::FakeTunnelHost;

const QString kLink = QStringLiteral("vless://u-1@45.76.1.10:443?security=reality&pbk=") +
                      test::kRealityPublicKey + QStringLiteral("&sid=ab&sni=www.example.com&fp=safari");

// Wraps a ready value in a task, so the resolver lambdas can return a QCoro::Task without awaiting
// anything.
template <typename T>
QCoro::Task<T> answer(T value) {
  co_return value;
}

class ControllerOverTheBridgeTest : public testing::Test {
 protected:
  // The connect log, group trace, probe meter and tunnel counters are process-wide, so they are
  // reset here so that counts and log lines from one test do not reach the next.
  void SetUp() override {
    test::resetRemoteConfig(prefs, true);
    ConnectLog::resetForTesting();
    GroupTrace::resetForTesting();
    ProbeRxMeter::resetForTesting();
    TunnelCounters::resetForTesting();
    TunnelResolvers r;
    // Captures a copy of the shared pointer, so every node the bridge asks a link for lands in
    // linkAsks; the failover test counts these to see a second staging.
    r.resolveLink = [asked = linkAsks](QString node) {
      *asked << node;
      return answer(kLink);
    };
    r.resolveBypassDomains = [] { return answer(QStringList()); };
    r.resolveTunnelOptions = [] { return answer(std::optional<TunnelOptions>()); };
    r.resolveFailoverLinks = [](QString) { return answer(QStringList()); };
    // make copies these into the bridge, so a test that replaces a resolver before calling make,
    // as the dispose-during-retry test does, changes what the bridge uses.
    resolvers = r;
  }
  // Builds the controller over a real bridge on the app end of the messenger; tweak edits the
  // options before construction. Call it before tap or push, which use ctl.
  void make(std::function<void(VpnControllerOptions&)> tweak = {}) {
    VpnControllerOptions o;
    o.bridge = std::make_unique<IosTunnelBridge>(messenger.app(), resolvers);
    if (tweak) tweak(o);
    ctl = std::make_unique<VpnController>(std::move(o));
  }
  void TearDown() override {
    // The controller is destroyed before the remote config service is reset.
    ctl.reset();
    RemoteConfigService::resetForTesting();
  }
  // The toggle task is detached rather than awaited; flushing runs the work it queued without
  // moving the clock, so assertions see its first effects.
  void tap() {
    detach(ctl->toggle());
    VirtualClock::flush();
  }
  void push(const QString& status) {
    // ASSERT stops the test if the fake host could not deliver the status; the flush then lets the
    // bridge and controller handle it.
    ASSERT_TRUE(host.pushStatus(status));
    VirtualClock::flush();
  }

  // Declared first, so the virtual clock exists before the messenger, host and controller are
  // built and outlives them.
  ScopedVirtualClock vclock;
  MemoryPreferenceStore prefs;
  InProcessMessenger messenger;
  // The host end of the same messenger whose app end the bridge uses, so the host sees every call
  // the bridge makes.
  FakeTunnelHost host{messenger.host()};
  std::shared_ptr<QStringList> linkAsks = std::make_shared<QStringList>();
  TunnelResolvers resolvers;
  std::unique_ptr<VpnController> ctl;
};

TEST_F(ControllerOverTheBridgeTest, TapConnectedStatisticsTapDisconnected) {
  make();
  tap();
  EXPECT_EQ(ctl->state(), VpnState::Connecting);
  ASSERT_EQ(host.callCount(QStringLiteral("start")), 1);
  EXPECT_EQ(*host.lastCall(QStringLiteral("start")).arguments.find(QStringLiteral("serverAddress")),
            ChannelValue("45.76.1.10:443"));

  // The host serves counters that grow over time, so the statistics polls after "connected" see rx
  // above zero.
  host.serveGrowingCounters(4'000, 1'000);
  push(QStringLiteral("connecting"));
  push(QStringLiteral("connected"));
  EXPECT_EQ(ctl->state(), VpnState::Connected);
  EXPECT_FALSE(ctl->connectWatchdogArmed());

  vclock.clock.advance(2'000);
  ASSERT_TRUE(ctl->lastStats());
  EXPECT_GT(ctl->lastStats()->rxBytes, 0);
  EXPECT_EQ(TunnelCounters::instance().rx(), ctl->lastStats()->rxBytes);
  EXPECT_EQ(TunnelCounters::instance().total(), ctl->lastStats()->totalBytes);
  EXPECT_TRUE(TunnelCounters::instance().sawLiveUplink());

  vclock.clock.advance(1'500);  // past the stop-tap guard's reach
  tap();
  EXPECT_EQ(host.callCount(QStringLiteral("stop")), 1);
  push(QStringLiteral("disconnected"));
  EXPECT_EQ(ctl->state(), VpnState::Disconnected);
  EXPECT_FALSE(ctl->lastStats());
  EXPECT_FALSE(ctl->errorCode());
  vclock.clock.advance(10'000);
  EXPECT_EQ(ctl->state(), VpnState::Disconnected);
  EXPECT_EQ(host.callCount(QStringLiteral("start")), 1) << "a stop is no drop: nothing redials";
  EXPECT_TRUE(ConnectLog::dump().contains(QStringLiteral("tunnel: native says connected")));
  EXPECT_FALSE(ConnectLog::inheritedTunnel);
}

TEST_F(ControllerOverTheBridgeTest, ADeadTunnelFailsOverToANewStaging) {
  int failovers = 0;
  make([&](VpnControllerOptions& o) {
    // The probe always fails; with a 3 s interval and 3 s grace, the checks fail until failover.
    o.tunnelProbe = []() -> QCoro::Task<bool> { co_return false; };
    o.healthProbeInterval = 3'000;
    o.healthGracePeriod = 3'000;
    o.onBeforeFailover = [&] { ++failovers; };
  });
  tap();
  push(QStringLiteral("connected"));
  ASSERT_EQ(ctl->state(), VpnState::Connected);
  ASSERT_EQ(linkAsks->size(), 1);

  vclock.clock.advance(6'000);  // two failed checks
  EXPECT_EQ(failovers, 1);
  EXPECT_TRUE(ctl->failingOver());
  EXPECT_EQ(host.callCount(QStringLiteral("stop")), 1);
  push(QStringLiteral("disconnected"));
  EXPECT_TRUE(ctl->reconnecting()) << "the tear-down of our own redial";
  vclock.clock.advance(1'000);
  EXPECT_EQ(linkAsks->size(), 2) << "staged again";
  ASSERT_EQ(host.callCount(QStringLiteral("start")), 2);
  EXPECT_TRUE(ConnectLog::dump().contains(QStringLiteral("dial: dead-tunnel-failover")));
  push(QStringLiteral("connected"));
  EXPECT_EQ(ctl->state(), VpnState::Connected);
  EXPECT_FALSE(ctl->reconnecting());
  EXPECT_EQ(ctl->passiveReconnects(), 0);
}

// A poll answered out of order must not count the same bytes twice.
TEST_F(ControllerOverTheBridgeTest, ALateStatisticsAnswerCountsNoBytesTwice) {
  // The expected sums equal the step from the first answer to the last: 3000 − 1000 = 2000 for rx
  // and (3000 + 300) − (1000 + 100) = 2200 for total, so the out-of-order 2000 and 1500 answers
  // add nothing beyond that.
  const QString stats = QStringLiteral("stats");
  std::int64_t usedTotal = 0;
  std::int64_t usedRx = 0;
  make([&](VpnControllerOptions& o) {
    o.recordUsage = [&](std::int64_t total, std::int64_t rx) -> QCoro::Task<void> {
      usedTotal += total;
      usedRx += rx;
      co_return;
    };
  });
  tap();
  host.queueAnswer(stats, FakeAnswer::ok(FakeTunnelHost::statsAnswer(1000, 100, 1)));
  push(QStringLiteral("connected"));
  host.holdAnswers(stats);
  vclock.clock.advance(2'000);
  ASSERT_EQ(host.heldCount(stats), 2);
  host.queueAnswer(stats, FakeAnswer::ok(FakeTunnelHost::statsAnswer(2000, 200, 3)));
  host.queueAnswer(stats, FakeAnswer::ok(FakeTunnelHost::statsAnswer(1500, 150, 2)));
  host.queueAnswer(stats, FakeAnswer::ok(FakeTunnelHost::statsAnswer(3000, 300, 4)));
  // Releases the second held poll before the first, so the first answers late.
  host.releaseHeldAt(stats, 1);
  VirtualClock::flush();
  host.releaseHeld(stats);  // the late one
  VirtualClock::flush();
  host.holdAnswers(stats, false);
  vclock.clock.advance(1'000);
  EXPECT_EQ(usedRx, 2000);
  EXPECT_EQ(usedTotal, 2200);
  EXPECT_EQ(TunnelCounters::instance().rx(), 3000);
}

// A dial waiting on its post when the controller was disposed went on to start the tunnel
// on the staging of its earlier attempt.
TEST_F(ControllerOverTheBridgeTest, DisposeDuringARetrysPostStartsNothing) {
  // Empty means the link is answered at once; once set, the resolver waits on the deferred. This
  // lets the first dial stage normally while the retry's post hangs.
  auto link = std::make_shared<std::optional<Deferred<QString>>>();
  resolvers.resolveLink = [link](QString) -> QCoro::Task<QString> {
    if (!*link) co_return kLink;
    co_return co_await **link;
  };
  make();
  // The first start fails, so the controller schedules a retry.
  host.queueAnswer(QStringLiteral("start"), test::FakeAnswer::error(QStringLiteral("start_failed")));
  tap();
  ASSERT_EQ(host.callCount(QStringLiteral("start")), 1);
  *link = Deferred<QString>();  // the retry's post waits for its link
  // Moves the clock so the retry's post is waiting on the deferred link when dispose runs.
  vclock.clock.advance(800);
  ctl->dispose();
  (*link)->resolve(kLink);
  // Resolving the link after dispose and then waiting a minute gives any surviving dial time to
  // start; the count staying at one shows none did.
  vclock.clock.advance(60'000);
  EXPECT_EQ(host.callCount(QStringLiteral("start")), 1);
}

TEST_F(ControllerOverTheBridgeTest, ADisposedBridgeStartsNothing) {
  IosTunnelBridge bridge(messenger.app(), resolvers);
  // The bridge is driven without a controller; the staged config after the post shows that the
  // later start had a configuration it could have used.
  test::runTask(bridge.postSession(QStringLiteral("hk-1")));
  ASSERT_TRUE(bridge.stagedConfig());
  bridge.dispose();
  test::runTask(bridge.start());
  EXPECT_EQ(host.callCount(QStringLiteral("start")), 0);
}

}  // namespace
}  // namespace zorv
