/*
 * Checks the planner's bookkeeping between dials: how dead transports and failed leads expire, how
 * long a good transport is remembered, which transport and address count as active for the current
 * dial, and what a per-dial reset clears and keeps. State is set directly through the
 * failure-memory and dial-state accessors, then read back through the planner's helpers. The last
 * tests leave collaborator slots null and check that the planner falls back to the credential
 * state, the network monitor and the tunnel counters.
 */
#include <gtest/gtest.h>

#include "app/config/device_session.h"
#include "app/connection/network_monitor.h"
#include "app/connection/probe_meter.h"
#include "platform/core/crypto.h"
#include "support/scripted_interface_lister.h"
#include "app/connection/planner/link_resolver.h"
#include "support/planner_doubles.h"
#include "support/qt_printers.h"

namespace zorv {
namespace {

constexpr std::int64_t kHour = 3'600'000;

class PlannerStateTest : public test::PlannerTest {
 protected:
  FailureMemory& mem() { return failureMemory(); }
  DialState& dial() { return dialState(); }
};

TEST_F(PlannerStateTest, DeadTransportsExpireWhileTheyAreFiltered) {
  // A deadline equal to now still counts as dead. Earlier deadlines are pruned by the read, so cdn
  // and xhttp vanish from the map.
  mem()._transportDeadUntil.set("cdn", now() - 1);
  mem()._transportDeadUntil.set("tuic", now());
  mem()._transportDeadUntil.set("xhttp", now() - 5);
  mem()._transportDeadUntil.set("hysteria2", now() + 10);
  EXPECT_EQ(recentlyDeadTransports(), (QSet<QString>{"tuic", "hysteria2"}));
  EXPECT_EQ(mem()._transportDeadUntil.keys(), (std::vector<QString>{"tuic", "hysteria2"}));
  // A query with an explicit time uses that time: hysteria2 is dead through now+10 and expired at
  // now+11, and that query also removes its entry.
  EXPECT_TRUE(_transportRecentlyDead("hysteria2", now() + 10));
  EXPECT_FALSE(_transportRecentlyDead("hysteria2", now() + 11));
  EXPECT_FALSE(mem()._transportDeadUntil.contains("hysteria2"));
  EXPECT_FALSE(_transportRecentlyDead("shadowsocks"));
}

TEST_F(PlannerStateTest, RememberedTransportsLastTwelveHours) {
  // The window is half-open: 12 h − 1 ms is still remembered, while exactly 12 h or a missing
  // timestamp is not. A remembered reality is not returned as the good transport, yet it still
  // counts as a device memory; an empty name counts as neither.
  struct Case {
    QString transport;
    std::optional<std::int64_t> ageMs;
    QString remembered;
    bool remembers;
  } cases[] = {
      {"tuic", 0, "tuic", true},       {"tuic", 12 * kHour - 1, "tuic", true},
      {"tuic", 12 * kHour, "", false}, {"tuic", std::nullopt, "", false},
      {"reality", 0, "", true},        {"", 0, "", false},
  };
  for (const auto& c : cases) {
    mem()._lastGoodTransport = c.transport;
    // The age is turned into an absolute timestamp before now.
    mem()._lastGoodTransportAt = c.ageMs ? std::optional<std::int64_t>(now() - *c.ageMs) : std::nullopt;
    EXPECT_EQ(rememberedGoodTransport(), c.remembered) << c.transport.toStdString();
    EXPECT_EQ(_deviceRemembersATransport(), c.remembers) << c.transport.toStdString();
  }
}

TEST_F(PlannerStateTest, LeadsAndChainPicks) {
  EXPECT_EQ(leadKey("198.51.100.7", "tuic"), "tuic@198.51.100.7");
  // Failed leads last under ten minutes: the entry exactly 600,000 ms old is already gone, while
  // one a millisecond younger remains.
  mem()._leadFailedSincePayload.set("a@1", now() - 600'000);
  mem()._leadFailedSincePayload.set("b@2", now() - 599'999);
  EXPECT_EQ(_failedLeadsNow(), QSet<QString>{"b@2"});

  dial()._lastChainPick = "cdn";
  // Burning moves the last pick into the tried list and clears it. A second burn of the same name
  // adds no duplicate, and burning with nothing picked adds nothing.
  _burnLastChainPick();
  dial()._lastChainPick = "cdn";
  _burnLastChainPick();
  _burnLastChainPick();
  EXPECT_EQ(dial()._chainTried, QStringList{"cdn"});
  EXPECT_EQ(dial()._lastChainPick, "");
}

TEST_F(PlannerStateTest, ActiveTransportAndAddress) {
  apply(R"({"hysteria2": {"server": "198.51.100.20", "password": "p"}})");
  const QString ssServer = config().shadowsocksFor("hk-1").server;
  ASSERT_FALSE(ssServer.isEmpty());
  // With no dialed transport, the active one is reality, or cdn when a CDN host is set, or
  // hysteria2 when UDP is primary, even over a CDN host. In the UDP case the address comes from
  // the hysteria2 block. A route IP gives the address for its transport, shadowsocks falls back to
  // the node's shadowsocks server, and tuic without a block and webproxy have no address.
  struct Case {
    const char* what;
    QString transport;
    bool udp;
    std::optional<QString> cdnHost;
    std::optional<QString> entryIp;
    QString routeIp;
    QString active, address;
  } cases[] = {
      {"reality", "", false, std::nullopt, QString("203.0.113.1"), "", "reality", "203.0.113.1"},
      {"reality, no address", "", false, std::nullopt, std::nullopt, "", "reality", ""},
      {"cdn", "", false, QString("front.example"), QString(""), "", "cdn", ""},
      {"udp primary", "", true, QString("front.example"), QString(""), "", "hysteria2", "198.51.100.20"},
      {"hysteria2 on a route", "hysteria2", false, std::nullopt, QString(""), "198.51.100.21", "hysteria2",
       "198.51.100.21"},
      {"shadowsocks block", "shadowsocks", false, std::nullopt, QString(""), "", "shadowsocks", ssServer},
      {"tuic without a block", "tuic", false, std::nullopt, QString(""), "", "tuic", ""},
      {"webproxy", "webproxy", false, std::nullopt, QString(""), "", "webproxy", ""},
  };
  for (const auto& c : cases) {
    dial()._dialedNodeId = "hk-1";
    dial()._dialedTransport = c.transport;
    dial()._udpPrimary = c.udp;
    dial()._dialedCdnHost = c.cdnHost;
    dial()._dialedEntryIp = c.entryIp;
    // Cleared every row so that a route from one case cannot feed the next.
    dial()._dialedRouteIps.clear();
    if (!c.routeIp.isEmpty()) dial()._dialedRouteIps.set(c.transport, c.routeIp);
    EXPECT_EQ(_activeTransport(), c.active) << c.what;
    EXPECT_EQ(_activeEntryIp(), c.address) << c.what;
  }
}

TEST_F(PlannerStateTest, PerDialResetClearsTheDialAndRunsEveryCallbackOnce) {
  int ran = 0;
  registerPerDialReset([&] { ++ran; });
  dial()._dialedNodeId = "hk-1";
  dial()._dialedEntryIp = "203.0.113.1";
  dial()._dialedCdnHost = "front.example";
  dial()._dialedTransport = "tuic";
  dial()._dialPinned = true;
  dial()._lastChainPick = "tuic";
  dial()._dialIsNarrowProbe = true;
  dial()._dialedRouteIps.set("tuic", "198.51.100.1");
  dial()._chainTried = {"cdn"};
  dial()._dialedLeadKey = "tuic@198.51.100.1";
  dial()._chainCycles = 1;
  // Runs the registered callback and the two collaborators once each. The tried list, lead key and
  // cycle count belong to the whole chain.
  resetPerDialState();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(rec.forgetUplink, 1);
  EXPECT_EQ(rec.cancelLastGood, 1);
  EXPECT_EQ(dial()._dialedNodeId, "");
  EXPECT_EQ(dial()._dialedEntryIp, std::nullopt);
  EXPECT_EQ(dial()._dialedCdnHost, std::nullopt);
  EXPECT_EQ(dial()._dialedTransport, "");
  EXPECT_FALSE(dial()._dialPinned);
  EXPECT_EQ(dial()._lastChainPick, "");
  EXPECT_FALSE(dial()._dialIsNarrowProbe);
  EXPECT_TRUE(dial()._dialedRouteIps.empty());
  // What outlives one dial stays.
  EXPECT_EQ(dial()._chainTried, QStringList{"cdn"});
  EXPECT_EQ(dial()._dialedLeadKey, "tuic@198.51.100.1");
  EXPECT_EQ(dial()._chainCycles, 1);
}

TEST_F(PlannerStateTest, AnUnboundCollaboratorFailsLoudly) {
  // With an empty set of collaborators, the reset throws a StateError naming the slot it reached,
  // here cancelLastGoodDetection.
  setPlannerCollaborators({});
  try {
    resetPerDialState();
    FAIL() << "no error";
  } catch (const StateError& e) {
    EXPECT_EQ(e.message(), "planner: cancelLastGoodDetection is not bound");
  }
}

TEST_F(PlannerStateTest, TheCredentialTrialDefaultsToTheCredentialState) {
  PlannerCollaborators c = test::plannerDoubles(rec, store);
  c.deviceUuid = nullptr;
  c.readUuidTrial = nullptr;
  c.writeUuidTrial = nullptr;
  // With the UUID slots null, the planner reads and writes the trial through CredentialState.
  // Starting from three dials without UUID traffic, one resolution makes it four and marks the
  // UUID abandoned.
  setPlannerCollaborators(c);
  // CredentialState is process-wide, so it is reset both before and after this test.
  CredentialState::resetForTesting();
  credentialState()._deviceUuid = test::kTestUuid;
  credentialState()._dialsSinceUuidTraffic = 3;
  apply(R"({"entry_ips": {"hk-1": ["45.76.1.1"]}})");
  auto run = test::start(_resolveLink("hk-1"));
  vc.clock.advance(100);
  ASSERT_TRUE(run->done);
  EXPECT_EQ(credentialState()._dialsSinceUuidTraffic, 4);
  EXPECT_TRUE(credentialState()._deviceUuidAbandoned);
  CredentialState::resetForTesting();
}

TEST_F(PlannerStateTest, TheNetworkKeyAndTheUplinkDefaultToTheMonitors) {
  PlannerCollaborators c = test::plannerDoubles(rec, store);
  c.currentDigest = nullptr;
  c.forgetLiveUplink = nullptr;
  setPlannerCollaborators(c);
  test::ScriptedInterfaceLister lister;
  lister.setInterfaces({{"en0", false, {"192.0.2.10"}}});
  const QString digest = PollingNetworkMonitor::currentDigest();
  ASSERT_FALSE(digest.isEmpty());
  // The bench network key is the first 16 hex characters of the digest's SHA-256. When the
  // interface listing fails, the key is empty.
  EXPECT_EQ(_benchNetworkKey(), sha256Hex(digest.toUtf8()).left(16));
  lister.failNext();
  EXPECT_EQ(_benchNetworkKey(), "");

  TunnelCounters::resetForTesting();
  TunnelCounters::instance().note(100, 100);
  // A total of 900 over rx 200 counts as uplink, which latches. The reset then clears the latch
  // through the default forgetLiveUplink binding.
  TunnelCounters::instance().note(200, 900);
  const bool sawBefore = TunnelCounters::instance().sawLiveUplink();
  resetPerDialState();
  EXPECT_FALSE(TunnelCounters::instance().sawLiveUplink());
  EXPECT_TRUE(sawBefore);
  TunnelCounters::resetForTesting();
}

}  // namespace
}  // namespace zorv
