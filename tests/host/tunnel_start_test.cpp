#include "host_fixture.h"

namespace zorv::host::test {
namespace {

using Delivery = ScriptedNetextSystem::Delivery;
using Event = ScriptedSysExtSystem::Event;

const QString kApprovalMessage = QStringLiteral(
    "Zorv VPN needs approval in System Settings › General › Login Items & Extensions › Network Extensions.");

class StartSequence : public HostFixture {};

TEST_F(StartSequence, FreshMachineCreatesSavesAndStartsWithTheFullConfiguration) {
  registerChannel();
  auto out = call(QStringLiteral("start"), ChannelMap{{"config", "{\"secret\":\"pw\"}"},
                                                      {"serverAddress", "203.0.113.7:443"},
                                                      {"killSwitch", true},
                                                      {"reconnectOnDrop", false}});
  run(1000);
  ASSERT_EQ(out->answers, 1);
  EXPECT_FALSE(out->error);
  ASSERT_EQ(net.savedSnapshots().size(), 1u);
  const ManagerSnapshot s = net.savedSnapshots().front();
  ASSERT_TRUE(s.protocol);
  EXPECT_EQ(s.protocol->kind, netext::ProtocolSnapshot::Kind::TunnelProvider);
  EXPECT_EQ(s.protocol->providerBundleIdentifier, kProviderBundleId);
  EXPECT_EQ(s.protocol->serverAddress, kProtocolServerAddress);
  EXPECT_TRUE(s.protocol->excludeLocalNetworks);
  EXPECT_EQ(s.protocol->providerConfiguration.keys(),
            (std::vector<QString>{"configContent", "selfHeal", "onDemand", "keepEngineAwake"}));
  EXPECT_EQ(s.localizedDescription, "Zorv VPN");
  EXPECT_TRUE(s.enabled);
  EXPECT_TRUE(s.onDemandEnabled);
  ASSERT_EQ(s.onDemandRules.size(), 1u);
  EXPECT_EQ(s.onDemandRules[0].kind, netext::RuleSnapshot::Kind::Connect);
  EXPECT_EQ(s.onDemandRules[0].interfaceTypeMatch, netext::InterfaceTypeMatch::Any);
  ASSERT_EQ(net.startOptions.size(), 1u);
  EXPECT_EQ(net.startOptions[0].keys(), std::vector<QString>{"configContent"});
  EXPECT_EQ(net.startOptions[0].value("configContent"), "{\"secret\":\"pw\"}");
  EXPECT_EQ(channel->cachedManager, net.savedManager(s.id));
  EXPECT_TRUE(channel->sysExtActivator);
  // The log tells the story but never carries the configuration text.
  const QStringList expected = {
      "[zorvtrace] TunnelChannel.start() called",
      "[zorvtrace] DIRECT_DISTRIBUTION path — activating system extension",
      "[zorvtrace] deactivating legacy sysext com.zorv.vpn.tunnel",
      "[zorvtrace] activate() building request for com.zorv.vpn.tunnelsys",
      "[zorvtrace] activate() submitting request",
      "[zorvtrace] activate() submitRequest returned",
      "[zorvtrace] didFinishWithResult raw=0",
      "[zorvtrace] sysext activated OK — starting tunnel",
  };
  EXPECT_EQ(log.lines(), expected);
  for (const auto& line : log.lines()) EXPECT_FALSE(line.contains("secret"));
  EXPECT_EQ(hostSide.offMain, 0);
}

struct FailureCase {
  const char* name;
  std::function<void(HostFixture&)> script;
  const char* code;
  const char* message;
  int savedOurs;  // our configurations saved afterwards
  bool cached;    // cachedManager set: only once a reload succeeded
};

// The case's name in test listings and failures, not its bytes.
void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

class StartFailures : public HostFixture, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(StartFailures, EachStepAnswersOnceWithItsCodeAndLeavesTheSavedState) {
  const FailureCase& c = GetParam();
  c.script(*this);
  registerChannel();
  auto out = call(QStringLiteral("start"), startArgs());
  run(10'000);
  ASSERT_EQ(out->answers, 1);
  EXPECT_EQ(out->code(), c.code);
  EXPECT_EQ(out->message(), c.message);
  EXPECT_TRUE(out->error->details.isNull());
  EXPECT_FALSE(channel->startInFlight);
  EXPECT_EQ(static_cast<int>(ours().size()), c.savedOurs);
  EXPECT_EQ(channel->cachedManager != nullptr, c.cached);
  EXPECT_EQ(misuse, 0);
  // The channel takes the next start at once.
  sys.scripts[Kind::Activation] = {Event::fail({9, "again"})};
  auto next = call(QStringLiteral("start"), startArgs());
  run(100);
  EXPECT_EQ(next->code(), "sysext_failed");
}

INSTANTIATE_TEST_SUITE_P(
    Table, StartFailures,
    ::testing::Values(
        FailureCase{"activation_error",
                    [](HostFixture& f) {
                      f.sys.scripts[Kind::Activation] = {Event::fail({4, "denied by policy"})};
                    },
                    "sysext_failed", "System extension not approved: denied by policy", 0, false},
        FailureCase{
            "needs_approval",
            [](HostFixture& f) { f.sys.scripts[Kind::Activation] = {Event::needsApproval()}; },
            "sysext_needs_approval",
            "Zorv VPN needs approval in System Settings › General › Login Items & Extensions › Network "
            "Extensions.",
            0, false},
        // Load number 1 is the clean-up at registration, 2 the clean-up of the start.
        FailureCase{"load_error",
                    [](HostFixture& f) { f.net.failCall(Op::LoadAll, 3, netError("prefs locked")); },
                    "load_failed", "prefs locked", 0, false},
        FailureCase{"save_error", [](HostFixture& f) { f.net.failCall(Op::Save, 1, netError("disk full")); },
                    "save_failed", "disk full", 0, false},
        FailureCase{"reload_error", [](HostFixture& f) { f.net.failCall(Op::Reload, 1, netError("gone")); },
                    "reload_failed", "gone", 1, false},
        FailureCase{
            "start_refused",
            [](HostFixture& f) { f.net.failCall(Op::StartTunnel, 1, netError("configuration disabled")); },
            "start_failed", "configuration disabled", 1, true},
        FailureCase{"no_transition", [](HostFixture& f) { f.net.defaultStartScript = {}; },
                    "start_no_transition", "session stayed disconnected after start", 1, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StartSequence, StuckConnectionGetsTwoStartsAndTwentySixReadsEach) {
  net.defaultStartScript = {};
  registerChannel();
  const int readsBefore = net.statusReads;
  auto out = call(QStringLiteral("start"), startArgs());
  run(4900);
  EXPECT_FALSE(out->done()) << "two waits of 2.5 s each";
  run(500);
  ASSERT_EQ(out->answers, 1);
  EXPECT_EQ(out->code(), "start_no_transition");
  EXPECT_EQ(net.startOptions.size(), 2u);
  // One read to see the tunnel idle, then 26 per wait.
  EXPECT_EQ(net.statusReads - readsBefore, 1 + 26 + 26);
}

TEST_F(StartSequence, SecondAttemptThatMovesSucceeds) {
  net.queueStartScript({});
  registerChannel();
  auto out = call(QStringLiteral("start"), startArgs());
  run(10'000);
  EXPECT_EQ(out->answers, 1);
  EXPECT_FALSE(out->error);
  EXPECT_EQ(net.startOptions.size(), 2u);
}

struct OldTunnelCase {
  const char* name;
  ScriptedNetextSystem::StatusScript stopScript;
  bool expectStart;
  int answeredByMs;
};

void PrintTo(const OldTunnelCase& c, std::ostream* os) {
  *os << c.name;
}

class OldTunnel : public HostFixture, public ::testing::WithParamInterface<OldTunnelCase> {};

TEST_P(OldTunnel, RunningTunnelIsStoppedAndWaitedFor) {
  const auto& c = GetParam();
  auto saved = net.addSaved(ourSaved());
  net.setStatus(saved->connection(), VpnStatus::Connected, false);
  net.queueStopScript(c.stopScript);
  registerChannel();
  auto out = call(QStringLiteral("start"), startArgs(QStringLiteral("NEW")));
  run(c.answeredByMs - 200);
  EXPECT_FALSE(out->done());
  run(1000);
  ASSERT_EQ(out->answers, 1);
  EXPECT_FALSE(out->error);
  EXPECT_EQ(net.stopCalls, 1);
  EXPECT_EQ(net.startOptions.size(), c.expectStart ? 1u : 0u);
  // The new text is saved in every case, into the configuration that was there.
  ASSERT_EQ(ours().size(), 1u);
  EXPECT_EQ(ours()[0].protocol->providerConfiguration.value("configContent"), "NEW");
  EXPECT_EQ(channel->cachedManager, saved);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OldTunnel,
    ::testing::Values(OldTunnelCase{"goes_down",
                                    {{0, VpnStatus::Disconnecting}, {800, VpnStatus::Disconnected}},
                                    true,
                                    900},
                      OldTunnelCase{"stays_connected", {}, false, 6000},
                      OldTunnelCase{"stays_disconnecting", {{0, VpnStatus::Disconnecting}}, true, 6150}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StartSequence, OnDemandTruthTable) {
  struct Row {
    bool killSwitch, reconnect, onDemand;
  };
  for (const Row r :
       {Row{false, false, false}, Row{true, false, true}, Row{false, true, true}, Row{true, true, true}}) {
    SCOPED_TRACE(testing::Message() << "killSwitch=" << r.killSwitch << " reconnect=" << r.reconnect);
    if (!channel) channel = std::make_unique<TunnelChannel>();
    registerChannel();
    ChannelMap args = *startArgs().asMap();
    args.set("killSwitch", r.killSwitch);
    args.set("reconnectOnDrop", r.reconnect);
    const std::size_t savesBefore = net.saves.size();
    auto out = call(QStringLiteral("start"), args);
    run(1000);
    ASSERT_FALSE(out->error);
    ASSERT_EQ(net.saves.size(), savesBefore + 1);
    const ManagerSnapshot& s = net.saves.back();
    EXPECT_EQ(s.onDemandEnabled, r.onDemand);
    EXPECT_EQ(s.onDemandRules.size(), r.onDemand ? 1u : 0u);
    EXPECT_EQ(s.protocol->providerConfiguration.value("onDemand"), r.onDemand ? "on" : "off");
    channel.reset();
  }
}

TEST_F(StartSequence, ManagersAreReusedAndStaleConfigurationsCleanedUp) {
  ManagerSnapshot legacy = ManagerSnapshot::tunnelProvider(kLegacyBundleId);
  auto legacyManager = net.addSaved(legacy);
  net.setStatus(legacyManager->connection(), VpnStatus::Connected, false);
  ManagerSnapshot ike;
  ike.protocol =
      netext::ProtocolSnapshot{netext::ProtocolSnapshot::Kind::IkeV2, {}, "vpn.example.net", {}, false};
  net.addSaved(ike);
  ManagerSnapshot noIdentifier = ManagerSnapshot::tunnelProvider("x");
  noIdentifier.protocol->providerBundleIdentifier.reset();
  net.addSaved(noIdentifier);
  ManagerSnapshot noProtocol;
  net.addSaved(noProtocol);
  auto mine = net.addSaved(ourSaved());

  registerChannel();
  // Registration alone removes the legacy configuration, stopping it first.
  EXPECT_EQ(net.savedSnapshots().size(), 4u);
  EXPECT_EQ(net.stopCalls, 1);
  EXPECT_TRUE(
      log.contains("[zorvtrace] removing stale VPN config from the other channel: com.zorv.vpn.tunnel"));

  for (int i = 0; i < 2; ++i) {
    auto out = call(QStringLiteral("start"), startArgs(QStringLiteral("T%1").arg(i)));
    run(1000);
    ASSERT_FALSE(out->error);
    ASSERT_EQ(ours().size(), 1u);
    EXPECT_EQ(ours()[0].id, mine->systemId);
    EXPECT_EQ(channel->cachedManager, mine);
    if (i == 0) net.setStatus(mine->connection(), VpnStatus::Disconnected, false);
  }
  EXPECT_EQ(net.savedSnapshots().size(), 4u) << "other apps' profiles are left alone";
}

TEST_F(StartSequence, FailedStaleRemovalIsLoggedAndTheStartGoesOn) {
  net.addSaved(ManagerSnapshot::tunnelProvider(kLegacyBundleId));
  net.failCall(Op::Remove, 1, netError("busy"));
  net.failCall(Op::Remove, 2, netError("still busy"));
  registerChannel();
  auto out = call(QStringLiteral("start"), startArgs());
  run(1000);
  EXPECT_FALSE(out->error);
  EXPECT_EQ(log.count("[zorvtrace] stale config removal failed: busy"), 1);
  EXPECT_EQ(log.count("[zorvtrace] stale config removal failed: still busy"), 1);
}

TEST_F(StartSequence, ApprovalAnswersAfterTheAlertAndTheLateSuccessOnlyLogs) {
  sys.scripts[Kind::Activation] = {Event::needsApproval()};
  alerts.responses = {desktop::kAlertSecondButtonReturn};
  registerChannel();
  auto out = call(QStringLiteral("start"), startArgs());
  run(100);
  ASSERT_EQ(out->answers, 1);
  EXPECT_EQ(out->code(), "sysext_needs_approval");
  EXPECT_EQ(out->message(), kApprovalMessage);
  EXPECT_EQ(alerts.shown.size(), 1u);
  EXPECT_TRUE(urls.attempted.empty());
  EXPECT_FALSE(channel->startInFlight);

  sys.finish(sys.latest(Kind::Activation, kProviderBundleId));
  run(1000);
  EXPECT_EQ(out->answers, 1);
  EXPECT_TRUE(log.contains("[zorvtrace] sysext approved after the fact — awaiting a fresh Connect"));
  EXPECT_TRUE(net.saves.empty());
  EXPECT_EQ(misuse, 0);

  sys.scripts[Kind::Activation] = {Event::finish(sysext::RequestResult::WillCompleteAfterReboot)};
  auto again = call(QStringLiteral("start"), startArgs());
  run(1000);
  EXPECT_EQ(again->answers, 1);
  EXPECT_FALSE(again->error);
  EXPECT_TRUE(log.contains("[zorvtrace] didFinishWithResult raw=1"));
}

TEST_F(StartSequence, LateActivationSuccessDoesNotEndANewerStart) {
  sys.scripts[Kind::Activation] = {Event::needsApproval()};
  registerChannel();
  auto first = call(QStringLiteral("start"), startArgs());
  run(100);
  ASSERT_EQ(first->code(), "sysext_needs_approval");
  auto firstRequest = sys.latest(Kind::Activation, kProviderBundleId);

  sys.scripts.clear();  // the second activation stays pending
  auto second = call(QStringLiteral("start"), startArgs());
  run(100);
  ASSERT_TRUE(channel->startInFlight);

  sys.finish(firstRequest);
  run(100);
  EXPECT_TRUE(channel->startInFlight) << "the flag belongs to the second start";
  auto third = call(QStringLiteral("start"), startArgs());
  run(100);
  EXPECT_EQ(third->code(), "start_in_flight");

  sys.finish(sys.latest(Kind::Activation, kProviderBundleId));
  run(1000);
  EXPECT_EQ(second->answers, 1);
  EXPECT_FALSE(second->error);
  EXPECT_FALSE(channel->startInFlight);
}

TEST_F(StartSequence, ActivationThatNeverFinishesIsBoundedAt120Seconds) {
  sys.scripts.clear();
  registerChannel();
  auto out = call(QStringLiteral("start"), startArgs());
  run(119'900);
  EXPECT_FALSE(out->done());
  EXPECT_TRUE(channel->startInFlight);
  run(200);
  ASSERT_EQ(out->answers, 1);
  EXPECT_EQ(out->code(), "sysext_failed");
  EXPECT_TRUE(out->message().startsWith("System extension not approved: "));
  EXPECT_FALSE(channel->startInFlight);
  // A success arriving after that is the late case: it only logs.
  sys.finish(sys.latest(Kind::Activation, kProviderBundleId));
  run(100);
  EXPECT_TRUE(net.saves.empty());
  EXPECT_EQ(out->answers, 1);
}

TEST_F(StartSequence, AnApprovalAlertLeftOpenPastTheBoundStillAnswersNeedsApproval) {
  // The alert stays open while the app goes on running: nothing is answered until it closes.
  struct SlowUser : desktop::AlertPresenter {
    void present(const desktop::Alert&, Dismissed d) override { dismissed = std::move(d); }
    Dismissed dismissed;
  } slowUser;
  desktop::services().alerts = &slowUser;
  sys.scripts[Kind::Activation] = {Event::needsApproval()};
  registerChannel();
  auto out = call(QStringLiteral("start"), startArgs());
  run(100);
  ASSERT_TRUE(slowUser.dismissed);
  EXPECT_FALSE(out->done()) << "the alert does not block, and the start waits for it";
  run(kActivationTimeoutMs + 10'000);
  EXPECT_FALSE(out->done());
  EXPECT_TRUE(channel->startInFlight);
  slowUser.dismissed(desktop::kAlertSecondButtonReturn);
  run(0);
  ASSERT_EQ(out->answers, 1);
  EXPECT_EQ(out->code(), "sysext_needs_approval");
  EXPECT_FALSE(channel->startInFlight);
  EXPECT_TRUE(urls.attempted.empty());
}

TEST_F(StartSequence, CompletionsOnWorkerThreadsOrLateStillAnswerOnTheMainThread) {
  for (auto delivery : {Delivery::Worker, Delivery::Late}) {
    SCOPED_TRACE(static_cast<int>(delivery));
    net.setDelivery(delivery, 700);
    net.setDelivery(Op::Notify, delivery);
    if (!channel) channel = std::make_unique<TunnelChannel>();
    registerChannel();
    run(1000);
    auto start = call(QStringLiteral("start"), startArgs());
    run(10'000);
    ASSERT_EQ(start->answers, 1);
    EXPECT_FALSE(start->error) << start->message().toStdString();
    auto stats = call(QStringLiteral("status"));
    auto stop = call(QStringLiteral("stop"));
    run(10'000);
    EXPECT_EQ(stats->value, ChannelValue("connected"));
    EXPECT_EQ(stop->answers, 1);
    EXPECT_FALSE(stop->error);
    channel.reset();
  }
  EXPECT_EQ(hostSide.offMain, 0);
  EXPECT_EQ(misuse, 0);
}

class StopSequence : public HostFixture {
 protected:
  void SetUp() override {
    ManagerSnapshot s = ourSaved();
    s.onDemandEnabled = true;
    s.onDemandRules = {netext::RuleSnapshot{}};
    mine = net.addSaved(s);
    net.setStatus(mine->connection(), VpnStatus::Connected, false);
    registerChannel();
  }
  std::shared_ptr<netext::TunnelProviderManager> mine;
};

TEST_F(StopSequence, ClearsOnDemandThenStops) {
  auto out = call(QStringLiteral("stop"));
  run(1000);
  EXPECT_EQ(out->answers, 1);
  EXPECT_TRUE(out->value->isNull());
  EXPECT_FALSE(ours()[0].onDemandEnabled);
  EXPECT_TRUE(ours()[0].onDemandRules.empty());
  EXPECT_EQ(net.stopCalls, 1);
  EXPECT_EQ(mine->connection()->systemStatus(), VpnStatus::Disconnected);
}

TEST_F(StopSequence, KeepOnDemandOnlyStopsAndTheSystemMayBringItBack) {
  net.onDemandRestarts = true;
  auto out = call(QStringLiteral("stop"), ChannelMap{{"keepOnDemand", true}});
  run(200);
  EXPECT_FALSE(out->error);
  EXPECT_TRUE(net.saves.empty());
  EXPECT_TRUE(ours()[0].onDemandEnabled);
  EXPECT_EQ(net.stopCalls, 1);
  run(1000);
  EXPECT_EQ(mine->connection()->systemStatus(), VpnStatus::Connected);
}

TEST_F(StopSequence, OneFailedSaveIsRetriedAndTwoAreLogged) {
  net.failCall(Op::Save, 1, netError("locked"));
  auto out = call(QStringLiteral("stop"));
  run(1000);
  EXPECT_FALSE(out->error);
  EXPECT_EQ(net.saves.size(), 2u);
  EXPECT_FALSE(ours()[0].onDemandEnabled);
  EXPECT_EQ(net.stopCalls, 1);
  EXPECT_TRUE(log.startingWith("[zorvtrace] stop:").isEmpty());

  net.failCall(Op::Save, 3, netError("locked"));
  net.failCall(Op::Save, 4, netError("still locked"));
  net.setStatus(mine->connection(), VpnStatus::Connected, false);
  auto again = call(QStringLiteral("stop"));
  run(1000);
  EXPECT_EQ(again->answers, 1);
  EXPECT_FALSE(again->error);
  EXPECT_EQ(net.stopCalls, 2);
  const QStringList lines = log.startingWith("[zorvtrace] stop:");
  ASSERT_EQ(lines.size(), 1);
  EXPECT_TRUE(lines[0].contains("still locked"));
}

TEST_F(StopSequence, LoadFailureAndNothingSaved) {
  net.failCall(Op::LoadAll, net.callCount(Op::LoadAll) + 1, netError("no access"));
  auto failed = call(QStringLiteral("stop"));
  run(100);
  EXPECT_EQ(failed->code(), "load_failed");
  EXPECT_EQ(failed->message(), "no access");

  mine->removeFromPreferences([](std::optional<NetError>) {});
  run(100);
  auto nothing = call(QStringLiteral("stop"));
  run(100);
  EXPECT_FALSE(nothing->error);
  EXPECT_EQ(net.stopCalls, 0);
}

}  // namespace
}  // namespace zorv::host::test
