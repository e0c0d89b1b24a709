/*
 * Checks serverList, which turns the configured RemoteServer list into display rows. Servers
 * without a region group become their own rows, servers sharing a group id collapse into one row
 * at the first member's position, and an empty configuration yields the built-in fallback nodes.
 * Table cases pin the rules for pings, slugs and names; a slow reference built on the
 * configuration's group lookup is then compared with serverList on fixed and seeded random lists.
 * RegionGroups is checked against the same lookup and for whether it still matches the list it was
 * built from.
 */
#include <gtest/gtest.h>

#include "app/config/region_groups.h"
#include "app/config/remote_config_service.h"
#include "app/config/server_list.h"
#include "platform/core/preference_store.h"
#include "support/remote_config_reset.h"

#include <QSet>
#include <limits>
#include <random>

namespace zorv {
namespace {

// City and Russian name derive from the id, so each row shows which server supplied it.
RemoteServer server(const QString& id, std::int64_t ping, const QString& regionGroup = {},
                    const QString& flag = QStringLiteral("F")) {
  RemoteServer s;
  s.id = id;
  s.flag = flag;
  s.city = id + QStringLiteral(" city");
  s.cityI18n = {{QStringLiteral("ru"), id + QStringLiteral(" ru")}};
  s.ping = ping;
  s.regionGroup = regionGroup;
  return s;
}

class ServerListTest : public testing::Test {
 protected:
  void SetUp() override { test::resetRemoteConfig(store, true); }
  void TearDown() override { RemoteConfigService::resetForTesting(); }
  MemoryPreferenceStore store;
};

// One expected row; named says whether the row carries translated city names.
struct Row {
  QString id;
  QString flag;
  QString city;
  int ping;
  bool named;
};

// Sizes must match before rows are compared by index, and every row must be non-premium.
void expectRows(const QList<ServerNode>& got, const std::vector<Row>& want, const char* what) {
  ASSERT_EQ(got.size(), static_cast<qsizetype>(want.size())) << what;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const ServerNode& n = got[static_cast<qsizetype>(i)];
    EXPECT_EQ(n.id, want[i].id) << what << " row " << i;
    EXPECT_EQ(n.flag, want[i].flag) << what << " row " << i;
    EXPECT_EQ(n.city, want[i].city) << what << " row " << i;
    EXPECT_EQ(n.ping, want[i].ping) << what << " row " << i;
    EXPECT_EQ(!n.names.isEmpty(), want[i].named) << what << " row " << i;
    EXPECT_FALSE(n.premium) << what << " row " << i;
  }
}

TEST_F(ServerListTest, EdgeCases) {
  // Non-positive pings are replaced by the built-in ping for hk-1 (250), mr-1 (70) or ft-1 (100),
  // else by 100. Group rows take the first member's flag and region text and the lowest member
  // ping; for example, Asia with hk-1 at 0 and x-9 at 300 becomes min(250, 300) = 250.
  struct Case {
    const char* what;
    QList<RemoteServer> servers;
    std::vector<Row> rows;
  } cases[] = {
      {"no servers: the built-in nodes",
       {},
       {{"hk-1", "\U0001F1ED\U0001F1F0", "Hong Kong", 250, false},
        {"mr-1", "\U0001F1EB\U0001F1F7", "Marseille", 70, false},
        {"ft-1", "\U0001F1E9\U0001F1EA", "Frankfurt", 100, false}}},
      {"region names that slug alike make one row",
       {server("a-1", 90, "North Europe", "A"), server("b-1", 60, "north-europe!", "B")},
       {{"grp:north-europe", "A", "North Europe", 60, false}}},
      {"a member without a ping counts as 100",
       {server("zz-1", 0, "G"), server("zz-2", 80, "G"), server("zz-3", 120, "G")},
       {{"grp:g", "F", "G", 80, false}}},
      {"a built-in id without a ping takes its built-in ping",
       {server("mr-1", 0), server("xx-1", 0), server("ft-1", -5), server("hk-1", 33)},
       {{"mr-1", "F", "mr-1 city", 70, true},
        {"xx-1", "F", "xx-1 city", 100, true},
        {"ft-1", "F", "ft-1 city", 100, true},
        {"hk-1", "F", "hk-1 city", 33, true}}},
      {"a group of built-in ids takes their built-in pings",
       {server("hk-1", 0, "Asia"), server("x-9", 300, "Asia")},
       {{"grp:asia", "F", "Asia", 250, false}}},
  };
  for (const auto& c : cases) {
    // serverList reads the servers of this one configuration singleton, so each case replaces
    // them.
    RemoteConfigService::instance().servers = c.servers;
    expectRows(serverList(), c.rows, c.what);
  }
}

TEST_F(ServerListTest, GroupRowsStandAtTheirFirstMember) {
  // Europe and EUROPE share grp:europe, so the group row stands where e-1 was, with e-1's flag E1
  // and region text but ping min(90, 30) = 30; s-2's ping of 0 becomes 100.
  RemoteConfigService::instance().servers = {
      server("s-1", 40),          server("e-1", 90, "Europe", "E1"), server("s-2", 0),
      server("a-1", 200, "Asia"), server("e-2", 30, "EUROPE", "E2"), server("s-3", 10),
      server("a-2", 150, "Asia"),
  };
  expectRows(serverList(),
             {{"s-1", "F", "s-1 city", 40, true},
              {"grp:europe", "E1", "Europe", 30, false},
              {"s-2", "F", "s-2 city", 100, true},
              {"grp:asia", "F", "Asia", 150, false},
              {"s-3", "F", "s-3 city", 10, true}},
             "mixed");
  const QList<ServerNode> rows = serverList();
  // Ungrouped rows carry cityI18n through as their names.
  EXPECT_EQ(rows[0].names.value("ru"), "s-1 ru");
  // A fresh list every call: changing one does not change the next.
  QList<ServerNode> first = serverList();
  first[0].ping = 1;
  EXPECT_EQ(serverList()[0].ping, 40);
}

// The rows as they were first built: each group's members looked up through the
// configuration's own group lookup. Slow (servers x groups), but plainly right.
QList<ServerNode> referenceServerList() {
  const RemoteConfigService& config = RemoteConfigService::instance();
  if (config.servers.isEmpty()) return fallbackNodes();
  // Non-positive pings fall back to _defaultPing, and larger ones are clamped to int, so 1 << 40
  // becomes INT_MAX.
  auto effective = [](const RemoteServer& s) {
    return s.ping > 0 ? static_cast<int>(std::min<std::int64_t>(s.ping, std::numeric_limits<int>::max()))
                      : _defaultPing(s.id);
  };
  QList<ServerNode> rows;
  QSet<QString> emitted;
  for (const RemoteServer& server : config.servers) {
    if (server.regionGroup.isEmpty()) {
      rows.append({server.id, server.flag, server.city, server.cityI18n, effective(server), false});
      continue;
    }
    const QString groupId = RemoteConfigService::groupIdForRegion(server.regionGroup);
    // The emitted set keeps one row per group id at its first member, even when later members
    // spell the region differently.
    if (emitted.contains(groupId)) continue;
    emitted.insert(groupId);
    const QList<RemoteServer> members = config.groupMembersServers(groupId);
    // If the lookup finds no members the row keeps 100; otherwise the minimum effective ping is
    // taken, starting from INT_MAX.
    int ping = 100;
    if (!members.isEmpty()) {
      ping = std::numeric_limits<int>::max();
      for (const RemoteServer& m : members) ping = std::min(ping, effective(m));
    }
    // Group row: the group id, flag and region text from the first member, no names, not premium.
    rows.append({groupId, server.flag, server.regionGroup, {}, ping, false});
  }
  return rows;
}

TEST_F(ServerListTest, SameRowsAsTheMemberLookupOnTheTablesAbove) {
  // The mixed table of GroupRowsStandAtTheirFirstMember, with the edge-case servers after it.
  RemoteConfigService::instance().servers = {
      server("s-1", 40),
      server("e-1", 90, "Europe", "E1"),
      server("s-2", 0),
      server("a-1", 200, "Asia"),
      server("e-2", 30, "EUROPE", "E2"),
      server("hk-1", 0, "Asia"),
      server("mr-1", 0),
      server("a-2", 150, "Asia"),
      server("b-1", 60, "north-europe!"),
      server("a-3", 90, "North Europe"),
      server("ft-1", -5),
      server("big", std::int64_t{1} << 40, "Big"),
      server("big-2", std::int64_t{1} << 40),
  };
  EXPECT_EQ(serverList(), referenceServerList());
}

// Random server lists with many slug collisions, built-in ids, repeated ids and pings at and
// below zero.
QList<RemoteServer> randomServers(std::mt19937& rng) {
  // The two empty strings make ungrouped servers more likely; the others differ in case, spacing,
  // punctuation and accents to provoke slug collisions.
  static const QStringList regions = {"",          "",           "Asia",         "ASIA",      " asia ",
                                      "Hong Kong", "hong-kong!", "HK",           "Sao Paulo", "São Paulo",
                                      "---",       "9",          "North  Europe"};
  static const QStringList ids = {"hk-1", "mr-1", "ft-1", "x-1", "x-2", "y-1"};
  auto pick = [&](const QStringList& from) {
    return from[std::uniform_int_distribution<qsizetype>(0, from.size() - 1)(rng)];
  };
  QList<RemoteServer> servers;
  // Counts can be 0, which exercises the fallback nodes.
  const int count = std::uniform_int_distribution<int>(0, 40)(rng);
  for (int i = 0; i < count; ++i) {
    // One id in three comes from the shared pool, so built-in and repeated ids occur; the rest are
    // unique n-<index>.
    const QString id = rng() % 3 == 0 ? pick(ids) : QStringLiteral("n-%1").arg(i);
    // Half the draws (-2..0 out of -2..3) give a ping from -3 to 0, and the rest give 1 to 400.
    const std::int64_t ping = std::uniform_int_distribution<int>(-2, 3)(rng) <= 0
                                  ? std::uniform_int_distribution<int>(-3, 0)(rng)
                                  : std::uniform_int_distribution<int>(1, 400)(rng);
    // Flags are unique per index, so a group row's flag shows which member it came from.
    servers.append(server(id, ping, pick(regions), QStringLiteral("F%1").arg(i)));
  }
  return servers;
}

TEST_F(ServerListTest, SameRowsAsTheMemberLookupOnRandomConfigurations) {
  // A fixed seed keeps the 300 rounds reproducible, and the round number in the message locates a
  // failure.
  std::mt19937 rng(20240537);
  for (int round = 0; round < 300; ++round) {
    RemoteConfigService::instance().servers = randomServers(rng);
    ASSERT_EQ(serverList(), referenceServerList()) << "round " << round;
  }
}

TEST_F(ServerListTest, RegionGroupsAnswerLikeTheMemberLookup) {
  RemoteConfigService& config = RemoteConfigService::instance();
  std::mt19937 rng(5137);
  for (int round = 0; round < 100; ++round) {
    config.servers = randomServers(rng);
    const RegionGroups groups(config.servers);
    for (const RemoteServer& s : config.servers) {
      const QString id = RemoteConfigService::groupIdForRegion(s.regionGroup);
      // Both group ids and plain server ids are looked up, so RegionGroups must agree with
      // groupMembers even for ids that name no group.
      ASSERT_EQ(groups.membersOf(id), config.groupMembers(id)) << "round " << round;
      ASSERT_EQ(groups.membersOf(s.id), config.groupMembers(s.id)) << "round " << round;
    }
  }
}

// The node list's latency pass keeps its groups while the server list stays the same list.
TEST_F(ServerListTest, RegionGroupsNoticeAnyChangeToTheirList) {
  RemoteConfigService& config = RemoteConfigService::instance();
  config.servers = {server("a-1", 10, "Asia"), server("a-2", 20, "Asia")};
  const RegionGroups groups(config.servers);
  EXPECT_TRUE(groups.builtFrom(config.servers));
  config.servers[1].regionGroup = QStringLiteral("Europe");  // an edit in place
  // After an in-place edit builtFrom is false, while membersOf keeps answering from the list as it
  // was built.
  EXPECT_FALSE(groups.builtFrom(config.servers));
  EXPECT_EQ(groups.membersOf("grp:asia"), QStringList({"a-1", "a-2"}));  // still the old answer

  const RegionGroups again(config.servers);
  config.servers = {server("a-1", 10, "Asia"), server("a-2", 20, "Europe")};  // equal, but new
  // A freshly assigned list with the same contents also fails builtFrom, so the check does not
  // rest on equal contents alone.
  EXPECT_FALSE(again.builtFrom(config.servers));
}

TEST(DefaultPing, BuiltInNodesElse100) {
  EXPECT_EQ(_defaultPing("hk-1"), 250);
  EXPECT_EQ(_defaultPing("mr-1"), 70);
  EXPECT_EQ(_defaultPing("ft-1"), 100);
  // The lookup is case-sensitive, so HK-1 gets the default 100, as does the empty id.
  EXPECT_EQ(_defaultPing("HK-1"), 100);
  EXPECT_EQ(_defaultPing(""), 100);
}

}  // namespace
}  // namespace zorv
