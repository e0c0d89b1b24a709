#include <gtest/gtest.h>

#include "app/config/remote_config_service.h"
#include "app/config/server_list.h"
#include "platform/core/preference_store.h"
#include "support/remote_config_reset.h"

namespace zorv {
namespace {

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

struct Row {
  QString id;
  QString flag;
  QString city;
  int ping;
  bool named;
};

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
    RemoteConfigService::instance().servers = c.servers;
    expectRows(serverList(), c.rows, c.what);
  }
}

TEST_F(ServerListTest, GroupRowsStandAtTheirFirstMember) {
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
  EXPECT_EQ(rows[0].names.value("ru"), "s-1 ru");
  // A fresh list every call: changing one does not change the next.
  QList<ServerNode> first = serverList();
  first[0].ping = 1;
  EXPECT_EQ(serverList()[0].ping, 40);
}

TEST(DefaultPing, BuiltInNodesElse100) {
  EXPECT_EQ(_defaultPing("hk-1"), 250);
  EXPECT_EQ(_defaultPing("mr-1"), 70);
  EXPECT_EQ(_defaultPing("ft-1"), 100);
  EXPECT_EQ(_defaultPing("HK-1"), 100);
  EXPECT_EQ(_defaultPing(""), 100);
}

}  // namespace
}  // namespace zorv
