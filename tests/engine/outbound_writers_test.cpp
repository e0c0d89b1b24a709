/*
 * Checks how OutboundWriters turns a share link and tunnel options into outbound JSON blocks.
 * Goldens cover VLESS links, the mux carrier and inner leg, ECH, and the shadowsocks, hysteria2,
 * tuic, xhttp and webproxy blocks, and each golden result also goes through the outbound format
 * checker. The BlockWriters fixture supplies fake lookups: a fixed address-to-node map, and a pool
 * table that records every question, so tests can see which entry address a writer picks and whom
 * it asked. ServiceWiring repeats the dial-node and pool checks against the real
 * RemoteConfigService singleton, reset around each test.
 */
#include "app/config/remote_config_service.h"
#include "app/engine/outbound_writers.h"
#include "platform/core/preference_store.h"

#include "support/engine_fixtures.h"
#include "support/singbox_format_checker.h"
#include "support/remote_config_reset.h"

#include <gtest/gtest.h>

#include <map>
#include <utility>

namespace zorv {
namespace {

using test::isValidSingBoxOutbound;

// The device credential whose derived digest and user key are pinned below. Writers use it as the
// uuid for tuic, xhttp and webproxy blocks.
const char* kDeviceCredential = "7d3f0c2e-1b4a-4e5f-9c8d-2a1b3c4d5e6f";
// Worked out apart from the code (Python hashlib and base64) for the credential above:
// SHA-256 in hex, and Base64 of its first 16 bytes.
const char* kDigestHex = "34755121f40a202c717d708b8ee87b96b0940da5eaa34fc74248addb5cf0c9d0";
const char* kUserKey = "NHVRIfQKICxxfXCLjuh7lg==";
// The same for the link's own user id "link-user-id".
const char* kLinkUserKey = "fe+liboQ8hbwT013TNdnvg==";

// Compares key order too: both sides are printed from ordered JSON. In the golden, "@PBK@"
// stands for the REALITY key and "@PEM@" (quotes included) for the pinned certificate.
void expectGolden(const Json& got, const char* golden) {
  // Fills the placeholders in the golden text and compares both sides pretty-printed, so a
  // difference shows line by line.
  std::string text = golden;
  auto replace = [&](const std::string& from, const std::string& to) {
    // The search restarts after the inserted text, so a replacement that contains its placeholder
    // isn't scanned again.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  };
  replace("@PBK@", test::kRealityPublicKey.toStdString());
  // The PEM goes in JSON-encoded with its quotes, so its newlines become escapes inside a valid
  // string.
  replace("\"@PEM@\"", Json(test::pinnedCertificatePem().toStdString()).dump());
  // The golden is parsed into ordered JSON, which keeps its key order, so key order counts in the
  // comparison.
  EXPECT_EQ(got.dump(2), Json::parse(text).dump(2));
  EXPECT_TRUE(isValidSingBoxOutbound(got));
}

// Parses a share link given as UTF-8 text.
ParsedShareLink link(const char* text) {
  return parseShareLink(QString::fromUtf8(text));
}

TEST(VlessOutbound, Goldens) {
  const struct {
    const char* name;
    const char* link;
    bool fragment;
    const char* golden;
  } cases[] = {
      {"REALITY with the fragment flag writes no fragment keys",
       "vless://"
       "u-1@45.76.1.10:443?security=reality&pbk=Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw&sid=ab&sni=www."
       "example.com&fp=safari",
       true, R"({
         "type": "vless", "tag": "proxy", "server": "45.76.1.10", "server_port": 443, "uuid": "u-1",
         "flow": "xtls-rprx-vision", "packet_encoding": "xudp",
         "tls": {"enabled": true, "server_name": "www.example.com",
                 "utls": {"enabled": true, "fingerprint": "safari"},
                 "reality": {"enabled": true, "public_key": "@PBK@", "short_id": "ab"}}})"},
      {"TLS with the fragment flag", "vless://u-1@45.76.1.10:8443?security=tls&sni=s.example.com", true, R"({
         "type": "vless", "tag": "proxy", "server": "45.76.1.10", "server_port": 8443, "uuid": "u-1",
         "packet_encoding": "xudp",
         "tls": {"enabled": true, "server_name": "s.example.com", "fragment": true,
                 "fragment_fallback_delay": "500ms", "utls": {"enabled": true, "fingerprint": "chrome"}}})"},
      {"TLS without the fragment flag", "vless://u-1@45.76.1.10:8443?security=tls&sni=s.example.com", false,
       R"({
         "type": "vless", "tag": "proxy", "server": "45.76.1.10", "server_port": 8443, "uuid": "u-1",
         "packet_encoding": "xudp",
         "tls": {"enabled": true, "server_name": "s.example.com",
                 "utls": {"enabled": true, "fingerprint": "chrome"}}})"},
      {"any type but ws is raw TCP",
       "vless://u-1@45.76.1.10?security=tls&type=grpc&path=%2Fx&sni=s.example.com", false, R"({
         "type": "vless", "tag": "proxy", "server": "45.76.1.10", "server_port": 443, "uuid": "u-1",
         "packet_encoding": "xudp",
         "tls": {"enabled": true, "server_name": "s.example.com",
                 "utls": {"enabled": true, "fingerprint": "chrome"}}})"},
      {"WebSocket without host and path keys: sni as Host, no path",
       "vless://u-1@cdn.example.net:443?security=tls&type=ws&sni=front.example.net&fp=firefox", false, R"({
         "type": "vless", "tag": "proxy", "server": "cdn.example.net", "server_port": 443, "uuid": "u-1",
         "packet_encoding": "xudp",
         "tls": {"enabled": true, "server_name": "front.example.net",
                 "utls": {"enabled": true, "fingerprint": "firefox"}},
         "transport": {"type": "ws", "headers": {"Host": "front.example.net"}}})"},
      {"WebSocket REALITY with host and path: the flow needs raw TCP, so none",
       "vless://"
       "u-1@45.76.1.10:443?pbk=Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw&type=ws&path=%2Fzorv%2Fhk&host=h."
       "example.net&flow=xtls-rprx-vision",
       false, R"({
         "type": "vless", "tag": "proxy", "server": "45.76.1.10", "server_port": 443, "uuid": "u-1",
         "packet_encoding": "xudp",
         "tls": {"enabled": true, "server_name": "45.76.1.10",
                 "utls": {"enabled": true, "fingerprint": "chrome"},
                 "reality": {"enabled": true, "public_key": "@PBK@", "short_id": ""}},
         "transport": {"type": "ws", "path": "/zorv/hk", "headers": {"Host": "h.example.net"}}})"},
  };
  // The goldens show the defaults: port 443 when the link has none, fingerprint chrome without fp,
  // server_name taken from the server address without sni, and short_id "" without sid. The vision
  // flow appears only for REALITY over raw TCP.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectGolden(OutboundWriters::_vlessOutbound(link(c.link), "proxy", c.fragment), c.golden);
  }
}

TEST(VlessOutbound, ValuesFromTheLinkStayData) {
  // Quotes, braces and backslashes in link values end up as JSON strings, nothing more.
  const Json out = OutboundWriters::_vlessOutbound(
      link("vless://u%22%7D@45.76.1.10?pbk=P%22,%22x%22:%7B&sid=%5C&sni=a%22b"), "proxy", false);
  // Link values are percent-decoded and stored as plain strings. A value such as P","x":{ stays
  // one string and doesn't become JSON structure.
  EXPECT_EQ(out["uuid"], "u\"}");
  EXPECT_EQ(out["tls"]["reality"]["public_key"], "P\",\"x\":{");
  EXPECT_EQ(out["tls"]["reality"]["short_id"], "\\");
  EXPECT_EQ(out["tls"]["server_name"], "a\"b");
  // Parsing the dump gives back the same document, so the escaped values make valid JSON.
  EXPECT_EQ(Json::parse(out.dump()), out);
}

// The cases show how a path picks a mux host. Empty segments are ignored, the "zorv" segment must
// be lower case, and the region segment isn't case sensitive. After "premium" a known region wins,
// and "premium" alone gives the premium host. Unknown regions, other prefixes and paths that are
// too short give "".
TEST(MuxHost, Table) {
  OrderedMap<QString, QString> hosts;
  hosts.set("hk", "mux-hk.example.net");
  hosts.set("premium", "mux-premium.example.net");
  const struct {
    const char* path;
    const char* host;
  } cases[] = {
      {"/zorv/hk", "mux-hk.example.net"},
      {"zorv//hk/", "mux-hk.example.net"},
      {"/zorv/HK", "mux-hk.example.net"},
      {"/ZORV/hk", ""},
      {"/zorv/premium/HK", "mux-hk.example.net"},
      {"/zorv/premium/hk/extra", "mux-hk.example.net"},
      {"/zorv/other/hk", ""},
      {"/zorv/premium", "mux-premium.example.net"},
      {"/zorv/jp", ""},
      {"/zorv", ""},
      {"/", ""},
      {"", ""},
      {"/live/hk", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(OutboundWriters::_muxHostFor(c.path, hosts), QString::fromUtf8(c.host)) << c.path;
}

TEST(MuxCarrier, CarrierAndInnerLeg) {
  Json primary = OutboundWriters::_vlessOutbound(
      link("vless://u-1@cdn.example.net:443?security=tls&type=ws&path=%2Fzorv%2Fhk&sni=front.example.net"),
      "proxy", true);
  // ECH is set on the primary, yet the carrier golden has none, so the carrier doesn't copy it.
  primary["tls"]["ech"] = OutboundWriters::echBlock("AEX+DQBB");
  // A flow never belongs on the carrier, even if a primary had one.
  primary["flow"] = "xtls-rprx-vision";

  // The carrier dials the mux host with the carrier uuid, tag cdn-mux, path /zorv and smux with 4
  // connections. It keeps the primary's fragment setting and fingerprint.
  const Json carrier = OutboundWriters::_muxCarrier(primary, "carrier-uuid", "mux-hk.example.net");
  expectGolden(carrier, R"({
    "type": "vless", "tag": "cdn-mux", "server": "mux-hk.example.net", "server_port": 443,
    "uuid": "carrier-uuid", "packet_encoding": "xudp",
    "tls": {"enabled": true, "server_name": "mux-hk.example.net", "fragment": true,
            "fragment_fallback_delay": "500ms", "utls": {"enabled": true, "fingerprint": "chrome"}},
    "transport": {"type": "ws", "path": "/zorv", "headers": {"Host": "mux-hk.example.net"}},
    "multiplex": {"enabled": true, "protocol": "smux", "max_connections": 4, "padding": false}})");

  // The test removes the flow itself before building the inner leg.
  primary.erase("flow");
  OutboundWriters::_makeMuxInner(primary);
  expectGolden(primary, R"({
    "type": "vless", "tag": "proxy", "server": "127.0.0.1", "server_port": 8880, "uuid": "u-1",
    "packet_encoding": "xudp",
    "transport": {"type": "ws", "path": "/zorv", "max_early_data": 2048,
                  "early_data_header_name": "Sec-WebSocket-Protocol"},
    "detour": "cdn-mux"})");
}

TEST(MuxCarrier, PrimaryWithoutTlsGivesServerNameOnly) {
  Json primary = Json::parse(R"({"type":"vless","tag":"proxy","server":"a","server_port":1,"uuid":"u"})");
  const Json carrier = OutboundWriters::_muxCarrier(primary, "c", "mux.example.net");
  // With no tls in the primary, the carrier's tls holds only server_name.
  EXPECT_EQ(carrier["tls"].dump(), R"({"server_name":"mux.example.net"})");
  EXPECT_FALSE(carrier.contains("flow"));
}

TEST(EchBlock, Golden) {
  EXPECT_EQ(
      OutboundWriters::echBlock("AEX+DQ==").dump(),
      R"({"enabled":true,"config":["-----BEGIN ECH CONFIGS-----","AEX+DQ==","-----END ECH CONFIGS-----"]})");
}

TEST(Hex, LowerCaseTwoDigitsPerByte) {
  // Each byte becomes two lower-case hex digits, with leading zeros kept: 0x00 becomes "00". Empty
  // input gives "".
  EXPECT_EQ(OutboundWriters::_hex(QByteArray("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_EQ(OutboundWriters::_hex(QByteArray()), "");
}

// A small configuration: three entry addresses on two nodes, and pools that answer for some
// (node, kind) pairs. Every pool question is recorded.
class BlockWriters : public ::testing::Test {
 protected:
  std::map<QString, QString> entryNodes = {
      {"45.76.1.10", "hk-1"}, {"45.76.1.11", "hk-1"}, {"45.77.2.20", "mr-1"}};
  // A missing pair makes the pool lookup return nullopt, so the writer keeps its own address.
  std::map<std::pair<QString, QString>, QString> pools;  // (node, kind) -> pool's choice
  struct Pick {
    QString node, kind, current, key;
  };
  std::vector<Pick> picks;

  // Builds writers through forDial with the two fake lookups. The second lookup records every call
  // in picks before it answers.
  OutboundWriters writers(TunnelOptions options,
                          const char* linkText = "vless://link-user-id@45.76.1.10?pbk=K") {
    return OutboundWriters(OutboundBuildContext::forDial(
        link(linkText), options,
        [this](const QString& a) -> std::optional<QString> {
          auto it = entryNodes.find(a);
          return it == entryNodes.end() ? std::nullopt : std::optional<QString>(it->second);
        },
        [this](const QString& node, const QString& kind, const QString& current,
               const QString& key) -> std::optional<QString> {
          picks.push_back({node, kind, current, key});
          auto it = pools.find({node, kind});
          return it == pools.end() ? std::nullopt : std::optional<QString>(it->second);
        }));
  }
  static TunnelOptions withCredential() {
    TunnelOptions o;
    o.deviceCredential = kDeviceCredential;
    return o;
  }
};

TEST_F(BlockWriters, ContextAndDerivedSecrets) {
  const OutboundWriters w = writers(withCredential());
  EXPECT_EQ(w.context().dialNode, "hk-1");
  EXPECT_EQ(w.context().credential, kDeviceCredential);
  EXPECT_EQ(w.digestHex(), kDigestHex);
  EXPECT_EQ(w.shadowsocksUserKey(), kUserKey);

  const OutboundWriters noCredential = writers(TunnelOptions{}, "vless://link-user-id@1.1.1.1?pbk=K");
  EXPECT_EQ(noCredential.context().dialNode, "");
  EXPECT_EQ(noCredential.context().credential, "link-user-id");
  EXPECT_EQ(noCredential.shadowsocksUserKey(), kLinkUserKey);
}

TEST_F(BlockWriters, Shadowsocks) {
  ShadowsocksConfig ss;
  ss.server = "45.77.2.20";
  ss.port = 8388;
  ss.premiumPort = 0;
  ss.password = "Qm2TtXz9CcU8fVy9KtCuYb==";
  const OutboundWriters w = writers(withCredential());
  // The password is the block's key, a colon, and the user key derived from the credential.
  const Json out = w.ssOut(ss, "proxy");
  expectGolden(out, (std::string(R"({"type": "shadowsocks", "tag": "proxy", "server": "45.77.2.20",
      "server_port": 8388, "method": "2022-blake3-aes-128-gcm", "password": "Qm2TtXz9CcU8fVy9KtCuYb==:)") +
                     kUserKey + R"("})")
                        .c_str());
  // The block's key, a colon, then 24 Base64 characters ending in "==".
  const QString password = QString::fromStdString(out["password"].get<std::string>());
  const QString user = password.section(u':', 1);
  EXPECT_EQ(password.section(u':', 0, 0), ss.password);
  EXPECT_EQ(user.size(), 24);
  EXPECT_TRUE(user.endsWith("=="));

  // A non-zero premium port replaces the port: 8389 instead of 8388. A port of 0 keeps 8388.
  ss.premiumPort = 8389;
  EXPECT_EQ(w.ssOut(ss, "proxy")["server_port"], 8389);

  // Without a device credential the link's user id makes the user key.
  const Json linkKeyed = writers(TunnelOptions{}).ssOut(ss, "proxy-ss");
  EXPECT_EQ(linkKeyed["password"], std::string("Qm2TtXz9CcU8fVy9KtCuYb==:") + kLinkUserKey);
  EXPECT_TRUE(isValidSingBoxOutbound(linkKeyed));
}

TEST_F(BlockWriters, Hysteria2WithoutCertificateIsStillChecked) {
  Hysteria2Config hy;
  hy.server = "45.76.1.11";
  hy.port = 443;
  // The block's password is ignored, and the digest hex of the credential goes in its place.
  hy.password = "block-password-unused";
  hy.sni = "hy.example.net";
  // Without a certificate, insecure is still false, so the server's certificate is verified
  // normally.
  expectGolden(writers(withCredential()).hy2Out(hy, "proxy"), (std::string(R"({
      "type": "hysteria2", "tag": "proxy", "server": "45.76.1.11", "server_port": 443,
      "password": ")") + kDigestHex + R"(",
      "tls": {"enabled": true, "server_name": "hy.example.net", "insecure": false, "alpn": ["h3"]}})")
                                                                  .c_str());
}

TEST_F(BlockWriters, Hysteria2WithCertificateAndObfs) {
  Hysteria2Config hy;
  hy.server = "45.76.1.11";
  hy.port = 443;
  hy.premiumPort = 8443;
  hy.password = "unused";
  hy.obfs = "obfs-secret";
  hy.sni = "hy.example.net";
  hy.cert = test::pinnedCertificatePem();
  // premiumPort 8443 wins over port 443, and obfs becomes a salamander block.
  const Json out = writers(withCredential()).hy2Out(hy, "proxy-hy2");
  expectGolden(out, (std::string(R"({
      "type": "hysteria2", "tag": "proxy-hy2", "server": "45.76.1.11", "server_port": 8443,
      "password": ")") +
                     kDigestHex + R"(",
      "obfs": {"type": "salamander", "password": "obfs-secret"},
      "tls": {"enabled": true, "server_name": "hy.example.net",
              "certificate": "@PEM@",
              "insecure": false, "alpn": ["h3"]}})")
                        .c_str());
}

TEST_F(BlockWriters, Tuic) {
  TuicConfig tuic;
  tuic.server = "45.76.1.10";
  tuic.port = 8446;
  tuic.sni = "www.example.com";
  tuic.cert = test::pinnedCertificatePem();
  // The uuid is the device credential and the password is its digest hex.
  expectGolden(writers(withCredential()).tuicOut(tuic, "proxy-tuic"), (std::string(R"({
      "type": "tuic", "tag": "proxy-tuic", "server": "45.76.1.10", "server_port": 8446,
      "uuid": ")") + kDeviceCredential + R"(", "password": ")" + kDigestHex +
                                                                       R"(",
      "congestion_control": "bbr", "udp_relay_mode": "native", "zero_rtt_handshake": false, "heartbeat": "10s",
      "tls": {"enabled": true, "server_name": "www.example.com", "alpn": ["h3"],
              "certificate": "@PEM@",
              "insecure": false}})")
                                                                          .c_str());
}

TEST_F(BlockWriters, Xhttp) {
  XhttpConfig x;
  x.server = "45.77.2.20";
  x.port = 8448;
  x.premiumPort = 443;
  x.sni = "www.example.com";
  x.path = "/xh";
  x.cert = test::pinnedCertificatePem();
  // premiumPort 443 replaces port 8448.
  expectGolden(writers(withCredential()).xhttpOut(x, "proxy-xhttp"), (std::string(R"({
      "type": "vless", "tag": "proxy-xhttp", "server": "45.77.2.20", "server_port": 443,
      "uuid": ")") + kDeviceCredential + R"(", "packet_encoding": "xudp",
      "tls": {"enabled": true, "server_name": "www.example.com", "alpn": ["h3"],
              "certificate": "@PEM@",
              "insecure": false},
      "transport": {"type": "xhttp", "path": "/xh"}})")
                                                                         .c_str());
}

TEST_F(BlockWriters, WebproxyWithoutConnectAddressesDialsItsHostName) {
  WebproxyConfig wp;
  wp.sni = "live.example.net";
  wp.port = 8443;
  wp.premiumPort = 0;
  wp.path = "/live/stream";
  // With no connect addresses, the block dials its sni name, on port 8443 because premium is 0.
  expectGolden(writers(withCredential()).webproxyOut(wp, "proxy"), (std::string(R"({
      "type": "vless", "tag": "proxy", "server": "live.example.net", "server_port": 8443,
      "uuid": ")") + kDeviceCredential + R"(", "packet_encoding": "xudp",
      "tls": {"enabled": true, "server_name": "live.example.net",
              "utls": {"enabled": true, "fingerprint": "chrome"}},
      "transport": {"type": "ws", "path": "/live/stream", "headers": {"Host": "live.example.net"}}})")
                                                                       .c_str());
  EXPECT_TRUE(picks.empty()) << "a host name is not an entry address";
}

TEST_F(BlockWriters, WebproxyWithConnectAddresses) {
  WebproxyConfig wp;
  wp.sni = "live.example.net";
  wp.premiumPort = 443;
  wp.connectIps = {"45.77.2.20", "45.77.2.21"};
  const OutboundWriters w = writers(withCredential());
  // The first connect address is used, with premium port 443. No pool has an answer yet.
  Json out = w.webproxyOut(wp, "proxy-webproxy");
  EXPECT_EQ(out["server"], "45.77.2.20");
  EXPECT_EQ(out["server_port"], 443);
  EXPECT_TRUE(isValidSingBoxOutbound(out));

  pools[{"mr-1", "webproxy"}] = "45.77.2.99";
  out = w.webproxyOut(wp, "proxy-webproxy");
  EXPECT_EQ(out["server"], "45.77.2.99") << "the pool's choice for the first address";
  ASSERT_FALSE(picks.empty());
  EXPECT_EQ(picks.back().current, "45.77.2.20");
}

TEST_F(BlockWriters, EntryForFollowsPlannerThenPoolThenBlock) {
  TunnelOptions o = withCredential();
  o.transport = "tuic";
  o.transportEndpoint = "45.76.1.11";
  pools[{"hk-1", "tuic"}] = "45.76.1.12";
  pools[{"mr-1", "shadowsocks"}] = "45.77.2.21";

  const OutboundWriters w = writers(o);
  // The planner's endpoint for its own transport, when some node lists it.
  EXPECT_EQ(w.entryFor("tuic", "45.76.1.10"), "45.76.1.11");
  EXPECT_TRUE(picks.empty());
  // Another kind asks the pool of the node that owns the block's address.
  EXPECT_EQ(w.entryFor("shadowsocks", "45.77.2.20"), "45.77.2.21");
  ASSERT_EQ(picks.size(), 1u);
  EXPECT_EQ(picks[0].node, "mr-1");
  EXPECT_EQ(picks[0].kind, "shadowsocks");
  EXPECT_EQ(picks[0].current, "45.77.2.20");
  EXPECT_EQ(picks[0].key, kDeviceCredential);
  // An address no node owns falls back to the dial node's pool; nothing there: the block's address.
  EXPECT_EQ(w.entryFor("hysteria2", "hy.example.net"), "hy.example.net");
  EXPECT_EQ(picks.back().node, "hk-1");

  // An endpoint no node lists is not trusted: the pool decides.
  o.transportEndpoint = "9.9.9.9";
  EXPECT_EQ(writers(o).entryFor("tuic", "45.76.1.10"), "45.76.1.12");
}

TEST_F(BlockWriters, PoolNodeFor) {
  const OutboundWriters w = writers(withCredential(), "vless://u@45.77.2.20?pbk=K");
  // An address's owner wins. An unowned address falls back to the dial node, which is mr-1 here
  // because the link dials 45.77.2.20.
  EXPECT_EQ(w.poolNodeFor("45.76.1.10"), "hk-1");
  EXPECT_EQ(w.poolNodeFor("203.0.113.1"), "mr-1");
}

// The same writers on the real configuration service: the dial node and the pool's choice come
// from its lookups.
class ServiceWiring : public ::testing::Test {
 protected:
  void SetUp() override { test::resetRemoteConfig(store, true); }
  void TearDown() override { RemoteConfigService::resetForTesting(); }
  MemoryPreferenceStore store;
};

TEST_F(ServiceWiring, DialNodeAndPoolChoiceComeFromTheService) {
  RemoteConfigService& service = RemoteConfigService::instance();
  service._apply(
      Json::parse(R"({"entry_pool": {"hk-1": ["45.76.1.10", "45.76.1.11", "45.76.1.12", "45.76.1.13"]}})"));
  TunnelOptions o;
  o.deviceCredential = kDeviceCredential;
  const OutboundWriters w(OutboundBuildContext::forDial(link("vless://u@45.76.1.12?pbk=K"), o, service));
  EXPECT_EQ(w.context().dialNode, "hk-1");

  ShadowsocksConfig ss = ShadowsocksConfig::builtinDefault();
  ss.server = "45.76.1.10";
  // The service's order for this node, kind and credential. ssOut must dial its first entry.
  const QStringList order = service.endpointOrder("hk-1", "shadowsocks", kDeviceCredential);
  ASSERT_EQ(order.size(), 4);
  const Json out = w.ssOut(ss, "proxy");
  EXPECT_EQ(out["server"].get<std::string>(), order.first().toStdString()) << order.join(",").toStdString();
  EXPECT_TRUE(isValidSingBoxOutbound(out));

  // The planner's endpoint wins for its own transport once the service knows the address.
  o.transport = "shadowsocks";
  // The last endpoint is one that hk-1 lists, so the planner's choice is trusted over the pool
  // order.
  o.transportEndpoint = order.last();
  const OutboundWriters planned(
      OutboundBuildContext::forDial(link("vless://u@45.76.1.12?pbk=K"), o, service));
  EXPECT_EQ(planned.ssOut(ss, "proxy")["server"].get<std::string>(), order.last().toStdString());
}

}  // namespace
}  // namespace zorv
