/*
 * Checks the transport-chain planning rules. The first two tests call the pure rule functions
 * directly from tables, where each row changes one input and pins the pick, the order or the
 * boolean that results. The fixture tests use `PlannerRulesTest`. Its `rec` collects logged lines
 * and holds `deviceUuid` and `readySet`, and `config()`, `apply()`, `dialState()`,
 * `failureMemory()` and a virtual clock `vc` drive the stateful gates. Those tests check both the
 * verdict and the exact line each refusal or skip leaves.
 */
#include <gtest/gtest.h>

#include "app/connection/planner/transport_chain.h"
#include "support/planner_rules.h"
#include "support/qt_printers.h"

namespace zorv {
namespace {

using Set = QSet<QString>;
using List = QStringList;

// A remembered transport leads only when nothing has been tried yet, it is in the chain, it is not
// dead and it is not the pick this dial is retrying. Each other row breaks one of these and gets
// an empty result. For example, lastPick "cdn" with "hysteria2" remembered still yields
// "hysteria2".
TEST(TransportChainRules, LeadCandidateRunsItsChecksInOrder) {
  const List chain = {"reality", "cdn", "hysteria2", "shadowsocks"};
  struct Row {
    const char* what;
    List tried;
    Set dead;
    QString lastPick;
    QString remembered;
    QString lead;
  } rows[] = {
      {"remembered and usable", {}, {}, "", "hysteria2", "hysteria2"},
      {"nothing remembered", {}, {}, "", "", ""},
      {"something spent already", {"reality"}, {}, "", "hysteria2", ""},
      {"this dial retries the remembered pick", {}, {}, "hysteria2", "hysteria2", ""},
      {"a retry of another pick", {}, {}, "cdn", "hysteria2", "hysteria2"},
      {"not in the chain", {}, {}, "", "tuic", ""},
      {"remembered and dead", {}, {"hysteria2"}, "", "hysteria2", ""},
  };
  // Streaming `what` into the failure message names the row that broke.
  for (const Row& r : rows)
    EXPECT_EQ(leadCandidate(chain, r.tried, r.dead, r.lastPick, r.remembered), r.lead) << r.what;
}

// Traced from the rows, the third argument moves to the front when it is in the chain, and members
// of the set move to the back. With chain {reality, cdn, hysteria2, shadowsocks}, set {cdn} and
// "shadowsocks", the result is {shadowsocks, reality, hysteria2, cdn}. "tuic" is not in the chain
// and moves nothing. When shadowsocks is in both the set and the third argument, it still ends up
// first.
TEST(TransportChainRules, ChainOrderDialStepAndNarrowProbe) {
  const List chain = {"reality", "cdn", "hysteria2", "shadowsocks"};
  EXPECT_EQ(orderChainForDevice(chain, {"cdn"}, "shadowsocks"),
            (List{"shadowsocks", "reality", "hysteria2", "cdn"}));
  EXPECT_EQ(orderChainForDevice(chain, {"reality"}, "tuic"),
            (List{"cdn", "hysteria2", "shadowsocks", "reality"}));
  EXPECT_EQ(orderChainForDevice(chain, {"shadowsocks"}, "shadowsocks"),
            (List{"shadowsocks", "reality", "cdn", "hysteria2"}));

  // `dialStepFor` gives pool only for a named alternative node, other than the current "hk-1",
  // that has live addresses, with forced off. Forcing the same row gives node. A missing
  // alternative, the current node as the alternative, no live alternative addresses or an empty
  // name all fall back to chain.
  struct StepRow {
    std::optional<QString> alt;
    List altLive;
    bool forced;
    List live;
    DialStep step;
  } steps[] = {
      {"mr-1", {"1.1.1.1"}, false, {"2.2.2.2"}, DialStep::pool},
      {"mr-1", {"1.1.1.1"}, true, {"2.2.2.2"}, DialStep::node},
      {std::nullopt, {}, true, {"2.2.2.2"}, DialStep::chain},
      {"hk-1", {"1.1.1.1"}, false, {}, DialStep::chain},
      {"mr-1", {}, false, {}, DialStep::chain},
      {"", {"1.1.1.1"}, false, {}, DialStep::chain},
  };
  for (const StepRow& s : steps) EXPECT_EQ(dialStepFor(s.alt, s.altLive, "hk-1", s.forced, s.live), s.step);

  // With both predicates passing, {cdn, shadowsocks} yields shadowsocks, while {cdn} alone and an
  // empty set yield nothing. tuic is dropped when either predicate rejects it, and hysteria2 is
  // dropped when it is in the last set, which leaves "".
  const auto yes = [](const QString&) { return true; };
  const auto notTuic = [](const QString& t) { return t != "tuic"; };
  const List ordered = {"cdn", "tuic", "shadowsocks", "hysteria2"};
  EXPECT_EQ(narrowProbeCandidate(yes, yes, ordered, {"cdn", "shadowsocks"}, {}), "shadowsocks");
  EXPECT_EQ(narrowProbeCandidate(yes, yes, ordered, {"cdn"}, {}), "");
  EXPECT_EQ(narrowProbeCandidate(yes, yes, ordered, {}, {}), "");
  EXPECT_EQ(narrowProbeCandidate(notTuic, yes, ordered, {"tuic", "hysteria2"}, {}), "hysteria2");
  EXPECT_EQ(narrowProbeCandidate(yes, notTuic, ordered, {"tuic", "hysteria2"}, {"hysteria2"}), "");

  // xhttp needs the engine flag. A name the rules do not know is not refused. Reality stops being
  // a candidate once tried, or when the second argument is true.
  EXPECT_FALSE(engineCanBuild("xhttp", false));
  EXPECT_TRUE(engineCanBuild("xhttp", true));
  EXPECT_TRUE(engineCanBuild("made-up", false));
  EXPECT_TRUE(realityStillACandidate({"cdn"}, false));
  EXPECT_FALSE(realityStillACandidate({"reality"}, false));
  EXPECT_FALSE(realityStillACandidate({}, true));

  // From the all-empty, second-flag-true case that returns true, a tuic entry in the first set or
  // a shadowsocks entry in the third turns the result false. With the second flag off, only the
  // row that sets the fifth flag returns true.
  EXPECT_TRUE(udpFamilyInPlay({}, true, {}, false, false));
  EXPECT_FALSE(udpFamilyInPlay({"tuic"}, true, {}, false, false));
  EXPECT_FALSE(udpFamilyInPlay({}, true, {"shadowsocks"}, false, false));
  EXPECT_TRUE(udpFamilyInPlay({"xhttp"}, false, {"xhttp"}, false, true));
  EXPECT_FALSE(udpFamilyInPlay({}, false, {}, false, false));
}

// Gives `serverLeadRoute` the fixture's `rec` so that each skip reason can be read back as a
// logged line.
class ServerLeadTest : public test::PlannerRulesTest {};

// `serverLeadRoute` returns an optional route, and every route it passes over logs exactly one
// line naming transport@ip and the reason.
TEST_F(ServerLeadTest, SkippedRoutesLeaveOneLineEach) {
  const List chain = {"reality", "cdn", "hysteria2", "shadowsocks"};
  const auto route = [](const QString& t, const QString& ip) { return LiveRoute{t, "hk-1", ip}; };
  const auto all = [](const LiveRoute&) { return true; };
  const QList<LiveRoute> two = {route("reality", "45.76.1.1"), route("shadowsocks", "45.76.1.2")};

  // With its own remembered transport, or a spent one, the device never asks the routes.
  EXPECT_FALSE(serverLeadRoute(all, chain, {}, {}, true, {}, "", two));
  EXPECT_FALSE(serverLeadRoute(all, chain, {"cdn"}, {}, false, {}, "", two));
  // Both calls above return before looking at the routes, so no skip line exists.
  EXPECT_TRUE(rec.lines.isEmpty());

  const auto notFirst = [](const LiveRoute& r) { return r.ip != "45.76.1.1"; };
  EXPECT_EQ(serverLeadRoute(notFirst, chain, {}, {}, false, {}, "", two), two[1]);
  EXPECT_EQ(rec.lines, List{"lead skipped reality@45.76.1.1: not dialable here — wrong node, the address is "
                            "penalised, or this build cannot emit that transport"});

  // Each row offers one route that fails one rule. A retry of a different last pick, a transport
  // outside the chain, a transport on the device's dead set, and a "transport@ip" key in the
  // failed set each produce their own line.
  struct Row {
    LiveRoute route;
    Set dead;
    Set failed;
    QString lastPick;
    QString line;
  } rows[] = {
      {route("cdn", "9.9.9.9"),
       {},
       {},
       "reality",
       "lead skipped cdn@9.9.9.9: this dial is a retry of reality, so the pick is still ours"},
      {route("tuic", "9.9.9.9"), {}, {}, "", "lead skipped tuic@9.9.9.9: not in this country's chain"},
      {route("cdn", "9.9.9.9"), {"cdn"}, {}, "", "lead skipped cdn@9.9.9.9: this device benched it recently"},
      {route("cdn", "9.9.9.9"),
       {},
       {"cdn@9.9.9.9"},
       "",
       "lead skipped cdn@9.9.9.9: it was led with and failed since the last verified payload — a network "
       "flap "
       "does not make it fresh again"},
  };
  for (const Row& r : rows) {
    // Cleared on each row so the comparison sees only that row's single line.
    rec.lines.clear();
    EXPECT_FALSE(serverLeadRoute(all, chain, {}, r.dead, false, r.failed, r.lastPick, {r.route}));
    EXPECT_EQ(rec.lines, List{r.line});
  }
  // The same cdn route with lastPick "cdn" is accepted silently, which is the counterpart of the
  // first row, where a retry of reality skipped it.
  rec.lines.clear();
  EXPECT_EQ(serverLeadRoute(all, chain, {}, {}, false, {}, "cdn", {route("cdn", "9.9.9.9")}),
            route("cdn", "9.9.9.9"));
  EXPECT_TRUE(rec.lines.isEmpty());
}

// Builds an xhttp block carrying only a server address, enough for the xhttp rows to get past "no
// endpoint published".
class GateTest : public test::PlannerRulesTest {
 public:
  // The same block is assigned in two rows, so it is built fresh on each call.
  static XhttpConfig xhttpBlock() {
    XhttpConfig x;
    x.server = "198.51.100.30";
    return x;
  }
};

// Each row states the build verdict of `_canBuildTransport`, the one line it logs (or none) and
// `_transportEndpointReady` for the same transport. Reality and an unknown name still build
// without a device credential, quiet suppresses the credential line, the readiness set refuses
// hysteria2 unless ignoreNarrowing is set, xhttp needs `xhttpApple`, and webproxy is refused only
// after a trusted configuration that publishes no endpoint.
TEST_F(GateTest, EachRefusalAndItsLine) {
  // The %1 placeholders are filled per row with `arg`, so the expected text names the refused
  // transport.
  const QString noCredential = "chain: %1 unavailable — no device credential yet (first launch); skipping";
  const QString notReady =
      "chain: %1 not ready yet — this credential has not reached that inbound. Withheld for up to 12h from "
      "mint; relaunching does NOT shorten it";
  struct Row {
    const char* what;
    QString transport;
    std::function<void(GateTest&)> prepare;
    bool ignoreNarrowing;
    bool quiet;
    bool builds;
    QString line;
    bool endpoint;
  };
  // Preparations run on the fresh fixture of each row. `noUuid` empties the credential, and
  // `narrowed` leaves shadowsocks as the only ready inbound.
  const auto none = [](GateTest&) {};
  const auto noUuid = [](GateTest& t) { t.rec.deviceUuid.clear(); };
  const auto narrowed = [](GateTest& t) { t.rec.readySet = {"shadowsocks"}; };
  const auto trusted = [](GateTest& t) { t.apply(R"({"transport_chain": ["reality"]})"); };
  const Row rows[] = {
      {"reality", "reality", noUuid, false, false, true, "", true},
      {"cdn without a link", "cdn", noUuid, false, false, true, "", false},
      {"no credential", "hysteria2", noUuid, false, false, false, noCredential.arg("hysteria2"), false},
      {"no credential, quiet", "shadowsocks", noUuid, false, true, false, "", true},
      {"outside the readiness set", "hysteria2", narrowed, false, false, false, notReady.arg("hysteria2"),
       false},
      {"inside the readiness set", "shadowsocks", narrowed, false, false, true, "", true},
      {"ignoreNarrowing", "webproxy", narrowed, true, false, true, "", true},
      {"tuic without a block", "tuic", none, false, false, false,
       "chain: tuic unavailable — no endpoint published; skipping", false},
      {"xhttp without a block", "xhttp", none, false, false, false,
       "chain: xhttp unavailable — no endpoint published; skipping", false},
      {"xhttp_apple off", "xhttp", [](GateTest& t) { t.config().xhttp = xhttpBlock(); }, false, false, false,
       "chain: xhttp unavailable — xhttp_apple is off for this engine; skipping", true},
      {"xhttp_apple on", "xhttp",
       [](GateTest& t) {
         t.config().xhttp = xhttpBlock();
         t.config().xhttpApple = true;
       },
       false, false, true, "", true},
      {"webproxy before a trusted configuration", "webproxy", none, false, false, true, "", true},
      {"webproxy after a trusted configuration", "webproxy", trusted, false, false, false,
       "chain: webproxy unavailable — the control plane has not published an endpoint; skipping", false},
      {"webproxy published", "webproxy",
       [](GateTest& t) { t.apply(R"({"webproxy": {"sni": "wp.cdn.zorv.example"}})"); }, false, false, true,
       "", true},
      {"a name outside the set", "carrier-pigeon", noUuid, false, false, true, "", false},
  };
  // SetUp and TearDown are called by hand around each row, because the gates read fixture state
  // that a previous row's preparation changed. `hasTrustedConfig` is cleared before preparing, so
  // webproxy rows start untrusted unless their preparation changes it.
  for (const Row& r : rows) {
    SetUp();
    config().hasTrustedConfig = false;
    r.prepare(*this);
    EXPECT_EQ(_canBuildTransport(r.transport, "hk-1", r.ignoreNarrowing, r.quiet), r.builds) << r.what;
    // An empty expected line means nothing may be logged at all.
    EXPECT_EQ(rec.lines, r.line.isEmpty() ? List{} : List{r.line}) << r.what;
    EXPECT_EQ(_transportEndpointReady(r.transport, "hk-1"), r.endpoint) << r.what;
    TearDown();
  }
}

// Walks `_chainHasUntriedMember` through tried, dialed, benched and credential states on a
// four-member chain with hysteria2 published.
TEST_F(GateTest, UntriedMemberAndUdpPrimary) {
  apply(R"({"transport_chain": ["reality", "cdn", "hysteria2", "shadowsocks"],
            "hysteria2": {"server": "198.51.100.20", "password": "p"}})");
  // Shadowsocks (always ready) and Hysteria2 are left.
  EXPECT_TRUE(_chainHasUntriedMember());
  // With hysteria2 tried and shadowsocks being the transport dialed now, neither of the two
  // members named above counts as untried.
  dialState()._chainTried = {"hysteria2"};
  dialState()._dialedTransport = "shadowsocks";
  EXPECT_FALSE(_chainHasUntriedMember());
  dialState()._chainTried.clear();
  // A dead-until stamp 1000 ms ahead benches hysteria2 like a try. Advancing 1001 ms passes it,
  // hysteria2 counts again, and the expired entry is dropped from the map by that call.
  failureMemory()._transportDeadUntil.set("hysteria2", now() + 1000);
  EXPECT_FALSE(_chainHasUntriedMember());
  vc.clock.advance(1001);
  EXPECT_TRUE(_chainHasUntriedMember());
  EXPECT_FALSE(failureMemory()._transportDeadUntil.contains("hysteria2"));
  rec.deviceUuid.clear();  // the gates are asked quietly
  EXPECT_FALSE(_chainHasUntriedMember());
  EXPECT_TRUE(rec.lines.isEmpty());

  // Without a settings store the protocol is "auto".
  rec.deviceUuid = test::kTestUuid;
  dialState()._dialedTransport.clear();
  EXPECT_FALSE(_udpPrimaryDial());
  // Reality is a candidate until it appears in `_chainTried`.
  EXPECT_TRUE(_realityStillACandidate());
  dialState()._chainTried = {"reality"};
  EXPECT_FALSE(_realityStillACandidate());
}

}  // namespace
}  // namespace zorv
