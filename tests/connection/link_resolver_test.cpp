/*
 * Tests _resolveLink, which turns a node id, "auto" or a group id into a share link and records
 * what it chose in the dial state. One table walks each resolution path: device pin, forced CDN,
 * own lead, server live-route lead, entry pool, node escalation, transport chain and narrow probe.
 * Other tests cover chain exhaustion and re-arming, forced escalation, the sticky last good
 * address, automatic and group choice, credential abandonment, the configuration-fetch waits, the
 * per-dial reset, and a dial overtaken by a newer one.
 */
#include <gtest/gtest.h>

#include "app/config/builtin_entries.h"
#include "app/connection/planner/link_resolver.h"
#include "support/planner_doubles.h"
#include "support/qt_printers.h"

namespace zorv {
namespace {

using test::baseLinkOf;
using test::ScriptedTcpConnector;

// The entry addresses of kBase; hk-1 has two and mr-1 one.
const QString kHk1 = "45.76.1.1", kHk2 = "45.76.1.2", kMr1 = "95.179.1.1";

// The chain order reality>cdn>hysteria2>shadowsocks appears in the config log lines below.
const char* kBase = R"({
  "servers": [{"id": "hk-1", "city": "Hong Kong"}, {"id": "mr-1", "city": "Marseille"}],
  "entry_ips": {"hk-1": ["45.76.1.1", "45.76.1.2"], "mr-1": ["95.179.1.1"]},
  "transport_chain": ["reality", "cdn", "hysteria2", "shadowsocks"]
})";

// Expected link for a pool dial: the node's base link pointed at ip:443 with the firefox
// fingerprint.
QString entryLink(const QString& id, const QString& ip) {
  return withFingerprint(shareLinkWithEndpoint(baseLinkOf(id), ip, 443), "firefox");
}

// Expected link for a CDN dial: the test CDN link with the device UUID and the firefox
// fingerprint.
QString cdnDialLink() {
  return withFingerprint(withUuid(test::kTestCdnLink, test::kTestUuid), "firefox");
}

class LinkResolverTest : public test::PlannerTest {
 public:
  void SetUp() override {
    PlannerTest::SetUp();
    // A device UUID gives the credential-needing transports their credential; one row clears it to
    // make the pin unusable.
    rec.deviceUuid = test::kTestUuid;
  }
  // Benches each address for 5 minutes (300000 ms) on the node-failover rule.
  void bench(const QStringList& addresses) {
    for (const QString& a : addresses)
      failureMemory()._penalizedIps.set(a, {"k", now() + 300'000, "node-failover"});
  }
  struct Run {
    std::optional<QString> link;
    std::exception_ptr error;
    std::int64_t atMs;
  };
  // Starts a dial and drives the clock until it ends.
  Run resolve(const QString& nodeId) {
    const std::int64_t start = vc.clock.monotonicMs();
    auto run = test::start(_resolveLink(nodeId));
    VirtualClock::flush();
    while (!run->done && vc.clock.monotonicMs() - start < 60'000) vc.clock.advance(10);
    return {run->value, run->error, vc.clock.monotonicMs() - start};
  }
  DialState& dial() { return dialState(); }
};

// An empty string for entryIp or entryNode makes an engaged optional holding "", not nullopt, so
// such rows expect the dial state to hold an empty string.
struct Row {
  const char* what;
  const char* json;
  std::function<void(LinkResolverTest&)> prepare;
  QString nodeId;
  QString link;
  QString node;
  std::optional<QString> entryIp;
  std::optional<QString> entryNode;
  QString transport;
  QStringList lines;
  // Log fragments that must not appear for the row.
  QStringList absent = {};
};

TEST_F(LinkResolverTest, EveryPathOfTheResolution) {
  const auto none = [](LinkResolverTest&) {};
  const auto benchHk2 = [](LinkResolverTest& t) { t.bench({kHk2}); };
  const auto benchAll = [](LinkResolverTest& t) { t.bench({kHk1, kHk2, kMr1}); };
  const char* cdnAuto = R"({"cdn_mode": "auto",
      "cdn_fallback_link": "vless://11111111-2222-3333-4444-555555555555@104.16.1.1:443?type=ws#cdn"})";
  const Row rows[] = {
      {"pin usable",
       R"({"force_transport_devices": {"device-1": "shadowsocks"}})",
       none,
       "auto",
       baseLinkOf("hk-1"),
       "hk-1",
       "",
       "",
       "shadowsocks",
       {"pin: shadowsocks — ops pinned this device to one transport, so this dial has NO group and NO "
        "failover"}},
      {"pin without credential",
       R"({"force_transport_devices": {"device-1": "hysteria2"}})",
       [](LinkResolverTest& t) {
         // Without the UUID, hysteria2 lacks its credential, so the pin is logged unusable and
         // ignored. Benching hk-1's second address makes the pool dial 45.76.1.1.
         t.rec.deviceUuid.clear();
         t.bench({kHk2});
       },
       "hk-1",
       entryLink("hk-1", kHk1),
       "hk-1",
       kHk1,
       "hk-1",
       "",
       {"pin: hysteria2 NOT usable here (cred=false endpoint=false platform=true) — ignoring the pin"}},
      {"pin to cdn is ignored silently",
       R"({"force_transport_devices": {"device-1": "cdn"}})",
       benchHk2,
       "hk-1",
       entryLink("hk-1", kHk1),
       "hk-1",
       kHk1,
       "hk-1",
       "",
       {},
       {"pin:"}},
      {"forced cdn",
       R"({"cdn_mode": "force",
           "cdn_fallback_link": "vless://11111111-2222-3333-4444-555555555555@104.16.1.1:443?type=ws#cdn"})",
       [](LinkResolverTest& t) { t.rec.cdnLink = test::kTestCdnLink; },
       "auto",
       cdnDialLink(),
       "hk-1",
       "",
       "",
       "",
       {}},
      {"forced cdn without a valid link",
       R"({"cdn_mode": "force",
           "cdn_fallback_link": "vless://11111111-2222-3333-4444-555555555555@104.16.1.1:443?type=ws#cdn"})",
       benchHk2,
       "hk-1",
       entryLink("hk-1", kHk1),
       "hk-1",
       kHk1,
       "hk-1",
       "",
       {}},
      {"own lead cdn",
       cdnAuto,
       [](LinkResolverTest& t) {
         // An own CDN lead also needs a CDN link to build the dial.
         t.rec.lead = "cdn";
         t.rec.cdnLink = test::kTestCdnLink;
       },
       "hk-1",
       cdnDialLink(),
       "hk-1",
       "",
       "",
       "",
       {"lead: cdn — it carried real bulk here recently (host=front.cdn.zorv.example)"}},
      {"own lead tuic",
       nullptr,
       [](LinkResolverTest& t) {
         t.rec.lead = "tuic";
         // With no transport marked not ready, tuic counts as ready and its own lead is taken.
         t.rec.notReady.clear();
       },
       "hk-1",
       baseLinkOf("hk-1"),
       "hk-1",
       "",
       "",
       "tuic",
       {"lead: tuic — it carried real bulk here recently"}},
      {"own lead not usable skips the server lead",
       R"({"live_routes": [{"transport": "reality", "server_id": "hk-1", "ip": "45.76.1.2", "kbps": 900}]})",
       [](LinkResolverTest& t) { t.rec.lead = "tuic"; },
       "hk-1",
       entryLink("hk-1", kHk2),
       "hk-1",
       kHk2,
       "hk-1",
       "",
       {},
       {"lead:"}},
      {"server lead on reality",
       R"({"live_routes": [{"transport": "reality", "server_id": "hk-1", "ip": "45.76.1.2", "kbps": 900,
                            "age_s": 330}]})",
       none,
       "hk-1",
       entryLink("hk-1", kHk2),
       "hk-1",
       kHk2,
       "hk-1",
       "",
       {"lead: reality on 45.76.1.2 — 900 kbit/s for other devices here 5m ago"}},
      {"server lead on another transport, operator-set",
       R"({"live_routes": [{"transport": "shadowsocks", "server_id": "hk-1", "ip": "45.76.1.1", "src": "admin"}]})",
       none,
       "hk-1",
       baseLinkOf("hk-1"),
       "hk-1",
       "",
       "",
       "shadowsocks",
       {"lead: shadowsocks on 45.76.1.1 — (operator-set for this country, not a measurement)"}},
      {"server lead on a benched address is filtered",
       R"({"live_routes": [{"transport": "shadowsocks", "server_id": "hk-1", "ip": "45.76.1.2", "kbps": 5}]})",
       benchHk2,
       "hk-1",
       entryLink("hk-1", kHk1),
       "hk-1",
       kHk1,
       "hk-1",
       "",
       {},
       {"lead:"}},
      {"pool", nullptr, benchHk2, "hk-1", entryLink("hk-1", kHk1), "hk-1", kHk1, "hk-1", "", {}, {"entry:"}},
      {"unknown node dials hk-1's pool",
       nullptr,
       benchHk2,
       "xx-9",
       entryLink("xx-9", kHk1),
       "xx-9",
       kHk1,
       "xx-9",
       "",
       {}},
      {"udp primary names no entry",
       nullptr,
       [](LinkResolverTest& t) {
         t.bench({kHk2});
         // A UDP-primary dial still gets the pool link but records no entry address or entry node.
         t.rec.udpPrimary = true;
       },
       "hk-1",
       entryLink("hk-1", kHk1),
       "hk-1",
       "",
       "",
       "",
       {}},
      {"node escalation",
       nullptr,
       [](LinkResolverTest& t) {
         // Both hk-1 addresses are benched, so the dial escalates to mr-1's address.
         t.bench({kHk1, kHk2});
       },
       "hk-1",
       entryLink("mr-1", kMr1),
       "mr-1",
       kMr1,
       "mr-1",
       "",
       {}},
      {"chain pick",
       nullptr,
       benchAll,
       "hk-1",
       baseLinkOf("hk-1"),
       "hk-1",
       "",
       "hk-1",
       "shadowsocks",
       {"chain: shadowsocks selected"}},
      {"chain walk skips a transport already tried",
       nullptr,
       [](LinkResolverTest& t) {
         t.bench({kHk1, kHk2, kMr1});
         t.rec.notReady.clear();
         // hysteria2 is marked as tried, so the chain walk passes over it to shadowsocks.
         t.dial()._chainTried = {"hysteria2"};
       },
       "hk-1",
       baseLinkOf("hk-1"),
       "hk-1",
       "",
       "hk-1",
       "shadowsocks",
       {"chain: shadowsocks selected"},
       {"chain: hysteria2"}},
      {"chain pick cdn",
       cdnAuto,
       [](LinkResolverTest& t) {
         t.bench({kHk1, kHk2, kMr1});
         // Every address is benched and a CDN link exists, so the chain picks cdn.
         t.rec.cdnLink = test::kTestCdnLink;
       },
       "hk-1",
       cdnDialLink(),
       "hk-1",
       "",
       "",
       "",
       {"chain: cdn selected (host=front.cdn.zorv.example)"}},
      {"narrow probe",
       nullptr,
       [](LinkResolverTest& t) {
         t.bench({kHk1, kHk2, kMr1});
         // With shadowsocks unbuildable and everything else spent, tuic is dialed as a narrow
         // probe before its propagation window ends.
         t.rec.notBuildable = {"shadowsocks"};
         t.rec.probe = "tuic";
       },
       "hk-1",
       baseLinkOf("hk-1"),
       "hk-1",
       "",
       "hk-1",
       "tuic",
       {"chain: probing tuic even though the propagation window has not elapsed — everything else is spent "
        "and the "
        "alternative is re-dialing a penalised endpoint. A failure here is NOT reported to the control "
        "plane."}},
  };
  for (const Row& r : rows) {
    // Each row restarts the fixture so benches, leads and log lines do not carry over.
    SetUp();
    // The row's configuration is applied on both sides of the base, so its keys end up set after
    // kBase.
    if (r.json) apply(r.json);
    apply(kBase);
    if (r.json) apply(r.json);
    r.prepare(*this);
    const Run run = resolve(r.nodeId);
    ASSERT_FALSE(run.error) << r.what;
    EXPECT_EQ(run.link.value_or("<none>"), r.link) << r.what;
    EXPECT_EQ(dial()._dialedNodeId, r.node) << r.what;
    EXPECT_EQ(dial()._dialedEntryIp, r.entryIp) << r.what;
    EXPECT_EQ(dial()._dialedEntryNode, r.entryNode) << r.what;
    EXPECT_EQ(dial()._dialedTransport, r.transport) << r.what;
    for (const QString& line : r.lines) EXPECT_TRUE(rec.logged(line)) << r.what << ": " << line.toStdString();
    for (const QString& part : r.absent)
      EXPECT_FALSE(rec.logged(part)) << r.what << ": " << part.toStdString();
    // No logged line may contain the device id or the device UUID.
    for (const QString& line : rec.lines) {
      EXPECT_FALSE(line.contains("device-1")) << r.what;
      EXPECT_FALSE(line.contains(test::kTestUuid)) << r.what;
    }
    TearDown();
  }
}

TEST_F(LinkResolverTest, ChoicesOfThePathsAreKeptInTheDialState) {
  apply(kBase);
  apply(R"({"force_transport_devices": {"device-1": "webproxy"}})");
  resolve("mr-1");
  EXPECT_TRUE(dial()._dialPinned);

  apply(R"({"force_transport_devices": {},
            "live_routes": [{"transport": "reality", "server_id": "hk-1", "ip": "45.76.1.2"}]})");
  resolve("hk-1");
  EXPECT_FALSE(dial()._dialPinned);
  EXPECT_EQ(dial()._dialedLeadKey, "reality@45.76.1.2");
  EXPECT_EQ(dial()._lastChainPick, "reality");
  EXPECT_EQ(dial()._dialedRouteIps.keys(),
            (std::vector<QString>{"hysteria2", "tuic", "xhttp", "shadowsocks"}));

  bench({kHk1, kHk2, kMr1});
  rec.notBuildable = {"shadowsocks"};
  rec.probe = "tuic";
  resolve("hk-1");
  EXPECT_TRUE(dial()._dialIsNarrowProbe);
  EXPECT_EQ(dial()._lastChainPick, "tuic");
  // Three resolves in this test, so the dial sequence is 3.
  EXPECT_EQ(dial()._dialSeq, 3);
}

// With every address benched, shadowsocks unbuildable and cdn already tried, each resolve exhausts
// the chain. It then re-arms it (cycle count n, tried set emptied) and dials one of hk-1's benched
// addresses anyway.
TEST_F(LinkResolverTest, AnExhaustedChainReArmsAndDialsTheBenchedPool) {
  apply(kBase);
  bench({kHk1, kHk2, kMr1});
  rec.notBuildable = {"shadowsocks"};
  dial()._chainTried = {"cdn"};
  for (int n = 1; n <= 2; ++n) {
    rec.lines.clear();
    const Run run = resolve("hk-1");
    ASSERT_FALSE(run.error);
    EXPECT_TRUE(
        rec.logged("chain: EXHAUSTED — no transport available, dialing the raw (penalised) pool; ss=true "
                   "hy2=false cdn=false"));
    EXPECT_TRUE(
        rec.logged(QStringLiteral("chain: re-armed after a full cycle (n=%1) — every member is offered again "
                                  "on the next escalation")
                       .arg(n)));
    EXPECT_TRUE(rec.logged("is benched and is being dialed anyway — nothing in this pool is unbenched"));
    EXPECT_EQ(dial()._chainCycles, n);
    EXPECT_TRUE(dial()._chainTried.isEmpty());
    ASSERT_TRUE(dial()._dialedEntryIp);
    EXPECT_TRUE(*dial()._dialedEntryIp == kHk1 || *dial()._dialedEntryIp == kHk2);
    EXPECT_EQ(*run.link, entryLink("hk-1", *dial()._dialedEntryIp));
  }
  // While the chain has cycled, live routes no longer pick the address.
  apply(R"({"live_routes": [{"transport": "shadowsocks", "server_id": "hk-1", "ip": "45.76.1.1"}]})");
  failureMemory()._penalizedIps.clear();
  rec.lines.clear();
  resolve("hk-1");
  EXPECT_FALSE(rec.logged("lead:"));  // the shadowsocks route cannot be built here

  // A REALITY route that no server lead took: after a cycle the rotation names the address...
  apply(R"({"live_routes": [{"transport": "reality", "server_id": "hk-1", "ip": "45.76.1.2"}]})");
  // With server leads off and the chain cycled, rotation decides, so two dials name both hk-1
  // addresses.
  rec.serverLeads = false;
  QSet<QString> named;
  for (int i = 0; i < 2; ++i) {
    resolve("hk-1");
    named << dial()._dialedEntryIp.value_or("");
  }
  EXPECT_EQ(named, (QSet<QString>{kHk1, kHk2}));
  // ...where before any cycle the route names it every time.
  dial()._chainCycles = 0;
  for (int i = 0; i < 2; ++i) {
    resolve("hk-1");
    EXPECT_EQ(dial()._dialedEntryIp, kHk2);
  }
}

// A forced escalation skips the live pool for one resolve only. The flag is consumed, so the
// second resolve logs no forced line.
TEST_F(LinkResolverTest, AForcedEscalationSkipsALivePoolOnce) {
  apply(kBase);
  dial()._forceChainEscalation = true;
  const Run run = resolve("hk-1");
  ASSERT_FALSE(run.error);
  EXPECT_FALSE(dial()._forceChainEscalation);
  EXPECT_TRUE(
      rec.logged("chain: forced — the engine group owns the endpoint choice, so the pool can never empty; "
                 "escalating by transport instead"));
  // With a live pool, an untried "reality" is a chain member like any other.
  EXPECT_EQ(dial()._dialedTransport, "reality");
  EXPECT_TRUE(rec.logged("chain: reality selected"));
  EXPECT_EQ(*run.link, baseLinkOf("hk-1"));
  rec.lines.clear();
  resolve("hk-1");
  EXPECT_FALSE(rec.logged("chain: forced"));
}

TEST_F(LinkResolverTest, AStickyLastGoodAddressBeatsRotation) {
  apply(kBase);
  apply(R"({"sticky_last_good": true, "dead_tunnel_failover": true})");
  failureMemory()._lastGoodNode = "hk-1";
  failureMemory()._lastGoodIp = kHk2;
  for (int i = 0; i < 3; ++i) {
    resolve("hk-1");
    EXPECT_EQ(dial()._dialedEntryIp, kHk2);
  }
}

TEST_F(LinkResolverTest, AutomaticChoiceAndGroups) {
  apply(kBase);
  // mr-1's address is scripted with 20, below hk-1's 80 and 90, and auto picks mr-1.
  connector.script(kHk1, ScriptedTcpConnector::answer(80));
  connector.script(kHk2, ScriptedTcpConnector::answer(90));
  connector.script(kMr1, ScriptedTcpConnector::answer(20));
  EXPECT_EQ(resolve("auto").link, entryLink("mr-1", kMr1));
  EXPECT_EQ(dial()._dialedNodeId, "mr-1");

  // "grp:europe" resolves to the nodes whose region group is Europe. Two dials land on both nodes,
  // one each.
  apply(R"({"servers": [{"id": "g-1", "region_group": "Europe"}, {"id": "g-2", "region_group": "Europe"}],
            "entry_ips": {"g-1": ["95.179.2.1"], "g-2": ["95.179.2.2"]}})");
  QSet<QString> nodes;
  for (int i = 0; i < 2; ++i) {
    resolve("grp:europe");
    nodes.insert(dial()._dialedNodeId);
  }
  EXPECT_EQ(nodes, (QSet<QString>{"g-1", "g-2"}));  // rotating per group
}

// Without any applied configuration, auto dials hk-1 on one of its built-in entry addresses.
TEST_F(LinkResolverTest, AutoWithoutAnyConfigurationDialsHongKongsBuiltInAddresses) {
  const Run run = resolve("auto");
  ASSERT_FALSE(run.error);
  EXPECT_EQ(dial()._dialedNodeId, "hk-1");
  const std::optional<QStringList> builtin = builtinEntryIpsFor("hk-1");
  ASSERT_TRUE(builtin && dial()._dialedEntryIp);
  EXPECT_TRUE(builtin->contains(*dial()._dialedEntryIp));
  EXPECT_EQ(*run.link, entryLink("hk-1", *dial()._dialedEntryIp));
}

// Each dial without UUID traffic raises the counter, and the fourth dial abandons the credential.
// The fifth dial leaves the counter at 4.
TEST_F(LinkResolverTest, TheCredentialIsAbandonedAfterThreeDialsWithoutTraffic) {
  apply(kBase);
  for (int i = 1; i <= 4; ++i) {
    resolve("hk-1");
    EXPECT_EQ(rec.dialsSinceUuidTraffic, i);
    EXPECT_EQ(rec.uuidAbandoned, i == 4);
  }
  resolve("hk-1");
  EXPECT_EQ(rec.dialsSinceUuidTraffic, 4);
}

// --- Waits --------------------------------------------------------------------------------

TEST_F(LinkResolverTest, AHangingFetchIsWaitedForTwoSeconds) {
  apply(kBase);
  // A fetch that never answers is waited for exactly 2000 ms. The dial then goes on with cached
  // values, counts one fetch failure and marks the configuration awaited.
  rec.fetchResult = std::nullopt;
  const Run run = resolve("hk-1");
  ASSERT_FALSE(run.error);
  EXPECT_EQ(run.atMs, 2000);
  EXPECT_EQ(rec.lines.first(),
            "config: UNREACHABLE (using cached/baked values) after 2000ms (cc=? "
            "chain=reality>cdn>hysteria2>shadowsocks)");
  EXPECT_EQ(dial()._configFetchFailures, 1);
  EXPECT_TRUE(dial()._configAwaited);
}

TEST_F(LinkResolverTest, ASuccessfulFetchIsLoggedWithItsSourceAndCountry) {
  apply(kBase);
  // The log line shows the source, the country and the country the device reported; the 120 ms
  // fetch delay is also the dial's duration.
  config().configSource = "aws";
  config().cc = "de";
  config().lastFetchCc = "fr";
  rec.fetchDelayMs = 120;
  const Run run = resolve("hk-1");
  EXPECT_EQ(rec.lines.first(),
            "config: ok in 120ms via aws (cc=de (device said fr) chain=reality>cdn>hysteria2>shadowsocks)");
  EXPECT_EQ(run.atMs, 120);
}

// Failed fetches shorten the user-connect wait to 300 ms after repeated failures. A redial 10 s
// after the last dial starts no fetch and does not wait. 30 s after the last dial, a redial starts
// a background fetch again without waiting.
TEST_F(LinkResolverTest, RepeatedFailuresShortenTheWaitAndThenSkipTheRefresh) {
  apply(kBase);
  rec.fetchResult = std::nullopt;
  resolve("hk-1");
  _resetTransportChain();
  vc.clock.advance(5000);
  resolve("hk-1");
  EXPECT_EQ(dial()._configFetchFailures, 2);
  EXPECT_EQ(rec.fetches, 2);

  // A user connect 10 s after the last dial: the wait is short.
  vc.clock.advance(10'000);
  _resetTransportChain();
  const Run third = resolve("hk-1");
  EXPECT_EQ(third.atMs, 300);
  EXPECT_EQ(rec.fetches, 3);
  EXPECT_EQ(dial()._configFetchFailures, 3);

  // A redial 10 s later starts no refresh at all and does not wait.
  vc.clock.advance(10'000);
  const Run fourth = resolve("hk-1");
  EXPECT_EQ(fourth.atMs, 0);
  EXPECT_EQ(rec.fetches, 3);

  // 30 s after the last dial a redial refreshes in the background again.
  vc.clock.advance(30'000);
  EXPECT_EQ(resolve("hk-1").atMs, 0);
  EXPECT_EQ(rec.fetches, 4);
}

// A 5000 ms fetch outlasts the 2000 ms wait, so the count first rises from 5 to 6. The late
// success 3 s later resets it to 0.
TEST_F(LinkResolverTest, ALateSuccessStillResetsTheFailureCount) {
  apply(kBase);
  dial()._configFetchFailures = 5;
  rec.fetchDelayMs = 5000;
  const Run run = resolve("hk-1");
  EXPECT_EQ(run.atMs, 2000);
  EXPECT_EQ(dial()._configFetchFailures, 6);
  vc.clock.advance(3000);
  EXPECT_EQ(dial()._configFetchFailures, 0);
}

// --- Reset and overtaking -------------------------------------------------------------------

TEST_F(LinkResolverTest, EveryDialRunsThePerDialResetOnceAndStartsClean) {
  apply(kBase);
  apply(R"({"cdn_mode": "force",
            "cdn_fallback_link": "vless://11111111-2222-3333-4444-555555555555@104.16.1.1:443?type=ws#cdn"})");
  int resets = 0;
  registerPerDialReset([&] { ++resets; });
  rec.cdnLink = test::kTestCdnLink;
  resolve("hk-1");  // forced CDN
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(dial()._dialedCdnHost, test::kTestFront);

  apply(R"({"force_transport_devices": {"device-1": "shadowsocks"}})");
  resolve("hk-1");  // pinned
  EXPECT_EQ(resets, 2);
  EXPECT_EQ(dial()._dialedCdnHost, std::nullopt);
  EXPECT_EQ(dial()._dialedCdnEndpoint, std::nullopt);
  EXPECT_TRUE(dial()._dialedRouteIps.empty());
  EXPECT_EQ(rec.cancelLastGood, 2);

  apply(R"({"force_transport_devices": {}, "cdn_mode": "auto"})");
  resolve("hk-1");  // pool
  EXPECT_EQ(resets, 3);
  EXPECT_EQ(rec.forgetUplink, 3);
  // The pool dial records route addresses for four transports.
  EXPECT_EQ(dial()._dialedRouteIps.size(), 4u);
}

// The first dial hangs in the node race. A second dial started meanwhile completes with hk-1's
// unbenched address. The first then ends in StateError, keeps nothing, and leaves the dial state
// at the second dial's sequence and choices.
TEST_F(LinkResolverTest, ADialOvertakenWhileChoosingANodeIsDiscarded) {
  apply(kBase);
  connector.setDefault(ScriptedTcpConnector::hang());
  auto first = test::start(_resolveLink("auto"));
  vc.clock.advance(1000);  // inside the node race
  ASSERT_FALSE(first->done);
  bench({kHk2});
  connector.setDefault(ScriptedTcpConnector::fail());
  auto second = test::start(_resolveLink("hk-1"));
  for (int i = 0; i < 600 && !(first->done && second->done); ++i) vc.clock.advance(10);
  ASSERT_TRUE(second->done && second->value);
  EXPECT_EQ(*second->value, entryLink("hk-1", kHk1));
  ASSERT_TRUE(first->done);
  ASSERT_TRUE(first->error);
  EXPECT_THROW(std::rethrow_exception(first->error), StateError);
  EXPECT_TRUE(
      rec.logged("dial: planning begun for an earlier dial finished after a newer one started — discarded, "
                 "nothing of it is kept or staged"));
  EXPECT_EQ(dial()._dialSeq, 2);
  EXPECT_EQ(dial()._dialedNodeId, "hk-1");
  EXPECT_EQ(dial()._dialedEntryIp, kHk1);
}

}  // namespace
}  // namespace zorv
