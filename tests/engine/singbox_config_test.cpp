#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QUrl>
#include <random>

#include "app/config/connect_log.h"
#include "app/config/remote_config_service.h"
#include "app/engine/group_trace.h"
#include "app/engine/outbound_writers.h"
#include "app/engine/singbox_config.h"
#include "platform/core/errors.h"
#include "platform/core/preference_store.h"
#include "platform/core/virtual_clock.h"
#include "support/engine_fixtures.h"
#include "support/qt_printers.h"
#include "support/singbox_format_checker.h"
#include "support/remote_config_reset.h"

namespace zorv {
namespace {

const QString kUuid = QStringLiteral("0b1c2d3e-4f50-4617-8293-a4b5c6d7e8f9");
const QString kCredential = QStringLiteral("11111111-2222-4333-8444-555555555555");
const QString kPbk = test::kRealityPublicKey;
const QString kPem = test::pinnedCertificatePem();

QString realityLink(const QString& host, int port = 443) {
  return QStringLiteral(
             "vless://%1@%2:%3?security=reality&type=tcp&flow=xtls-rprx-vision&sni=www.example.com"
             "&fp=chrome&pbk=%4&sid=ab12#node")
      .arg(kUuid, host)
      .arg(port)
      .arg(kPbk);
}

const QString kCdnLink =
    QStringLiteral(
        "vless://"
        "%1@front.zorv.example:443?security=tls&type=ws&sni=front.zorv.example&host=front.zorv.example"
        "&path=%2Fzorv%2Fhk&fp=chrome")
        .arg(kUuid);

class SingBoxConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    test::resetRemoteConfig(store);
    ConnectLog::resetForTesting();
    GroupTrace::resetForTesting();
    auto& s = svc();
    s.healthProbeUrl = "https://1.1.1.1/generate_204";
    s.entryIps.set("hk-1", {"43.198.120.21", "43.198.120.22"});
  }
  void TearDown() override { RemoteConfigService::resetForTesting(); }
  RemoteConfigService& svc() { return RemoteConfigService::instance(); }

  SingBoxInputs inputs(const QString& link) {
    SingBoxInputs in = SingBoxInputs::fromService(svc());
    in.link = parseShareLink(link);
    return in;
  }

  // Builds, checks the result against the engine's format and returns it.
  Json build(const SingBoxInputs& in) {
    Json doc = buildSingBoxConfig(in, svc());
    EXPECT_TRUE(test::isValidSingBoxConfig(doc));
    return doc;
  }

  static QStringList tags(const Json& doc) {
    QStringList out;
    for (const Json& o : doc["outbounds"]) out << fromStd(o["tag"].get<std::string>());
    return out;
  }

  static QStringList logLines(const QString& prefix) {
    QStringList out;
    for (const QString& line : ConnectLog::dump().split('\n'))
      if (line.contains(prefix)) out << line;
    return out;
  }

  // Adds a node's Shadowsocks/Hysteria2/TUIC/XHTTP blocks through a trusted configuration.
  void applyNodeTransports(const Json& blocks) {
    Json config = {{"node_transports", {{"hk-1", blocks}}}};
    svc()._apply(config, true);
    svc().entryIps.set("hk-1", {"43.198.120.21", "43.198.120.22"});
  }

  ScopedVirtualClock vc;
  MemoryPreferenceStore store;
};

// Documents for the main scenarios, compared text for text so key order counts too. A run
// with ZORV_UPDATE_GOLDEN=1 rewrites them; every rewrite is read by a person before it is kept.
void expectGolden(const Json& doc, const QString& name) {
  const QString path = QStringLiteral(ZORV_TEST_DATA_DIR "/engine/") + name + ".json";
  const std::string text = doc.dump(2) + "\n";
  if (qEnvironmentVariableIsSet("ZORV_UPDATE_GOLDEN")) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text.data(), static_cast<qint64>(text.size()));
    return;
  }
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
  EXPECT_EQ(f.readAll().toStdString(), text) << "golden " << name.toStdString();
}

TEST_F(SingBoxConfigTest, PlainRealityDial) {
  const Json doc = build(inputs(realityLink("43.198.120.21")));
  expectGolden(doc, "plain_reality");
  EXPECT_EQ(tags(doc), QStringList({"proxy", "direct"}));
  const Json& rules = doc["route"]["rules"];
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[2].dump(), R"({"network":"udp","port":443,"action":"reject"})");
  EXPECT_FALSE(doc["dns"].contains("independent_cache"));
  EXPECT_EQ(doc["dns"]["final"], "remote");
  const QStringList endpoints = logLines("endpoints:");
  ASSERT_EQ(endpoints.size(), 1);
  EXPECT_TRUE(endpoints[0].endsWith("endpoints: node=hk-1 pool=0 members=1/8 proxy-0@43.198.120.21:443"))
      << endpoints[0].toStdString();
  EXPECT_EQ(GroupTrace::members(), QStringList({"reality"}));
  // The log names a configuration by its compact text, hashed apart from the code under test.
  const QByteArray compact = QByteArray::fromStdString(doc.dump());
  EXPECT_EQ(
      configDigest(QString::fromUtf8(compact)),
      QString::fromLatin1(QCryptographicHash::hash(compact, QCryptographicHash::Sha256).toHex().left(16)));
}

TEST_F(SingBoxConfigTest, RealityWithThreeFailoverLinksFormsAGroup) {
  svc().neHealthFailover = true;
  SingBoxInputs in = inputs(realityLink("43.198.120.21"));
  for (const char* host : {"43.198.120.22", "43.198.120.23", "43.198.120.24"})
    in.failoverLinks << parseShareLink(realityLink(host));
  const Json doc = build(in);
  expectGolden(doc, "reality_failover");
  EXPECT_EQ(tags(doc), QStringList({"proxy", "proxy-0", "proxy-1", "proxy-2", "proxy-3", "direct"}));
  const Json& group = doc["outbounds"][0];
  EXPECT_EQ(group["type"], "urltest");
  EXPECT_EQ(group["interval"], "20s");
  EXPECT_EQ(group["outbounds"].dump(), R"(["proxy-0","proxy-1","proxy-2","proxy-3"])");
  EXPECT_EQ(doc["outbounds"][1]["server"], "43.198.120.21");
  EXPECT_EQ(group["url"], "https://1.1.1.1/generate_204");
  EXPECT_EQ(GroupTrace::members(), QStringList({"reality"}));
}

TEST_F(SingBoxConfigTest, GroupIntervalFollowsMemberCountAndHealthInterval) {
  struct Case {
    int members, health;
    const char* interval;
  } const cases[] = {{6, 5, "30s"}, {6, 45, "45s"}, {8, 60, "60s"}, {2, 2, "10s"}, {8, 5, "40s"}};
  for (const auto& c : cases) {
    SingBoxInputs in = inputs(realityLink("43.198.120.21"));
    in.healthIntervalSeconds = c.health;
    for (int i = 1; i < c.members; ++i)
      in.failoverLinks << parseShareLink(realityLink(QString("43.198.121.%1").arg(i)));
    const Json doc = build(in);
    EXPECT_EQ(doc["outbounds"][0]["outbounds"].size(), static_cast<size_t>(c.members));
    EXPECT_EQ(doc["outbounds"][0]["interval"], c.interval) << c.members << " members, health " << c.health;
  }
}

TEST_F(SingBoxConfigTest, CdnMuxDialMakesACarrierAndNoGroup) {
  auto& s = svc();
  s.cdnMuxV1 = true;
  s.cdnMuxUuid = "6a7b8c9d-0e1f-4a2b-9c3d-4e5f6a7b8c9d";
  s.cdnMuxHosts.set("hk", "mux-hk.zorv.example");
  s.neFailoverTransports = true;
  s.neHealthFailover = true;
  for (bool ech : {false, true}) {
    ConnectLog::resetForTesting();
    SingBoxInputs in = inputs(kCdnLink);
    in.cdnMux = true;
    in.options.deviceCredential = kCredential;
    if (ech)
      in.cdnEch =
          "AEX+"
          "DQBBpQAgACBvb3Zvb3Zvb3Zvb3Zvb3Zvb3Zvb3Zvb3Zvb3Zvb3Zvb3ZvAAQAAQABABJmcm9udC56b3J2LmV4YW1wbGUAAA==";
    const Json doc = build(in);
    expectGolden(doc, ech ? "cdn_mux_ech" : "cdn_mux");
    EXPECT_EQ(tags(doc), QStringList({"proxy", "cdn-mux", "direct"}));
    const Json& inner = doc["outbounds"][0];
    EXPECT_EQ(inner["server"], "127.0.0.1");
    EXPECT_EQ(inner["server_port"], 8880);
    EXPECT_EQ(inner["detour"], "cdn-mux");
    EXPECT_FALSE(inner.contains("tls"));
    EXPECT_FALSE(doc["outbounds"][1]["tls"].contains("ech"));
    EXPECT_TRUE(logLines("endpoints:").isEmpty());
  }
}

TEST_F(SingBoxConfigTest, CdnDialWithEchAndNoMuxKeepsEchOnThePrimary) {
  SingBoxInputs in = inputs(kCdnLink);
  in.cdnEch = "AEX+DQ==";
  const Json doc = build(in);
  EXPECT_TRUE(doc["outbounds"][0]["tls"].contains("ech"));
  EXPECT_EQ(GroupTrace::members(), QStringList({"cdn"}));
}

TEST_F(SingBoxConfigTest, ShadowsocksDial) {
  applyNodeTransports({{"shadowsocks",
                        {{"server", "43.198.120.21"},
                         {"port", 8388},
                         {"method", "2022-blake3-aes-128-gcm"},
                         {"password", "AAECAwQFBgcICQoLDA0ODw=="}}}});
  SingBoxInputs in = inputs(realityLink("43.198.120.21"));
  in.options.transport = "shadowsocks";
  in.options.deviceCredential = kCredential;
  const Json doc = build(in);
  expectGolden(doc, "shadowsocks");
  EXPECT_EQ(doc["outbounds"][0]["type"], "shadowsocks");
  EXPECT_EQ(doc["outbounds"][0]["tag"], "proxy");
  EXPECT_EQ(doc["route"]["rules"][2]["action"], "reject");
  EXPECT_EQ(GroupTrace::members(), QStringList({"shadowsocks"}));
}

TEST_F(SingBoxConfigTest, UdpTransportsDropTheUdp443RejectOnlyWhenPinned) {
  applyNodeTransports({{"hysteria2",
                        {{"server", "43.198.120.21"},
                         {"port", 8443},
                         {"password", "hy2-secret"},
                         {"sni", "www.example.com"},
                         {"cert", kPem.toStdString()}}},
                       {"tuic",
                        {{"server", "43.198.120.21"},
                         {"port", 8446},
                         {"sni", "www.example.com"},
                         {"cert", kPem.toStdString()}}},
                       {"xhttp",
                        {{"server", "43.198.120.21"},
                         {"port", 8448},
                         {"sni", "www.example.com"},
                         {"cert", kPem.toStdString()}}}});
  for (const char* transport : {"hysteria2", "tuic", "xhttp"}) {
    for (bool pinned : {true, false}) {
      SingBoxInputs in = inputs(realityLink("43.198.120.21"));
      in.options.transport = transport;
      in.options.deviceCredential = kCredential;
      in.options.pinned = pinned;
      const Json doc = build(in);
      expectGolden(doc, QString("%1_%2").arg(transport, pinned ? "pinned" : "unpinned"));
      const std::string rules = doc["route"]["rules"].dump();
      EXPECT_EQ(rules.find("\"port\":443") == std::string::npos, pinned) << transport;
      EXPECT_EQ(doc["outbounds"][0]["type"], transport == QString("xhttp") ? "vless" : transport);
      if (pinned) {
        EXPECT_EQ(tags(doc), QStringList({"proxy", "direct"}));
      }
    }
  }
}

TEST_F(SingBoxConfigTest, AlternativeTransportWithoutCredentialFallsBackToTheLink) {
  // Every block is there, so only the missing credential keeps each transport out.
  applyNodeTransports(
      {{"tuic", {{"server", "43.198.120.21"}, {"port", 8446}, {"cert", kPem.toStdString()}}},
       {"hysteria2",
        {{"server", "43.198.120.21"}, {"port", 8443}, {"password", "p"}, {"cert", kPem.toStdString()}}},
       {"xhttp", {{"server", "43.198.120.21"}, {"port", 8448}, {"cert", kPem.toStdString()}}}});
  svc().webproxy.sni = "video.zorv.example";
  for (const char* transport : {"tuic", "xhttp", "webproxy", "hysteria2"}) {
    SingBoxInputs in = inputs(realityLink("43.198.120.21"));
    in.options.transport = transport;
    const Json doc = build(in);
    EXPECT_EQ(doc["outbounds"][0]["type"], "vless") << transport;
    EXPECT_EQ(GroupTrace::members(), QStringList({"reality"})) << transport;
  }
}

// The node's base link names its published host, not an entry address: a dial on one of the
// node's own transports takes the node the planner dialled, and only such a dial does.
TEST_F(SingBoxConfigTest, ADialOnANodeTransportWhoseLinkNamesNoEntryAddressUsesThePlannersNode) {
  applyNodeTransports(
      {{"shadowsocks",
        {{"server", "43.198.120.31"},
         {"port", 8388},
         {"method", "2022-blake3-aes-128-gcm"},
         {"password", "AAECAwQFBgcICQoLDA0ODw=="}}},
       {"hysteria2", {{"server", "43.198.120.32"}, {"port", 8443}, {"password", "p"}}},
       {"tuic", {{"server", "43.198.120.33"}, {"port", 8446}, {"cert", kPem.toStdString()}}},
       {"xhttp", {{"server", "43.198.120.34"}, {"port", 8448}, {"cert", kPem.toStdString()}}}});
  const struct {
    const char* transport;
    const char* type;
    const char* server;
  } cases[] = {{"shadowsocks", "shadowsocks", "43.198.120.31"},
               {"hysteria2", "hysteria2", "43.198.120.32"},
               {"tuic", "tuic", "43.198.120.33"},
               {"xhttp", "vless", "43.198.120.34"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transport);
    ConnectLog::resetForTesting();
    SingBoxInputs in = inputs(realityLink("pub-hk-1.zorv.example"));
    in.options.transport = c.transport;
    in.options.deviceCredential = kCredential;
    in.options.dialedNode = "hk-1";
    const Json doc = build(in);
    EXPECT_EQ(doc["outbounds"][0]["type"], c.type);
    EXPECT_EQ(doc["outbounds"][0]["server"], c.server);
    EXPECT_EQ(GroupTrace::members(), QStringList{c.transport});
    ASSERT_EQ(logLines("endpoints:").size(), 1);
    EXPECT_TRUE(logLines("endpoints:")[0].contains("endpoints: node=hk-1 "));
  }

  // REALITY, CDN and chain-picked REALITY dials keep the node of their link's host.
  svc().neHealthFailover = true;
  svc().neFailoverTransports = true;
  for (const QString& link : {realityLink("pub-hk-1.zorv.example"), realityLink("43.198.120.22"), kCdnLink}) {
    for (const char* transport : {"", "reality"}) {
      SingBoxInputs in = inputs(link);
      in.options.transport = transport;
      in.options.deviceCredential = kCredential;
      const std::string without = build(in).dump();
      in.options.dialedNode = "mr-1";
      EXPECT_EQ(build(in).dump(), without) << link.toStdString() << " " << transport;
    }
  }
}

TEST_F(SingBoxConfigTest, FakeIpPutsItsServerFirstAndItsRuleLast) {
  SingBoxInputs in = inputs(realityLink("43.198.120.21"));
  in.fakeIp = true;
  in.bypassDomains = {"example.org"};
  const Json doc = build(in);
  expectGolden(doc, "fakeip");
  const Json& dns = doc["dns"];
  EXPECT_EQ(dns["servers"][0]["tag"], "fakeip");
  EXPECT_EQ(dns["rules"].back().dump(), R"({"query_type":["A","AAAA"],"server":"fakeip"})");
  EXPECT_EQ(dns["rules"][0]["server"], "local");
  EXPECT_EQ(dns["independent_cache"], true);
  EXPECT_EQ(doc["route"]["rules"].back()["outbound"], "direct");
}

// The cross-transport group of a device with a credential on node hk-1.
class CrossTransportGroup : public SingBoxConfigTest {
 protected:
  void SetUp() override {
    SingBoxConfigTest::SetUp();
    applyNodeTransports(
        {{"shadowsocks",
          {{"server", "43.198.120.21"}, {"port", 8388}, {"password", "AAECAwQFBgcICQoLDA0ODw=="}}},
         {"hysteria2",
          {{"server", "43.198.120.21"}, {"port", 8443}, {"password", "p"}, {"cert", kPem.toStdString()}}},
         {"tuic", {{"server", "43.198.120.21"}, {"port", 8446}, {"cert", kPem.toStdString()}}}});
    svc().neFailoverTransports = true;
    svc().neHealthFailover = true;
  }
  SingBoxInputs crossInputs() {
    SingBoxInputs in = inputs(realityLink("43.198.120.21"));
    in.options.deviceCredential = kCredential;
    return in;
  }
};

TEST_F(CrossTransportGroup, TransportsNotReadyJoinOnlyWhileTheGroupIsSmall) {
  struct Case {
    QSet<QString> ready;
    QStringList expectedKinds;
  } const cases[] = {
      {{}, {"reality", "shadowsocks", "hysteria2", "tuic"}},
      {{"tuic"}, {"reality", "tuic"}},
      {{"reality"}, {"reality", "shadowsocks"}},  // the first deferred one fills the second seat only
  };
  for (const auto& c : cases) {
    SingBoxInputs in = crossInputs();
    in.options.readyTransports = c.ready;
    build(in);
    EXPECT_EQ(GroupTrace::members(), c.expectedKinds)
        << QStringList(c.ready.values()).join(',').toStdString();
  }
}

TEST_F(CrossTransportGroup, HysteriaMemberNeedsACertificateButTheHysteriaPrimaryDoesNot) {
  applyNodeTransports(
      {{"hysteria2", {{"server", "43.198.120.21"}, {"port", 8443}, {"password", "p"}}},
       {"shadowsocks",
        {{"server", "43.198.120.21"}, {"port", 8388}, {"password", "AAECAwQFBgcICQoLDA0ODw=="}}}});
  build(crossInputs());
  EXPECT_FALSE(GroupTrace::contains("hysteria2"));
  SingBoxInputs in = crossInputs();
  in.options.transport = "hysteria2";
  in.options.pinned = true;
  const Json doc = build(in);
  EXPECT_EQ(doc["outbounds"][0]["type"], "hysteria2");
}

TEST_F(CrossTransportGroup, MembersAreDeduplicatedAndCappedAtEight) {
  SingBoxInputs in = crossInputs();
  for (int i = 1; i <= 10; ++i)
    in.failoverLinks << parseShareLink(realityLink(QString("43.198.122.%1").arg(i)));
  in.failoverLinks << parseShareLink(realityLink("43.198.122.1"));  // a repeat of a member
  const Json doc = build(in);
  const Json& group = doc["outbounds"][0];
  ASSERT_EQ(group["outbounds"].size(), 8u);
  QSet<QString> servers;
  for (size_t i = 1; i <= 8; ++i) {
    const Json& m = doc["outbounds"][i];
    servers.insert(
        fromStd(m["type"].get<std::string>() + m["server"].get<std::string>() + m.value("tag", "")));
  }
  EXPECT_EQ(servers.size(), 8);
  EXPECT_EQ(doc["outbounds"].size(), 10u);
}

TEST_F(SingBoxConfigTest, ShadowsocksBudgetOfThreeUsesOrderEntriesOneAndTwo) {
  auto& s = svc();
  const Json pool = {"43.198.120.21", "43.198.120.22", "43.198.120.23", "43.198.120.24", "43.198.120.25"};
  const Json config = {
      {"entry_pool", {{"hk-1", pool}}},
      {"node_transports",
       {{"hk-1",
         {{"shadowsocks",
           {{"server", "43.198.120.21"}, {"port", 8388}, {"password", "AAECAwQFBgcICQoLDA0ODw=="}}},
          {"hysteria2",
           {{"server", "43.198.120.21"},
            {"port", 8443},
            {"password", "p"},
            {"cert", kPem.toStdString()}}}}}}}};
  s._apply(config, true);
  s.entryIps.set("hk-1", {"43.198.120.21"});
  s.neFailoverTransports = true;
  s.neHealthFailover = true;
  // Three kinds share the eight seats: two REALITY links, then Shadowsocks (the dial) and
  // Hysteria2 take turns, which leaves Shadowsocks 3 of its 5 endpoints.
  s.transportChain = {"shadowsocks", "reality", "hysteria2"};
  s.liveRoutes.clear();
  SingBoxInputs in = inputs(realityLink("43.198.120.21"));
  in.failoverLinks << parseShareLink(realityLink("43.198.120.22"));
  in.crossTransportGroup = true;
  in.options.transport = "shadowsocks";
  in.options.deviceCredential = kCredential;
  in.options.realityStillCandidate = true;
  const QStringList order = s.endpointOrder("hk-1", "shadowsocks", kCredential);
  ASSERT_EQ(order.size(), 5);
  const Json doc = build(in);
  QStringList ssTags, ssServers;
  for (const Json& o : doc["outbounds"]) {
    if (o["type"] != "shadowsocks") continue;
    ssTags << fromStd(o["tag"].get<std::string>());
    ssServers << fromStd(o["server"].get<std::string>());
  }
  EXPECT_EQ(ssTags, QStringList({"proxy-0", "proxy-ss-1", "proxy-ss-2"}));
  ASSERT_EQ(ssServers.size(), 3);
  EXPECT_EQ(ssServers[1], order[1]);
  EXPECT_EQ(ssServers[2], order[2]);
  EXPECT_EQ(doc["outbounds"][0]["outbounds"].size(), 8u);
}

// Every transport of the group is placed on a pool: hk-1 with six addresses (Shadowsocks
// narrowed to three, one address quarantined, live routes proving two), and TUIC on node
// sg-1's own pool. Each member's address comes from a rendezvous order.
class PooledGroup : public SingBoxConfigTest {
 protected:
  void SetUp() override {
    SingBoxConfigTest::SetUp();
    apply({"43.198.120.21", "43.198.120.22", "43.198.120.23", "43.198.120.24", "43.198.120.25",
           "43.198.120.26"});
  }
  void apply(const Json& hkPool) {
    const std::string pem = kPem.toStdString();
    const Json config = {
        {"entry_pool",
         {{"hk-1", hkPool}, {"sg-1", {"43.198.150.1", "43.198.150.2", "43.198.150.3", "43.198.150.4"}}}},
        {"entry_ips", {{"hk-1", {"43.198.120.21"}}, {"sg-1", {"43.198.150.1"}}}},
        {"xhttp_apple", true},
        {"node_transports",
         {{"hk-1",
           {{"shadowsocks",
             {{"server", "43.198.120.21"},
              {"port", 8388},
              {"password", "AAECAwQFBgcICQoLDA0ODw=="},
              {"server_pool", {"43.198.120.22", "43.198.120.24", "43.198.120.26"}}}},
            {"hysteria2", {{"server", "43.198.120.21"}, {"port", 8443}, {"password", "p"}, {"cert", pem}}},
            {"tuic", {{"server", "43.198.150.1"}, {"port", 8446}, {"cert", pem}}},
            {"xhttp", {{"server", "43.198.120.21"}, {"port", 8448}, {"cert", pem}}}}}}}};
    svc()._apply(config, true);
    svc().neFailoverTransports = true;
    svc().neHealthFailover = true;
    svc().transportChain = {"reality", "hysteria2", "shadowsocks", "tuic", "xhttp"};
    svc().liveRoutes = {{"hysteria2", "hk-1", "43.198.120.25"}, {"xhttp", "hk-1", "43.198.120.22"}};
    svc().noteEntryDead("43.198.120.23");
  }
  SingBoxInputs pooledInputs(const QString& credential) {
    SingBoxInputs in = inputs(realityLink("43.198.120.21"));
    in.failoverLinks << parseShareLink(realityLink("43.198.120.24"));
    in.crossTransportGroup = true;
    in.options.deviceCredential = credential;
    return in;
  }
  static QStringList servers(const Json& doc) {
    QStringList out;
    for (const Json& o : doc["outbounds"])
      if (o.contains("server"))
        out << fromStd(o["tag"].get<std::string>() + "@" + o["server"].get<std::string>());
    return out;
  }
};

TEST_F(PooledGroup, MembersSitWhereTheDeviceOrdersPutThem) {
  const Json doc = build(pooledInputs(kCredential));
  expectGolden(doc, "pooled_group");
  EXPECT_EQ(doc["outbounds"][0]["outbounds"].size(), 8u);
}

// Orders depend on the device's key and on the pools: a build never answers with the orders of
// an earlier build made for another key or another configuration.
TEST_F(PooledGroup, EachBuildOrdersForItsOwnKeyAndConfiguration) {
  const QString other = QStringLiteral("99999999-8888-4777-8666-555555555555");
  const QStringList first = servers(build(pooledInputs(kCredential)));
  const QStringList forOther = servers(build(pooledInputs(other)));
  EXPECT_NE(forOther, first);
  EXPECT_EQ(servers(build(pooledInputs(kCredential))), first);

  // A new pool for hk-1: the members move onto it.
  apply({"43.198.121.1", "43.198.121.2", "43.198.121.3"});
  int moved = 0;
  for (const QString& member : servers(build(pooledInputs(kCredential)))) {
    if (member.startsWith("proxy-0@") || member.startsWith("proxy-1@") || member.contains("@43.198.150."))
      continue;  // the REALITY links and sg-1's TUIC
    EXPECT_TRUE(member.contains("@43.198.121.")) << member.toStdString();
    ++moved;
  }
  EXPECT_GE(moved, 3);
}

TEST_F(SingBoxConfigTest, WebproxyDialOnARealityLinkLeadsWithTheWebProxy) {
  auto& s = svc();
  s.webproxy.sni = "video.zorv.example";
  s.webproxy.connectIps = {"43.198.130.1", "43.198.130.2", "43.198.130.3"};
  s.webproxyFromConfig = true;
  s.neHealthFailover = true;
  SingBoxInputs in = inputs(realityLink("43.198.120.21"));
  in.failoverLinks << parseShareLink(realityLink("43.198.120.22"));
  in.options.transport = "webproxy";
  in.options.deviceCredential = kCredential;
  const Json doc = build(in);
  const Json& group = doc["outbounds"][0];
  ASSERT_EQ(group["type"], "urltest");
  // The chosen transport is member 0; the REALITY links it was chosen over do not take its place.
  EXPECT_EQ(doc["outbounds"][1]["tag"], "proxy-0");
  EXPECT_NE(doc["outbounds"][1].value("tls", Json::object()).value("server_name", ""), "www.example.com");
  EXPECT_EQ(GroupTrace::members().value(0), "webproxy");
  EXPECT_EQ(doc["outbounds"][2]["tag"], "proxy-webproxy-1");
}

// The carrier copies the primary and replaces its server, name and path with the mux host's:
// built from the web-proxy outbound, the dial would go to the CDN under the web proxy's name.
TEST_F(SingBoxConfigTest, WebproxyDialOnACdnLinkDialsTheWebProxy) {
  auto& s = svc();
  s.cdnMuxV1 = true;
  s.cdnMuxUuid = "6a7b8c9d-0e1f-4a2b-9c3d-4e5f6a7b8c9d";
  s.cdnMuxHosts.set("hk", "mux-hk.zorv.example");
  s.webproxy.sni = "video.zorv.example";
  s.webproxy.connectIps = {"43.198.130.1"};
  SingBoxInputs in = inputs(kCdnLink);
  in.cdnMux = true;
  in.cdnEch = "AEX+DQ==";
  in.options.transport = "webproxy";
  in.options.deviceCredential = kCredential;
  const Json doc = build(in);
  EXPECT_EQ(tags(doc), QStringList({"proxy", "direct"}));
  const Json& primary = doc["outbounds"][0];
  EXPECT_EQ(primary["server"], "43.198.130.1");
  EXPECT_EQ(primary["tls"]["server_name"], "video.zorv.example");
  EXPECT_FALSE(primary["tls"].contains("ech"));
  EXPECT_EQ(GroupTrace::members(), QStringList({"webproxy"}));
}

TEST_F(SingBoxConfigTest, OneAddressLineOnlyWhenEveryMemberSharesIt) {
  // Two REALITY links on one address differ only by port: one address, two members.
  SingBoxInputs same = inputs(realityLink("43.198.120.21", 443));
  same.failoverLinks << parseShareLink(realityLink("43.198.120.21", 8443));
  build(same);
  ASSERT_EQ(logLines("ONE address").size(), 1);
  EXPECT_TRUE(
      logLines("ONE address")[0].endsWith("group: 2 members but ONE address (43.198.120.21) — the engine can "
                                          "re-test them and has nowhere to move "
                                          "to. Only a rebuild can leave this address."));
  ConnectLog::resetForTesting();
  SingBoxInputs distinct = inputs(realityLink("43.198.120.21"));
  distinct.failoverLinks << parseShareLink(realityLink("43.198.120.22"));
  build(distinct);
  EXPECT_TRUE(logLines("ONE address").isEmpty());
}

TEST_F(SingBoxConfigTest, EndpointsLineNamesNodeAndPool) {
  struct Case {
    const char* dialHost;
    const char* line;
  } const cases[] = {
      {"198.51.100.1", "endpoints: node=- pool=0 members=1/8 proxy-0@198.51.100.1:443"},
      {"43.198.120.21", "endpoints: node=hk-1 pool=1 shared (pool=1) members=1/8 proxy-0@43.198.120.21:443"},
      // A node id is configuration text: a "%" in it must not act as a placeholder of the line.
      {"43.198.140.1", "endpoints: node=n%2-%5 pool=0 members=1/8 proxy-0@43.198.140.1:443"},
  };
  svc()._apply(Json{{"entry_pool", {{"hk-1", {"43.198.120.21"}}}}}, true);
  svc().entryIps.set("n%2-%5", {"43.198.140.1"});
  for (const Case& c : cases) {
    ConnectLog::resetForTesting();
    build(inputs(realityLink(c.dialHost)));
    const QStringList endpoints = logLines("endpoints:");
    ASSERT_EQ(endpoints.size(), 1);
    EXPECT_TRUE(endpoints[0].endsWith(QString::fromUtf8(c.line))) << endpoints[0].toStdString();
  }
}

TEST_F(SingBoxConfigTest, RealityLinksAfterTheDialLinkFollowTheNodeOrder) {
  const Json pool = {"43.198.120.21", "43.198.120.22", "43.198.120.23", "43.198.120.24", "43.198.120.25"};
  svc()._apply(Json{{"entry_pool", {{"hk-1", pool}}}}, true);
  svc().neHealthFailover = true;
  const QStringList order = svc().endpointOrder("hk-1", "reality", kCredential);
  ASSERT_EQ(order.size(), 5);
  // The dial link is not the first in the node's order, so it is seen to stay first anyway.
  const QString dialHost = order.last();
  SingBoxInputs in = inputs(realityLink(dialHost));
  in.options.deviceCredential = kCredential;
  in.failoverLinks << parseShareLink(realityLink("203.0.113.9"));  // not in the order: last
  for (qsizetype i = 0; i < 4; ++i) in.failoverLinks << parseShareLink(realityLink(order[i]));
  const Json doc = build(in);
  QStringList servers;
  for (size_t i = 1; i + 1 < doc["outbounds"].size(); ++i)
    servers << fromStd(doc["outbounds"][i]["server"].get<std::string>());
  EXPECT_EQ(servers, QStringList({dialHost, order[0], order[1], order[2], order[3], "203.0.113.9"}));
  EXPECT_EQ(tags(doc).mid(1, 6),
            QStringList({"proxy-0", "proxy-1", "proxy-2", "proxy-3", "proxy-4", "proxy-5"}));
}

TEST_F(SingBoxConfigTest, UdpDialIncludesRealityLinksAsTcpMembers) {
  Hysteria2Config hy;
  hy.server = "43.198.120.21";
  hy.port = 8443;
  hy.password = "p";
  hy.sni = "www.example.com";
  svc().neHealthFailover = true;
  SingBoxInputs in = inputs(realityLink("43.198.120.21"));
  in.failoverLinks << parseShareLink(realityLink("43.198.120.22"));
  in.hysteria2Endpoint = hy;
  in.options.protocol = "udp";
  in.options.deviceCredential = kCredential;
  const Json doc = build(in);
  EXPECT_EQ(tags(doc), QStringList({"proxy", "proxy-0", "proxy-tcp", "proxy-tcp-1", "direct"}));
  EXPECT_EQ(doc["outbounds"][1]["type"], "hysteria2");
  EXPECT_EQ(GroupTrace::members(), QStringList({"hysteria2", "reality"}));
}

TEST_F(SingBoxConfigTest, CdnGroupLinkJoinsAsOneMember) {
  auto& s = svc();
  s.neFailoverTransports = true;
  s.neHealthFailover = true;
  const QString otherFront =
      QStringLiteral(
          "vless://%1@198.51.100.7:443?security=tls&type=ws&sni=front.zorv.example&path=%2Fzorv%2Fjp")
          .arg(kUuid);
  const QString otherName =
      QStringLiteral("vless://%1@198.51.100.7:443?security=tls&type=ws&sni=other.zorv.example&path=%2Fzorv")
          .arg(kUuid);
  struct Case {
    const char* name;
    QString dial, groupLink;
    QStringList tags;
    bool cdnEch;  // the CDN member carries the ECH block
  } const cases[] = {
      // A CDN dial wants two CDN members: its own copy and the group link.
      {"cdn dial, same server name", kCdnLink, otherFront, {"proxy", "proxy-0", "proxy-cdn", "direct"}, true},
      {"cdn dial, other server name",
       kCdnLink,
       otherName,
       {"proxy", "proxy-0", "proxy-cdn", "direct"},
       false},
      {"reality dial",
       realityLink("43.198.120.21"),
       otherFront,
       {"proxy", "proxy-0", "proxy-cdn", "direct"},
       false},
      {"unparsable link", kCdnLink, "https://front.zorv.example/", {"proxy", "direct"}, false},
      {"link without host", kCdnLink, "vless://id@:443?security=tls&type=ws", {"proxy", "direct"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SingBoxInputs in = inputs(c.dial);
    ASSERT_TRUE(in.crossTransportGroup);
    in.cdnEch = "AEX+DQ==";
    in.options.cdnGroupLink = c.groupLink;
    const Json doc = build(in);
    EXPECT_EQ(tags(doc), c.tags);
    if (c.tags.contains("proxy-cdn")) {
      EXPECT_EQ(doc["outbounds"][2]["tls"].contains("ech"), c.cdnEch);
      EXPECT_EQ(GroupTrace::members().last(), "cdn");
      const QString text = fromStd(doc.dump());
      EXPECT_NE(groupFingerprint(text), nodeReachFingerprint(text));
      EXPECT_FALSE(nodeReachFingerprint(text).isEmpty());
    }
  }
}

TEST_F(SingBoxConfigTest, TwoIdenticalFailoverLinksMakeOneMember) {
  svc().neHealthFailover = true;
  SingBoxInputs in = inputs(realityLink("43.198.120.21"));
  in.failoverLinks << parseShareLink(realityLink("43.198.120.22"))
                   << parseShareLink(realityLink("43.198.120.22"));
  const Json doc = build(in);
  EXPECT_EQ(tags(doc), QStringList({"proxy", "proxy-0", "proxy-1", "direct"}));
}

TEST_F(SingBoxConfigTest, RealityMembersOfAUdpDialNeedHealthFailover) {
  Hysteria2Config hy;
  hy.server = "43.198.120.21";
  hy.port = 8443;
  hy.password = "p";
  hy.sni = "www.example.com";
  for (bool healthFailover : {true, false}) {
    svc().neHealthFailover = healthFailover;
    SingBoxInputs in = inputs(realityLink("43.198.120.21"));
    in.failoverLinks << parseShareLink(realityLink("43.198.120.22"));
    in.hysteria2Endpoint = hy;
    in.options.protocol = "udp";
    in.options.deviceCredential = kCredential;
    const Json doc = build(in);
    EXPECT_EQ(tags(doc).contains("proxy-tcp"), healthFailover) << healthFailover;
  }
}

// A CDN dial holds its own CDN seat, so the group link joins only when the budget gives the
// CDN kind a second one. Here six other kinds take the eight seats first.
TEST_F(SingBoxConfigTest, CdnGroupLinkNeedsASecondCdnSeatOnACdnDial) {
  auto& s = svc();
  s.neFailoverTransports = true;
  s.neHealthFailover = true;
  s.hysteria2 = Hysteria2Config{};
  s.hysteria2->server = "43.198.120.31";
  s.hysteria2->port = 8443;
  s.hysteria2->password = "p";
  s.hysteria2->sni = "www.example.com";
  s.hysteria2->cert = kPem;
  s.tuic = TuicConfig{};
  s.tuic->server = "43.198.120.32";
  s.tuic->port = 8446;
  s.tuic->sni = "www.example.com";
  s.tuic->cert = kPem;
  s.xhttp = XhttpConfig{};
  s.xhttp->server = "43.198.120.33";
  s.xhttp->port = 8448;
  s.xhttp->sni = "www.example.com";
  s.xhttp->path = "/xh";
  s.xhttp->cert = kPem;
  s.xhttpApple = true;
  s.webproxy.sni = "video.zorv.example";
  s.webproxy.connectIps = {"43.198.130.1"};
  s.webproxyFromConfig = true;
  s.transportChain = {"reality", "shadowsocks", "hysteria2", "tuic", "xhttp", "webproxy", "cdn"};
  s.liveRoutes.clear();
  SingBoxInputs in = inputs(kCdnLink);
  for (const char* host : {"43.198.120.21", "43.198.120.22", "43.198.120.23"})
    in.failoverLinks << parseShareLink(realityLink(host));
  in.options.deviceCredential = kCredential;
  in.options.realityStillCandidate = true;
  in.options.cdnGroupLink =
      QStringLiteral(
          "vless://%1@198.51.100.7:443?security=tls&type=ws&sni=front.zorv.example&path=%2Fzorv%2Fjp")
          .arg(kUuid);
  const Json doc = build(in);
  const QStringList t = tags(doc);
  EXPECT_FALSE(t.contains("proxy-cdn")) << t.join(' ').toStdString();
  EXPECT_EQ(doc["outbounds"][0]["outbounds"].size(), 8u) << t.join(' ').toStdString();
  EXPECT_EQ(GroupTrace::members(),
            QStringList({"cdn", "reality", "shadowsocks", "hysteria2", "tuic", "xhttp", "webproxy"}));
}

// The engine refuses a whole configuration for one value it cannot decode, so a member link
// with such a value is left out (one log line, no value in it) and a primary link fails.
TEST_F(SingBoxConfigTest, LinksWithValuesTheEngineCannotLoad) {
  auto linkWith = [](const QString& host, const QString& params) {
    return QStringLiteral("vless://%1@%2:443?security=reality&sni=www.example.com&fp=chrome&%3#n")
        .arg(kUuid, host, params);
  };
  const QString pbk = "pbk=" + kPbk;
  struct Case {
    const char* name;
    QString params;
    const char* field;  // none: loadable
  } const cases[] = {
      {"pbk not base64url", "type=tcp&pbk=PBK&sid=ab", "pbk"},
      {"pbk of 31 bytes", "type=tcp&pbk=Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnA&sid=ab", "pbk"},
      {"pbk in the standard alphabet", "type=tcp&pbk=Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjq%2BAw", "pbk"},
      {"sid not hex", "type=tcp&" + pbk + "&sid=zz", "sid"},
      {"sid of odd length", "type=tcp&" + pbk + "&sid=abc", "sid"},
      {"sid longer than 16 digits", "type=tcp&" + pbk + "&sid=0123456789abcdef01", "sid"},
      {"flow unknown", "type=tcp&" + pbk + "&sid=ab&flow=xtls-rprx-direct", "flow"},
      {"sid of 16 digits, no sid", "type=tcp&" + pbk + "&sid=0123456789ABCDEF", nullptr},
      {"no sid", "type=tcp&" + pbk, nullptr},
  };
  svc().neHealthFailover = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectLog::resetForTesting();
    SingBoxInputs in = inputs(realityLink("43.198.120.21"));
    in.failoverLinks << parseShareLink(linkWith("43.198.120.22", c.params))
                     << parseShareLink(realityLink("43.198.120.23"));
    const Json doc = build(in);
    const QStringList leftOut = logLines("left out");
    if (!c.field) {
      EXPECT_EQ(doc["outbounds"][0]["outbounds"].size(), 3u);
      EXPECT_TRUE(leftOut.isEmpty());
      continue;
    }
    // The next link takes the seat, under the tag the left-out one would have had.
    EXPECT_EQ(tags(doc), QStringList({"proxy", "proxy-0", "proxy-1", "direct"}));
    EXPECT_EQ(doc["outbounds"][2]["server"], "43.198.120.23");
    ASSERT_EQ(leftOut.size(), 1);
    EXPECT_TRUE(leftOut[0].endsWith(
        QStringLiteral("group: member proxy-1 left out: the engine cannot load its %1").arg(c.field)))
        << leftOut[0].toStdString();

    // The same link as the one dialled fails the build, naming the field.
    try {
      buildSingBoxConfig(inputs(linkWith("43.198.120.21", c.params)), svc());
      ADD_FAILURE() << "no error";
    } catch (const FormatError& e) {
      EXPECT_TRUE(e.message().contains(QStringLiteral("'s %1 value").arg(c.field)))
          << e.message().toStdString();
      EXPECT_FALSE(e.message().contains("zz") || e.message().contains("PBK"));
    }
  }
}

// Random REALITY values: the builder refuses exactly the links whose outbound the engine would
// refuse, and everything it builds loads.
TEST_F(SingBoxConfigTest, RandomRealityValuesEitherLoadOrFailTheBuild) {
  std::mt19937 rng(1234);
  const QString alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_+/=";
  const QString hex = "0123456789abcdefABCDEFxz";
  auto pick = [&](const QString& from, int n) {
    QString out;
    for (int i = 0; i < n; ++i) out += from[static_cast<int>(rng() % from.size())];
    return out;
  };
  int refused = 0, built = 0;
  for (int round = 0; round < 400; ++round) {
    QString pbk = rng() % 3 == 0 ? kPbk : pick(alphabet, 40 + static_cast<int>(rng() % 6));
    if (rng() % 4 == 0) pbk[static_cast<int>(rng() % pbk.size())] = QChar(u'-');
    const QString sid = pick(hex.left(rng() % 5 == 0 ? 24 : 22), static_cast<int>(rng() % 19));
    const char* flows[] = {"xtls-rprx-vision", "", "xtls-rprx-direct", "none"};
    const char* types[] = {"tcp", "ws"};
    const QString text =
        QStringLiteral(
            "vless://%1@43.198.120.21:443?security=reality&type=%2&flow=%3&sni=a.example&pbk=%4&sid=%5")
            .arg(kUuid, types[rng() % 2], flows[rng() % 4], QString(QUrl::toPercentEncoding(pbk)), sid);
    const ParsedShareLink link = parseShareLink(text);
    const bool loadable = test::isValidSingBoxOutbound(OutboundWriters::_vlessOutbound(link, "proxy", false));
    try {
      build(inputs(text));
      EXPECT_TRUE(loadable) << text.toStdString();
      ++built;
    } catch (const FormatError&) {
      EXPECT_FALSE(loadable) << text.toStdString();
      ++refused;
    }
  }
  // Both sides of the line are exercised.
  EXPECT_GT(refused, 20);
  EXPECT_GT(built, 20);
}

TEST_F(SingBoxConfigTest, FlowOnlyOverRawTcp) {
  const QString realityWs =
      QStringLiteral(
          "vless://%1@43.198.120.21:443?security=reality&type=ws&path=%2Fws&flow=xtls-rprx-vision"
          "&sni=www.example.com&fp=chrome&pbk=%2&sid=ab")
          .arg(kUuid, kPbk);
  const Json ws = build(inputs(realityWs));
  EXPECT_FALSE(ws["outbounds"][0].contains("flow"));
  EXPECT_EQ(ws["outbounds"][0]["transport"]["type"], "ws");
  const Json tcp = build(inputs(realityLink("43.198.120.21")));
  EXPECT_EQ(tcp["outbounds"][0]["flow"], "xtls-rprx-vision");
}

TEST_F(SingBoxConfigTest, EchThatIsNotBase64MeansNoEch) {
  struct Case {
    const char* ech;
    bool kept;
  } const cases[] = {{"AEX+DQ==", true},
                     {"AEX+\nDQ==", true},
                     {"not base64!", false},
                     {"AEX+DQ", false},
                     {"-----BEGIN", false}};
  for (const Case& c : cases) {
    ConnectLog::resetForTesting();
    SingBoxInputs in = inputs(kCdnLink);
    in.cdnEch = c.ech;
    const Json doc = build(in);
    EXPECT_EQ(doc["outbounds"][0]["tls"].contains("ech"), c.kept) << c.ech;
    EXPECT_EQ(logLines("ech: ").size(), c.kept ? 0 : 1) << c.ech;
  }
}

TEST(GroupCollapsedOnOneAddress, Table) {
  auto out = [](const char* server) { return Json{{"type", "vless"}, {"server", server}}; };
  EXPECT_FALSE(groupCollapsedOnOneAddress({out("1.2.3.4")}));
  EXPECT_EQ(groupCollapsedOnOneAddress({out("1.2.3.4"), out("1.2.3.4")}), QString("1.2.3.4"));
  EXPECT_FALSE(groupCollapsedOnOneAddress({out("1.2.3.4"), out("1.2.3.5")}));
  EXPECT_EQ(groupCollapsedOnOneAddress({out("1.2.3.4"), out(""), Json{{"server", 7}}}), QString("1.2.3.4"));
  EXPECT_FALSE(groupCollapsedOnOneAddress({Json{{"server", 7}}, Json::object()}));
}

TEST(Fingerprints, EmptyForTextsWithoutGroupMembers) {
  for (const QString& text :
       {QString(), QString("[]"), QString("{\"log\":{}}"), QString("{\"outbounds\":{}}"),
        QString("{\"outbounds\":[{\"tag\":\"proxy\",\"type\":\"vless\"}]}"), QString("{")}) {
    EXPECT_EQ(groupFingerprint(text), "") << text.toStdString();
    EXPECT_EQ(nodeReachFingerprint(text), "") << text.toStdString();
  }
}

TEST(Fingerprints, IgnoreOrderAndTheCdnMemberForNodeReach) {
  const Json a = {{"type", "vless"},
                  {"tag", "proxy-0"},
                  {"server", "1.1.1.1"},
                  {"server_port", 443},
                  {"tls", {{"server_name", "a.example"}}}};
  const Json b = {{"type", "shadowsocks"}, {"tag", "proxy-ss"}, {"server", "2.2.2.2"}, {"server_port", 8388}};
  const Json cdn = {{"type", "vless"},
                    {"tag", "proxy-cdn"},
                    {"server", "cdn.example"},
                    {"server_port", 443},
                    {"transport", {{"type", "ws"}, {"path", "/zorv"}}}};
  const Json group = {{"type", "urltest"}, {"tag", "proxy-group"}};
  const QString ab = fromStd(Json{{"outbounds", {group, a, b, cdn}}}.dump());
  const QString ba = fromStd(Json{{"outbounds", {cdn, b, a}}}.dump());
  const QString noCdn = fromStd(Json{{"outbounds", {a, b}}}.dump());
  EXPECT_EQ(groupFingerprint(ab), groupFingerprint(ba));
  EXPECT_NE(groupFingerprint(ab), groupFingerprint(noCdn));
  EXPECT_EQ(nodeReachFingerprint(ab), groupFingerprint(noCdn));
  // Worked out by hand: keys sorted by code units, joined with ";".
  const QByteArray keys = "shadowsocks|2.2.2.2|8388||;vless|1.1.1.1|443|a.example|";
  EXPECT_EQ(groupFingerprint(noCdn),
            QString::fromLatin1(QCryptographicHash::hash(keys, QCryptographicHash::Sha256).toHex().left(16)));
}

TEST(ConfigDigest, FirstSixteenHexDigitsOfSha256) {
  const QString text = QStringLiteral("{\"log\":{\"level\":\"warn\"},\"x\":\"é\"}");
  const QByteArray expected =
      QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
  EXPECT_EQ(configDigest(text), QString::fromLatin1(expected));
  EXPECT_EQ(configDigest(QString()), "e3b0c44298fc1c14");
}

}  // namespace
}  // namespace zorv
