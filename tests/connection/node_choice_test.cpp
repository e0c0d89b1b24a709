/*
 * Tests the node choice: which server id _pickBestNodeId answers, given configured servers and
 * their entry addresses, an optional entry pool, a benched-address predicate and a last-good id.
 * TCP pings go to a scripted connector on a virtual clock. SetUp resets the remote configuration
 * and endpoint rotator and installs the connector and collaborators; TearDown undoes this. Table
 * tests call both themselves for each case so every case starts clean. pick() runs the choice to
 * completion and reports the answer and the virtual time it took. A second fixture drives the real
 * _tcpPingMs through loopback mappings of the network policy.
 */
#include <gtest/gtest.h>

#include <QSet>

#include "app/config/remote_config_service.h"
#include "app/connection/endpoints/endpoint_rotator.h"
#include "app/connection/planner/node_choice.h"
#include "platform/core/network_policy.h"
#include "platform/core/preference_store.h"
#include "platform/core/sockets.h"
#include "platform/core/virtual_clock.h"
#include "support/fake_tcp_listener.h"
#include "support/net_test_util.h"
#include "support/remote_config_reset.h"
#include "support/scripted_tcp_connector.h"

namespace zorv {
namespace {

using test::ScriptedTcpConnector;
using Outcome = ScriptedTcpConnector::Outcome;

// city mirrors the id; an empty regionGroup leaves the server out of any group.
RemoteServer server(const QString& id, const QString& regionGroup = {}) {
  RemoteServer s;
  s.id = id;
  s.city = id;
  s.regionGroup = regionGroup;
  return s;
}

class NodeChoiceTest : public testing::Test {
 protected:
  // The collaborators capture this, so a test changes benching or the last-good id just by
  // assigning benched or lastGood.
  void SetUp() override {
    test::resetRemoteConfig(store, true);
    EndpointRotator::resetForTesting(1);
    setTcpConnectorForTesting(&connector);
    setNodeChoiceCollaborators(
        {[this](const QString& a) { return benched.contains(a); }, [this] { return lastGood; }});
  }
  // Undoes SetUp, including the connector hook, so a later fixture never reaches a destroyed
  // connector.
  void TearDown() override {
    setTcpConnectorForTesting(nullptr);
    resetNodeChoiceForTesting();
    EndpointRotator::resetForTesting();
    RemoteConfigService::resetForTesting();
  }

  RemoteConfigService& config() { return RemoteConfigService::instance(); }
  // Servers with their entry addresses, in this order.
  void configure(const std::vector<std::pair<RemoteServer, QStringList>>& list) {
    // Both tables are cleared, so each call replaces the whole configuration. List order becomes
    // row order, which decides the first-live-node fallback.
    config().servers.clear();
    config().entryIps.clear();
    for (const auto& [s, ips] : list) {
      config().servers.append(s);
      config().entryIps.set(s.id, ips);
    }
  }
  // The entry pool: per server the addresses that are not spares.
  void pool(const std::vector<std::pair<QString, QStringList>>& lists) {
    // Adds to the pool without clearing it. A server's addresses missing from its pool list are
    // spares: with a-1 at .1 and .9 and pool {.1}, .9 is a spare.
    config().hasEntryPool = true;
    for (const auto& [id, ips] : lists) config().entryPool.set(id, ips);
  }

  // id is nullopt when no node is chosen; atMs is the virtual time from start to answer.
  struct Outcome2 {
    std::optional<QString> id;
    std::int64_t atMs;
  };
  // Runs the choice on the virtual clock; the time is when it answered.
  Outcome2 pick(std::optional<QString> stay = std::nullopt) {
    // The virtual clock keeps running between picks, so elapsed time is measured from here.
    const std::int64_t start = vc.clock.monotonicMs();
    auto run = test::start(_pickBestNodeId(stay));
    // Flushing first lets an answer that needs no ping arrive at 0 ms. After that the clock moves
    // in 10 ms steps, capped at 60 s, so every scripted delay, all multiples of 10, is hit
    // exactly.
    VirtualClock::flush();
    while (!run->done && vc.clock.monotonicMs() - start < 60'000) vc.clock.advance(10);
    EXPECT_TRUE(run->done);
    EXPECT_FALSE(run->error);
    // value holds an optional id, and a missing value also reads as nullopt.
    return {run->value.value_or(std::nullopt), vc.clock.monotonicMs() - start};
  }
  // Hosts of every connect in call order, repeats kept. Each measured address shows up twice, once
  // per connect of its ping.
  QStringList pinged() const {
    QStringList out;
    for (const auto& c : connector.calls()) out << c.host;
    return out;
  }

  ScopedVirtualClock vc;
  MemoryPreferenceStore store;
  ScriptedTcpConnector connector;
  QSet<QString> benched;
  QString lastGood;
};

// With one live candidate the choice answers at once with no ping. With none live it answers
// nullopt, again without pinging.
TEST_F(NodeChoiceTest, OneCandidateIsTakenWithoutPingingAndNoneGivesNull) {
  configure({{server("a-1"), {"203.0.113.1"}}, {server("b-1"), {"203.0.113.2"}}});
  benched = {"203.0.113.2"};
  Outcome2 got = pick();
  EXPECT_EQ(got.id, "a-1");
  EXPECT_EQ(got.atMs, 0);
  EXPECT_TRUE(connector.calls().isEmpty());

  benched = {"203.0.113.1", "203.0.113.2"};
  got = pick();
  EXPECT_EQ(got.id, std::nullopt);
  EXPECT_TRUE(connector.calls().isEmpty());
}

// a-1 has four addresses, .2 is benched, and only the first three live ones are measured. Connects
// run one after another, so b-1's two 300 ms answers end at 600. c-1 wins with 250 and 120.
TEST_F(NodeChoiceTest, TheFastestServerWinsAndOnlyThreeLiveAddressesArePinged) {
  configure({{server("a-1"), {"203.0.113.1", "203.0.113.2", "203.0.113.3", "203.0.113.4"}},
             {server("b-1"), {"198.51.100.1"}},
             {server("c-1"), {"198.51.100.2"}}});
  benched = {"203.0.113.2"};
  connector.script("203.0.113.1", Outcome{ScriptedTcpConnector::fail(5)});
  connector.script("203.0.113.3", Outcome{ScriptedTcpConnector::fail(5)});
  connector.script("198.51.100.1", ScriptedTcpConnector::answer(300));
  connector.script("198.51.100.2",
                   QList<Outcome>{ScriptedTcpConnector::answer(250), ScriptedTcpConnector::answer(120)});
  const Outcome2 got = pick();
  EXPECT_EQ(got.id, "c-1");
  EXPECT_EQ(got.atMs, 600);  // b-1's second connect ends last
  const QStringList hosts = pinged();
  EXPECT_EQ(hosts.count("203.0.113.1"), 2);
  EXPECT_EQ(hosts.count("203.0.113.3"), 2);
  EXPECT_EQ(hosts.count("203.0.113.4"), 2);  // the third live address
  EXPECT_FALSE(hosts.contains("203.0.113.2"));
  for (const auto& c : connector.calls()) {
    // Every connect uses port 443 with a 2000 ms timeout.
    EXPECT_EQ(c.port, 443);
    EXPECT_EQ(c.timeoutMs, 2000);
  }
}

// a's two 1500 ms answers end at 3000. If b fails, the race settles then; if b hangs, the answer
// waits for the 4 s bound. With nothing answered and no spare, the result is nullopt. A spare (.9,
// missing from the pool) makes the choice fall back to the first row with a live address.
TEST_F(NodeChoiceTest, TheRaceIsBoundedByFourSeconds) {
  struct Case {
    const char* what;
    Outcome a;
    Outcome b;
    bool spareOnA;
    std::optional<QString> want;
    std::int64_t atMs;
  } cases[] = {
      {"an answer at 3 s", ScriptedTcpConnector::answer(1500), ScriptedTcpConnector::fail(), false, "a-1",
       3000},
      {"an answer at 3 s, the rest hangs", ScriptedTcpConnector::answer(1500), ScriptedTcpConnector::hang(),
       false, "a-1", 4000},
      {"nothing by 4 s, no spares", ScriptedTcpConnector::hang(), ScriptedTcpConnector::hang(), false,
       std::nullopt, 4000},
      {"nothing by 4 s, a spare seen: the first live node", ScriptedTcpConnector::hang(),
       ScriptedTcpConnector::hang(), true, "a-1", 4000},
  };
  for (const auto& c : cases) {
    // The fixture's own SetUp ran only once, so each case resets state itself.
    SetUp();
    configure({{server("a-1"), {"203.0.113.1", "203.0.113.9"}}, {server("b-1"), {"198.51.100.1"}}});
    if (c.spareOnA) pool({{"a-1", {"203.0.113.1"}}, {"b-1", {"198.51.100.1"}}});
    connector.setDefault(ScriptedTcpConnector::hang());
    connector.script("203.0.113.1", c.a);
    connector.script("198.51.100.1", c.b);
    const Outcome2 got = pick();
    EXPECT_EQ(got.id, c.want) << c.what;
    EXPECT_EQ(got.atMs, c.atMs) << c.what;
    // The pings given up on finish later without harm.
    vc.clock.advance(20'000);
    // Hung connects finish once the clock moves far enough; none may stay outstanding.
    EXPECT_EQ(connector.pending(), 0) << c.what;
    TearDown();
  }
}

// The last-good id is returned unmeasured only when stickyLastGood is on and at least one failover
// switch is on. It must also name a listed server with a live address. An empty id, unknown z-9,
// or a fully benched b-1 falls through to the race, which a-1 wins at 50 ms.
TEST_F(NodeChoiceTest, StickyLastGoodNeedsTheSwitchesAListedNodeAndALiveAddress) {
  struct Case {
    bool sticky, neHealth, deadTunnel;
    QString lastGood;
    bool lastGoodBenched;
    QString want;
  } cases[] = {
      {true, true, false, "b-1", false, "b-1"},  {true, false, true, "b-1", false, "b-1"},
      {true, false, false, "b-1", false, "a-1"}, {false, true, true, "b-1", false, "a-1"},
      {true, true, true, "", false, "a-1"},      {true, true, true, "z-9", false, "a-1"},
      {true, true, true, "b-1", true, "a-1"},
  };
  for (const auto& c : cases) {
    SetUp();
    configure({{server("a-1"), {"203.0.113.1"}},
               {server("b-1"), {"198.51.100.1", "198.51.100.2"}},
               {server("c-1"), {"198.51.100.3"}}});
    config().stickyLastGood = c.sticky;
    config().neHealthFailover = c.neHealth;
    config().deadTunnelFailover = c.deadTunnel;
    lastGood = c.lastGood;
    if (c.lastGoodBenched) benched = {"198.51.100.1", "198.51.100.2"};
    connector.script("203.0.113.1", ScriptedTcpConnector::answer(50));
    connector.script("198.51.100.1", ScriptedTcpConnector::answer(90));
    connector.script("198.51.100.3", ScriptedTcpConnector::answer(90));
    const Outcome2 got = pick();
    // The flags and id are streamed so a failing row can be found.
    EXPECT_EQ(got.id, c.want) << c.sticky << c.neHealth << c.deadTunnel << " " << c.lastGood.toStdString();
    // Sticky answers without measuring.
    EXPECT_EQ(connector.calls().isEmpty(), c.want == "b-1");
    TearDown();
  }
}

// Both pool primaries are benched, so only the spares .5 are raced, and b-1 wins at 40 ms against
// 80.
TEST_F(NodeChoiceTest, WithOnlySparesLeftTheSparesAreRaced) {
  configure(
      {{server("a-1"), {"203.0.113.1", "203.0.113.5"}}, {server("b-1"), {"198.51.100.1", "198.51.100.5"}}});
  pool({{"a-1", {"203.0.113.1"}}, {"b-1", {"198.51.100.1"}}});
  benched = {"203.0.113.1", "198.51.100.1"};
  connector.script("203.0.113.5", ScriptedTcpConnector::answer(80));
  connector.script("198.51.100.5", ScriptedTcpConnector::answer(40));
  EXPECT_EQ(pick().id, "b-1");
  const QStringList hosts = pinged();
  EXPECT_EQ(QSet<QString>(hosts.begin(), hosts.end()), (QSet<QString>{"203.0.113.5", "198.51.100.5"}));

  // While a pool-listed address is live, spares are not raced at all.
  SetUp();
  // Here b-1's primary stays live, so the spares are ignored. b-1 is the sole candidate and wins
  // without a ping. The connector's call list carries over from the first half, hence the before
  // count.
  configure(
      {{server("a-1"), {"203.0.113.1", "203.0.113.5"}}, {server("b-1"), {"198.51.100.1", "198.51.100.5"}}});
  pool({{"a-1", {"203.0.113.1"}}, {"b-1", {"198.51.100.1"}}});
  benched = {"203.0.113.1"};
  const qsizetype before = connector.calls().size();
  EXPECT_EQ(pick().id, "b-1");  // the only candidate
  EXPECT_EQ(connector.calls().size(), before);
}

TEST_F(NodeChoiceTest, AGroupRowResolvesToADialableMember) {
  configure({{server("g-1", "Europe"), {"203.0.113.1"}},
             {server("g-2", "Europe"), {"203.0.113.2"}},
             {server("g-3", "Europe"), {"203.0.113.3"}}});
  benched = {"203.0.113.3"};
  // The group is the only row: its member comes from rotation over the dialable members.
  QStringList picks;
  // g-3 is benched, so rotation runs over g-1 and g-2; which comes first is not pinned.
  for (int i = 0; i < 4; ++i) picks << pick().id.value_or("-");
  EXPECT_TRUE(picks == (QStringList{"g-1", "g-2", "g-1", "g-2"}) ||
              picks == (QStringList{"g-2", "g-1", "g-2", "g-1"}))
      << picks.join(",").toStdString();
  // `stay` keeps a dialable member, and is ignored when it is not one.
  EXPECT_EQ(pick(QStringLiteral("g-2")).id, "g-2");
  // Asked twice, so the rotation cannot be what keeps g-2.
  EXPECT_EQ(pick(QStringLiteral("g-2")).id, "g-2");
  const QString other = pick(QStringLiteral("g-3")).id.value_or("-");
  EXPECT_TRUE(other == "g-1" || other == "g-2");
  EXPECT_TRUE(connector.calls().isEmpty());

  // Among other rows the race measures the members themselves.
  SetUp();
  // With a plain row present, each group member is raced on its own, and g-2 wins at 30 ms.
  configure({{server("s-1"), {"198.51.100.1"}},
             {server("g-1", "Europe"), {"203.0.113.1"}},
             {server("g-2", "Europe"), {"203.0.113.2"}}});
  connector.script("198.51.100.1", ScriptedTcpConnector::answer(90));
  connector.script("203.0.113.1", ScriptedTcpConnector::answer(70));
  connector.script("203.0.113.2", ScriptedTcpConnector::answer(30));
  EXPECT_EQ(pick().id, "g-2");
}

// Nothing answers, but a spare was seen: the choice falls back to the first row with a live
// address, and reads that row's members from the configuration that stands after the race.
TEST_F(NodeChoiceTest, AfterTheRaceGroupMembersComeFromTheCurrentConfiguration) {
  // Every connect fails after 100 ms, and s-1's .5 is a spare, so the fallback path is taken. The
  // timer swaps g-1 for g-9 at 50 ms, during the race, and the answer follows the swapped
  // configuration.
  configure({{server("g-1", "Europe"), {"203.0.113.1"}}, {server("s-1"), {"198.51.100.1", "198.51.100.5"}}});
  pool({{"g-1", {"203.0.113.1"}}, {"s-1", {"198.51.100.1"}}});
  connector.setDefault(ScriptedTcpConnector::fail(100));
  Timer replace;
  replace.start(50, [this] {
    configure(
        {{server("g-9", "Europe"), {"203.0.113.9"}}, {server("s-1"), {"198.51.100.1", "198.51.100.5"}}});
    pool({{"g-9", {"203.0.113.9"}}, {"s-1", {"198.51.100.1"}}});
  });
  EXPECT_EQ(pick().id, "g-9");
}

// A configuration may give a server the id of a region group, its own or another: a group then
// holds itself, or two groups hold each other. The choice still ends, and such a member adds
// nothing to the group it leads back to.
TEST_F(NodeChoiceTest, AGroupAmongItsOwnMembersStillEndsTheChoice) {
  // Rows: grp:tokyo (itself and tk-1), grp:b (holds grp:a), grp:a (holds grp:b), grp:nordic.
  const auto configureCycles = [this] {
    configure({{server("grp:tokyo", "Tokyo"), {"203.0.113.1"}},
               {server("tk-1", "Tokyo"), {"203.0.113.2"}},
               {server("grp:a", "B"), {"198.51.100.1"}},
               {server("grp:b", "A"), {"198.51.100.2"}},
               {server("n-1", "Nordic"), {"192.0.2.1"}},
               {server("n-2", "Nordic"), {"192.0.2.2"}}});
  };
  struct Case {
    const char* what;
    QSet<QString> benched;
    std::optional<QString> want;
    QStringList raced;  // the addresses measured
  } cases[] = {
      {"every row with a live member: the race measures the members",
       {},
       "n-2",
       {"203.0.113.2", "192.0.2.1", "192.0.2.2"}},
      {"only the group that holds itself: its other member",
       {"203.0.113.1", "192.0.2.1", "192.0.2.2"},
       "tk-1",
       {}},
      {"only the normal group", {"203.0.113.2", "192.0.2.1"}, "n-2", {}},
      {"the cycles' own addresses only: none", {"203.0.113.2", "192.0.2.1", "192.0.2.2"}, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SetUp();
    configureCycles();
    benched = c.benched;
    // Any unscripted address that did get pinged fails fast, yet still shows up in the raced set.
    connector.setDefault(ScriptedTcpConnector::fail(5));
    connector.script("203.0.113.2", ScriptedTcpConnector::answer(90));
    connector.script("192.0.2.1", ScriptedTcpConnector::answer(60));
    connector.script("192.0.2.2", ScriptedTcpConnector::answer(20));
    const qsizetype before = connector.calls().size();
    EXPECT_EQ(pick().id, c.want) << c.what;
    const QStringList hosts = pinged().mid(before);
    EXPECT_EQ(QSet<QString>(hosts.begin(), hosts.end()), QSet<QString>(c.raced.begin(), c.raced.end()))
        << c.what;
    TearDown();
  }
}

// Members that repeat (two servers under one id) would double a walk that follows each of them
// at every level of groups: each group is read once instead.
TEST_F(NodeChoiceTest, RepeatedGroupMembersAreReadOnce) {
  // grp:l0 holds grp:l1 twice, which holds grp:l2 twice, ..., down to the leaf server.
  constexpr int kLevels = 12;
  // Each level adds two identical rows, so following every duplicate would make the walk double at
  // each of the 12 levels.
  std::vector<std::pair<RemoteServer, QStringList>> list;
  for (int level = 0; level < kLevels; ++level) {
    const QString next = QStringLiteral("grp:l%1").arg(level + 1);
    const QString region = QStringLiteral("L%1").arg(level);
    list.push_back({server(next, region), {}});
    list.push_back({server(next, region), {}});
  }
  list.push_back({server("leaf", QStringLiteral("L%1").arg(kLevels)), {"203.0.113.7"}});
  configure(list);
  int reads = 0;
  // Every address is benched, so nothing is live, and every benched lookup is counted.
  setNodeChoiceCollaborators({[&reads](const QString&) {
                                ++reads;
                                return true;
                              },
                              [] { return QString(); }});
  EXPECT_EQ(pick().id, std::nullopt);
  // One read of the leaf per row (grp:l0 to grp:l12), once without spares and once with them.
  EXPECT_EQ(reads, 2 * (kLevels + 1));
}

TEST_F(NodeChoiceTest, DialableGroupMembers) {
  configure({{server("p-1", "G"), {"203.0.113.1", "203.0.113.11"}},
             {server("p-2", "G"), {"203.0.113.2"}},
             {server("s-1", "G"), {"203.0.113.3"}},
             {server("s-2", "G"), {"203.0.113.4"}}});
  struct Case {
    const char* what;
    bool withPool;
    QSet<QString> benched;
    QStringList want;
  } cases[] = {
      {"no pool: every member with a live address", false, {"203.0.113.2"}, {"p-1", "s-1", "s-2"}},
      {"members with a live primary address first", true, {}, {"p-1", "p-2"}},
      {"a benched primary leaves a spare behind", true, {"203.0.113.1"}, {"p-2"}},
      {"only spares left: spare-only members stay dialable",
       true,
       {"203.0.113.1", "203.0.113.2"},
       {"p-1", "s-1", "s-2"}},
      {"nothing live",
       true,
       {"203.0.113.1", "203.0.113.11", "203.0.113.2", "203.0.113.3", "203.0.113.4"},
       {}},
  };
  for (const auto& c : cases) {
    // pool() only adds entries, so each case clears the pool first.
    config().hasEntryPool = false;
    config().entryPool.clear();
    if (c.withPool) pool({{"p-1", {"203.0.113.1"}}, {"p-2", {"203.0.113.2"}}});
    benched = c.benched;
    // Without a pool, members with any live address are kept in input order. With a pool, members
    // with a live primary come first and shut out spare-only ones, which return only when no
    // primary is live.
    EXPECT_EQ(_dialableGroupMembers({"p-1", "p-2", "s-1", "s-2"}), c.want) << c.what;
  }
  benched = {"203.0.113.1"};
  // Benched addresses are dropped, repeats included, and the rest keep their input order.
  EXPECT_EQ(_liveIps({"203.0.113.1", "203.0.113.3", "203.0.113.1"}), (QStringList{"203.0.113.3"}));
}

TEST_F(NodeChoiceTest, LatePingsAfterTheBoundChangeNothing) {
  // Pings run one connect at a time: a-1 ends at 2000. b-1's .1 fails twice, ending at 3000, and
  // .2 then answers at 3800 and 4600. So a-1 is answered at the 4000 bound, and .3 is never
  // reached.
  configure(
      {{server("a-1"), {"203.0.113.1"}}, {server("b-1"), {"198.51.100.1", "198.51.100.2", "198.51.100.3"}}});
  connector.script("203.0.113.1", ScriptedTcpConnector::answer(1000));
  connector.script("198.51.100.1", ScriptedTcpConnector::fail(1500));
  // Faster than a-1, but its second connect ends at 4.6 s, after the bound.
  connector.script("198.51.100.2", ScriptedTcpConnector::answer(800));
  const Outcome2 got = pick();
  EXPECT_EQ(got.id, "a-1");
  EXPECT_EQ(got.atMs, 4000);
  vc.clock.advance(10'000);
  EXPECT_EQ(connector.pending(), 0);
  EXPECT_EQ(pinged().count("198.51.100.2"), 2);
  // The race is over: no further address is measured.
  EXPECT_FALSE(pinged().contains("198.51.100.3"));
}

// The real connector against loopback: public addresses on port 443 are mapped by the policy.
class TcpPingTest : public testing::Test {
 protected:
  // Resetting the policy must leave it loopback-only, so each test adds only its own mappings.
  void SetUp() override {
    networkPolicy().resetForTesting();
    ASSERT_TRUE(networkPolicy().loopbackOnly());
  }
  void TearDown() override { networkPolicy().resetForTesting(); }
  // Maps address:443 to a local port, so a ping to the address reaches that listener.
  void map(const QString& address, quint16 port) {
    networkPolicy().addMapping(address, 443, QHostAddress(QHostAddress::LocalHost), port);
  }
  ScopedVirtualClock vc;
};

// Two accepted connections match the two connects per ping. The virtual clock stays at 0 because
// no timeout was needed.
TEST_F(TcpPingTest, AListenerGivesAValue) {
  test::TcpAcceptor acceptor;
  map("203.0.113.10", acceptor.port());
  auto run = test::start(_tcpPingMs("203.0.113.10"));
  ASSERT_TRUE(test::pumpUntil([&] { return run->done; }));
  ASSERT_TRUE(run->value.has_value());
  ASSERT_TRUE(run->value->has_value());
  EXPECT_GE(**run->value, 0);
  EXPECT_TRUE(test::pumpUntil([&] { return acceptor.accepted() == 2; }));
  EXPECT_EQ(vc.clock.monotonicMs(), 0);
}

// A refused connect ends the ping with nullopt and no timeout wait.
TEST_F(TcpPingTest, AClosedPortGivesNullAtOnce) {
  map("203.0.113.11", test::closedLoopbackPort());
  auto run = test::start(_tcpPingMs("203.0.113.11"));
  ASSERT_TRUE(test::pumpUntil([&] { return run->done; }));
  ASSERT_TRUE(run->value.has_value());
  EXPECT_EQ(*run->value, std::nullopt);
  EXPECT_EQ(vc.clock.monotonicMs(), 0);
}

// Real socket events need pumping, while timeouts run on the virtual clock. Each attempt gives up
// at exactly 2000 virtual ms, so the ping ends at 4000.
TEST_F(TcpPingTest, AnUnansweredPortGivesNullAfterTwoAttemptsOfTwoSeconds) {
  test::TcpBlackhole hole;
  map("203.0.113.12", hole.port());
  auto run = test::start(_tcpPingMs("203.0.113.12"));
  test::pumpFor(50);
  vc.clock.advance(1999);
  test::pumpFor(20);
  EXPECT_FALSE(run->done);
  vc.clock.advance(1);  // the first attempt gives up; the second starts
  test::pumpFor(20);
  vc.clock.advance(1999);
  test::pumpFor(20);
  EXPECT_FALSE(run->done);
  vc.clock.advance(1);
  ASSERT_TRUE(test::pumpUntil([&] { return run->done; }));
  ASSERT_TRUE(run->value.has_value());
  EXPECT_EQ(*run->value, std::nullopt);
  EXPECT_EQ(vc.clock.monotonicMs(), 4000);
}

TEST_F(TcpPingTest, AnUnmappedAddressIsRefusedBeforeAnySocketOpens) {
  auto run = test::start(_tcpPingMs("198.51.100.77"));
  // The policy refuses synchronously: no event loop turn, no socket, no packet.
  EXPECT_TRUE(run->done);
  ASSERT_TRUE(run->value.has_value());
  EXPECT_EQ(*run->value, std::nullopt);
}

}  // namespace
}  // namespace zorv
