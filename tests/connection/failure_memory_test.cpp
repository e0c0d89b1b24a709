/*
 * Tests the failure memory: how a failed dial benches entry addresses and CDN endpoints, marks
 * transports dead, remembers the last good transport, and saves and restores the bench for each
 * network. Every test runs on the PlannerTest fixture with a two-node configuration. Each test
 * drives the virtual clock, sets dial-state fields, calls the planner's penalty, reset and load
 * functions, and then reads the memory, the recorder `rec` (log lines, reports, counters) and the
 * store. Tests flush the virtual clock before reading the store.
 */
#include <gtest/gtest.h>

#include <random>

#include "platform/core/crypto.h"
#include "support/planner_doubles.h"

namespace zorv {
namespace {

// One minute in milliseconds; bench lengths are checked as multiples of it, for example 5 *
// kMinute = 300000 ms.
constexpr std::int64_t kMinute = 60'000;

const char* kTwoNodes = R"({
  "servers": [{"id": "hk-1", "city": "Hong Kong"}, {"id": "mr-1", "city": "Marseille"}],
  "entry_ips": {"hk-1": ["203.0.113.1", "203.0.113.2"], "mr-1": ["198.51.100.1"]}
})";

class FailureMemoryTest : public test::PlannerTest {
 protected:
  void SetUp() override {
    PlannerTest::SetUp();
    apply(kTwoNodes);
  }
  FailureMemory& mem() { return failureMemory(); }
  DialState& dial() { return dialState(); }
  // Mirrors the bench's network key: the first 16 hex characters of the SHA-256 of the network
  // digest. NetworkKeyIsAShortDigestOrEmpty checks that _benchNetworkKey matches it.
  QString netKey(const QString& digest) { return sha256Hex(digest.toUtf8()).left(16); }
  // Persisted bench lines in the form "ip|until|reason|net"; an absent key reads as an empty list.
  QStringList stored() { return store.getStringList(kEndpointBenchKey).value_or(QStringList()); }
  // A failed REALITY dial on `node` at `ip`.
  void failReality(const QString& node, const QString& ip) {
    // Both the dialed node and the entry node are set, so the node rule (bench every entry address
    // of the node) applies as well as the address rule.
    dial()._dialedNodeId = node;
    dial()._dialedEntryNode = node;
    dial()._dialedEntryIp = ip;
    _penalizeLastDialedEndpoint();
    // Lets the queued save run, so stored() sees the result of this failure.
    VirtualClock::flush();
  }
};

// An entry set to expire 1000 ms from now still holds at exactly that instant. One millisecond
// later it no longer holds, and the lookup itself removes it, so expiry is lazy rather than timed.
TEST_F(FailureMemoryTest, BenchTestExpiresLazilyAndHoldsAtExactlyItsEnd) {
  mem()._penalizedIps.set("203.0.113.1", {"k", now() + 1000, "endpoint-failover"});
  vc.clock.advance(1000);
  EXPECT_TRUE(_ipPenalized("203.0.113.1"));
  EXPECT_TRUE(mem()._penalizedIps.contains("203.0.113.1"));
  vc.clock.advance(1);
  // This lookup is what drops the expired entry; the contains() check below shows it gone.
  EXPECT_FALSE(_ipPenalized("203.0.113.1"));
  EXPECT_FALSE(mem()._penalizedIps.contains("203.0.113.1"));
  EXPECT_FALSE(_ipPenalized("203.0.113.9"));
}

// The key is the 16-character digest prefix. It becomes empty both when the digest is empty and
// when reading the digest throws, so such a network has no key.
TEST_F(FailureMemoryTest, NetworkKeyIsAShortDigestOrEmpty) {
  EXPECT_EQ(_benchNetworkKey(), netKey(rec.digest));
  EXPECT_EQ(_benchNetworkKey().size(), 16);
  rec.digest.clear();
  EXPECT_EQ(_benchNetworkKey(), "");
  rec.digest = "x";
  // A non-empty digest whose read throws must also give an empty key, not propagate the exception.
  rec.digestThrows = true;
  EXPECT_EQ(_benchNetworkKey(), "");
}

TEST_F(FailureMemoryTest, AFailedRealityDialBenchesTheNodeAndTheAddress) {
  failReality("hk-1", "203.0.113.1");
  // The first log line names the failed dial. cdn is <unset> because failReality sets no CDN host.
  EXPECT_EQ(rec.lines.first(),
            "failover: the dial that just failed was (node=hk-1 ip=203.0.113.1 cdn=<unset>) — what "
            "is benched for it is decided below");
  EXPECT_TRUE(rec.logged("endpoint penalty: benching every entry IP of hk-1 for 5m and 203.0.113.1 for 2m"));
  // The node rule came first, so the address keeps its 5 minutes.
  EXPECT_EQ(*mem()._penalizedIps.get("203.0.113.1"),
            (BenchEntry{netKey(rec.digest), now() + 5 * kMinute, "node-failover"}));
  EXPECT_EQ(mem()._penalizedIps.get("203.0.113.2")->until, now() + 5 * kMinute);
  EXPECT_FALSE(mem()._penalizedIps.contains("198.51.100.1"));
  // Two reports: the transport, keyed "reality@node|ip", and the address itself.
  EXPECT_EQ(rec.reports, (QList<std::pair<QString, QString>>{{"transport", "reality@hk-1|203.0.113.1"},
                                                             {"ip", "203.0.113.1"}}));
  // One stored line for each benched address of hk-1.
  EXPECT_EQ(stored().size(), 2);
  // A reality failure records no death.
  EXPECT_TRUE(mem()._transportDeadUntil.empty());
}

// With no entry node only the address rule applies, so the address gets 2 minutes and no other
// address is touched.
TEST_F(FailureMemoryTest, AnAddressWithoutANodeGetsTwoMinutes) {
  dial()._dialedEntryIp = "198.51.100.1";
  dial()._dialedEntryNode = QString();
  _penalizeLastDialedEndpoint();
  EXPECT_EQ(mem()._penalizedIps.get("198.51.100.1")->until, now() + 2 * kMinute);
  EXPECT_TRUE(
      rec.logged("failover: the dial that just failed was (node=<none> ip=198.51.100.1 cdn=<unset>)"));
  EXPECT_TRUE(rec.logged("endpoint penalty: benching 198.51.100.1 for 2m"));
}

// A CDN dial names neither an entry address nor an entry node. Only the "host|ip" CDN endpoint is
// benched, for 5 minutes, and the "cdn" transport is marked dead. The reports name the transport
// as "cdn@node" and the front host.
TEST_F(FailureMemoryTest, AFailedCdnDialBenchesTheEndpointOnly) {
  dial()._dialedNodeId = "hk-1";
  dial()._dialedEntryIp = QString();
  dial()._dialedEntryNode = QString();
  dial()._dialedCdnHost = test::kTestFront;
  dial()._dialedCdnEndpoint = test::kTestFront + "|104.16.1.1";
  _penalizeLastDialedEndpoint();
  EXPECT_EQ(*mem()._penalizedCdnEndpoints.get(test::kTestFront + "|104.16.1.1"), now() + 5 * kMinute);
  EXPECT_TRUE(mem()._penalizedIps.empty());
  EXPECT_TRUE(
      rec.logged("endpoint penalty: nothing to bench — this dial named neither a node nor an address"));
  EXPECT_EQ(rec.reports,
            (QList<std::pair<QString, QString>>{{"transport", "cdn@hk-1"}, {"front", test::kTestFront}}));
  EXPECT_TRUE(mem()._transportDeadUntil.contains("cdn"));
}

// With the engine group active no address is benched and nothing is reported. The next resolve is
// forced to escalate by transport instead. The CDN fields stay set through failReality, so this
// dial names both a CDN host and a REALITY address.
TEST_F(FailureMemoryTest, WithTheEngineGroupNothingIsBenchedByAddress) {
  rec.group = true;
  dial()._dialedCdnHost = test::kTestFront;
  dial()._dialedCdnEndpoint = test::kTestFront + "|104.16.1.1";
  failReality("hk-1", "203.0.113.1");
  EXPECT_TRUE(mem()._penalizedIps.empty());
  EXPECT_TRUE(dial()._forceChainEscalation);
  EXPECT_TRUE(rec.reports.isEmpty());
  EXPECT_TRUE(rec.logged("transport report skipped: the engine group owns the choice"));
  EXPECT_TRUE(rec.logged("front report skipped: the engine group owns the choice"));
  EXPECT_TRUE(rec.logged("endpoint penalty skipped: the engine group owns the choice"));
  // The transport is condemned even so.
  EXPECT_TRUE(mem()._transportDeadUntil.contains("cdn"));
}

// A slow path (last condemn was for speed) and a narrow probe suppress the block and transport
// reports, but the address is still benched.
TEST_F(FailureMemoryTest, SlowPathsAndProbeDialsAreNotReported) {
  rec.lastCondemnWasSpeed = true;
  dial()._dialIsNarrowProbe = true;
  failReality("hk-1", "203.0.113.1");
  EXPECT_TRUE(rec.reports.isEmpty());
  EXPECT_TRUE(rec.logged("transport report skipped: that dial was a propagation probe"));
  EXPECT_TRUE(rec.logged("block report skipped: this path carried traffic, it was slow"));
  EXPECT_FALSE(mem()._penalizedIps.empty());
}

// The UDP-primary mark is written by the options resolver; a staging that failed before it ran
// kept the previous dial's mark and blamed hysteria2 for a REALITY dial.
TEST_F(FailureMemoryTest, ADialThatFailedBeforeItsOptionsIsNotBlamedOnTheLastOnesTransport) {
  dial()._udpPrimary = true;
  // Clears the previous dial's UDP-primary mark, so the failure below is reported as reality and
  // hysteria2 is not condemned.
  resetPerDialState();
  failReality("hk-1", "203.0.113.1");
  EXPECT_EQ(rec.reports.first(), (std::pair<QString, QString>("transport", "reality@hk-1|203.0.113.1")));
  EXPECT_FALSE(mem()._transportDeadUntil.contains("hysteria2"));
}

// Two kinds of recent evidence stop a hysteria2 failure from condemning the transport: a foreign
// route or an unmeasured probe seen within the last 120 s. 120 s still blocks (boundary inclusive)
// and 121 s no longer does.
TEST_F(FailureMemoryTest, TransportDeathNeedsTrustworthyEvidence) {
  struct Case {
    const char* what;
    bool foreign;  // else: an unmeasured probe
    std::int64_t agoMs;
    bool dies;
    const char* line;
  } cases[] = {
      {"foreign route 90 s ago", true, 90'000, false, "somebody else's evidence"},
      {"foreign route 120 s ago", true, 120'000, false, "somebody else's evidence"},
      {"foreign route 121 s ago", true, 121'000, true, nullptr},
      {"unmeasured probe 60 s ago", false, 60'000, false, "cannot read its own tunnel uplink"},
      {"unmeasured probe 121 s ago", false, 121'000, true, nullptr},
  };
  for (const auto& c : cases) {
    // Each case restarts the fixture, so evidence and deaths from the previous case cannot leak
    // in.
    SetUp();
    dial()._dialedTransport = "hysteria2";
    dial()._dialedNodeId = "hk-1";
    (c.foreign ? mem()._foreignRouteSeenAt : mem()._unmeasuredProbeAt) = now() - c.agoMs;
    _penalizeLastDialedEndpoint();
    EXPECT_EQ(mem()._transportDeadUntil.contains("hysteria2"), c.dies) << c.what;
    if (c.line) {
      EXPECT_TRUE(rec.logged(c.line)) << c.what;
    }
    TearDown();
  }
}

// A reality failover records no death, but it forgets "reality" as the last good transport, time
// included. A bad transport dies for 30 minutes. Marking it good lifts the death and makes it the
// last good transport.
TEST_F(FailureMemoryTest, TransportMemoryRemembersAndForgets) {
  _rememberGoodTransport("reality");
  dial()._dialedNodeId = "hk-1";
  _penalizeLastDialedEndpoint();  // a reality failover: no death, but "reality" is forgotten
  EXPECT_TRUE(mem()._transportDeadUntil.empty());
  EXPECT_EQ(mem()._lastGoodTransport, "");
  EXPECT_FALSE(mem()._lastGoodTransportAt);

  _rememberBadTransport("tuic");
  EXPECT_EQ(*mem()._transportDeadUntil.get("tuic"), now() + 30 * kMinute);
  _rememberGoodTransport("tuic");
  EXPECT_FALSE(mem()._transportDeadUntil.contains("tuic"));
  EXPECT_EQ(mem()._lastGoodTransport, "tuic");
  _rememberBadTransport("shadowsocks");
  // Empty transport names are ignored: the stored lists below hold only shadowsocks and tuic.
  _rememberGoodTransport("");
  _rememberBadTransport("");
  VirtualClock::flush();
  EXPECT_EQ(store.getString(kLastGoodTransportKey), "tuic");
  EXPECT_EQ(store.getInt(kLastGoodTransportAtKey), now());
  // Dead transports are stored as "name|until".
  EXPECT_EQ(store.getStringList(kBadTransportsKey),
            QStringList{"shadowsocks|" + QString::number(now() + 30 * kMinute)});
  // Condemning the current last good transport removes both stored last-good keys.
  _rememberBadTransport("tuic");
  VirtualClock::flush();
  EXPECT_FALSE(store.contains(kLastGoodTransportKey));
  EXPECT_FALSE(store.contains(kLastGoodTransportAtKey));
}

// The table of leads that failed since payload holds at most 24 entries. The 25th failure evicts
// the oldest, so the clock moves 1 ms between failures to make their times distinct. Each penalty
// also clears _dialedLeadKey.
TEST_F(FailureMemoryTest, TheTwentyFifthFailedLeadEvictsTheOldest) {
  for (int i = 0; i < 25; ++i) {
    dial()._dialedLeadKey = QStringLiteral("tuic@198.51.100.%1").arg(i);
    _penalizeLastDialedEndpoint();
    vc.clock.advance(1);
  }
  EXPECT_EQ(mem()._leadFailedSincePayload.size(), 24u);
  EXPECT_FALSE(mem()._leadFailedSincePayload.contains("tuic@198.51.100.0"));
  EXPECT_TRUE(mem()._leadFailedSincePayload.contains("tuic@198.51.100.24"));
  EXPECT_EQ(dial()._dialedLeadKey, "");
  EXPECT_TRUE(rec.logged("lead tuic@198.51.100.24 did not carry — not re-offering it"));
}

// One table walks a memory through the events of its lifecycle and checks what each keeps.
TEST_F(FailureMemoryTest, Lifecycle) {
  struct Seen {
    bool bench, cdn, deaths, lastGood, leads, chain;
  };
  // Puts something in every kind of memory, so each event's effect shows as which flags stay true.
  auto fill = [&] {
    mem()._penalizedIps.set("203.0.113.1", {"", now() + 5 * kMinute, "node-failover"});
    mem()._penalizedCdnEndpoints.set("f|1.1.1.1", now() + 5 * kMinute);
    mem()._transportDeadUntil.set("tuic", now() + 30 * kMinute);
    mem()._lastGoodTransport = "hysteria2";
    mem()._lastGoodTransportAt = now();
    mem()._leadFailedSincePayload.set("tuic@198.51.100.7", now());
    dial()._chainTried = {"cdn"};
    dial()._lastChainPick = "tuic";
    dial()._chainCycles = 2;
  };
  // Reduces the memory to one flag for each kind; the chain flag is true if any transport was
  // tried or any cycle was counted.
  auto seen = [&]() -> Seen {
    return {
        !mem()._penalizedIps.empty(),           !mem()._penalizedCdnEndpoints.empty(),
        !mem()._transportDeadUntil.empty(),     !mem()._lastGoodTransport.isEmpty(),
        !mem()._leadFailedSincePayload.empty(), !dial()._chainTried.isEmpty() || dial()._chainCycles != 0};
  };
  // Expected outcomes: a verified payload and a launch auto-connect keep bench, deaths and last
  // good. A user connect clears all of them but last good. A network change clears bench and
  // deaths but keeps last good and the failed leads. Only the network change keeps the leads, and
  // every event clears the chain.
  struct Case {
    const char* event;
    std::function<void()> run;
    Seen after;
  } cases[] = {
      {"verified payload",
       [] { _resetTransportChain(false, false); },
       {true, true, true, true, false, false}},
      {"user connect", [] { _resetTransportChain(); }, {false, false, false, true, false, false}},
      {"launch auto-connect",
       [] { _resetTransportChain(true, false); },
       {true, true, true, true, false, false}},
      {"network change", [] { _onNetworkChanged(); }, {false, false, false, true, true, false}},
  };
  for (const auto& c : cases) {
    fill();
    c.run();
    const Seen s = seen();
    EXPECT_EQ(s.bench, c.after.bench) << c.event;
    EXPECT_EQ(s.cdn, c.after.cdn) << c.event;
    EXPECT_EQ(s.deaths, c.after.deaths) << c.event;
    EXPECT_EQ(s.lastGood, c.after.lastGood) << c.event;
    EXPECT_EQ(s.leads, c.after.leads) << c.event;
    EXPECT_EQ(s.chain, c.after.chain) << c.event;
    // Every event, whatever else it keeps, forgets the last chain pick.
    EXPECT_EQ(dial()._lastChainPick, "") << c.event;
    VirtualClock::flush();
  }
  // Only the user connect and the launch auto-connect leave a mark, in that order.
  EXPECT_EQ(rec.marks, (QStringList{"user connect", "auto-connect at launch"}));
  // The payload reset logs a rate of 0 KB/s, which is below the floor, so the degraded budget
  // stays spent.
  EXPECT_TRUE(
      rec.logged("chain reset — this path carried payload at 0 KB/s; degraded budget kept spent (below the "
                 "floor)"));
  EXPECT_TRUE(rec.logged("network changed — clearing what the previous network taught us"));
  // Voided twice (user connect, network change); the engine evidence with them.
  EXPECT_EQ(mem()._benchVoids, 2);
  EXPECT_EQ(rec.voidEngine, 2);
  EXPECT_EQ(rec.clearEngineFailures, 1);
  EXPECT_EQ(rec.foreignChecks, 2);
  EXPECT_EQ(rec.ipv6Clears, 1);
  EXPECT_EQ(rec.degradedResets, 2);  // both user-initiated resets refill
}

// 51200 B/s is 50 KB/s and equals the floor exactly, so the budget is refilled at the floor
// itself.
TEST_F(FailureMemoryTest, APayloadResetRefillsTheBudgetOnlyAtTheFloor) {
  rec.payloadRate = 51'200;
  rec.degradedFloor = 51'200;
  dial()._configAwaited = true;
  _resetTransportChain(false, false);
  EXPECT_TRUE(rec.logged("chain reset — this path carried payload at 50 KB/s; degraded budget refilled"));
  EXPECT_EQ(rec.degradedResets, 1);
  EXPECT_TRUE(dial()._configAwaited);  // only a user connect waits for the configuration again
  // The launch auto-connect form clears the awaited-config flag, along with one tunnel-refresh
  // clear and one marker clear.
  _resetTransportChain(true, false);
  EXPECT_FALSE(dial()._configAwaited);
  EXPECT_EQ(rec.tunnelRefreshClears, 1);
  EXPECT_EQ(rec.markerClears, 1);
}

// Without a network digest, entries are tagged net "-" and nothing is stored. The "cannot be
// identified" notice is logged once across two failures, not once per save.
TEST_F(FailureMemoryTest, UnidentifiedNetworksKeepTheBenchInMemoryOnly) {
  rec.digest.clear();
  failReality("hk-1", "203.0.113.1");
  failReality("mr-1", "198.51.100.1");
  EXPECT_EQ(mem()._penalizedIps.get("203.0.113.1")->net, "-");
  EXPECT_FALSE(store.contains(kEndpointBenchKey));
  int noted = 0;
  for (const QString& l : rec.lines)
    noted += l.startsWith("endpoint bench: this network cannot be identified");
  EXPECT_EQ(noted, 1);
}

// Entries with reason "engine-own-network" stay out of the stored list. Other reasons are stored
// with the current network key.
TEST_F(FailureMemoryTest, EngineOwnNetworkBenchesAreNeverStored) {
  mem()._penalizedIps.set("203.0.113.1", {"", now() + 5 * kMinute, "engine-own-network"});
  mem()._penalizedIps.set("203.0.113.2", {"", now() + 5 * kMinute, "engine"});
  test::runTask(_persistEndpointBench());
  EXPECT_EQ(stored(), QStringList{"203.0.113.2|" + QString::number(now() + 5 * kMinute) + "|engine|" +
                                  netKey(rec.digest)});
}

// Saving replaces only this network's lines. A live foreign line survives. Expired and malformed
// lines are dropped. A stale same-network line is voided. A foreign line for an address now in
// memory is rewritten from memory.
TEST_F(FailureMemoryTest, ForeignLinesOutliveTheNextSave) {
  const QString foreign =
      "198.51.100.50|" + QString::number(now() + 4 * kMinute) + "|node-failover|othernetwork1234";
  const QString expiredForeign =
      "198.51.100.51|" + QString::number(now() - 1) + "|node-failover|othernetwork1234";
  const QString sameNetStale =
      "198.51.100.52|" + QString::number(now() + kMinute) + "|node-failover|" + netKey(rec.digest);
  const QString overlapping =
      "203.0.113.1|" + QString::number(now() + kMinute) + "|node-failover|othernetwork1234";
  const QString malformed = "garbage";
  test::runTask(store.setStringList(kEndpointBenchKey,
                                    {foreign, expiredForeign, sameNetStale, overlapping, malformed}));
  failReality("hk-1", "203.0.113.1");
  const QStringList lines = stored();
  EXPECT_TRUE(lines.contains(foreign));
  EXPECT_FALSE(lines.contains(expiredForeign));
  EXPECT_FALSE(lines.contains(sameNetStale));  // voided on this network
  EXPECT_FALSE(lines.contains(overlapping));   // written from memory instead
  EXPECT_FALSE(lines.contains(malformed));
  // The foreign line plus the two hk-1 addresses benched by the failure.
  EXPECT_EQ(lines.size(), 3);

  // An empty bench keeps the foreign line and the key.
  _onNetworkChanged();
  VirtualClock::flush();
  EXPECT_EQ(stored(), QStringList{foreign});
}

// Entries benched after a network change carry the new network's key. Lines written under the
// first network keep the first key.
TEST_F(FailureMemoryTest, AnEntryBenchedAfterANetworkChangeTakesTheNewKey) {
  failReality("hk-1", "203.0.113.1");
  const QString first = netKey(rec.digest);
  rec.digest = "wlan0 192.0.2.77";
  _onNetworkChanged();
  failReality("mr-1", "198.51.100.1");
  const QString second = netKey(rec.digest);
  EXPECT_EQ(mem()._penalizedIps.get("198.51.100.1")->net, second);
  const QString line = "198.51.100.1|" + QString::number(now() + 5 * kMinute) + "|node-failover|" + second;
  EXPECT_TRUE(stored().contains(line));
  // What the first network taught stays stored for that network, and only under its key.
  for (const QString& l : stored()) {
    if (l.startsWith("203.0.113.")) {
      EXPECT_TRUE(l.endsWith(first)) << l.toStdString();
    }
  }
}

// With the next five writes failing, the in-memory bench (both hk-1 addresses) and the last good
// transport stay as set.
TEST_F(FailureMemoryTest, AFailedWriteLeavesMemoryAsItIs) {
  store.failNextWrites(5);
  failReality("hk-1", "203.0.113.1");
  EXPECT_EQ(mem()._penalizedIps.size(), 2u);
  _rememberGoodTransport("tuic");
  VirtualClock::flush();
  EXPECT_EQ(mem()._lastGoodTransport, "tuic");
}

// Restore takes only unexpired lines of this network and caps each to 5 minutes from now. 9
// minutes becomes 5, 5.5 becomes 5, and 2 stays 2.
TEST_F(FailureMemoryTest, RestoreTakesOnlyThisNetworksFreshLinesAndCapsThem) {
  const QString net = netKey(rec.digest);
  const QString nine = "203.0.113.1|" + QString::number(now() + 9 * kMinute) + "|node-failover|" + net;
  const QString two = "203.0.113.2|" + QString::number(now() + 2 * kMinute) + "|endpoint-failover|" + net;
  const QString fiveAndAHalf =
      "203.0.113.6|" + QString::number(now() + 5 * kMinute + 30'000) + "|node-failover|" + net;
  const QString foreign =
      "198.51.100.1|" + QString::number(now() + 2 * kMinute) + "|node-failover|ffffffffffffffff";
  // Malformed lines: no separators, a non-numeric time, a time in the past (1), and an extra
  // field.
  const QStringList bad = {"no-bars", "203.0.113.3|soon|engine|" + net, "203.0.113.4|1|engine|" + net,
                           "203.0.113.5|" + QString::number(now() + kMinute) + "|engine|" + net + "|extra"};
  QStringList all = {nine, two, fiveAndAHalf, foreign};
  all += bad;
  test::runTask(store.setStringList(kEndpointBenchKey, all));
  test::runTask(_loadLastGood());
  EXPECT_EQ(*mem()._penalizedIps.get("203.0.113.1"), (BenchEntry{net, now() + 5 * kMinute, "node-failover"}));
  EXPECT_EQ(mem()._penalizedIps.get("203.0.113.2")->until, now() + 2 * kMinute);
  EXPECT_EQ(mem()._penalizedIps.get("203.0.113.6")->until, now() + 5 * kMinute);
  EXPECT_EQ(mem()._penalizedIps.size(), 3u);
  // Only the fresh foreign line counts as not restored; malformed lines are not counted.
  EXPECT_TRUE(rec.logged("endpoint bench: 1 address(es) benched before the restart were NOT restored"));
  EXPECT_TRUE(
      rec.logged("endpoint bench: restored 203.0.113.1 (node-failover, 300s left), 203.0.113.2 "
                 "(endpoint-failover, 120s left), 203.0.113.6 (node-failover, 300s left) — benched before "
                 "the restart"));
  // The capped lines are rewritten; foreign and malformed lines stay until the next save.
  QStringList expected = {
      "203.0.113.1|" + QString::number(now() + 5 * kMinute) + "|node-failover|" + net, two,
      "203.0.113.6|" + QString::number(now() + 5 * kMinute) + "|node-failover|" + net, foreign};
  expected += bad;
  // Capped lines are rewritten in place. Every other line, foreign and malformed alike, keeps its
  // position until the next save.
  EXPECT_EQ(stored(), expected);
}

TEST_F(FailureMemoryTest, AUserConnectAfterLaunchKeepsTheLoadedTransportMemory) {
  test::runTask(store.setString(kLastGoodTransportKey, "tuic"));
  test::runTask(store.setInt(kLastGoodTransportAtKey, now() - 1000));
  test::runTask(store.setStringList(
      kBadTransportsKey, {"xhttp|" + QString::number(now() + kMinute), "|" + QString::number(now() + kMinute),
                          "cdn|later", "hysteria2|" + QString::number(now() - 1), "novalue"}));
  test::runTask(store.setString(kLastGoodNodeKey, "mr-1"));
  // Started at launch and not awaited: the stored transport memory is read before anything else runs.
  auto load = test::start([]() -> QCoro::Task<bool> {
    co_await _loadLastGood();
    co_return true;
  }());
  _resetTransportChain();
  VirtualClock::flush();
  EXPECT_TRUE(load->done);
  EXPECT_EQ(mem()._lastGoodTransport, "tuic");
  EXPECT_EQ(mem()._lastGoodTransportAt, now() - 1000);
  EXPECT_EQ(mem()._lastGoodNode, "mr-1");
  // No last good address was stored, so it loads as nullopt.
  EXPECT_EQ(mem()._lastGoodIp, std::nullopt);
  EXPECT_EQ(store.getString(kLastGoodTransportKey), "tuic");
  // The connect cleared the stored deaths; after a fresh load the dead-transport list comes back
  // empty.
  EXPECT_TRUE(mem()._transportDeadUntil.empty());  // the connect cleared the deaths

  FailureMemory::resetForTesting();
  test::runTask(_loadLastGood());
  EXPECT_EQ(mem()._transportDeadUntil.keys(), std::vector<QString>{});  // written back empty
}

// The reset voids the bench before the restore runs. A line written to the store afterwards is
// refused, so nothing voided returns.
TEST_F(FailureMemoryTest, ABenchVoidedBeforeTheRestoreIsNotRestored) {
  const QString line =
      "203.0.113.1|" + QString::number(now() + kMinute) + "|node-failover|" + netKey(rec.digest);
  _resetTransportChain();
  VirtualClock::flush();
  // A line the voiding save did not see (it lands in the store afterwards).
  test::runTask(store.setStringList(kEndpointBenchKey, {line}));
  test::runTask(_restoreEndpointBench(store));
  EXPECT_TRUE(rec.logged("endpoint bench: not restored — it was voided before it could be read back"));
  EXPECT_TRUE(mem()._penalizedIps.empty());
}

// Only "xhttp" is a well-formed, unexpired entry. Lines with an empty name, a non-numeric or empty
// time, a past time or no separator are skipped.
TEST_F(FailureMemoryTest, MalformedBadTransportLinesAreSkipped) {
  test::runTask(store.setStringList(
      kBadTransportsKey, {"xhttp|" + QString::number(now() + kMinute), "|" + QString::number(now() + kMinute),
                          "cdn|later", "hysteria2|" + QString::number(now() - 1), "novalue", "tuic|"}));
  test::runTask(_loadLastGood());
  EXPECT_EQ(mem()._transportDeadUntil.keys(), std::vector<QString>{"xhttp"});
  EXPECT_EQ(mem()._lastGoodTransport, "");
  EXPECT_FALSE(mem()._lastGoodTransportAt);
}

TEST_F(FailureMemoryTest, RandomStoredLinesNeverBreakTheRestore) {
  // Fixed seed 7, so the 200 rounds are the same on every run.
  std::mt19937 random(7);
  const QString alphabet = QStringLiteral("0123456789.|-abcdef engine\u00e9");
  const QString net = netKey(rec.digest);
  for (int round = 0; round < 200; ++round) {
    SetUp();
    QStringList lines;
    for (int i = 0; i < 5; ++i) {
      QString line;
      const int len = std::uniform_int_distribution<int>(0, 60)(random);
      for (int j = 0; j < len; ++j)
        line +=
            alphabet[std::uniform_int_distribution<int>(0, static_cast<int>(alphabet.size()) - 1)(random)];
      lines << line;
    }
    const QString good = "45.76.9.9|" + QString::number(now() + kMinute) + "|engine|" + net;
    // The truncated copy can be empty, a prefix, or the whole good line again as a duplicate.
    lines << good << good.left(std::uniform_int_distribution<int>(0, static_cast<int>(good.size()))(random));
    test::runTask(store.setStringList(kEndpointBenchKey, lines));
    // The same junk is also fed to the bad-transport list, so both parsers run over it.
    test::runTask(store.setStringList(kBadTransportsKey, lines));
    EXPECT_NO_THROW(test::runTask(_loadLastGood()));
    EXPECT_TRUE(_ipPenalized("45.76.9.9"));
    // Whatever the junk, every restored entry belongs to this network, is unexpired and is capped
    // at 5 minutes.
    for (const auto& [address, entry] : mem()._penalizedIps) {
      EXPECT_EQ(entry.net, net);
      EXPECT_GT(entry.until, now());
      EXPECT_LE(entry.until, now() + 5 * kMinute);
    }
    TearDown();
  }
}

// A sticky last good address leads only when all of these hold. The switch is on. Either failover
// switch is on. The node matches. An address is known and sits in the pool. No entry pool is
// configured.
TEST_F(FailureMemoryTest, StickyLastGoodNeedsAllFiveConditions) {
  struct Case {
    const char* what;
    bool sticky, neHealth, dead;
    QString node, ip;
    bool inPool, spare, leads;
  } cases[] = {
      {"all hold", true, true, false, "hk-1", "203.0.113.1", true, false, true},
      {"dead-tunnel failover is enough", true, false, true, "hk-1", "203.0.113.1", true, false, true},
      {"switch off", false, true, true, "hk-1", "203.0.113.1", true, false, false},
      {"no failover switch", true, false, false, "hk-1", "203.0.113.1", true, false, false},
      {"another node", true, true, true, "mr-1", "203.0.113.1", true, false, false},
      {"no address", true, true, true, "hk-1", "", true, false, false},
      {"address not in the pool", true, true, true, "hk-1", "203.0.113.1", false, false, false},
      {"address served as a spare", true, true, true, "hk-1", "203.0.113.1", true, true, false},
  };
  for (const auto& c : cases) {
    config().stickyLastGood = c.sticky;
    config().neHealthFailover = c.neHealth;
    config().deadTunnelFailover = c.dead;
    // In the spare row the entry-pool flag is turned on and hk-1 gets a spare address, which makes
    // the lead false even though the address is in the pool.
    config().hasEntryPool = c.spare;
    config().entryPool.clear();
    if (c.spare) config().entryPool.set("hk-1", {"203.0.113.2"});
    mem()._lastGoodNode = c.node;
    mem()._lastGoodIp = c.ip;
    const QStringList pool =
        c.inPool ? QStringList{"203.0.113.1", "203.0.113.2"} : QStringList{"203.0.113.2"};
    EXPECT_EQ(_stickyLastGoodLeads("hk-1", pool), c.leads) << c.what;
  }
}

}  // namespace
}  // namespace zorv
