#include <gtest/gtest.h>

#include <random>

#include "app/config/builtin_entries.h"
#include "app/config/remote_config_service.h"
#include "app/config/service_constants.h"
#include "app/config/validators.h"
#include "platform/core/preference_store.h"
#include "platform/core/virtual_clock.h"
#include "support/remote_config_reset.h"

namespace zorv {
namespace {

class LookupsTest : public testing::Test {
 protected:
  void SetUp() override { test::resetRemoteConfig(store); }
  void TearDown() override { RemoteConfigService::resetForTesting(); }
  RemoteConfigService& svc() { return RemoteConfigService::instance(); }

  static RemoteServer server(const QString& id, const QString& regionGroup = {}) {
    RemoteServer s;
    s.id = id;
    s.city = id;
    s.regionGroup = regionGroup;
    return s;
  }

  ScopedVirtualClock vc;
  MemoryPreferenceStore store;
};

TEST(BuiltinEntries, ThreeNodesOfTwoPublicAddresses) {
  EXPECT_EQ(builtinEntryIps().keys(), (std::vector<QString>{"hk-1", "mr-1", "ft-1"}));
  for (const auto& [node, list] : builtinEntryIps()) {
    EXPECT_EQ(list.size(), 2) << node.toStdString();
    for (const QString& a : list) EXPECT_TRUE(_isPublicIpv4(a)) << a.toStdString();
  }
  ASSERT_EQ(builtinCdnProbeAddresses().size(), 2);
  for (const QString& a : builtinCdnProbeAddresses()) EXPECT_TRUE(_isPublicIpv4(a)) << a.toStdString();
}

TEST_F(LookupsTest, TransportBlocksPreferTheNodeThenTheGlobalBlock) {
  auto& s = svc();
  // No configuration yet: Shadowsocks and web proxy have built-in blocks, the others none.
  EXPECT_EQ(s.shadowsocksFor("hk-1"), ShadowsocksConfig::builtinDefault());
  EXPECT_EQ(s.webproxyFor("hk-1"), WebproxyConfig::builtinDefault());
  EXPECT_FALSE(s.hysteria2For("hk-1"));
  EXPECT_FALSE(s.tuicFor("hk-1"));
  EXPECT_FALSE(s.xhttpFor("hk-1"));

  ShadowsocksConfig globalSs = ShadowsocksConfig::builtinDefault(), nodeSs = globalSs;
  globalSs.server = "11.0.0.1";
  nodeSs.server = "11.0.0.2";
  Hysteria2Config globalHy, nodeHy;
  globalHy.server = "hy-global";
  nodeHy.server = "hy-node";
  TuicConfig globalTuic, nodeTuic;
  globalTuic.server = "tuic-global";
  nodeTuic.server = "tuic-node";
  XhttpConfig globalXh, nodeXh;
  globalXh.server = "xh-global";
  nodeXh.server = "xh-node";
  WebproxyConfig globalWp = WebproxyConfig::builtinDefault(), nodeWp = globalWp;
  globalWp.sni = "global.wp.example";
  nodeWp.sni = "node.wp.example";

  s.shadowsocks = globalSs;
  s.hysteria2 = globalHy;
  s.tuic = globalTuic;
  s.xhttp = globalXh;
  s.webproxy = globalWp;
  NodeTransports full;
  full.shadowsocks = nodeSs;
  full.hysteria2 = nodeHy;
  full.tuic = nodeTuic;
  full.xhttp = nodeXh;
  full.webproxy = nodeWp;
  NodeTransports onlyTuic;
  onlyTuic.tuic = nodeTuic;
  s._nodeTransports.set("full", full);
  s._nodeTransports.set("only-tuic", onlyTuic);

  struct Case {
    const char* node;
    bool ownSs, ownHy, ownTuic, ownXh, ownWp;
  } cases[] = {
      {"full", true, true, true, true, true},
      {"only-tuic", false, false, true, false, false},  // missing kinds fall through to global
      {"absent", false, false, false, false, false},
      {"FULL", false, false, false, false, false},  // ids match exactly
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node);
    EXPECT_EQ(s.shadowsocksFor(c.node).server, c.ownSs ? "11.0.0.2" : "11.0.0.1");
    EXPECT_EQ(s.hysteria2For(c.node)->server, c.ownHy ? "hy-node" : "hy-global");
    EXPECT_EQ(s.tuicFor(c.node)->server, c.ownTuic ? "tuic-node" : "tuic-global");
    EXPECT_EQ(s.xhttpFor(c.node)->server, c.ownXh ? "xh-node" : "xh-global");
    EXPECT_EQ(s.webproxyFor(c.node).sni, c.ownWp ? "node.wp.example" : "global.wp.example");
  }

  // A node's block answers even when no global block exists.
  s.hysteria2.reset();
  EXPECT_EQ(s.hysteria2For("full")->server, "hy-node");
  EXPECT_FALSE(s.hysteria2For("only-tuic"));
}

TEST_F(LookupsTest, EntryIpsUseTheBuiltInTableOnlyWhileNoNodeIsListed) {
  auto& s = svc();
  EXPECT_EQ(s.entryIpsFor("hk-1"), builtinEntryIps().value("hk-1"));
  EXPECT_EQ(s.entryIpsFor("ft-1"), builtinEntryIps().value("ft-1"));
  EXPECT_FALSE(s.entryIpsFor("de-1"));

  s.entryIps.set("mr-1", {"12.0.0.1", "12.0.0.2"});
  EXPECT_FALSE(s.entryIpsFor("hk-1"));  // no per-node fallback once a list exists
  EXPECT_EQ(s.entryIpsFor("mr-1"), (QStringList{"12.0.0.1", "12.0.0.2"}));
}

TEST_F(LookupsTest, NodeForEntryIpSearchesEntryListsThenPoolsInMapOrder) {
  auto& s = svc();
  s.entryIps.set("b-node", {"13.0.0.1", "13.0.0.2"});
  s.entryIps.set("a-node", {"13.0.0.2", "13.0.0.3"});
  s.entryPool.set("pool-node", {"13.0.0.3", "13.0.0.9"});
  struct Case {
    const char* address;
    std::optional<QString> node;
  } cases[] = {
      {"13.0.0.2", QString("b-node")},  // first in map order, not in name order
      {"13.0.0.3", QString("a-node")},  // entry lists win over pools
      {"13.0.0.9", QString("pool-node")}, {" 13.0.0.1", std::nullopt},  // exact text only
      {"14.0.0.1", std::nullopt},         {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(s.nodeForEntryIp(c.address), c.node) << c.address;
}

// The rule itself, walked the slow way: the first node in map order whose entry list holds the
// address exactly, else the first whose pool does.
std::optional<QString> scannedNodeFor(const RemoteConfigService& s, const QString& address) {
  if (address.isEmpty()) return std::nullopt;
  for (const auto& [node, list] : s.entryIps)
    if (list.contains(address)) return node;
  for (const auto& [node, list] : s.entryPool)
    if (list.contains(address)) return node;
  return std::nullopt;
}

TEST_F(LookupsTest, NodeForEntryIpAgreesWithTheScanThroughEveryKindOfChange) {
  auto& s = svc();
  std::mt19937 rng(1104);
  const auto below = [&rng](int n) { return static_cast<int>(rng() % static_cast<std::uint32_t>(n)); };
  // Few addresses and nodes, so lists and maps share them; now and then one with a blank.
  const auto address = [&] { return QString(below(8) ? "" : " ") + QStringLiteral("13.0.0.%1").arg(below(24) + 1); };
  const auto list = [&] {
    QStringList l;
    for (int i = below(5); i > 0; --i) l << address();
    return l;
  };
  const auto node = [&] { return QStringLiteral("n%1").arg(below(12)); };
  QStringList asked = {QString()};
  for (int i = 1; i <= 26; ++i) asked << QStringLiteral("13.0.0.%1").arg(i) << QStringLiteral(" 13.0.0.%1").arg(i);
  const auto agree = [&](const char* step, int round) {
    for (const QString& a : asked)
      ASSERT_EQ(s.nodeForEntryIp(a), scannedNodeFor(s, a)) << step << " in round " << round << ": '"
                                                           << a.toStdString() << "'";
  };

  int narrowed = 0;
  for (int round = 0; round < 60; ++round) {
    // A trusted configuration: both maps replaced, nodes in random order.
    Json ips = Json::object(), pool = Json::object();
    for (int i = below(10); i > 0; --i) ips[toStd(node())] = toJsonArray(list());
    for (int i = below(10); i > 0; --i) pool[toStd(node())] = toJsonArray(list());
    ASSERT_TRUE(s._apply(Json{{"entry_ips", ips}, {"entry_pool", pool}}, true));
    agree("trusted configuration", round);

    // A relayed one narrows the entry lists to what is trusted.
    const NodeIpMap before = s.entryIps;
    Json relayed = Json::object();
    for (const auto& [id, addresses] : s.entryIps) {
      QStringList some;
      for (const QString& a : addresses)
        if (below(2)) some << a;
      relayed[toStd(id)] = toJsonArray(some << address());
    }
    ASSERT_TRUE(s._apply(Json{{"entry_ips", relayed}}, false));
    if (!(s.entryIps == before)) ++narrowed;
    agree("narrowing", round);

    // Direct edits, each seen by the next lookup.
    s.entryIps.set(node(), list());
    agree("set", round);
    s.entryPool.remove(node());
    agree("remove", round);
    s.entryPool[node()].append(address());
    agree("operator[]", round);
    NodeIpMap copy = s.entryPool;
    copy.set(node(), list());
    s.entryIps = copy;
    agree("copy assignment", round);
    s.entryPool = std::move(copy);
    agree("move assignment", round);
    if (below(4) == 0) {
      s.entryIps.clear();
      agree("clear", round);
    }
  }
  EXPECT_GT(narrowed, 20);
}

TEST_F(LookupsTest, ProbeUriUsesTheFirstDialableAddress) {
  auto& s = svc();
  EXPECT_EQ(s.probeUriFor("hk-1"), "http://" + builtinEntryIps().value("hk-1").first() + ":8080/ping");

  s.entryIps.set("mixed", {"10.0.0.1", "192.168.0.2", " 15.0.0.7", "15.0.0.8"});
  s.entryIps.set("private", {"10.0.0.1", "127.0.0.1"});
  EXPECT_EQ(s.probeUriFor("mixed"), QString("http://15.0.0.7:8080/ping"));
  EXPECT_FALSE(s.probeUriFor("private"));
  EXPECT_FALSE(s.probeUriFor("absent"));
}

TEST_F(LookupsTest, ServerForFindsTheFirstMatch) {
  auto& s = svc();
  RemoteServer first = server("hk-1"), second = server("hk-1");
  second.city = "second";
  s.servers = {server("de-1"), first, second};
  EXPECT_EQ(s.serverFor("hk-1"), first);
  EXPECT_FALSE(s.serverFor("hk"));
}

TEST(GroupIdForRegion, SlugsTheName) {
  struct Case {
    const char* name;
    const char* id;
  } cases[] = {
      {"  Hong Kong ", "grp:hong-kong"},
      {"S\u00e3o Paulo", "grp:s-o-paulo"},
      {"---", "grp:"},
      {"", "grp:"},
      {"Frankfurt am Main 2", "grp:frankfurt-am-main-2"},
      {"US__West//Coast", "grp:us-west-coast"},
      {"already-slug", "grp:already-slug"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RemoteConfigService::groupIdForRegion(QString::fromUtf8(c.name)), c.id);
}

// The slug as first written: lower-case the whole name, turn each run of other characters
// into one "-", strip "-" at both ends.
QString referenceGroupId(const QString& name) {
  const QString lower = name.toLower();
  QString slug;
  bool inRun = false;
  for (QChar c : lower) {
    const bool keep = (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9');
    if (keep) {
      slug.append(c);
      inRun = false;
    } else if (!inRun) {
      slug.append(u'-');
      inRun = true;
    }
  }
  while (slug.startsWith(u'-')) slug.remove(0, 1);
  while (slug.endsWith(u'-')) slug.chop(1);
  return QStringLiteral("grp:") + slug;
}

// Random names from ASCII, accented and special-cased letters (whose lower case is longer),
// digits, blanks, punctuation and emoji.
TEST(GroupIdForRegion, SameSlugAsTheWholeNameLoweredFirst) {
  const QString alphabet = QString::fromUtf8("aZm09 -_/!.\t\u00e3\u00c9\u0130\u00df\u03a3\u212a") +
                           QString::fromUtf8("\U0001F1ED\U0001F1F0");
  std::mt19937 rng(4104);
  for (int i = 0; i < 5000; ++i) {
    QString name;
    const int length = std::uniform_int_distribution<int>(0, 12)(rng);
    for (int j = 0; j < length; ++j) name += alphabet[static_cast<qsizetype>(rng() % alphabet.size())];
    ASSERT_EQ(RemoteConfigService::groupIdForRegion(name), referenceGroupId(name)) << name.toStdString();
  }
}

TEST_F(LookupsTest, GroupMembersFollowServerOrderAndNeedThePrefix) {
  auto& s = svc();
  s.servers = {server("hk-1", "Hong Kong"), server("de-1", "Germany"), server("hk-2", "hong-kong"),
               server("x-1", ""), server("dash-1", "--")};
  EXPECT_EQ(s.groupMembers("grp:hong-kong"), (QStringList{"hk-1", "hk-2"}));
  EXPECT_EQ(s.groupMembersServers("grp:hong-kong").size(), 2);
  EXPECT_TRUE(s.groupMembers("hong-kong").isEmpty());  // no prefix
  EXPECT_TRUE(s.groupMembersServers("hong-kong").isEmpty());
  // An empty region group is no group; one made of dashes slugs to the bare prefix.
  EXPECT_EQ(s.groupMembers("grp:"), QStringList{"dash-1"});
  EXPECT_TRUE(s.groupMembers("grp:nowhere").isEmpty());
}

TEST_F(LookupsTest, CdnSwitches) {
  auto& s = svc();
  struct Case {
    const char* mode;
    const char* link;
    bool enabled, forced;
  } cases[] = {
      {"auto", "vless://u@h:443", true, false},
      {"force", "vless://u@h:443", true, true},
      {"force", "", false, false},
      {"off", "vless://u@h:443", false, false},
      {"auto", "", false, false},
  };
  for (const auto& c : cases) {
    s.cdnMode = c.mode;
    s.cdnFallbackLink = c.link;
    EXPECT_EQ(s.cdnEnabled(), c.enabled) << c.mode << " " << c.link;
    EXPECT_EQ(s.cdnForced(), c.forced) << c.mode << " " << c.link;
  }

  EXPECT_FALSE(s.cdnMux());
  s.cdnMuxV1 = true;
  s.cdnMuxUuid = "mux-uuid";
  EXPECT_FALSE(s.cdnMux());  // no hosts
  s.cdnMuxHosts.set("front.example", "mux.example");
  EXPECT_TRUE(s.cdnMux());
  s.cdnMuxUuid.clear();
  EXPECT_FALSE(s.cdnMux());
}

TEST_F(LookupsTest, CdnProbeAddresses) {
  auto& s = svc();
  const QStringList pair = builtinCdnProbeAddresses();
  const QString p1 = pair[0], p2 = pair[1];
  EXPECT_EQ(s.cdnProbeAddresses(), pair);

  s.payloadProbeHost = "  Payload.Example ";
  CdnFront other;
  other.hostname = "other.example";
  other.connectIps = {"16.0.0.9"};
  CdnFront emptyTwin;
  emptyTwin.hostname = "payload.example";
  CdnFront front;
  front.hostname = "payload.example";
  front.connectIps = {"16.0.0.1", "16.0.0.2", "16.0.0.3"};
  s.cdnFronts = {other, emptyTwin, front};
  EXPECT_EQ(s.cdnProbeAddresses(), (QStringList{"16.0.0.1", p1, "16.0.0.2", p2, "16.0.0.3"}));

  s.cdnFronts[2].connectIps = {"16.0.0.1"};
  EXPECT_EQ(s.cdnProbeAddresses(), (QStringList{"16.0.0.1", p1, p2}));
  s.cdnFronts[2].connectIps = {p2, "16.0.0.2"};  // already-listed addresses are not repeated
  EXPECT_EQ(s.cdnProbeAddresses(), (QStringList{p2, p1, "16.0.0.2"}));

  s.cdnFronts = {other};
  EXPECT_EQ(s.cdnProbeAddresses(), pair);

  s._cdnProbeAddresses = {"2606:4700::1", "17.0.0.1"};
  EXPECT_EQ(s.cdnProbeAddresses(), (QStringList{"2606:4700::1", "17.0.0.1"}));
}

TEST_F(LookupsTest, ForcedTransportAndSubscriptionUrl) {
  auto& s = svc();
  s.forceTransportDevices.set("dev-1", "tuic");
  EXPECT_EQ(s.forcedTransportFor("dev-1"), "tuic");
  EXPECT_EQ(s.forcedTransportFor("dev-2"), "");
  EXPECT_EQ(s.forcedTransportFor(""), "");

  EXPECT_EQ(RemoteConfigService::subscriptionUrl("abc-123"),
            "https://" + service::apiGatewayHost() + "/v1/sub/abc-123");
}

TEST_F(LookupsTest, LookupsReadAnAppliedConfiguration) {
  auto& s = svc();
  const Json config = Json::parse(R"({
    "servers": [{"id": "hk-1", "city": "Hong Kong", "region_group": "Hong Kong"},
                {"id": "hk-2", "city": "Kowloon", "region_group": "Hong Kong"}],
    "entry_ips": {"hk-2": ["18.0.0.1", "18.0.0.2"]},
    "cdn_mode": "force",
    "cdn_fallback_link": "vless://u@cdn.example:443?security=tls",
    "force_transport_devices": {"dev-9": "Hysteria2"}
  })");
  ASSERT_TRUE(s._apply(config, true));
  EXPECT_EQ(s.groupMembers("grp:hong-kong"), (QStringList{"hk-1", "hk-2"}));
  EXPECT_FALSE(s.entryIpsFor("hk-1"));
  EXPECT_EQ(s.nodeForEntryIp("18.0.0.2"), QString("hk-2"));
  EXPECT_EQ(s.probeUriFor("hk-2"), QString("http://18.0.0.1:8080/ping"));
  EXPECT_TRUE(s.cdnForced());
  EXPECT_EQ(s.forcedTransportFor("dev-9"), "hysteria2");
}

}  // namespace
}  // namespace zorv
