/*
 * Tests the route checks that compare this device's public exit address, interface listings and
 * egress against the tunnel's entry addresses. Each check runs as a coroutine on a virtual clock
 * and talks to a TLS echo server. The fixture resets the dial, failure, route-check, UDP-path and
 * credential singletons. It wires the planner and route-check collaborators to counters and a
 * captured log, and maps the echo host to a local fake whose default reply is a foreign address.
 * Tests then change per-dial state between runs, such as the dial sequence, the remembered line
 * address or the clock. They check throttling, discarding of stale readings, and which notes and
 * preferences get written.
 */
#include "app/config/device_session.h"
#include "app/config/remote_config_service.h"
#include "app/connection/planner/failure_memory.h"
#include "app/connection/planner/planner_state.h"
#include "app/connection/route_checks.h"
#include "app/connection/udp_path_probe.h"
#include "app/engine/vpn_bridge.h"
#include "platform/core/preference_store.h"
#include "platform/core/virtual_clock.h"
#include "support/backend_mapping.h"
#include "support/fake_http_server.h"
#include "support/io_settle.h"
#include "support/net_test_util.h"
#include "support/remote_config_reset.h"
#include "support/test_certs.h"

#include <gtest/gtest.h>

namespace zorv {
namespace {

using test::FakeHttpServer;
using test::FakeResponse;
using test::pumpUntil;

// SetUp registers kEntry as the only entry address of node de-1, so an echo of it counts as our
// own exit. kLine is used as the line's own exit once it is put in _lineExitIp. kForeign is the
// echo's default reply and matches neither.
const QString kEntry = QStringLiteral("198.51.100.1");
const QString kLine = QStringLiteral("192.0.2.50");
const QString kForeign = QStringLiteral("203.0.113.7");

// A minimal TunIpv6Aware whose answer a test flips to say whether the tunnel carries IPv6. The
// IPv6 escape check stays quiet while it does.
struct Bridge : TunIpv6Aware {
  bool carries = false;
  bool tunCarriesIpv6() const override { return carries; }
};

class RouteChecksTest : public ::testing::Test {
 public:
  void SetUp() override {
    // These singletons outlive a single test, so each one is reset before any collaborator is
    // wired. Otherwise throttles, stamps and dial counters would leak from one test into the next.
    test::resetRemoteConfig(prefs, true);
    DialState::resetForTesting();
    FailureMemory::resetForTesting();
    RouteCheckState::resetForTesting();
    UdpPathState::resetForTesting();
    CredentialState::resetForTesting(
        CredentialCollaborators{.preferences = &prefs, .log = [](const QString&) {}});
    // Hooks route-check state into resetPerDialState. Later tests rely on this to forget the
    // previous egress and to re-arm last-good detection on a new dial.
    registerRouteCheckPerDialReset();
    PlannerCollaborators planner;
    planner.forgetLiveUplink = [] {};
    bindRouteChecksIntoPlanner(planner);
    setPlannerCollaborators(planner);
    // currentAddresses counts each listing, so throttling tests can tell whether a check reached
    // the interface list. Block-report flushes are counted too, and log lines are collected into
    // lines.
    setRouteCheckCollaborators(RouteCheckCollaborators{.currentAddresses =
                                                           [this] {
                                                             ++listings;
                                                             return addresses;
                                                           },
                                                       .flushBlockReports = [this] { ++flushes; },
                                                       .log = [this](const QString& line) { lines << line; },
                                                       .preferences = &prefs});
    // The network is isolated first, then only echo.zorv.example:443 is redirected to the local
    // fake, so every exit-address lookup lands on echo.
    test::isolateNetwork();
    networkPolicy().addMapping(QStringLiteral("echo.zorv.example"), 443,
                               QHostAddress(QHostAddress::LocalHost), echo.port());
    echo.route("/", FakeResponse{.body = kForeign.toLatin1() + "\n"});
    auto& cfg = RemoteConfigService::instance();
    cfg.entryIps.set(QStringLiteral("de-1"), {kEntry});
    // stickyLastGood must be on for last-good detection to ask anything, as LastGoodDetectionTable
    // shows by switching it off.
    cfg.stickyLastGood = true;
  }
  void TearDown() override {
    // Stalled replies are released before the state resets. Collaborators are cleared because
    // their lambdas capture this fixture, which is destroyed after TearDown.
    echo.releaseStalls();
    RouteCheckState::resetForTesting();
    setRouteCheckCollaborators({});
    setPlannerCollaborators({});
    DialState::resetForTesting();
    test::isolateNetwork();
    RemoteConfigService::resetForTesting();
  }
  template <typename T>
  T drive(QCoro::Task<T> task, std::int64_t limitMs = 30'000) {
    auto s = test::start(std::move(task));
    EXPECT_TRUE(test::stepUntil(
        time.clock, [&] { return s->done; }, limitMs));
    EXPECT_FALSE(s->error);
    return s->value.value_or(T{});
  }
  // Void tasks go through test::completed so that drive can step them like any other task.
  void run(QCoro::Task<void> task) { drive(test::completed(std::move(task))); }
  // Lets a detached check finish without moving time.
  void settle() { test::settleIo(); }

  ScopedVirtualClock time;
  MemoryPreferenceStore prefs;
  // Declared before echo, so the test CA is trusted before the TLS echo server exists and for as
  // long as it does.
  test::ScopedTrustTestCa trust;
  FakeHttpServer echo{FakeHttpServer::Options{.tls = true}};
  QStringList lines;
  InterfaceAddresses addresses;
  int listings = 0, flushes = 0;
};

TEST_F(RouteChecksTest, ExitAddressTable) {
  struct Case {
    const char* name;
    FakeResponse reply;
    std::optional<QString> ip;
    std::int64_t tookMs;
  };
  // Only a 200 reply with a short dotted-quad body yields an address, with its trailing newline
  // trimmed. Three parts, a 404, a 2 KiB body and bytes that are not UTF-8 all give nullopt. Both
  // stalls are expected to give up after 5 s of virtual time, within 200 ms.
  const Case cases[] = {
      {"plain address", FakeResponse{.body = "203.0.113.7\n"}, QStringLiteral("203.0.113.7"), 0},
      {"three parts", FakeResponse{.body = "1.2.3"}, std::nullopt, 0},
      {"404", FakeResponse{.status = 404, .body = "203.0.113.7"}, std::nullopt, 0},
      {"2 KiB body", FakeResponse{.body = "203.0.113.7" + QByteArray(2048, ' ')}, std::nullopt, 0},
      {"not UTF-8", FakeResponse{.body = "\xff\xfe"}, std::nullopt, 0},
      {"stalled head", FakeResponse{.stallBeforeHead = true}, std::nullopt, 5'000},
      {"stalled body", FakeResponse{.body = "203.0.113.7     ", .stallAfterBodyBytes = 4}, std::nullopt,
       5'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    echo.route("/", c.reply);
    const std::int64_t t0 = time.clock.monotonicMs();
    EXPECT_EQ(drive(_fetchExitIp()), c.ip);
    EXPECT_GE(time.clock.monotonicMs() - t0, c.tookMs);
    EXPECT_LE(time.clock.monotonicMs() - t0, c.tookMs + 200);
    // A stall left open would hold the connection into the next case.
    echo.releaseStalls();
  }
  // The TLS server name sent is the mapped host name, not the loopback address it was redirected
  // to.
  EXPECT_EQ(echo.serverNames().value(0), QStringLiteral("echo.zorv.example"));
}

TEST_F(RouteChecksTest, ForeignRouteNoteTable) {
  const QString sameLine = QStringLiteral(
      "route: the tunnel says connected, but this device is on the internet as 192.0.2.50 — the same address "
      "it has "
      "with the VPN off. Our tunnel is up and is not carrying; nothing else is carrying it either.");
  const QString neither = QStringLiteral(
      "route: this device is on the internet as 203.0.113.7, which is neither one of our entry addresses nor "
      "this "
      "line's own. Something else owns the default route — another VPN or a system proxy — and while it "
      "does, our "
      "tunnel can report \"connected\" and carry nothing. Disconnect the other VPN, then reconnect.");
  struct Case {
    QString exit;
    bool ours;
    QString line;
    std::optional<QString> note;
  };
  const Case cases[] = {
      {QString(), false, kLine, std::nullopt}, {QStringLiteral("  "), false, kLine, std::nullopt},
      {kEntry, true, kLine, std::nullopt},     {QStringLiteral(" 192.0.2.50 "), false, kLine, sameLine},
      {kForeign, false, kLine, neither},       {kForeign, false, QString(), neither},
  };
  for (const Case& c : cases)
    EXPECT_EQ(foreignRouteNote(c.exit, c.ours, c.line), c.note) << c.exit.toStdString();
}

TEST_F(RouteChecksTest, ForeignRouteCheckStampsOnlyWhenTheLineIsKnown) {
  // With no line address known, the foreign exit is logged but no time is stamped. The same
  // reading stamps it once _lineExitIp is set.
  run(_reportForeignRouteIfAny());
  ASSERT_EQ(lines.size(), 1);
  EXPECT_TRUE(lines[0].contains(QStringLiteral("neither one of our entry addresses")));
  EXPECT_FALSE(failureMemory()._foreignRouteSeenAt);

  routeCheckState()._lineExitIp = kLine;
  run(_reportForeignRouteIfAny());
  EXPECT_TRUE(failureMemory()._foreignRouteSeenAt);

  // Traffic leaving through our own node: nothing to say.
  failureMemory()._foreignRouteSeenAt.reset();
  lines.clear();
  echo.route("/", FakeResponse{.body = kEntry.toLatin1()});
  run(_reportForeignRouteIfAny());
  EXPECT_TRUE(lines.isEmpty());
  EXPECT_FALSE(failureMemory()._foreignRouteSeenAt);
}

TEST_F(RouteChecksTest, AReadingThatCrossesADialIsDiscarded) {
  routeCheckState()._lineExitIp = kLine;
  echo.route("/", FakeResponse{.body = kForeign.toLatin1(), .headDelayMs = 1'000});
  auto s = test::start(test::completed(_reportForeignRouteIfAny()));
  // Waiting for the request to arrive makes the dial bump land while the 1 s head delay still
  // holds the reply.
  ASSERT_TRUE(pumpUntil([&] { return echo.requests().size() == 1; }));
  ++dialState()._dialSeq;
  time.clock.advance(1'000);
  ASSERT_TRUE(pumpUntil([&] { return s->done; }));
  EXPECT_EQ(lines,
            QStringList{QStringLiteral(
                "route: a reading begun on an earlier dial came back after this one started — reporting it "
                "here would measure one dial and name another, so it is being discarded rather than "
                "attributed")});
  // The discarded reading must neither log a foreign route nor stamp one.
  EXPECT_FALSE(failureMemory()._foreignRouteSeenAt);
}

TEST_F(RouteChecksTest, InterfaceChecksAreThrottled) {
  // Two tunnel-like interfaces make the first check report, and the stamp shows it counted as a
  // foreign route. A second call 10 s later must not list interfaces again.
  addresses.tunnelLike = {QStringLiteral("utun4=172.19.0.1"), QStringLiteral("utun7=10.8.0.2")};
  run(_reportForeignTunnelIfAny(true));
  time.clock.advance(10'000);
  run(_reportForeignTunnelIfAny(true));
  EXPECT_EQ(listings, 1);
  ASSERT_EQ(lines.size(), 1);
  EXPECT_TRUE(failureMemory()._foreignRouteSeenAt);

  // Tunnel down: quiet within 5 s of the tunnel last being active.
  time.clock.advance(20'000);
  // The boundary: last active 4 s ago skips the listing entirely, while exactly 5 s ago goes ahead
  // and lists.
  routeCheckState()._lastTunnelActiveAt = time.clock.nowMs() - 4'000;
  run(_reportForeignTunnelIfAny(false));
  EXPECT_EQ(listings, 1);
  routeCheckState()._lastTunnelActiveAt = time.clock.nowMs() - 5'000;
  run(_reportForeignTunnelIfAny(false));
  EXPECT_EQ(listings, 2);

  // A listing that fails ends the check silently.
  RouteCheckCollaborators failing;
  // A throwing listing. Time is advanced 20 s so the throttle lets the check reach it. Neither the
  // tunnel check nor the IPv6 check may add a line.
  failing.currentAddresses = []() -> InterfaceAddresses { throw std::runtime_error("no interfaces"); };
  failing.log = [this](const QString& line) { lines << line; };
  setRouteCheckCollaborators(failing);
  time.clock.advance(20'000);
  const int before = static_cast<int>(lines.size());
  run(_reportForeignTunnelIfAny(true));
  run(_reportIpv6EscapeIfAny(nullptr));
  EXPECT_EQ(lines.size(), before);
}

TEST_F(RouteChecksTest, Ipv6LineIsWrittenOnceUntilCleared) {
  // A global IPv6 address on a physical interface, with the bridge saying the tunnel does not
  // carry IPv6, counts as an escape.
  addresses.physical = {QStringLiteral("en0=2a00:1450:4001:80b::200e")};
  auto bridge = std::make_shared<Bridge>();
  for (int i = 0; i < 3; ++i) {
    run(_reportIpv6EscapeIfAny(bridge));
    time.clock.advance(20'000);
  }
  // All three checks listed interfaces, 20 s apart, yet only one line was written. The note stays
  // suppressed until clearLastIpv6Note.
  EXPECT_EQ(listings, 3);
  ASSERT_EQ(lines.size(), 1);
  plannerCollaborators().clearLastIpv6Note();
  run(_reportIpv6EscapeIfAny(bridge));
  EXPECT_EQ(lines.size(), 2);
  // A tunnel that carries IPv6 has nothing escaping.
  bridge->carries = true;
  plannerCollaborators().clearLastIpv6Note();
  time.clock.advance(20'000);
  run(_reportIpv6EscapeIfAny(bridge));
  EXPECT_EQ(lines.size(), 2);
}

TEST_F(RouteChecksTest, EgressMovesAreNotedOnce) {
  // An empty address is ignored, the first real one is only recorded, and a repeat is silent. Only
  // a change from a known address writes a note.
  _noteEgress(QString());
  _noteEgress(QStringLiteral("203.0.113.1"));
  _noteEgress(QStringLiteral("203.0.113.1"));
  EXPECT_TRUE(lines.isEmpty());
  _noteEgress(QStringLiteral("203.0.113.2"));
  ASSERT_EQ(lines.size(), 1);
  EXPECT_TRUE(lines[0].startsWith(QStringLiteral(
      "egress: this device is now leaving from 203.0.113.2, not 203.0.113.1 — the public address "
      "changed WITHOUT a reconnect.")));
  // A new dial forgets the previous egress.
  resetPerDialState();
  _noteEgress(QStringLiteral("203.0.113.3"));
  EXPECT_EQ(lines.size(), 1);
  // With no previous address there is nothing to compare, so no note.
  EXPECT_EQ(egressMoveNote(QString(), QStringLiteral("a")), std::nullopt);
}

TEST_F(RouteChecksTest, LineAddressIsFetchedAtMostEvery30Minutes) {
  run(_rememberLineExitIp());
  EXPECT_EQ(routeCheckState()._lineExitIp, kForeign);
  // At 29 minutes the remembered address is reused; at 30 minutes it is fetched again.
  time.clock.advance(29 * 60'000);
  run(_rememberLineExitIp());
  EXPECT_EQ(echo.requests().size(), 1);
  time.clock.advance(60'000);
  run(_rememberLineExitIp());
  EXPECT_EQ(echo.requests().size(), 2);
}

TEST_F(RouteChecksTest, LastGoodDetectionTable) {
  auto& m = failureMemory();
  auto& cfg = RemoteConfigService::instance();
  // Switches off: nothing is asked.
  cfg.stickyLastGood = false;
  run(_detectAndPersistLastGood());
  cfg.stickyLastGood = true;
  // With both failover switches off, detection also asks nothing, even with stickyLastGood on.
  // Turning one back on is enough.
  cfg.deadTunnelFailover = false;
  cfg.neHealthFailover = false;
  run(_detectAndPersistLastGood());
  EXPECT_EQ(echo.requests().size(), 0);
  cfg.neHealthFailover = true;

  // An exit that maps to no node never overwrites the stored one.
  m._lastGoodNode = QStringLiteral("nl-1");
  m._lastGoodIp = QStringLiteral("198.51.100.9");
  // The echo still replies kForeign, which matches no node's entry address. The stored pair is
  // kept, a foreign route is stamped and nothing is persisted.
  routeCheckState()._lineExitIp = kLine;
  run(_detectAndPersistLastGood());
  EXPECT_EQ(m._lastGoodNode, QStringLiteral("nl-1"));
  EXPECT_TRUE(m._foreignRouteSeenAt);
  EXPECT_FALSE(prefs.getString(QString::fromLatin1(kLastGoodNodeKey)));

  // A new pair: two keys, node first.
  echo.route("/", FakeResponse{.body = kEntry.toLatin1()});
  // Holding writes exposes their order: the node key is written and visible while the IP key is
  // still pending.
  prefs.holdWrites(true);
  auto s = test::start(test::completed(_detectAndPersistLastGood()));
  ASSERT_TRUE(pumpUntil([&] { return prefs.pendingWrites() == 1; }));
  EXPECT_EQ(prefs.getString(QString::fromLatin1(kLastGoodNodeKey)), QStringLiteral("de-1"));
  EXPECT_FALSE(prefs.getString(QString::fromLatin1(kLastGoodIpKey)));
  prefs.holdWrites(false);
  prefs.releaseWrites();
  ASSERT_TRUE(pumpUntil([&] { return s->done; }));
  EXPECT_EQ(prefs.getString(QString::fromLatin1(kLastGoodIpKey)), kEntry);
  EXPECT_EQ(m._lastGoodNode, QStringLiteral("de-1"));
  const int writes = prefs.writeCount();

  // The same pair again writes nothing.
  run(_detectAndPersistLastGood());
  EXPECT_EQ(prefs.writeCount(), writes);
}

// Regression: a detection armed on one dial and answered in the next is dropped.
TEST_F(RouteChecksTest, LastGoodReadingFromAnOlderDialIsDropped) {
  routeCheckState()._lineExitIp = kLine;
  echo.route("/", FakeResponse{.body = kForeign.toLatin1(), .headDelayMs = 4'000});
  // Traffic arms detection, and its lookup starts 8 s later. The 4 s head delay leaves room to
  // start a new dial while the reply is in flight.
  run(_recordUsage(100, 0));
  time.clock.advance(8'000);
  ASSERT_TRUE(pumpUntil([&] { return echo.requests().size() == 1; }));
  ++dialState()._dialSeq;
  resetPerDialState();
  time.clock.advance(4'000);
  EXPECT_TRUE(pumpUntil([this] { return !lines.isEmpty(); }));
  // Lets any late write or log from the stale reading surface before the counts are checked.
  settle();
  EXPECT_EQ(lines.size(), 1);
  EXPECT_TRUE(lines.value(0).startsWith(QStringLiteral("route: a reading begun on an earlier dial")));
  EXPECT_FALSE(failureMemory()._foreignRouteSeenAt);
  EXPECT_FALSE(failureMemory()._lastGoodNode);
}

TEST_F(RouteChecksTest, UsageTickFlushesConfirmsAndArmsOncePerDial) {
  auto& cred = credentialState();
  cred._deviceUuid = QStringLiteral("6ba7b810-9dad-41d1-80b4-00c04fd430c8");
  cred._dialsSinceUuidTraffic = 3;
  echo.route("/", FakeResponse{.body = kEntry.toLatin1()});

  // A tick with no traffic neither flushes block reports nor arms detection.
  run(_recordUsage(0, 0));
  EXPECT_EQ(flushes, 0);
  EXPECT_FALSE(routeCheckState()._lastGoodArmed);
  // The first tick with traffic flushes, zeroes the count of dials without UUID traffic, and
  // confirms the credential. The confirmation is persisted once.
  run(_recordUsage(500, 200));
  EXPECT_EQ(flushes, 1);
  EXPECT_EQ(cred._dialsSinceUuidTraffic, 0);
  EXPECT_TRUE(cred._deviceUuidConfirmed);
  EXPECT_TRUE(pumpUntil([this] { return prefs.writeCount() > 0; }));
  EXPECT_EQ(prefs.getBool(QString::fromLatin1(CredentialState::kConfirmedKey)), true);
  const int writes = prefs.writeCount();
  cred._dialsSinceUuidTraffic = 2;
  // Later traffic still zeroes the count but writes nothing new, since the credential is already
  // confirmed.
  run(_recordUsage(500, 0));
  EXPECT_EQ(cred._dialsSinceUuidTraffic, 0);
  settle();
  EXPECT_EQ(prefs.writeCount(), writes);  // confirmed once

  // Armed once: 8 s later one lookup, however many ticks came.
  time.clock.advance(8'000);
  EXPECT_TRUE(pumpUntil([] { return failureMemory()._lastGoodNode.has_value(); }));
  EXPECT_EQ(echo.requests().size(), 1);
  // Thirty more seconds and more ticks bring no second lookup within the same dial.
  time.clock.advance(30'000);
  settle();
  EXPECT_EQ(echo.requests().size(), 1);
  EXPECT_EQ(failureMemory()._lastGoodNode, QStringLiteral("de-1"));

  // Regression: a new dial, pinned or not, arms it again.
  dialState()._dialPinned = true;
  resetPerDialState();
  run(_recordUsage(10, 0));
  EXPECT_TRUE(routeCheckState()._lastGoodArmed);
  time.clock.advance(8'000);
  EXPECT_TRUE(pumpUntil([this] { return echo.requests().size() == 2; }));

  // An abandoned credential is not confirmed by traffic.
  cred._deviceUuidAbandoned = true;
  cred._dialsSinceUuidTraffic = 4;
  run(_recordUsage(10, 0));
  EXPECT_EQ(cred._dialsSinceUuidTraffic, 4);
}

}  // namespace
}  // namespace zorv
