/*
 * Tests for RemoteConfigService::_apply, which takes a parsed JSON document and a trusted flag,
 * updates the singleton's configuration fields and returns false when it refuses the document.
 * Calls that pass only the document behave as trusted calls. The ApplyTest fixture rebuilds the
 * singleton and ConnectLog around every test. It wires in a memory preference store, a log
 * callback and a secret-registration callback, and each callback both records its input and
 * forwards it to ConnectLog. The snapshot and changedKeys helpers turn the service state into one
 * JSON object, so a test can assert exactly which fields one apply touched. The cases cover
 * defaults, the full trusted document, untrusted narrowing, the country guard, per-key parsing
 * rules, secret masking and two fuzz loops.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <functional>
#include <random>

#include "app/config/connect_log.h"
#include "app/config/remote_config_service.h"
#include "app/config/validators.h"
#include "platform/core/preference_store.h"
#include "platform/core/virtual_clock.h"

namespace zorv {
namespace {

// Shorthand for the literal documents the tests apply. No error-tolerant flag is passed, unlike
// the truncation check in the fuzz test, so every literal here must be valid JSON.
Json J(const char* text) {
  return Json::parse(text);
}

// Reads the PEM fixture that fullConfig and the transport test place in the tuic and xhttp blocks.
// It yields an empty string when the file cannot be opened, and trims the text so a trailing
// newline in the file does not reach the document.
QString fixtureCert() {
  QFile f(QStringLiteral(ZORV_TEST_DATA_DIR "/remote_config_cert.pem"));
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).trimmed() : QString();
}

// Renders a QStringList as a JSON array so snapshot can compare lists by value.
Json list(const QStringList& l) {
  return toJsonArray(l);
}

// One array per node key. OrderedMap iteration order is kept, so two maps with the same entries in
// a different order still differ.
Json ipMap(const NodeIpMap& m) {
  Json out = Json::object();
  for (const auto& [k, v] : m) out[toStd(k)] = list(v);
  return out;
}

Json strMap(const OrderedMap<QString, QString>& m) {
  Json out = Json::object();
  for (const auto& [k, v] : m) out[toStd(k)] = toStd(v);
  return out;
}

// Only these four fields represent the shadowsocks block in a snapshot. A change to any other
// member of ShadowsocksConfig is not visible to changedKeys.
Json ssJson(const ShadowsocksConfig& c) {
  return {
      {"server", toStd(c.server)}, {"port", c.port}, {"premium", c.premiumPort}, {"pw", toStd(c.password)}};
}

// Every piece of configuration state, so a test can say exactly what an apply changed.
Json snapshot(const RemoteConfigService& s) {
  // Optional members become JSON null when unset, so "unset" and "set to a default-looking value"
  // compare as different. The key set is fixed, which is what lets changedKeys call at() on the
  // second snapshot without a missing-key failure.
  Json out = Json::object();
  out["tunnelMtu"] = s.tunnelMtu;
  out["utlsFpPool"] = list(s.utlsFpPool);
  out["tlsFragment"] = s.tlsFragment ? *s.tlsFragment : Json();
  out["cdnFallbackLink"] = toStd(s.cdnFallbackLink);
  out["healthProbeUrl"] = toStd(s.healthProbeUrl);
  out["payloadProbeHost"] = toStd(s.payloadProbeHost);
  out["_cdnProbeAddresses"] = list(s._cdnProbeAddresses);
  Json fronts = Json::array();
  // Each front is stored as [hostname, weight, connectIps], so a weight change alone also counts
  // as a change.
  for (const auto& f : s.cdnFronts) fronts.push_back({toStd(f.hostname), f.weight, list(f.connectIps)});
  out["cdnFronts"] = fronts;
  out["cdnEch"] = toStd(s.cdnEch);
  out["cdnMode"] = toStd(s.cdnMode);
  Json servers = Json::array();
  // Servers are compared by id, city, ping and transport only.
  for (const auto& v : s.servers) servers.push_back({toStd(v.id), toStd(v.city), v.ping, toStd(v.transport)});
  out["servers"] = servers;
  out["entryIps"] = ipMap(s.entryIps);
  out["_trustedEntryIps"] = ipMap(s._trustedEntryIps);
  out["hysteria2"] = s.hysteria2 ? Json{toStd(s.hysteria2->server), toStd(s.hysteria2->password)} : Json();
  Json nodes = Json::object();
  for (const auto& [k, t] : s._nodeTransports)
    nodes[toStd(k)] = {bool(t.shadowsocks), bool(t.hysteria2), bool(t.tuic), bool(t.xhttp), bool(t.webproxy)};
  out["_nodeTransports"] = nodes;
  Json routes = Json::array();
  for (const auto& r : s.liveRoutes) routes.push_back({toStd(r.transport), toStd(r.serverId), toStd(r.ip)});
  out["liveRoutes"] = routes;
  out["cc"] = toStd(s.cc);
  out["_placedByIp"] = s._placedByIp;
  out["tuic"] = s.tuic ? Json(toStd(s.tuic->server)) : Json();
  out["xhttp"] = s.xhttp ? Json(toStd(s.xhttp->server)) : Json();
  out["webproxy"] = {toStd(s.webproxy.sni), s.webproxy.port, list(s.webproxy.connectIps)};
  out["webproxyFromConfig"] = s.webproxyFromConfig;
  out["hasTrustedConfig"] = s.hasTrustedConfig;
  out["shadowsocks"] = ssJson(s.shadowsocks);
  out["transportChain"] = list(s.transportChain);
  out["hy2Android"] = s.hy2Android;
  out["xhttpAndroid"] = s.xhttpAndroid;
  out["androidUdpMode"] = toStd(s.androidUdpMode);
  out["xhttpApple"] = s.xhttpApple;
  out["neSelfHeal"] = s.neSelfHeal;
  out["neKeepEngineAwake"] = s.neKeepEngineAwake ? Json(*s.neKeepEngineAwake) : Json();
  out["tuicAndroid"] = s.tuicAndroid;
  out["androidFailover"] = s.androidFailover;
  out["deadTunnelFailover"] = s.deadTunnelFailover;
  out["deadTunnelFailoverWin"] = s.deadTunnelFailoverWin;
  out["neHealthFailover"] = s.neHealthFailover;
  out["neFailoverTransports"] = s.neFailoverTransports;
  out["reportViaNode"] = s.reportViaNode;
  out["dnsFakeip"] = s.dnsFakeip;
  out["tunIpv6"] = s.tunIpv6;
  out["cdnTlsFragmentV2"] = s.cdnTlsFragmentV2;
  out["cdnMuxV1"] = s.cdnMuxV1;
  out["cdnMuxUuid"] = toStd(s.cdnMuxUuid);
  out["cdnMuxHosts"] = strMap(s.cdnMuxHosts);
  out["forceTransportDevices"] = strMap(s.forceTransportDevices);
  out["neHealthIntervalS"] = s.neHealthIntervalS;
  out["stickyLastGood"] = s.stickyLastGood;
  out["entryPool"] = ipMap(s.entryPool);
  Json pools = Json::object();
  // Transport pools nest one level deeper, node to transport to addresses, so each node gets its
  // own ipMap.
  for (const auto& [node, m] : s._transportPools) pools[toStd(node)] = ipMap(m);
  out["_transportPools"] = pools;
  out["hasEntryPool"] = s.hasEntryPool;
  out["entryRotate"] = s.entryRotate;
  out["egressIp"] = toStd(s.egressIp);
  return out;
}

// The keys of `a` whose values differ in `b`.
std::vector<std::string> changedKeys(const Json& a, const Json& b) {
  // Walks the keys of a and looks each one up in b. Both arguments come from snapshot, so they
  // share one key set; the result follows a's iteration order, which is why callers sort it before
  // comparing.
  std::vector<std::string> out;
  for (const auto& [k, v] : a.items())
    if (b.at(k) != v) out.push_back(k);
  return out;
}

// A trusted configuration that sets nearly everything away from its default.
Json fullConfig() {
  // Besides moving nearly every field off its default, this document gives the tests material to
  // work with. entry_pool and the web-proxy server_pool give _transportPools an entry, and
  // node_transports adds a second set of secrets. The extra region_group key exercises a server
  // field the snapshot does not record.
  Json c = J(R"({
    "tunnel_mtu": 1400,
    "servers": [{"id":"hk-1","city":"Hong Kong","region_group":"Asia"},{"id":"de-1","city":"Berlin"}],
    "entry_ips": {"hk-1":["11.0.0.1","11.0.0.2"],"de-1":["12.0.0.1"]},
    "entry_pool": {"hk-1":["11.0.0.2","11.0.0.1","11.0.0.3"]},
    "webproxy": {"sni":"wp.example","server_node":"hk-1","server_pool":["11.0.0.3"]},
    "entry_rotate": true,
    "utls_fp_pool": ["firefox","safari"],
    "tls_fragment": {"enabled":true,"size":"10-20"},
    "cdn_ech": "ech-config",
    "cdn_mode": "force",
    "cdn_fallback_link": "vless://secret-uuid-0001@front.example:443?security=tls",
    "cdn_fronts": [{"hostname":"a.front.example"},{"hostname":"b.front.example","weight":5}],
    "cc": "de",
    "egress_ip": "13.0.0.1",
    "live_routes": [{"transport":"cdn","server_id":"hk-1","ip":"11.0.0.1"}],
    "hysteria2": {"server":"hy.example","password":"hy2-password-0001","obfs":"hy2-obfs-0001"},
    "shadowsocks": {"server":"14.0.0.1","port":8388,"method":"2022-blake3-aes-128-gcm","password":"EREREREREREREREREREREQ=="},
    "node_transports": {"hk-1":{"hysteria2":{"server":"hk-hy","password":"node-hy2-password","obfs":"node-hy2-obfs-1"},
                                "shadowsocks":{"server":"15.0.0.1","port":9,"method":"2022-blake3-aes-128-gcm","password":"IiIiIiIiIiIiIiIiIiIiIg=="}}},
    "transport_chain": ["reality","cdn","xhttp","hysteria2"],
    "hy2_android": true, "xhttp_android": true, "xhttp_apple": true, "ne_self_heal": true,
    "ne_keep_engine_awake": true,
    "health_probe_url": "http://10.0.0.1/generate_204",
    "payload_probe_host": "payload.example",
    "cdn_probe_addresses": ["16.0.0.1"],
    "tuic_android": true,
    "android_udp_mode": "udpgw",
    "android_failover": true,
    "dead_tunnel_failover": false, "dead_tunnel_failover_win": false,
    "report_via_node": true, "ne_failover_transports": true,
    "ne_health_failover": true, "dns_fakeip": true, "tun_ipv6": true, "cdn_tls_fragment_v2": true, "cdn_mux_v1": true,
    "cdn_mux_uuid": "mux-uuid-secret-0001",
    "force_transport_devices": {"dev-1":"xhttp"},
    "cdn_mux_hosts": {"eu":"mux.front.example"},
    "ne_health_interval_s": 10,
    "sticky_last_good": true
  })");
  // The certificate is added after parsing because it is file content, not a literal. The same
  // text is used for both the tuic and xhttp blocks.
  const std::string cert = toStd(fixtureCert());
  c["tuic"] = {{"server", "tuic.example"}, {"cert", cert}};
  c["xhttp"] = {{"server", "xh.example"}, {"cert", cert}};
  return c;
}

class ApplyTest : public testing::Test {
 protected:
  // ConnectLog is reset before the service, so a test's log dump holds only lines this test
  // produced. Every collaborator callback captures this, which is valid only while the fixture
  // lives.
  void SetUp() override {
    ConnectLog::resetForTesting();
    RemoteConfigService::Collaborators c;
    c.preferences = &store;
    // Each line is kept in logLines for exact-text assertions, and also passed on to ConnectLog so
    // the shared log's masking can be checked.
    c.log = [this](const QString& line) {
      logLines << line;
      ConnectLog::add(line);
    };
    // secretCalls keeps every list in call order; tests compare its size before and after an
    // apply, or read its last entry. Forwarding to ConnectLog::registerSecrets is what makes those
    // values disappear from ConnectLog::dump in the masking tests.
    c.registerSecrets = [this](const QStringList& secrets) {
      secretCalls.append(secrets);
      ConnectLog::registerSecrets(secrets);
    };
    // Installs these collaborators into a fresh singleton. TearDown calls the no-argument
    // overload, so no callback holding this fixture outlives it.
    RemoteConfigService::resetForTesting(c);
  }
  void TearDown() override {
    RemoteConfigService::resetForTesting();
    ConnectLog::resetForTesting();
  }
  // instance() returns the same object until the next reset, so a reference taken at the top of a
  // test stays valid until SetUp runs again.
  RemoteConfigService& svc() { return RemoteConfigService::instance(); }

  // The scoped virtual clock drives the service's nowMs (ConstructionDefaults checks they agree).
  // Its flush() is what lets the deferred preference write in CountryAndPlacement land.
  ScopedVirtualClock vc;
  MemoryPreferenceStore store;
  QStringList logLines;
  QList<QStringList> secretCalls;
};

// Pins the untouched singleton's values; later tests rely on these as the fallbacks for absent or
// invalid keys, for example MTU 1280 and cdnMode "auto".
TEST_F(ApplyTest, ConstructionDefaults) {
  const auto& s = svc();
  EXPECT_EQ(s.tunnelMtu, 1280);
  EXPECT_EQ(s.utlsFpPool, QStringList{"chrome"});
  EXPECT_FALSE(s.tlsFragment);
  EXPECT_EQ(s.healthProbeUrl, defaultHealthProbeUrl());
  EXPECT_TRUE(s.healthProbeUrl.startsWith("https://"));
  EXPECT_TRUE(RemoteConfigService::isValidPayloadProbeHost(s.payloadProbeHost));
  EXPECT_EQ(s.cdnMode, "auto");
  EXPECT_EQ(s.transportChain,
            (QStringList{"reality", "cdn", "hysteria2", "shadowsocks", "tuic", "xhttp", "webproxy"}));
  EXPECT_EQ(s.webproxy, WebproxyConfig::builtinDefault());
  EXPECT_EQ(s.shadowsocks, ShadowsocksConfig::builtinDefault());
  EXPECT_FALSE(s.hysteria2 || s.tuic || s.xhttp);
  EXPECT_EQ(s.androidUdpMode, "socks5");
  EXPECT_FALSE(s.neKeepEngineAwake);
  EXPECT_TRUE(s.deadTunnelFailover);
  EXPECT_TRUE(s.deadTunnelFailoverWin);
  EXPECT_EQ(s.neHealthIntervalS, 5);
  EXPECT_FALSE(s.hasTrustedConfig);
  EXPECT_FALSE(s.hasEntryPool);
  EXPECT_EQ(s.nowMs(), vc.clock.nowMs());
  // A second instance() call must return the same address, proving the accessor does not rebuild
  // the service.
  EXPECT_EQ(&RemoteConfigService::instance(), &s) << "one instance until reset";
}

// One trusted apply of fullConfig must move every listed field. The return value true means the
// document was accepted.
TEST_F(ApplyTest, FullTrustedConfigurationSetsEveryField) {
  auto& s = svc();
  ASSERT_TRUE(s._apply(fullConfig()));
  EXPECT_EQ(s.tunnelMtu, 1400);
  ASSERT_EQ(s.servers.size(), 2);
  EXPECT_EQ(s.servers[1].city, "Berlin");
  EXPECT_EQ(s.entryIps.keys(), (std::vector<QString>{"hk-1", "de-1"}));
  // A trusted entry_ips is kept twice: in the live map and in the _trustedEntryIps copy that later
  // untrusted documents are narrowed against.
  EXPECT_EQ(s._trustedEntryIps, s.entryIps);
  EXPECT_TRUE(s._entrySeen.contains("hk-1")) << "sightings recorded";
  EXPECT_EQ(s.entryPool.value("hk-1"), (QStringList{"11.0.0.2", "11.0.0.1", "11.0.0.3"}));
  EXPECT_TRUE(s.hasEntryPool);
  EXPECT_TRUE(s.entryRotate);
  EXPECT_EQ(s.utlsFpPool, (QStringList{"firefox", "safari"}));
  ASSERT_TRUE(s.tlsFragment);
  EXPECT_EQ((*s.tlsFragment)["size"], "10-20");
  EXPECT_EQ(s.cdnEch, "ech-config");
  EXPECT_EQ(s.cdnMode, "force");
  EXPECT_EQ(s.cdnFronts.size(), 2);
  EXPECT_EQ(s.cc, "de");
  EXPECT_EQ(s.egressIp, "13.0.0.1");
  EXPECT_EQ(s.liveRoutes.size(), 1);
  ASSERT_TRUE(s.hysteria2 && s.tuic && s.xhttp);
  EXPECT_EQ(s.shadowsocks.server, "14.0.0.1");
  EXPECT_EQ(s.webproxy.sni, "wp.example");
  EXPECT_TRUE(s.webproxyFromConfig);
  EXPECT_TRUE(s._nodeTransports.get("hk-1")->hysteria2);
  EXPECT_EQ(s.transportChain, (QStringList{"reality", "cdn", "xhttp", "hysteria2"}));
  EXPECT_TRUE(s.hy2Android && s.xhttpAndroid && s.xhttpApple && s.neSelfHeal && s.tuicAndroid &&
              s.androidFailover);
  EXPECT_EQ(s.neKeepEngineAwake, std::optional<bool>(true));
  EXPECT_EQ(s.healthProbeUrl, "http://10.0.0.1/generate_204");
  EXPECT_EQ(s.payloadProbeHost, "payload.example");
  EXPECT_EQ(s._cdnProbeAddresses, QStringList{"16.0.0.1"});
  EXPECT_EQ(s.androidUdpMode, "udpgw");
  EXPECT_FALSE(s.deadTunnelFailover || s.deadTunnelFailoverWin);
  EXPECT_TRUE(s.reportViaNode && s.neFailoverTransports && s.neHealthFailover && s.dnsFakeip && s.tunIpv6 &&
              s.cdnTlsFragmentV2 && s.cdnMuxV1);
  EXPECT_EQ(s.cdnMuxUuid, "mux-uuid-secret-0001");
  EXPECT_EQ(s.forceTransportDevices.value("dev-1"), "xhttp");
  EXPECT_EQ(s.cdnMuxHosts.value("eu"), "mux.front.example");
  EXPECT_EQ(s.neHealthIntervalS, 10);
  EXPECT_TRUE(s.stickyLastGood);
  EXPECT_TRUE(s.hasTrustedConfig);
}

// After a full trusted config, an empty trusted object changes only the expected keys. These are
// the switches that are assigned even when absent, androidUdpMode and neKeepEngineAwake going back
// to their defaults, the cleared pool pair, entryRotate and egressIp. Every other field, such as
// tunnelMtu 1400, keeps its previous value.
TEST_F(ApplyTest, EmptyTrustedObjectResetsOnlyTheAlwaysAssignedKeysAndThePoolPair) {
  auto& s = svc();
  ASSERT_TRUE(s._apply(fullConfig()));
  const Json before = snapshot(s);
  ASSERT_TRUE(s._apply(Json::object()));
  const Json after = snapshot(s);
  const std::vector<std::string> expected = {"hy2Android",    "xhttpAndroid",    "androidUdpMode",
                                             "xhttpApple",    "neSelfHeal",      "neKeepEngineAwake",
                                             "tuicAndroid",   "androidFailover", "neFailoverTransports",
                                             "reportViaNode", "_transportPools", "hasEntryPool",
                                             "entryRotate",   "egressIp"};
  // Both sides are sorted because changedKeys returns keys in the snapshot object's iteration
  // order, not in the order listed above.
  std::vector<std::string> changed = changedKeys(before, after);
  std::sort(changed.begin(), changed.end());
  std::vector<std::string> sortedExpected = expected;
  std::sort(sortedExpected.begin(), sortedExpected.end());
  EXPECT_EQ(changed, sortedExpected);
  EXPECT_FALSE(s.hy2Android);
  EXPECT_EQ(s.androidUdpMode, "socks5");
  EXPECT_FALSE(s.neKeepEngineAwake);
  EXPECT_FALSE(s.hasEntryPool);
  EXPECT_TRUE(s._transportPools.empty());
  EXPECT_FALSE(s.entryPool.empty()) << "the pool itself stays";
  EXPECT_TRUE(s.hasTrustedConfig);
  EXPECT_EQ(s.tunnelMtu, 1400);
}

// Worked examples: 100 clamps up to 576, 65535 and 1e300 clamp down to 9000, 1400.5 rounds to
// 1401, and -1e300 clamps to 576. A string or null is ignored, leaving the default 1280. Trusted
// and untrusted documents follow the same rule.
TEST_F(ApplyTest, TunnelMtuIsClampedAndReadByBothSources) {
  struct Case {
    const char* json;
    int expected;
  };
  const Case cases[] = {
      {R"({"tunnel_mtu":100})", 576},     {R"({"tunnel_mtu":65535})", 9000},
      {R"({"tunnel_mtu":1400.5})", 1401}, {R"({"tunnel_mtu":1e300})", 9000},
      {R"({"tunnel_mtu":-1e300})", 576},  {R"({"tunnel_mtu":"1400"})", 1280},
      {R"({"tunnel_mtu":null})", 1280},   {R"({})", 1280},
  };
  for (const auto& c : cases) {
    for (const bool trusted : {true, false}) {
      // SetUp is called again by hand so each case starts from a fresh singleton with its default
      // 1280, not from the previous case's result.
      SetUp();
      EXPECT_TRUE(svc()._apply(J(c.json), trusted));
      EXPECT_EQ(svc().tunnelMtu, c.expected) << c.json << " trusted=" << trusted;
    }
  }
  // This uses the fixture state left after the last loop iteration. A document without tunnel_mtu
  // must not reset the 1500 set just before it.
  svc()._apply(J(R"({"tunnel_mtu":1500})"));
  svc()._apply(J(R"({"servers":[]})"));
  EXPECT_EQ(svc().tunnelMtu, 1500) << "absent keeps the previous MTU";
}

// Only objects with a non-empty id survive, in input order. The numeric id 7 becomes the text "7"
// and its label fills city, giving b, 7, a.
TEST_F(ApplyTest, ServersKeepObjectsWithAnIdInOrder) {
  auto& s = svc();
  s._apply(J(
      R"({"servers":[{"id":"b"},{"id":""},"junk",{"label":"no id"},{"id":7,"label":"Seven"},{"id":"a"}]})"));
  ASSERT_EQ(s.servers.size(), 3);
  EXPECT_EQ(s.servers[0].id, "b");
  EXPECT_EQ(s.servers[1].id, "7");
  EXPECT_EQ(s.servers[1].city, "Seven");
  EXPECT_EQ(s.servers[2].id, "a");
  // A non-array servers value and any untrusted servers value both leave the list alone. An
  // explicit empty array clears it.
  s._apply(J(R"({"servers":{"id":"x"}})"));
  EXPECT_EQ(s.servers.size(), 3) << "not an array: unchanged";
  s._apply(J(R"({"servers":[{"id":"x"}]})"), false);
  EXPECT_EQ(s.servers.size(), 3) << "untrusted: ignored";
  s._apply(J(R"({"servers":[]})"));
  EXPECT_TRUE(s.servers.isEmpty());
}

TEST_F(ApplyTest, TrustedEntryIpsKeepMapOrderAndRawText) {
  auto& s = svc();
  s._apply(J(R"({"entry_ips":{"z":["11.0.0.1"," 11.0.0.2",5],"a":[],"m":["12.0.0.1"],"q":"11.0.0.9"}})"));
  EXPECT_EQ(s.entryIps.keys(), (std::vector<QString>{"z", "m"}));
  EXPECT_EQ(s.entryIps.value("z"), (QStringList{"11.0.0.1", " 11.0.0.2", "5"}));
  EXPECT_EQ(s._trustedEntryIps, s.entryIps);
  ASSERT_TRUE(s._entrySeen.get("z"));
  EXPECT_TRUE(s._entrySeen.get("z")->contains(" 11.0.0.2")) << "sightings take the text as it came";
  s._apply(J(R"({"entry_ips":["11.0.0.1"]})"));
  EXPECT_EQ(s.entryIps.keys(), (std::vector<QString>{"z", "m"})) << "not an object: unchanged";
}

TEST_F(ApplyTest, UntrustedEntryIpsOnlyNarrow) {
  auto& s = svc();
  s._apply(J(R"({"entry_ips":{"hk-1":["11.0.0.1","11.0.0.2"],"de-1":["12.0.0.1"]}})"));
  EXPECT_TRUE(s._apply(J(R"({"entry_ips":{"hk-1":["11.0.0.9","11.0.0.2"," 11.0.0.2 ","10.0.0.1"],
                                         "de-1":["11.0.0.1"],"xx-1":["11.0.0.1"]}})"),
                      false));
  EXPECT_EQ(s.entryIps.keys(), std::vector<QString>{"hk-1"});
  EXPECT_EQ(s.entryIps.value("hk-1"), QStringList{"11.0.0.2"});
  EXPECT_EQ(s._trustedEntryIps.value("hk-1"), (QStringList{"11.0.0.1", "11.0.0.2"}))
      << "trusted copy untouched";
  EXPECT_TRUE(s._untrustedSeen.get("hk-1") && s._untrustedSeen.get("hk-1")->contains("11.0.0.2"));
  // An accepted untrusted narrowing records its sightings per node and stamps _untrustedLastAt.
  EXPECT_GT(s._untrustedLastAt, 0);

  // A relayed list with nothing trusted in it leaves the current map as it is.
  const NodeIpMap before = s.entryIps;
  // When narrowing would leave nothing at all, the apply keeps the current map rather than
  // emptying it.
  s._apply(J(R"({"entry_ips":{"hk-1":["11.0.0.77"]}})"), false);
  EXPECT_EQ(s.entryIps, before);

  // A private address the gateway listed is still no address a relay may narrow to.
  s._apply(J(R"({"entry_ips":{"n":["10.0.0.1","11.0.0.1"]}})"));
  const NodeIpMap trusted = s.entryIps;
  s._apply(J(R"({"entry_ips":{"n":["10.0.0.1"]}})"), false);
  EXPECT_EQ(s.entryIps, trusted);
}

// The relayed copy of fullConfig alters almost every key. Only five snapshot keys may move:
// tunnelMtu, entryIps, transportChain and cdnFronts through their narrowing rules, and egressIp
// because every apply clears it.
TEST_F(ApplyTest, UntrustedConfigurationChangesOnlyWhatItMay) {
  auto& s = svc();
  ASSERT_TRUE(s._apply(fullConfig()));
  const int secretCallsBefore = secretCalls.size();
  // Everything a relay could try, set to something new.
  Json relayed = fullConfig();
  relayed["tunnel_mtu"] = 1300;
  relayed["entry_ips"] = J(R"({"hk-1":["11.0.0.2","11.0.0.66"]})");
  // Worked example against the current chain reality, cdn, xhttp, hysteria2. Entries are trimmed
  // and lowercased, vmess is unknown, webproxy is not in the current chain, and the second reality
  // is a duplicate. That leaves xhttp, reality in the relay's order.
  relayed["transport_chain"] = J(R"(["xhttp"," REALITY ","vmess","webproxy","reality"])");
  // Fronts normalise to lowercase without spaces, and only hostnames already present survive.
  // new.front.example is not in the list and the bare string is not an object, so one front,
  // b.front.example, remains.
  relayed["cdn_fronts"] =
      J(R"([{"hostname":" B.Front.Example "},{"hostname":"new.front.example"},"a.front.example"])");
  relayed["cdn_fallback_link"] = "vless://attacker@evil.example:443";
  relayed["servers"] = J(R"([{"id":"evil"}])");
  relayed["shadowsocks"]["server"] = "66.0.0.1";
  relayed["cc"] = "de";
  relayed["health_probe_url"] = "http://66.0.0.1/";
  relayed["cdn_mux_uuid"] = "relay-uuid";
  relayed["hy2_android"] = false;
  relayed["tuic_android"] = false;
  relayed["dead_tunnel_failover"] = true;
  relayed["egress_ip"] = "66.0.0.1";
  relayed.erase("entry_pool");

  const Json before = snapshot(s);
  EXPECT_TRUE(s._apply(relayed, false));
  const Json after = snapshot(s);
  std::vector<std::string> changed = changedKeys(before, after);
  std::sort(changed.begin(), changed.end());
  EXPECT_EQ(changed,
            (std::vector<std::string>{"cdnFronts", "egressIp", "entryIps", "transportChain", "tunnelMtu"}));
  EXPECT_EQ(s.tunnelMtu, 1300);
  EXPECT_EQ(s.entryIps.keys(), std::vector<QString>{"hk-1"});
  EXPECT_EQ(s.entryIps.value("hk-1"), QStringList{"11.0.0.2"});
  // Only members of the current chain, in the relay's order, no duplicates.
  EXPECT_EQ(s.transportChain, (QStringList{"xhttp", "reality"}));
  ASSERT_EQ(s.cdnFronts.size(), 1);
  EXPECT_EQ(s.cdnFronts[0].hostname, "b.front.example");
  EXPECT_EQ(s.cdnFallbackLink, "vless://secret-uuid-0001@front.example:443?security=tls");
  EXPECT_EQ(s.egressIp, "") << "cleared, never set by a relay";
  // An untrusted apply makes no registerSecrets call, even though the relayed document carries
  // secret-bearing blocks.
  EXPECT_EQ(secretCalls.size(), secretCallsBefore) << "secrets are not registered";
}

// An untrusted chain without reality is refused, as is a chain that is not an array. An untrusted
// fallback link cannot replace or null the stored one; only a whitespace-only value clears it,
// turning "  \t " into "".
TEST_F(ApplyTest, UntrustedChainMustKeepRealityAndFallbackLinkCanOnlyBeCleared) {
  auto& s = svc();
  const QStringList chain = s.transportChain;
  s._apply(J(R"({"transport_chain":["cdn","hysteria2"]})"), false);
  EXPECT_EQ(s.transportChain, chain);
  s._apply(J(R"({"transport_chain":"reality"})"), false);
  EXPECT_EQ(s.transportChain, chain);

  EXPECT_FALSE(s.hasTrustedConfig);
  s._apply(J(R"({"cdn_fallback_link":"vless://a@b:1"})"));
  s._apply(J(R"({"cdn_fallback_link":"vless://other@b:1"})"), false);
  EXPECT_EQ(s.cdnFallbackLink, "vless://a@b:1");
  s._apply(J(R"({"cdn_fallback_link":null})"), false);
  EXPECT_EQ(s.cdnFallbackLink, "vless://a@b:1");
  s._apply(J(R"({"cdn_fallback_link":"  \t "})"), false);
  EXPECT_EQ(s.cdnFallbackLink, "");

  s._apply(J(R"({"cdn_fronts":[{"hostname":"a.front.example"},{"hostname":"b.front.example"}]})"));
  s._apply(J(R"({"cdn_fronts":"none"})"), false);
  EXPECT_EQ(s.cdnFronts.size(), 2) << "not an array: unchanged";
  // An untrusted non-array fronts value changes nothing, while an untrusted empty array clears the
  // list.
  s._apply(J(R"({"cdn_fronts":[]})"), false);
  EXPECT_TRUE(s.cdnFronts.isEmpty());
}

// After a trusted document placed the client in de by IP, a geo-sourced document for ru is
// refused. _apply returns false and logs exactly one explanatory line.
TEST_F(ApplyTest, CountryGuardKeepsAnIpPlacedCountry) {
  auto& s = svc();
  s._apply(J(R"({"cc":"de","cc_src":"ip","tunnel_mtu":1400,"egress_ip":"13.0.0.1"})"));
  ASSERT_TRUE(s._placedByIp);
  ASSERT_EQ(s.cc, "de");
  const Json before = snapshot(s);
  logLines.clear();

  EXPECT_FALSE(s._apply(J(R"({"cc":" RU ","cc_src":"geo","tunnel_mtu":1300})")));
  ASSERT_EQ(logLines.size(), 1);
  EXPECT_EQ(logLines[0],
            QString::fromUtf8(
                "config: ignored — it is ru's, and the backend could not place this request (it went "
                "out through the tunnel). We were placed in de and keep that until a direct fetch says "
                "otherwise"));
  std::vector<std::string> changed = changedKeys(before, snapshot(s));
  // Even a refused document clears egressIp, so that is the only snapshot key that differs.
  EXPECT_EQ(changed, std::vector<std::string>{"egressIp"});
  EXPECT_TRUE(ConnectLog::dump().contains("config: ignored"));

  // Untrusted documents meet the same guard.
  EXPECT_FALSE(s._apply(J(R"({"cc":"ru","tunnel_mtu":1300})"), false));
  EXPECT_EQ(s.tunnelMtu, 1400);

  // Text a relay made up never reaches the log as it is.
  logLines.clear();
  // The country text is replaced by "?" in the log line, so the embedded newline and the forged
  // text after it never reach the log.
  EXPECT_FALSE(s._apply(J(R"({"cc":"ru\nconfig: forged line"})")));
  ASSERT_EQ(logLines.size(), 1);
  EXPECT_TRUE(logLines[0].startsWith("config: ignored — it is ?'s,"));
  EXPECT_FALSE(logLines[0].contains("forged"));

  // The same country, no country, or a new IP placement pass.
  EXPECT_TRUE(s._apply(J(R"({"cc":"de"})")));
  EXPECT_TRUE(s._apply(J(R"({"cc":5})")));
  EXPECT_TRUE(s._apply(J(R"({"cc":"ru","cc_src":"ip"})")));
  EXPECT_EQ(s.cc, "ru");
}

// Each row changes one input from the first, which is a downgrade: ru from an unplaced source
// against de placed by IP. Setting incomingPlaced, clearing placedByIp, giving no incoming or no
// stored country, or matching the stored country each turns the result false.
TEST(CountryGuard, WouldDowngradeTable) {
  struct Case {
    const char* incoming;
    bool placedByIp;
    const char* stored;
    bool incomingPlaced;
    bool expected;
  };
  const Case cases[] = {
      {"ru", true, "de", false, true}, {"ru", true, "de", true, false}, {"ru", false, "de", false, false},
      {"", true, "de", false, false},  {"ru", true, "", false, false},  {"de", true, "de", false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RemoteConfigService::configWouldDowngradeCountry(c.incoming, c.placedByIp, c.stored,
                                                               c.incomingPlaced),
              c.expected)
        << c.incoming << " " << c.stored;
}

// Each row applies on top of the previous state. " DE " and "deu" both give de, so the country is
// trimmed, lowercased and reduced to two letters. "fr" with cc_src "hint", "d1" and an array are
// rejected, leaving de. "FR" from geo is taken as fr.
TEST_F(ApplyTest, CountryAndPlacement) {
  auto& s = svc();
  struct Case {
    const char* json;
    const char* cc;
  };
  const Case cases[] = {
      {R"({"cc":" DE "})", "de"}, {R"({"cc":"deu"})", "de"},  {R"({"cc":"fr","cc_src":"hint"})", "de"},
      {R"({"cc":"d1"})", "de"},   {R"({"cc":["fr"]})", "de"}, {R"({"cc":"FR","cc_src":"geo"})", "fr"},
  };
  for (const auto& c : cases) {
    s._apply(J(c.json));
    EXPECT_EQ(s.cc, c.cc) << c.json;
  }
  EXPECT_FALSE(s._placedByIp);
  // cc_src is compared case-sensitively: "IP" does not set _placedByIp.
  s._apply(J(R"({"cc_src":"IP"})"));
  EXPECT_FALSE(s._placedByIp) << "only the exact string ip places";

  s._apply(J(R"({"cc":"nl","cc_src":"ip"})"));
  // The placed country reaches the preference store only after the virtual clock flushes, so the
  // write is deferred rather than made inside _apply.
  VirtualClock::flush();
  EXPECT_TRUE(s._placedByIp);
  EXPECT_EQ(store.getString("remote_config_placed_cc_v1"), QString("nl"));

  // A failed write is swallowed; the country stays in memory.
  store.failNextWrites();
  s._apply(J(R"({"cc":"be","cc_src":"ip"})"));
  VirtualClock::flush();
  EXPECT_EQ(s.cc, "be");
}

TEST_F(ApplyTest, EgressIpIsClearedOnEveryApply) {
  auto& s = svc();
  struct Case {
    const char* json;
    const char* egress;
  };
  const Case cases[] = {
      {R"({"egress_ip":" 13.0.0.1 "})", "13.0.0.1"},
      {R"({"egress_ip":"010.1.1.1"})", "010.1.1.1"},
      {R"({"egress_ip":"1.2.3"})", ""},
      {R"({"egress_ip":5})", ""},
      {R"({})", ""},
  };
  for (const auto& c : cases) {
    // A sentinel value is set before each apply, so an empty result proves the apply cleared it
    // rather than never touching it.
    s.egressIp = "99.9.9.9";
    s._apply(J(c.json));
    EXPECT_EQ(s.egressIp, c.egress) << c.json;
  }
}

// How each switch behaves when its key is absent.
enum class Absent { Assigned, Unchanged };

TEST_F(ApplyTest, SwitchesFollowTheirAbsentRule) {
  struct Case {
    const char* key;
    std::function<bool&(RemoteConfigService&)> field;
    Absent absent;
  };
  const Case cases[] = {
      {"entry_rotate", [](auto& s) -> bool& { return s.entryRotate; }, Absent::Assigned},
      {"hy2_android", [](auto& s) -> bool& { return s.hy2Android; }, Absent::Assigned},
      {"xhttp_android", [](auto& s) -> bool& { return s.xhttpAndroid; }, Absent::Assigned},
      {"xhttp_apple", [](auto& s) -> bool& { return s.xhttpApple; }, Absent::Assigned},
      {"ne_self_heal", [](auto& s) -> bool& { return s.neSelfHeal; }, Absent::Assigned},
      {"tuic_android", [](auto& s) -> bool& { return s.tuicAndroid; }, Absent::Assigned},
      {"android_failover", [](auto& s) -> bool& { return s.androidFailover; }, Absent::Assigned},
      {"report_via_node", [](auto& s) -> bool& { return s.reportViaNode; }, Absent::Assigned},
      {"ne_failover_transports", [](auto& s) -> bool& { return s.neFailoverTransports; }, Absent::Assigned},
      {"dead_tunnel_failover", [](auto& s) -> bool& { return s.deadTunnelFailover; }, Absent::Unchanged},
      {"dead_tunnel_failover_win", [](auto& s) -> bool& { return s.deadTunnelFailoverWin; },
       Absent::Unchanged},
      {"ne_health_failover", [](auto& s) -> bool& { return s.neHealthFailover; }, Absent::Unchanged},
      {"dns_fakeip", [](auto& s) -> bool& { return s.dnsFakeip; }, Absent::Unchanged},
      {"tun_ipv6", [](auto& s) -> bool& { return s.tunIpv6; }, Absent::Unchanged},
      {"cdn_tls_fragment_v2", [](auto& s) -> bool& { return s.cdnTlsFragmentV2; }, Absent::Unchanged},
      {"cdn_mux_v1", [](auto& s) -> bool& { return s.cdnMuxV1; }, Absent::Unchanged},
      {"sticky_last_good", [](auto& s) -> bool& { return s.stickyLastGood; }, Absent::Unchanged},
  };
  auto& s = svc();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // Each key is first set to the literal true, then each non-boolean lookalike must turn it
    // false again.
    s._apply(Json{{c.key, true}});
    EXPECT_TRUE(c.field(s));
    // Only the literal true counts.
    for (const Json& v : {Json("true"), Json(1), Json(nullptr)}) {
      s._apply(Json{{c.key, true}});
      s._apply(Json{{c.key, v}});
      EXPECT_FALSE(c.field(s)) << v.dump();
    }
    // From true, an empty trusted object leaves Assigned switches false and Unchanged switches
    // true. The following untrusted true must not move either result.
    s._apply(Json{{c.key, true}});
    s._apply(Json::object());
    EXPECT_EQ(c.field(s), c.absent == Absent::Unchanged);
    s._apply(Json{{c.key, true}}, false);
    EXPECT_EQ(c.field(s), c.absent == Absent::Unchanged) << "untrusted: ignored";
  }
  // A null ne_keep_engine_awake is stored as a set false, not as an unset optional.
  s._apply(J(R"({"ne_keep_engine_awake":null})"));
  EXPECT_EQ(s.neKeepEngineAwake, std::optional<bool>(false));
  // The UDP mode is trimmed and lowercased; "tun" is not an accepted mode and falls back to
  // socks5.
  s._apply(J(R"({"android_udp_mode":" UDPGW "})"));
  EXPECT_EQ(s.androidUdpMode, "udpgw");
  s._apply(J(R"({"android_udp_mode":"tun"})"));
  EXPECT_EQ(s.androidUdpMode, "socks5");
}

TEST_F(ApplyTest, NumbersListsAndTextsOfTheTrustedTable) {
  auto& s = svc();
  struct IntervalCase {
    const char* json;
    int expected;
  };
  // Cases run in sequence on one service. 59.9 truncates to 59 (unlike the MTU, which rounds), 1
  // and -1e300 clamp to 2, 600 clamps to 60, 2.9 gives 2, and an absent key keeps the previous 7.
  for (const auto& c : {IntervalCase{R"({"ne_health_interval_s":59.9})", 59},
                        {R"({"ne_health_interval_s":1})", 2},
                        {R"({"ne_health_interval_s":600})", 60},
                        {R"({"ne_health_interval_s":-1e300})", 2},
                        {R"({"ne_health_interval_s":"30"})", 2},
                        {R"({"ne_health_interval_s":2.9})", 2},
                        {R"({"ne_health_interval_s":7})", 7},
                        {R"({})", 7}}) {
    s._apply(J(c.json));
    EXPECT_EQ(s.neHealthIntervalS, c.expected) << c.json;
  }

  // Entries are trimmed, lowercased and deduplicated. opera and the number are dropped, giving
  // chrome, safari, randomized. A list with nothing known falls back to chrome alone.
  s._apply(J(R"({"utls_fp_pool":[" Chrome","SAFARI","chrome","opera",5,"RANDOMIZED"]})"));
  EXPECT_EQ(s.utlsFpPool, (QStringList{"chrome", "safari", "randomized"}));
  s._apply(J(R"({"utls_fp_pool":["opera"]})"));
  EXPECT_EQ(s.utlsFpPool, QStringList{"chrome"});

  s._apply(J(R"({"tls_fragment":{"enabled":true,"size":"1-3"}})"));
  ASSERT_TRUE(s.tlsFragment);
  // A non-object tls_fragment keeps the current setting. An object whose enabled is not the
  // literal true clears it.
  s._apply(J(R"({"tls_fragment":"off"})"));
  EXPECT_TRUE(s.tlsFragment) << "not an object: unchanged";
  s._apply(J(R"({"tls_fragment":{"enabled":"true"}})"));
  EXPECT_FALSE(s.tlsFragment);

  // Rows run in sequence. " FORCE " normalises to force, while the unknown "bogus" and the number
  // 1 leave the previous mode in place.
  for (const auto& [json, mode] :
       std::vector<std::pair<const char*, const char*>>{{R"({"cdn_mode":" FORCE "})", "force"},
                                                        {R"({"cdn_mode":"bogus"})", "force"},
                                                        {R"({"cdn_mode":"off"})", "off"},
                                                        {R"({"cdn_mode":1})", "off"}}) {
    s._apply(J(json));
    EXPECT_EQ(s.cdnMode, mode) << json;
  }

  // cdn_ech and cdn_mux_uuid are trimmed, but the fallback link keeps its surrounding spaces.
  s._apply(J(R"({"cdn_ech":"  ech  ","cdn_mux_uuid":" u-1 ","cdn_fallback_link":" vless://x "})"));
  EXPECT_EQ(s.cdnEch, "ech");
  EXPECT_EQ(s.cdnMuxUuid, "u-1");
  EXPECT_EQ(s.cdnFallbackLink, " vless://x ") << "the link is stored as it is";

  s._apply(J(R"({"health_probe_url":"http://10.1.1.1/generate_204","payload_probe_host":" p.example "})"));
  EXPECT_EQ(s.healthProbeUrl, "http://10.1.1.1/generate_204");
  EXPECT_EQ(s.payloadProbeHost, "p.example");
  // Non-string probe values are ignored. Strings the service rejects reset each field to its
  // built-in default instead of keeping the previous value.
  s._apply(J(R"({"health_probe_url":5,"payload_probe_host":null})"));
  EXPECT_EQ(s.healthProbeUrl, "http://10.1.1.1/generate_204") << "not a string: unchanged";
  EXPECT_EQ(s.payloadProbeHost, "p.example");
  s._apply(J(R"({"health_probe_url":"https://example.com/generate_204","payload_probe_host":"localhost"})"));
  EXPECT_EQ(s.healthProbeUrl, defaultHealthProbeUrl()) << "invalid: back to the default";
  EXPECT_EQ(s.payloadProbeHost, RemoteConfigService::defaultPayloadProbeHost());

  // Each address is trimmed and kept only if it is an IPv4 or IPv6 literal; duplicates are not
  // removed. "x" alone therefore leaves an empty list.
  s._apply(
      J(R"({"cdn_probe_addresses":[" 16.0.0.1 ","16.0.0.1","2001:db8::1",5,"","host.example","1.2.3"]})"));
  EXPECT_EQ(s._cdnProbeAddresses, (QStringList{"16.0.0.1", "16.0.0.1", "2001:db8::1"}));
  s._apply(J(R"({"cdn_probe_addresses":["x"]})"));
  EXPECT_TRUE(s._cdnProbeAddresses.isEmpty());
}

TEST_F(ApplyTest, FrontsRoutesChainsAndMaps) {
  auto& s = svc();
  // "bad" and the non-object 7 are dropped. "B.example" matches "b.example" without regard to
  // case, so the first entry and its weight 1 win, leaving b.example then a.example.
  s._apply(J(
      R"({"cdn_fronts":[{"hostname":"b.example","weight":1},{"hostname":"bad"},{"hostname":"B.example","weight":2},
                               {"hostname":"a.example"},7]})"));
  ASSERT_EQ(s.cdnFronts.size(), 2);
  EXPECT_EQ(s.cdnFronts[0].hostname, "b.example");
  EXPECT_EQ(s.cdnFronts[0].weight, 1);
  EXPECT_EQ(s.cdnFronts[1].hostname, "a.example");

  Json routes = Json::array();
  routes.push_back({{"transport", "cdn"}, {"server_id", "a"}, {"ip", "11.0.0.1"}});
  routes.push_back({{"transport", "cdn"}, {"server_id", "a"}, {"ip", "11.0.0.2"}});
  routes.push_back({{"transport", "bad"}, {"server_id", "a"}, {"ip", "11.0.0.2"}});
  for (int i = 0; i < 8; ++i)
    routes.push_back({{"transport", "xhttp"}, {"server_id", "n" + std::to_string(i)}, {"ip", "11.0.0.3"}});
  s._apply(Json{{"live_routes", routes}});
  ASSERT_EQ(s.liveRoutes.size(), 6);
  EXPECT_EQ(s.liveRoutes[0].ip, "11.0.0.1");
  EXPECT_EQ(s.liveRoutes[1].serverId, "n0");
  EXPECT_EQ(s.liveRoutes[5].serverId, "n4");

  // Trusted chains get the same normalisation: trimmed, lowercased, unknown names and duplicates
  // dropped. A chain without reality is refused even from a trusted source.
  s._apply(J(R"({"transport_chain":[" XHTTP ","reality","vmess","xhttp","cdn"]})"));
  EXPECT_EQ(s.transportChain, (QStringList{"xhttp", "reality", "cdn"}));
  s._apply(J(R"({"transport_chain":["xhttp","cdn"]})"));
  EXPECT_EQ(s.transportChain, (QStringList{"xhttp", "reality", "cdn"})) << "no reality: ignored";

  // Keys and values are trimmed and values lowercased, and mux region keys are lowercased too.
  // Entries with an empty key or an unknown or invalid value are dropped, so the devices map is
  // d2, d0 and the mux map is eu, ap.
  s._apply(J(R"({"force_transport_devices":{" d2 ":" XHTTP ","d1":"vmess","":"cdn","d0":"cdn"},
                "cdn_mux_hosts":{" EU ":" Mux.Example ","us":"bad","":"x.example","ap":"ap.example"}})"));
  EXPECT_EQ(s.forceTransportDevices.keys(), (std::vector<QString>{"d2", "d0"}));
  EXPECT_EQ(s.forceTransportDevices.value("d2"), "xhttp");
  EXPECT_EQ(s.cdnMuxHosts.keys(), (std::vector<QString>{"eu", "ap"}));
  EXPECT_EQ(s.cdnMuxHosts.value("eu"), "mux.example");
  // An object replaces the map outright, even when empty; a non-object mux value keeps the current
  // map.
  s._apply(J(R"({"force_transport_devices":{},"cdn_mux_hosts":[]})"));
  EXPECT_TRUE(s.forceTransportDevices.empty()) << "an object replaces";
  EXPECT_EQ(s.cdnMuxHosts.size(), 2u) << "not an object: unchanged";
}

TEST_F(ApplyTest, TransportBlocksAndNodeTransports) {
  auto& s = svc();
  const std::string cert = toStd(fixtureCert());
  // The top-level web-proxy sni "nodot" is rejected. Node keys are trimmed: " n2 " becomes n2,
  // n1's tuic block without a certificate is dropped, and so are the empty key and the non-object
  // n3.
  Json c = J(R"({"hysteria2":{"server":"h","password":"p"},"webproxy":{"sni":"nodot"},
                 "node_transports":{" n2 ":{"webproxy":{"sni":"w.example"}},"n1":{"tuic":{"server":"t"}},
                                    "":{"hysteria2":{"server":"h","password":"p"}},"n3":"junk",
                                    "n0":{"hysteria2":{"server":"h0","password":"p0"}}}})");
  s._apply(c);
  ASSERT_TRUE(s.hysteria2);
  EXPECT_EQ(s.webproxy, WebproxyConfig::builtinDefault()) << "invalid block ignored";
  EXPECT_TRUE(s.webproxyFromConfig) << "a node's valid web-proxy block counts";
  EXPECT_EQ(s._nodeTransports.keys(), (std::vector<QString>{"n2", "n0"}));

  // An invalid hysteria2 block keeps the previous one, while an invalid shadowsocks block resets
  // to the built-in default. An empty node_transports object empties the map.
  s._apply(J(R"({"hysteria2":{"server":"h2"},"shadowsocks":{"server":"x"},"node_transports":{}})"));
  EXPECT_EQ(s.hysteria2->server, "h") << "invalid block keeps the previous one";
  EXPECT_EQ(s.shadowsocks, ShadowsocksConfig::builtinDefault());
  EXPECT_TRUE(s._nodeTransports.empty()) << "the map is replaced";
}

TEST_F(ApplyTest, EntryPoolAndTransportPools) {
  auto& s = svc();
  s._apply(
      J(R"({"entry_pool":{"n1":[" 11.0.0.3","11.0.0.1","10.0.0.1","11.0.0.3",7],"n2":["10.0.0.1"],"n3":"x"},
                "xhttp":{"server_node":"n1","server_pool":["11.0.0.3","11.0.0.9"]},
                "node_transports":{"n1":{"tuic":{"server_pool":[" 11.0.0.1 "]},
                                         "Cdn":{"server_pool":["11.0.0.1"]},
                                         "hysteria2":{"server_node":"n2","server_pool":["11.0.0.1"]}}}})"));
  EXPECT_TRUE(s.hasEntryPool);
  EXPECT_EQ(s.entryPool.keys(), std::vector<QString>{"n1"});
  EXPECT_EQ(s.entryPool.value("n1"), (QStringList{"11.0.0.3", "11.0.0.1"}));
  // Transport pools keep only addresses in the node's entry pool, so xhttp loses 11.0.0.9. The
  // "Cdn" key is not accepted, and hysteria2 names server_node n2, which has no pool, so n1 ends
  // with xhttp and tuic only.
  ASSERT_TRUE(s._transportPools.get("n1"));
  const auto& pools = *s._transportPools.get("n1");
  EXPECT_EQ(pools.keys(), (std::vector<QString>{"xhttp", "tuic"}));
  EXPECT_EQ(pools.value("xhttp"), QStringList{"11.0.0.3"});
  EXPECT_EQ(pools.value("tuic"), QStringList{"11.0.0.1"});

  // A pool left with no public address counts as no pool. A non-object entry_pool clears the flag
  // but leaves the stored pool untouched.
  s._apply(J(R"({"entry_pool":{"n1":["10.0.0.1"]}})"));
  EXPECT_FALSE(s.hasEntryPool) << "a pool with nothing public is empty";
  EXPECT_TRUE(s.entryPool.empty());
  s._apply(J(R"({"entry_pool":{"n1":["11.0.0.1"]}})"));
  s._apply(J(R"({"entry_pool":["11.0.0.1"]})"));
  EXPECT_FALSE(s.hasEntryPool);
  EXPECT_EQ(s.entryPool.value("n1"), QStringList{"11.0.0.1"}) << "not an object: the pool itself stays";
}

// A full trusted apply registers the top-level and per-node secret values in this exact order.
// After that, each log line containing one keeps its surrounding text but not the value itself.
TEST_F(ApplyTest, SecretsAreMaskedInTheSharedLog) {
  auto& s = svc();
  ASSERT_TRUE(s._apply(fullConfig()));
  ASSERT_FALSE(secretCalls.isEmpty());
  const QStringList secrets = {"EREREREREREREREREREREQ==",
                               "hy2-password-0001",
                               "hy2-obfs-0001",
                               "mux-uuid-secret-0001",
                               "vless://secret-uuid-0001@front.example:443?security=tls",
                               "IiIiIiIiIiIiIiIiIiIiIg==",
                               "node-hy2-password",
                               "node-hy2-obfs-1"};
  EXPECT_EQ(secretCalls.last(), secrets);
  for (const QString& secret : secrets) ConnectLog::add("dial: using " + secret + " now");
  const QString dump = ConnectLog::dump();
  for (const QString& secret : secrets) EXPECT_FALSE(dump.contains(secret)) << secret.toStdString();
  EXPECT_TRUE(dump.contains("dial: using"));
}

// Even an empty document registers the built-in shadowsocks password, so the default key is masked
// in the shared log as well.
TEST_F(ApplyTest, BuiltinShadowsocksKeyIsMaskedToo) {
  auto& s = svc();
  s._apply(Json::object());
  ASSERT_FALSE(secretCalls.isEmpty());
  EXPECT_EQ(secretCalls.last(), QStringList{ShadowsocksConfig::builtinDefault().password});
  ConnectLog::add("shadowsocks: " + ShadowsocksConfig::builtinDefault().password);
  EXPECT_FALSE(ConnectLog::dump().contains(ShadowsocksConfig::builtinDefault().password));
}

// An empty key is not adopted, and once a non-empty key is held, later calls do not replace it.
TEST_F(ApplyTest, InstallKeyIsAdoptedOnce) {
  auto& s = svc();
  s.adoptInstallKey("");
  EXPECT_EQ(s._installKey, "");
  s.adoptInstallKey("dev-1");
  s.adoptInstallKey("dev-2");
  EXPECT_EQ(s._installKey, "dev-1");
}

// Random, truncated and type-swapped documents: apply never throws or crashes, and a
// document that is refused leaves the configuration as it was.
TEST_F(ApplyTest, FuzzedDocumentsNeverBreakTheService) {
  auto& s = svc();
  // A fixed seed makes each run generate the same 1500 documents, so any failure can be
  // reproduced.
  std::mt19937 rng(4242);
  const Json base = fullConfig();
  std::vector<std::string> keys;
  for (const auto& [k, v] : base.items()) keys.push_back(k);
  const std::vector<Json> atoms = {nullptr,
                                   true,
                                   false,
                                   0,
                                   -1,
                                   1e308,
                                   -0.5,
                                   8443.5,
                                   18446744073709551615ull,
                                   "",
                                   " ",
                                   "reality",
                                   "11.0.0.1",
                                   "de",
                                   "ip",
                                   Json::array(),
                                   Json::object(),
                                   Json::array({"11.0.0.1", nullptr, 3}),
                                   J(R"({"a":[1,"x"],"server_pool":["11.0.0.1"]})")};
  // With probability 1/8 a value is swapped for a random atom. Otherwise objects and arrays down
  // to depth 4 are rebuilt, with each member dropped with probability 1/6. Other values pass
  // through unchanged.
  const std::function<Json(const Json&, int)> mutate = [&](const Json& v, int depth) -> Json {
    const unsigned pick = rng() % 8;
    if (pick == 0) return atoms[rng() % atoms.size()];
    if (v.is_object() && depth < 4) {
      Json out = Json::object();
      for (const auto& [k, x] : v.items())
        if (rng() % 6) out[k] = mutate(x, depth + 1);
      return out;
    }
    if (v.is_array() && depth < 4) {
      Json out = Json::array();
      for (const auto& x : v)
        if (rng() % 6) out.push_back(mutate(x, depth + 1));
      return out;
    }
    return v;
  };
  s._apply(base);
  for (int i = 0; i < 1500; ++i) {
    Json doc = mutate(base, 0);
    // A top-level mutation into an atom is replaced by an empty object, so this step always
    // applies an object. Refusal of non-objects is tested separately below.
    if (!doc.is_object()) doc = Json::object();
    // About two in three documents are applied as trusted.
    const bool trusted = rng() % 3 != 0;
    ASSERT_NO_THROW(s._apply(doc, trusted));

    // Truncated text: what no longer parses is never applied; what still parses is applied safely.
    const std::string text = doc.dump();
    // The dumped text is cut at a random length and parsed without throwing. Cuts that no longer
    // parse are discarded and skipped.
    const Json cut = Json::parse(text.substr(0, rng() % (text.size() + 1)), nullptr, false);
    if (!cut.is_discarded()) {
      ASSERT_NO_THROW(s._apply(cut, trusted));
    }

    // Non-object documents are refused and change nothing.
    const Json before = snapshot(s);
    // Indices 0 to 15 are exactly the atoms before Json::object(), so every pick is a non-object
    // that must be refused with the snapshot unchanged.
    const Json notObject = atoms[rng() % 16];  // the atoms before the first object
    ASSERT_FALSE(notObject.is_object());
    EXPECT_FALSE(s._apply(notObject, trusted));
    EXPECT_EQ(snapshot(s), before);
  }
  // The service still works: a clean trusted document brings it back.
  ASSERT_TRUE(s._apply(J(R"({"cc":"nl","cc_src":"ip"})")));
  s._apply(base);
  EXPECT_EQ(s.tunnelMtu, 1400);
}

// Once the client is placed in de by IP, every foreign-country document must be refused, whichever
// keys remain and whether or not it is trusted. cc is sent either as "ru" or as a padded uppercase
// form.
TEST_F(ApplyTest, GuardIgnoredFuzzedDocumentsChangeNothing) {
  auto& s = svc();
  s._apply(fullConfig());
  s._apply(J(R"({"cc":"de","cc_src":"ip"})"));
  std::mt19937 rng(99);
  const Json full = fullConfig();
  for (int i = 0; i < 300; ++i) {
    Json doc = full;
    // Drop a random half of the keys and swap a few types; the country stays foreign.
    for (const auto& [k, v] : full.items())
      if (rng() % 2) doc.erase(k);
    doc["cc"] = (rng() % 2) ? "ru" : " RU\t";
    doc["tunnel_mtu"] = "x";
    const Json before = snapshot(s);
    // A refused apply still clears egressIp (see CountryGuardKeepsAnIpPlacedCountry). Clearing it
    // first means the full snapshot must match exactly.
    s.egressIp.clear();
    EXPECT_FALSE(s._apply(doc, rng() % 2));
    Json after = snapshot(s);
    EXPECT_EQ(after, before);
  }
}

}  // namespace
}  // namespace zorv
