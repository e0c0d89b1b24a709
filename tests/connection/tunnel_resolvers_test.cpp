/*
 * Tests the planner's tunnel resolvers: failover link lists, the base link for a node, uTLS
 * fingerprint rotation, tunnel options and bypass domains, and a bridge that stages an engine
 * config from them. ResolversTest uses the real planner rules over recording doubles and a virtual
 * clock, and swaps the engine-log refresh for a coroutine that can bench an address partway
 * through. serversJson builds remote configs whose entry addresses can be predicted, so each table
 * row can state its expected hosts. PlannerBridgeTest adds an in-process messenger with a fake
 * tunnel host and checks each staged config with a sing-box format checker.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "app/config/builtin_credentials.h"
#include "app/config/builtin_entries.h"
#include "app/config/connect_log.h"
#include "app/config/device_session.h"
#include "app/config/service_constants.h"
#include "app/config/settings_store.h"
#include "app/config/endpoint_assignment.h"
#include "app/connection/planner/tunnel_resolvers.h"
#include "app/engine/group_trace.h"
#include "platform/engine/in_process_messenger.h"
#include "support/fake_tunnel_host.h"
#include "support/planner_rules.h"
#include "support/qt_printers.h"
#include "support/singbox_format_checker.h"

namespace zorv {
namespace {

using test::kTestUuid;

// Share-link template: %1 is the host and %2 the fragment name. It publishes port 8443, so a
// resolved link on :443 shows that the resolver rewrote the port.
const QString kPublished =
    "vless://11111111-2222-3333-4444-555555555555@%1:8443?security=reality&sni=www.example.com&pbk="
    "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw&sid=ab&fp=safari#%2";

// Planner rules, base link and fingerprints all real; the engine-log refresh is a double.
class ResolversTest : public test::PlannerRulesTest {
 public:
  void SetUp() override {
    PlannerRulesTest::SetUp();
    // Sets a fixed device id and seeds the fingerprint RNG, so fingerprint choices repeat from run
    // to run.
    credentialState()._deviceIdCache = "device-1";
    seedFingerprintRngForTesting(5);
    rebind();
  }
  void TearDown() override {
    // Resets the credential and settings singletons so no state carries over into the next test or
    // table row.
    CredentialState::resetForTesting();
    SettingsStore::resetForTesting();
    PlannerRulesTest::TearDown();
  }
  // Rebuilds the planner collaborators with the real rules; setPlannerCollaborators must run again
  // after every SetUp, or the planner keeps the previous fixture's doubles.
  void rebind() {
    PlannerCollaborators c = test::withRealRules(test::plannerDoubles(rec, store), true);
    // Engine-log refresh double: counts its calls, waits 50 ms on the virtual clock, then benches
    // benchDuringWait. Tests use it to check that the resolver reads the bench only after this
    // refresh has finished.
    c.learnDeadEntryIpsFromEngine = [this]() -> QCoro::Task<void> {
      ++learned;
      co_await clock().sleep(50);
      if (!benchDuringWait.isEmpty()) bench({benchDuringWait});
    };
    setPlannerCollaborators(c);
  }
  void applyText(const QString& json) { apply(json.toUtf8().constData()); }
  // Runs the failover resolver on the virtual clock and returns just the hosts, in order. Each
  // link must already be on port 443.
  QStringList failoverHosts(const QString& node) {
    const QStringList links = test::runTask(_resolveFailoverLinks(node), &vc.clock);
    QStringList hosts;
    for (const QString& l : links) {
      EXPECT_TRUE(l.contains(":443?")) << l.toStdString();
      hosts << hostOfShareLink(l);
    }
    return hosts;
  }

  int learned = 0;
  QString benchDuringWait;
};

// "servers" and "entry_ips" for servers named by id with n addresses 45.76.<k>.<1..n>.
QString serversJson(const QList<std::pair<QString, int>>& servers, const QString& extra = "",
                    const QString& group = "") {
  QStringList list, ips;
  int k = 1;
  for (const auto& [id, n] : servers) {
    // The region_group field is added only when a group is given and the id starts with "g". This
    // lets one call mix group members with servers outside the group.
    const QString region =
        group.isEmpty() || !id.startsWith("g") ? "" : QString(R"(, "region_group": "%1")").arg(group);
    list << QString(R"({"id": "%1", "link": "%2"%3})")
                .arg(id, kPublished.arg("pub-" + id + ".zorv.example", id), region);
    QStringList a;
    for (int i = 1; i <= n; ++i) a << QString(R"("45.76.%1.%2")").arg(k).arg(i);
    ips << QString(R"("%1": [%2])").arg(id, a.join(","));
    ++k;
  }
  return QString(R"({"ne_health_failover": true, "servers": [%1], "entry_ips": {%2}%3})")
      .arg(list.join(","), ips.join(","), extra);
}

QStringList range(int server, int from, int to) {
  QStringList out;
  for (int i = from; i <= to; ++i) out << QString("45.76.%1.%2").arg(server).arg(i);
  return out;
}

TEST_F(ResolversTest, FailoverLinks) {
  struct Row {
    const char* what;
    QString json;
    QString node;
    QStringList benched;
    QStringList hosts;
    QStringList lines = {};
  };
  const QString off =
      serversJson({{"hk-1", 3}}).replace("\"ne_health_failover\": true", "\"ne_health_failover\": false");
  const QString forced = serversJson(
      {{"hk-1", 3}},
      R"(, "cdn_mode": "force", "cdn_fallback_link": "vless://11111111-2222-3333-4444-555555555555@cdn.zorv.example:443?type=ws")");
  // In the expected hosts, the chosen node supplies up to six addresses and each other server
  // supplies one. Groups and "auto" spread across members, and the list never goes past 10
  // addresses. A turned-off flag or a forced CDN gives an empty list. When filtering benched
  // addresses would leave too few members, they are served again and a pool line is logged.
  const Row rows[] = {
      {"switched off", off, "hk-1", {}, {}},
      {"a forced CDN", forced, "hk-1", {}, {}},
      {"a node and two others",
       serversJson({{"hk-1", 8}, {"mr-1", 2}, {"ft-1", 2}}),
       "hk-1",
       {},
       range(1, 1, 6) + range(2, 1, 1) + range(3, 1, 1)},
      {"a group of 4",
       serversJson({{"g1", 3}, {"g2", 3}, {"g3", 3}, {"g4", 3}, {"hk-1", 2}}, "", "Asia"),
       "grp:asia",
       {},
       range(1, 1, 2) + range(2, 1, 2) + range(3, 1, 2) + range(4, 1, 2) + range(5, 1, 1)},
      {"a group of 1",
       serversJson({{"g1", 8}, {"hk-1", 2}}, "", "Asia"),
       "grp:asia",
       {},
       range(1, 1, 6) + range(2, 1, 1)},
      {"a group of 7",
       serversJson({{"g1", 3}, {"g2", 3}, {"g3", 3}, {"g4", 3}, {"g5", 3}, {"g6", 3}, {"g7", 3}}, "", "Asia"),
       "grp:asia",
       {},
       range(1, 1, 2) + range(2, 1, 2) + range(3, 1, 2) + range(4, 1, 2) + range(5, 1, 2)},
      {"auto over five servers",
       serversJson({{"a", 3}, {"b", 3}, {"c", 3}, {"d", 3}, {"e", 3}}),
       "auto",
       {},
       range(1, 1, 3) + range(2, 1, 3) + range(3, 1, 3) + range(4, 1, 1)},
      {"a shared address is listed once",
       R"({"ne_health_failover": true, "servers": [{"id": "hk-1"}, {"id": "mr-1"}],
           "entry_ips": {"hk-1": ["45.76.1.1"], "mr-1": ["45.76.1.1", "45.76.2.2"]}})",
       "hk-1",
       {},
       {"45.76.1.1", "45.76.2.2"}},
      {"benched links re-served",
       serversJson({{"hk-1", 4}}),
       "hk-1",
       range(1, 2, 4),
       range(1, 1, 4),
       {"entry pool: 3 benched IP(s) re-served — filtering them would leave 1 member(s), below the group "
        "minimum"}},
      {"everything benched",
       serversJson({{"a", 3}, {"b", 3}, {"c", 3}, {"d", 3}, {"e", 3}}),
       "auto",
       range(1, 1, 3) + range(2, 1, 3) + range(3, 1, 3) + range(4, 1, 3) + range(5, 1, 3),
       range(1, 1, 3) + range(2, 1, 3) + range(3, 1, 3) + range(4, 1, 1),
       {"entry pool: 15 benched IP(s) re-served — filtering them would leave 0 member(s), below the group "
        "minimum"}},
  };
  // Each row resets the fixture by hand so that config, bench and recorded lines start empty.
  // TearDown then clears the singletons before the next row.
  for (const Row& r : rows) {
    SetUp();
    applyText(r.json);
    bench(r.benched);
    EXPECT_EQ(failoverHosts(r.node), r.hosts) << r.what;
    EXPECT_EQ(rec.lines, r.lines) << r.what;
    TearDown();
  }
}

TEST_F(ResolversTest, FailoverReadsTheBenchOnlyAfterTheEngineLog) {
  applyText(serversJson({{"hk-1", 3}}));
  benchDuringWait = "45.76.1.2";
  EXPECT_EQ(failoverHosts("hk-1"), (QStringList{"45.76.1.1", "45.76.1.3"}));
  EXPECT_EQ(learned, 1);
  // An expired bench entry is removed by the test.
  benchDuringWait.clear();
  // Moves the clock 1 ms past 300000 ms, so the earlier bench entry has expired and all three
  // addresses come back. The penalty memory must be empty as well.
  vc.clock.advance(300'001);
  EXPECT_EQ(failoverHosts("hk-1"), range(1, 1, 3));
  EXPECT_TRUE(failureMemory()._penalizedIps.empty());
}

TEST_F(ResolversTest, BaseLink) {
  const QString pub = kPublished.arg("45.76.1.1", "hk-1");
  const QString poolJson = R"(, "entry_pool": {"hk-1": ["45.76.1.1", "45.76.1.4"]})";
  struct Row {
    const char* what;
    QString json;
    std::function<void(ResolversTest&)> prepare;
    bool quiet;
    QString link;
    QStringList lines;
  };
  const QString entry =
      "entry: the published endpoint for hk-1 is benched right now — dialing %1 instead, "
      "which this device has not condemned";
  const auto none = [](ResolversTest&) {};
  const auto benchPublished = [](ResolversTest& t) { t.bench({"45.76.1.1"}); };
  // The device's own order of the pool decides the replacement.
  const auto replacement = [](const QStringList& pool) {
    for (const QString& a : hrwOrder(kTestUuid, "reality", pool))
      if (a != "45.76.1.1") return a;
    return QString();
  };
  const QString poolOf4 = replacement(range(1, 1, 4));
  // Rows cover the following cases. A valid link gets the device credential and port 443. An
  // invalid link falls back to the built-in default. An abandoned credential keeps the published
  // UUID. A benched published endpoint is swapped for the replacement, with a log line unless the
  // call is quiet. With every address benched, the host is emptied. An entry_pool limits the
  // candidates to the pool.
  const Row rows[] = {
      {"a valid server link",
       serversJson({{"hk-1", 3}}),
       none,
       false,
       withUuid(kPublished.arg("pub-hk-1.zorv.example", "hk-1"), kTestUuid).replace(":8443", ":443"),
       {}},
      {"an invalid one",
       R"({"servers": [{"id": "hk-1", "link": "vless://nobody"}]})",
       none,
       false,
       withUuid(builtinDefaultLink(), kTestUuid),
       {}},
      {"the credential abandoned",
       serversJson({{"hk-1", 3}}),
       [](ResolversTest& t) { t.rec.uuidAbandoned = true; },
       false,
       kPublished.arg("pub-hk-1.zorv.example", "hk-1").replace(":8443", ":443"),
       {}},
      {"the published endpoint benched",
       R"({"servers": [{"id": "hk-1", "link": ")" + pub +
           R"("}], "entry_ips": {"hk-1": ["45.76.1.1", "45.76.1.2", "45.76.1.3", "45.76.1.4"]}})",
       benchPublished,
       false,
       shareLinkWithEndpoint(withUuid(pub, kTestUuid), poolOf4, 443),
       {entry.arg(poolOf4)}},
      {"quietly",
       R"({"servers": [{"id": "hk-1", "link": ")" + pub +
           R"("}], "entry_ips": {"hk-1": ["45.76.1.1", "45.76.1.2", "45.76.1.3", "45.76.1.4"]}})",
       benchPublished,
       true,
       shareLinkWithEndpoint(withUuid(pub, kTestUuid), poolOf4, 443),
       {}},
      {"benched with no alternative",
       R"({"servers": [{"id": "hk-1", "link": ")" + pub +
           R"("}], "entry_ips": {"hk-1": ["45.76.1.1", "45.76.1.2"]}})",
       [](ResolversTest& t) {
         // Both addresses are benched, so no replacement is left; the expected link has an empty
         // host and no line is logged.
         t.bench({"45.76.1.1", "45.76.1.2"});
       },
       false,
       shareLinkWithEndpoint(withUuid(pub, kTestUuid), "", 443),
       {}},
      {"an entry pool leaves out spares",
       R"({"servers": [{"id": "hk-1", "link": ")" + pub +
           R"("}], "entry_ips": {"hk-1": ["45.76.1.1", "45.76.1.2", "45.76.1.3", "45.76.1.4"]})" + poolJson +
           "}",
       benchPublished,
       false,
       shareLinkWithEndpoint(withUuid(pub, kTestUuid), "45.76.1.4", 443),
       {entry.arg("45.76.1.4")}},
  };
  // Each row resets the fixture, applies its config, runs its own preparation, and then checks
  // both the link and the lines logged.
  for (const Row& r : rows) {
    SetUp();
    applyText(r.json);
    r.prepare(*this);
    EXPECT_EQ(_baseLinkFor("hk-1", r.quiet), r.link) << r.what;
    EXPECT_EQ(rec.lines, r.lines) << r.what;
    TearDown();
  }
}

TEST_F(ResolversTest, WithoutAnyConfigurationTheDefaultLinkDialsHk1) {
  // With no device credential and no config applied, the result must be exactly the built-in
  // default link, dialing the first built-in hk-1 address on 443.
  rec.deviceUuid.clear();
  const QString link = _baseLinkFor("hk-1");
  EXPECT_EQ(link, builtinDefaultLink());
  EXPECT_EQ(hostOfShareLink(link), builtinEntryIpsFor("hk-1")->first());
  EXPECT_EQ(link, "vless://5b3f07d1-a26c-4e9b-b7d2-1c0fa9e36b58@" + builtinEntryIpsFor("hk-1")->first() +
                      ":443?encryption=none&flow=xtls-rprx-vision&security=reality&sni=" +
                      service::realityCamouflageHost() +
                      "&fp=chrome&pbk=Vr2kTq9LmXc7Jf0PsWb4NyYe3GtRz8UaHdM1oKgBi5E&sid=3a9c0b61e8d2f475&type="
                      "tcp#Zorv%20VPN");
}

TEST_F(ResolversTest, EnvironmentOverridesTheBuiltInCredentials) {
  const std::pair<const char*, const char*> overrides[] = {
      {"ZORV_BUILTIN_REALITY_USER_ID", "0f0f0f0f-1111-2222-3333-444444444444"},
      {"ZORV_BUILTIN_REALITY_PUBLIC_KEY", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
      {"ZORV_BUILTIN_REALITY_SHORT_ID", "0123456789abcdef"},
  };
  const QString before = builtinDefaultLink();
  for (const auto& [name, value] : overrides) {
    // setenv and unsetenv are POSIX calls. Each variable is removed before the expectations run,
    // so a failed check cannot leave an override in place for later rows.
    ASSERT_EQ(setenv(name, value, 1), 0);
    const QString link = builtinDefaultLink();
    unsetenv(name);
    EXPECT_TRUE(link.contains(value)) << name;
    EXPECT_NE(link, before) << name;
  }
  // Once every override is removed, the link must match the one built before the loop.
  EXPECT_EQ(builtinDefaultLink(), before);
}

TEST_F(ResolversTest, EachDeviceKeepsItsOwnReplacement) {
  const QStringList pool = range(1, 1, 8);
  bench({"45.76.1.1"});
  // Two devices lose the same benched address in an eight-address pool and must get different
  // replacements.
  const QString a =
      unbenchedEndpoint(deviceEndpointKey("aaaaaaaa-0000-0000-0000-000000000001", "d"), "45.76.1.1", pool);
  const QString b =
      unbenchedEndpoint(deviceEndpointKey("bbbbbbbb-0000-0000-0000-000000000002", "d"), "45.76.1.1", pool);
  EXPECT_NE(a, b);
  for (int i = 0; i < 3; ++i) {
    // The expectations need deviceEndpointKey(credential, "d") to equal the credential when it is
    // non-empty, and repeated calls to give the same address.
    EXPECT_EQ(unbenchedEndpoint("aaaaaaaa-0000-0000-0000-000000000001", "45.76.1.1", pool), a);
    EXPECT_EQ(unbenchedEndpoint("bbbbbbbb-0000-0000-0000-000000000002", "45.76.1.1", pool), b);
  }
  // The same through the base link, keyed by each device's credential.
  const QString pub = kPublished.arg("45.76.1.1", "hk-1");
  applyText(R"({"servers": [{"id": "hk-1", "link": ")" + pub + R"("}], "entry_ips": {"hk-1": [)" +
            ("\"" + pool.join("\",\"") + "\"") + "]}}");
  for (const auto& [credential, expected] : {std::pair{"aaaaaaaa-0000-0000-0000-000000000001", a},
                                             std::pair{"bbbbbbbb-0000-0000-0000-000000000002", b}}) {
    rec.deviceUuid = credential;
    EXPECT_EQ(hostOfShareLink(_baseLinkFor("hk-1", true)), expected);
  }
  // With an empty credential, the key falls back to the device id.
  EXPECT_EQ(deviceEndpointKey("", "device-9"), "device-9");
  // Not benched, or nothing current: no replacement.
  EXPECT_EQ(unbenchedEndpoint("k", "45.76.1.2", pool), "");
  EXPECT_EQ(unbenchedEndpoint("k", "", pool), "");
}

TEST_F(ResolversTest, Fingerprints) {
  const QString link = kPublished.arg("45.76.1.1", "x");
  // With the default one-entry fingerprint pool, rotation returns the link unchanged.
  EXPECT_EQ(_rotateFingerprint(link), link);  // the default pool of one
  apply(R"({"utls_fp_pool": ["chrome", "firefox", "edge"]})");
  QSet<QString> seen;
  // With the RNG seeded at 5, thirty rotations must never keep the published safari value and must
  // use each of the three configured fingerprints.
  for (int i = 0; i < 30; ++i) {
    const QString out = _rotateFingerprint(link);
    ASSERT_FALSE(out.contains("fp=safari"));
    seen << out.section("fp=", 1).section('#', 0, 0);
  }
  EXPECT_EQ(seen, (QSet<QString>{"chrome", "firefox", "edge"}));
}

TEST_F(ResolversTest, TunnelOptions) {
  apply(R"({"hysteria2": {"server": "198.51.100.20", "password": "p"}})");
  dialState()._dialedTransport = "hysteria2";
  dialState()._dialedTransportIp = "198.51.100.20";
  dialState()._dialPinned = true;
  rec.readySet = {"hysteria2"};
  // First pass with no settings store. The options must show the dialed, pinned transport and its
  // endpoint, the ready set and the credential. Reality still counts as a candidate because no
  // chain attempt has been recorded.
  TunnelOptions o = test::runTask(_resolveTunnelOptions(), &vc.clock);
  TunnelOptions expected;
  expected.transport = "hysteria2";
  expected.transportEndpoint = "198.51.100.20";
  expected.deviceCredential = kTestUuid;
  expected.pinned = true;
  expected.readyTransports = {"hysteria2"};
  expected.realityStillCandidate = true;
  EXPECT_EQ(o, expected);
  EXPECT_FALSE(dialState()._udpPrimary);  // "auto" without a store

  // Second pass with the store set up: the user settings must be carried over. Once reality is in
  // _chainTried it stops being a candidate, and _udpPrimary is set for "udp" over hysteria2.
  test::runTask(SettingsStore::init(store, {"en-US"}), &vc.clock);
  SettingsStore& s = SettingsStore::instance();
  s.setProtocol("udp");
  s.setAdBlock(true);
  s.setCustomDns("1.1.1.1");
  s.setReconnectOnDrop(false);
  s.setKillSwitch(true);
  dialState()._chainTried = {"reality"};
  rec.uuidAbandoned = true;  // the credential is still handed over
  o = test::runTask(_resolveTunnelOptions(), &vc.clock);
  expected.protocol = "udp";
  expected.adBlock = true;
  expected.customDns = "1.1.1.1";
  expected.reconnectOnDrop = false;
  expected.killSwitch = true;
  expected.realityStillCandidate = false;
  EXPECT_EQ(o, expected);
  EXPECT_TRUE(dialState()._udpPrimary);
  EXPECT_EQ(_activeTransport(), "hysteria2");

  // When the dialed transport changes to tuic, _udpPrimary is cleared. Once a store exists, the
  // bypass domains come from its active list.
  dialState()._dialedTransport = "tuic";
  test::runTask(_resolveTunnelOptions(), &vc.clock);
  EXPECT_FALSE(dialState()._udpPrimary);
  EXPECT_EQ(test::runTask(_resolveBypassDomains(), &vc.clock), s.activeBypassDomains());
}

TEST_F(ResolversTest, BypassWithoutAStoreIsEmpty) {
  EXPECT_EQ(test::runTask(_resolveBypassDomains(), &vc.clock), QStringList());
}

TEST_F(ResolversTest, RandomLinksNeverMakeAResolverThrow) {
  // The fixed seed makes the 200 malformed links repeat on every run. Each is a prefix of 0 to 69
  // characters of a valid link with up to 5 random characters inserted.
  std::mt19937 rng(11);
  const QString alphabet = "vless:/@?&=#%0123456789abcdef.-[]";
  for (int i = 0; i < 200; ++i) {
    QString link = kPublished.arg("45.76.1.1", "x").left(static_cast<int>(rng() % 70));
    for (int k = 0, n = static_cast<int>(rng() % 6); k < n; ++k)
      link.insert(static_cast<int>(rng() % (link.size() + 1)),
                  alphabet[static_cast<int>(rng() % alphabet.size())]);
    Json config = Json::parse(R"({"ne_health_failover": true, "servers": [{"id": "hk-1"}],
                                   "entry_ips": {"hk-1": ["45.76.1.1", "45.76.1.2"]}})");
    config["servers"][0]["link"] = link.toStdString();
    // Whatever the link is, the base link must stay a valid VLESS link. A link that is not valid
    // must fall back to the first built-in hk-1 address, and neither resolver may throw.
    ASSERT_TRUE(RemoteConfigService::instance()._apply(config));
    const QString base = _baseLinkFor("hk-1");
    EXPECT_TRUE(isValidVlessLink(base)) << link.toStdString();
    if (!isValidVlessLink(link)) {
      EXPECT_EQ(hostOfShareLink(base), builtinEntryIpsFor("hk-1")->first());
    }
    EXPECT_NO_THROW(test::runTask(_resolveFailoverLinks("hk-1"), &vc.clock));
    EXPECT_NO_THROW(test::runTask(_resolveTunnelOptions(), &vc.clock));
  }
}

// The bridge over the planner's four resolvers and the fake tunnel host.
class PlannerBridgeTest : public ResolversTest {
 public:
  // Clears the connect log and group trace, then builds the bridge on the messenger's app side.
  // The fake host listens on the host side.
  void SetUp() override {
    ResolversTest::SetUp();
    ConnectLog::resetForTesting();
    GroupTrace::resetForTesting();
    TunnelBridgeCollaborators c;
    c.log = [this](const QString& line) { bridgeLines << line; };
    bridge = std::make_unique<IosTunnelBridge>(messenger.app(), plannerTunnelResolvers(), c);
  }
  void TearDown() override {
    // The bridge is destroyed before the parent teardown resets the singletons it reads. The
    // messenger is declared before host and bridge, so it is built first and destroyed last.
    bridge.reset();
    ResolversTest::TearDown();
  }
  // Posts a session for the node and requires a staged config. That config must parse as JSON and
  // pass the sing-box checker with no problems.
  void stage(const QString& node) {
    test::runTask(bridge->postSession(node), &vc.clock);
    ASSERT_TRUE(bridge->stagedConfig()) << node.toStdString();
    const auto doc = parseJson(*bridge->stagedConfig());
    ASSERT_TRUE(doc);
    EXPECT_TRUE(test::checkSingBoxConfig(*doc).empty()) << node.toStdString();
  }

  InProcessMessenger messenger;
  test::FakeTunnelHost host{messenger.host()};
  std::unique_ptr<IosTunnelBridge> bridge;
  QStringList bridgeLines;
};

TEST_F(PlannerBridgeTest, StagesForEveryKindOfNode) {
  // No configuration at all: the default link on a built-in hk-1 address.
  stage("hk-1");
  EXPECT_EQ(bridge->stagedServerAddress(), builtinEntryIpsFor("hk-1")->first() + ":443");

  applyText(serversJson({{"hk-1", 3}, {"g1", 2}, {"g2", 2}}, "", "Asia"));
  for (const QString node : {"hk-1", "auto", "grp:asia"}) {
    stage(node);
    EXPECT_TRUE(bridge->stagedServerAddress().value_or("").startsWith("45.76.")) << node.toStdString();
  }
  const QStringList secrets = {kTestUuid, builtinRealityUserId(), builtinRealityPublicKey(),
                               builtinRealityShortId()};
  // No bridge line, recorded planner line or connect-log line may contain the device credential or
  // any built-in reality credential.
  for (const QString& line : bridgeLines + rec.lines + ConnectLog::dump().split('\n'))
    for (const QString& secret : secrets) EXPECT_FALSE(line.contains(secret)) << line.toStdString();
}

// A chain dial on an alternative transport gets the node's base link, whose host is the
// published name: the engine build must still find the node, or the node's own block is left
// out while the planner records that transport.
TEST_F(PlannerBridgeTest, AChainDialOnANodeTransportStagesTheNodesBlock) {
  // hysteria2 exists only as a per-node block under node_transports; there is no global block.
  // Because reality was already tried and chain escalation is forced, the dial must move to
  // hysteria2 on hk-1.
  applyText(serversJson({{"hk-1", 2}}, R"(, "transport_chain": ["reality", "hysteria2"],
      "node_transports": {"hk-1": {"hysteria2": {"server": "45.76.9.9", "port": 8443, "password": "node-pw"}}})"));
  ASSERT_FALSE(config().hysteria2) << "no global block";
  dialState()._chainTried = {"reality"};
  dialState()._forceChainEscalation = true;
  stage("hk-1");
  ASSERT_EQ(dialState()._dialedTransport, "hysteria2");
  ASSERT_EQ(dialState()._dialedNodeId, "hk-1");
  const Json doc = parseJson(*bridge->stagedConfig()).value_or(Json());
  // The first outbound must be the node's own hysteria2 block, using the node's server and port,
  // and the group trace must list only hysteria2.
  const Json& proxy = doc["outbounds"][0];
  EXPECT_EQ(proxy["type"], "hysteria2");
  EXPECT_EQ(proxy["tag"], "proxy");
  EXPECT_EQ(proxy["server"], "45.76.9.9");
  EXPECT_EQ(proxy["server_port"], 8443);
  EXPECT_EQ(GroupTrace::members(), QStringList{"hysteria2"});
}

}  // namespace
}  // namespace zorv
