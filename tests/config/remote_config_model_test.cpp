#include <gtest/gtest.h>

#include <QFile>
#include <functional>
#include <random>

#include "app/config/builtin_credentials.h"
#include "app/config/remote_config_model.h"
#include "app/config/validators.h"

namespace zorv {
namespace {

Json J(const char* text) {
  return Json::parse(text);
}

QString fixtureCert() {
  QFile f(QStringLiteral(ZORV_TEST_DATA_DIR "/remote_config_cert.pem"));
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).trimmed() : QString();
}

// Twenty distinct public addresses, 11.0.0.1 .. 11.0.0.20.
Json twentyAddresses() {
  Json arr = Json::array();
  for (int i = 1; i <= 20; ++i) arr.push_back("11.0.0." + std::to_string(i));
  return arr;
}

TEST(RemoteServerParse, FieldsFallbacksAndTypes) {
  const RemoteServer full =
      RemoteServer::fromJson(J(R"({"id":"hk-1","flag":"HK","city":"Hong Kong","label":"HK",
      "city_i18n":{"ru":"Гонконг","n":7,"z":null},"ping":41.5,"link":"vless://x","transport":"xhttp",
      "region_group":"Asia"})"));
  EXPECT_EQ(full.id, "hk-1");
  EXPECT_EQ(full.flag, "HK");
  EXPECT_EQ(full.city, "Hong Kong");
  EXPECT_EQ(full.cityI18n.value("ru"), QString::fromUtf8("Гонконг"));
  EXPECT_EQ(full.cityI18n.value("n"), "7");
  EXPECT_EQ(full.cityI18n.value("z"), "null");
  EXPECT_EQ(full.ping, 42);
  EXPECT_EQ(full.link, "vless://x");
  EXPECT_EQ(full.transport, "xhttp");
  EXPECT_EQ(full.regionGroup, "Asia");

  const RemoteServer bare = RemoteServer::fromJson(J(R"({"city":null,"label":"Label","ping":"40","id":12,
      "city_i18n":["x"]})"));
  EXPECT_EQ(bare.id, "12");
  EXPECT_EQ(bare.flag, QString::fromUtf8("\xF0\x9F\x8C\x90"));
  EXPECT_EQ(bare.city, "Label");
  EXPECT_TRUE(bare.cityI18n.isEmpty());
  EXPECT_EQ(bare.ping, 0);
  EXPECT_EQ(bare.transport, "reality-tcp");
  EXPECT_EQ(bare.link, "");

  EXPECT_EQ(RemoteServer::fromJson(J(R"({"ping":-0.5})")).ping, -1);
  EXPECT_EQ(RemoteServer::fromJson(J(R"({"ping":true})")).ping, 0);
  EXPECT_EQ(RemoteServer::fromJson(J(R"({"city":false})")).city, "false");
  EXPECT_EQ(RemoteServer::fromJson(J(R"({})")).city, "");
  EXPECT_EQ(RemoteServer::fromJson(J("[1]")).id, "");
}

// One row: a JSON document, whether the block is accepted, and a check of the record.
template <typename T>
struct Row {
  const char* name;
  const char* json;
  bool accepted;
  std::function<void(const T&)> check;
  Row(const char* n, const char* j, bool a, std::function<void(const T&)> c = {})
      : name(n), json(j), accepted(a), check(std::move(c)) {}
};

template <typename T>
void runRows(const std::vector<Row<T>>& rows) {
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::optional<T> parsed = T::fromJson(Json::parse(r.json));
    ASSERT_EQ(parsed.has_value(), r.accepted);
    if (parsed && r.check) r.check(*parsed);
  }
}

TEST(WebproxyParse, Table) {
  runRows<WebproxyConfig>({
      {"defaults", R"({"sni":"wp.example"})", true,
       [](const WebproxyConfig& c) {
         EXPECT_EQ(c.port, 8443);
         EXPECT_EQ(c.premiumPort, 0);
         EXPECT_EQ(c.path, "/live/stream");
         EXPECT_TRUE(c.connectIps.isEmpty());
       }},
      {"sni trimmed and lower-cased", R"({"sni":"  WP.Example.COM "})", true,
       [](const WebproxyConfig& c) { EXPECT_EQ(c.sni, "wp.example.com"); }},
      {"sni without a dot", R"({"sni":"localhost"})", false},
      {"sni blank", R"({"sni":"   "})", false},
      {"sni absent", R"({"port":443})", false},
      {"sni null", R"({"sni":null})", false},
      {"port rounds half up", R"({"sni":"a.b","port":8443.5})", true,
       [](const WebproxyConfig& c) { EXPECT_EQ(c.port, 8444); }},
      {"port as a string takes the default", R"({"sni":"a.b","port":"9000"})", true,
       [](const WebproxyConfig& c) { EXPECT_EQ(c.port, 8443); }},
      {"port null takes the default", R"({"sni":"a.b","port":null})", true,
       [](const WebproxyConfig& c) { EXPECT_EQ(c.port, 8443); }},
      {"port 0", R"({"sni":"a.b","port":0})", false},
      {"port 70000", R"({"sni":"a.b","port":70000})", false},
      {"port 0.4 rounds to 0", R"({"sni":"a.b","port":0.4})", false},
      {"port 1e30", R"({"sni":"a.b","port":1e30})", false},
      {"port 65535.4", R"({"sni":"a.b","port":65535.4})", true,
       [](const WebproxyConfig& c) { EXPECT_EQ(c.port, 65535); }},
      {"premium port kept", R"({"sni":"a.b","premium_port":443})", true,
       [](const WebproxyConfig& c) { EXPECT_EQ(c.premiumPort, 443); }},
      {"premium port 70000", R"({"sni":"a.b","premium_port":70000})", true,
       [](const WebproxyConfig& c) { EXPECT_EQ(c.premiumPort, 0); }},
      {"premium port as a string", R"({"sni":"a.b","premium_port":"443"})", true,
       [](const WebproxyConfig& c) { EXPECT_EQ(c.premiumPort, 0); }},
      {"premium port negative", R"({"sni":"a.b","premium_port":-443})", true,
       [](const WebproxyConfig& c) { EXPECT_EQ(c.premiumPort, 0); }},
      {"path gets a slash", R"({"sni":"a.b","path":"live"})", true,
       [](const WebproxyConfig& c) { EXPECT_EQ(c.path, "/live"); }},
      {"numeric path", R"({"sni":"a.b","path":5})", true,
       [](const WebproxyConfig& c) { EXPECT_EQ(c.path, "/5"); }},
      {"connect ips filtered", R"({"sni":"a.b","connect_ips":[" 11.0.0.1 ","10.0.0.1","11.0.0.1",null,7,
          "01.2.3.4","11.0.0.2"]})",
       true,
       [](const WebproxyConfig& c) {
         EXPECT_EQ(c.connectIps, (QStringList{"11.0.0.1", "11.0.0.2"}));
       }},
      {"connect ips not an array", R"({"sni":"a.b","connect_ips":"11.0.0.1"})", true,
       [](const WebproxyConfig& c) { EXPECT_TRUE(c.connectIps.isEmpty()); }},
      {"not an object", R"("a.b")", false},
      {"null", "null", false},
  });
  Json j = J(R"({"sni":"a.b"})");
  j["connect_ips"] = twentyAddresses();
  const auto c = WebproxyConfig::fromJson(j);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->connectIps.size(), 16);
  EXPECT_EQ(c->connectIps.first(), "11.0.0.1");
  EXPECT_EQ(c->connectIps.last(), "11.0.0.16");
}

TEST(WebproxyParse, BuiltinDefaultIsSound) {
  const WebproxyConfig d = WebproxyConfig::builtinDefault();
  EXPECT_TRUE(isValidHostName(d.sni));
  EXPECT_EQ(d.port, 8443);
  EXPECT_EQ(d.premiumPort, 443);
  EXPECT_EQ(d.path, "/live/stream");
  ASSERT_EQ(d.connectIps.size(), 5);
  for (const QString& ip : d.connectIps) EXPECT_TRUE(_isPublicIpv4(ip)) << ip.toStdString();
}

TEST(XhttpTuicParse, Table) {
  const QString cert = fixtureCert();
  ASSERT_FALSE(cert.isEmpty());
  const auto withCert = [&](const char* json, const char* key = "cert") {
    Json j = Json::parse(json);
    j[key] = cert.toStdString();
    return j;
  };
  // XHTTP.
  auto x = XhttpConfig::fromJson(withCert(R"({"server":" x.example "})"));
  ASSERT_TRUE(x);
  EXPECT_EQ(x->server, " x.example ");  // not trimmed
  EXPECT_EQ(x->port, 8448);
  EXPECT_EQ(x->path, "/xh");
  EXPECT_FALSE(x->sni.isEmpty());
  EXPECT_EQ(x->cert, cert);
  x = XhttpConfig::fromJson(
      withCert(R"({"server":"x","sni":"Front.Example","path":"p","port":8443.5})", "certificate"));
  ASSERT_TRUE(x);
  EXPECT_EQ(x->sni, "Front.Example");
  EXPECT_EQ(x->path, "/p");
  EXPECT_EQ(x->port, 8444);
  EXPECT_EQ(x->cert, cert);
  EXPECT_FALSE(XhttpConfig::fromJson(J(R"({"server":"x"})")));
  EXPECT_FALSE(XhttpConfig::fromJson(withCert(R"({"server":""})")));
  EXPECT_FALSE(XhttpConfig::fromJson(withCert(R"({"server":"x","port":0})")));
  // "cert" wins over "certificate" even when it is bad.
  Json both = withCert(R"({"server":"x","cert":"junk"})", "certificate");
  both["cert"] = "junk";
  EXPECT_FALSE(XhttpConfig::fromJson(both));
  // A null "cert" counts as absent.
  Json nullCert = withCert(R"({"server":"x"})", "certificate");
  nullCert["cert"] = nullptr;
  EXPECT_TRUE(XhttpConfig::fromJson(nullCert));

  // TUIC.
  auto t = TuicConfig::fromJson(withCert(R"({"server":"t","premium_port":"443"})"));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->port, 8446);
  EXPECT_EQ(t->premiumPort, 0);
  t = TuicConfig::fromJson(withCert(R"({"server":"t","port":"9000","premium_port":70000})"));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->port, 8446);
  EXPECT_EQ(t->premiumPort, 0);
  EXPECT_FALSE(TuicConfig::fromJson(withCert(R"({"server":"t","port":0})")));
  EXPECT_FALSE(TuicConfig::fromJson(withCert(R"({"server":"t","port":70000})")));
  EXPECT_FALSE(TuicConfig::fromJson(J(R"({"server":"t","cert":"-----BEGIN CERTIFICATE-----"})")));
  EXPECT_FALSE(TuicConfig::fromJson(J("null")));
}

TEST(ShadowsocksParse, Table) {
  const char* key16 = "AAECAwQFBgcICQoLDA0ODw==";
  const std::string ok =
      std::string(R"({"server":" 11.0.0.1 ","port":8388,"method":" 2022-blake3-aes-128-gcm ",
      "password":")") +
      key16 + R"("})";
  const auto base = Json::parse(ok);
  const auto with = [&](const char* key, Json value) {
    Json j = base;
    if (value.is_discarded())
      j.erase(key);
    else
      j[key] = value;
    return ShadowsocksConfig::fromJson(j);
  };
  const Json absent = Json(Json::value_t::discarded);
  auto c = ShadowsocksConfig::fromJson(base);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->server, "11.0.0.1");
  EXPECT_EQ(c->method, kShadowsocksMethod);
  EXPECT_EQ(c->password, key16);
  EXPECT_EQ(c->premiumPort, 0);

  EXPECT_FALSE(with("port", absent)) << "no default port";
  EXPECT_FALSE(with("port", "8388"));
  EXPECT_FALSE(with("port", 0));
  EXPECT_FALSE(with("port", 65536));
  EXPECT_EQ(with("port", 8388.5)->port, 8389);
  EXPECT_EQ(with("premium_port", 8389)->premiumPort, 8389);
  EXPECT_EQ(with("premium_port", 0)->premiumPort, 0);
  EXPECT_FALSE(with("server", "  "));
  EXPECT_FALSE(with("method", "aes-256-gcm"));
  EXPECT_FALSE(with("method", absent));
  EXPECT_FALSE(with("password", ""));
  EXPECT_FALSE(with("password", absent));
  EXPECT_FALSE(with("password", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=")) << "32 bytes";
  EXPECT_FALSE(with("password", "AAECAwQFBgcICQoLDA0O")) << "15 bytes";
  EXPECT_FALSE(with("password", "AAECAwQFBgcICQoLDA0ODw")) << "unpadded";
  EXPECT_FALSE(with("password", "AAECAwQFBgcI*QoLDA0ODw==")) << "bad character";
  EXPECT_FALSE(with("password", " AAECAwQFBgcICQoLDA0ODw==")) << "not trimmed";
  EXPECT_FALSE(ShadowsocksConfig::fromJson(J("[]")));
}

TEST(ShadowsocksParse, BuiltinDefaultComesFromTheCredentialsModule) {
  const ShadowsocksConfig d = ShadowsocksConfig::builtinDefault();
  EXPECT_TRUE(_isPublicIpv4(d.server));
  EXPECT_EQ(d.port, 8388);
  EXPECT_EQ(d.premiumPort, 8389);
  EXPECT_EQ(d.method, kShadowsocksMethod);
  EXPECT_EQ(d.password, builtinShadowsocksKey());
  // The built-in block passes its own parser.
  Json j = {{"server", d.server.toStdString()},
            {"port", d.port},
            {"method", d.method.toStdString()},
            {"password", d.password.toStdString()}};
  EXPECT_TRUE(ShadowsocksConfig::fromJson(j));
}

TEST(Hysteria2Parse, Table) {
  const QString cert = fixtureCert();
  runRows<Hysteria2Config>({
      {"minimal", R"({"server":"h.example","password":"pw"})", true,
       [](const Hysteria2Config& c) {
         EXPECT_EQ(c.port, 443);
         EXPECT_EQ(c.obfs, "");
         EXPECT_EQ(c.cert, "");
         EXPECT_FALSE(c.sni.isEmpty());
       }},
      {"port 0 kept", R"({"server":"h","password":"pw","port":0})", true,
       [](const Hysteria2Config& c) { EXPECT_EQ(c.port, 0); }},
      {"port 65535", R"({"server":"h","password":"pw","port":65535})", true,
       [](const Hysteria2Config& c) { EXPECT_EQ(c.port, 65535); }},
      {"port 65536", R"({"server":"h","password":"pw","port":65536})", false},
      {"port 70000", R"({"server":"h","password":"pw","port":70000})", false},
      {"port -0.5 rounds away from zero", R"({"server":"h","password":"pw","port":-0.5})", false},
      {"port -1", R"({"server":"h","password":"pw","port":-1})", false},
      {"port 1e300", R"({"server":"h","password":"pw","port":1e300})", false},
      {"port string", R"({"server":"h","password":"pw","port":"8443"})", true,
       [](const Hysteria2Config& c) { EXPECT_EQ(c.port, 443); }},
      {"premium 70000", R"({"server":"h","password":"pw","premium_port":70000})", true,
       [](const Hysteria2Config& c) { EXPECT_EQ(c.premiumPort, 0); }},
      {"premium 0", R"({"server":"h","password":"pw","premium_port":0})", true,
       [](const Hysteria2Config& c) { EXPECT_EQ(c.premiumPort, 0); }},
      {"premium string", R"({"server":"h","password":"pw","premium_port":"8443"})", true,
       [](const Hysteria2Config& c) { EXPECT_EQ(c.premiumPort, 0); }},
      {"obfs and bad cert", R"({"server":"h","password":"pw","obfs":"ob","cert":"nope"})", true,
       [](const Hysteria2Config& c) {
         EXPECT_EQ(c.obfs, "ob");
         EXPECT_EQ(c.cert, "");
       }},
      {"password untrimmed", R"({"server":"h","password":" pw "})", true,
       [](const Hysteria2Config& c) { EXPECT_EQ(c.password, " pw "); }},
      {"no password", R"({"server":"h"})", false},
      {"password null", R"({"server":"h","password":null})", false},
      {"no server", R"({"password":"pw"})", false},
      {"array", R"([{"server":"h","password":"pw"}])", false},
  });
  Json j = J(R"({"server":"h","password":"pw"})");
  j["certificate"] = ("  " + cert + "\n").toStdString();
  const auto c = Hysteria2Config::fromJson(j);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->cert, cert);
}

TEST(CdnFrontParse, Table) {
  runRows<CdnFront>({
      {"defaults", R"({"hostname":" Front.Example.COM "})", true,
       [](const CdnFront& f) {
         EXPECT_EQ(f.hostname, "front.example.com");
         EXPECT_EQ(f.weight, 100);
         EXPECT_TRUE(f.connectIps.isEmpty());
       }},
      {"weight clamped low", R"({"hostname":"a.bc","weight":0})", true,
       [](const CdnFront& f) { EXPECT_EQ(f.weight, 1); }},
      {"weight clamped high", R"({"hostname":"a.bc","weight":1e12})", true,
       [](const CdnFront& f) { EXPECT_EQ(f.weight, 1000); }},
      {"weight rounded", R"({"hostname":"a.bc","weight":2.5})", true,
       [](const CdnFront& f) { EXPECT_EQ(f.weight, 3); }},
      {"weight string", R"({"hostname":"a.bc","weight":"5"})", true,
       [](const CdnFront& f) { EXPECT_EQ(f.weight, 100); }},
      {"single label", R"({"hostname":"localhost"})", false},
      {"numeric tld", R"({"hostname":"1.2.3.4"})", false},
      {"underscore", R"({"hostname":"a_b.example"})", false},
      {"absent", R"({"weight":5})", false},
  });
  Json j = J(R"({"hostname":"a.bc"})");
  Json ips = Json::array({"11.0.0.1", "11.0.0.1", " 11.0.0.2", "192.168.0.1"});
  for (const auto& a : twentyAddresses()) ips.push_back(a);
  j["connect_ips"] = ips;
  const auto f = CdnFront::fromJson(j);
  ASSERT_TRUE(f);
  ASSERT_EQ(f->connectIps.size(), 16);
  EXPECT_EQ(f->connectIps.mid(0, 3), (QStringList{"11.0.0.1", "11.0.0.2", "11.0.0.3"}));
  EXPECT_EQ(f->connectIps.last(), "11.0.0.16");
}

TEST(LiveRouteParse, Table) {
  runRows<LiveRoute>({
      {"full", R"({"transport":" XHTTP ","server_id":" hk-1 ","ip":" 11.0.0.1 ","kbps":1234.5,"age_s":60,
           "src":"admin"})",
       true,
       [](const LiveRoute& r) {
         EXPECT_EQ(r.transport, "xhttp");
         EXPECT_EQ(r.serverId, "hk-1");
         EXPECT_EQ(r.ip, "11.0.0.1");
         EXPECT_EQ(r.kbps, 1235);
         EXPECT_EQ(r.age, std::chrono::seconds(60));
         EXPECT_TRUE(r.admin);
       }},
      {"clamps", R"({"transport":"cdn","server_id":"a","ip":"11.0.0.1","kbps":5e9,"age_s":-3})", true,
       [](const LiveRoute& r) {
         EXPECT_EQ(r.kbps, 1000000);
         EXPECT_EQ(r.age, std::chrono::seconds(0));
         EXPECT_FALSE(r.admin);
       }},
      {"age over a day", R"({"transport":"cdn","server_id":"a","ip":"11.0.0.1","age_s":100000,"kbps":"9"})",
       true,
       [](const LiveRoute& r) {
         EXPECT_EQ(r.age, std::chrono::seconds(86400));
         EXPECT_EQ(r.kbps, 0);
       }},
      {"src not exactly admin", R"({"transport":"cdn","server_id":"a","ip":"11.0.0.1","src":"Admin"})", true,
       [](const LiveRoute& r) { EXPECT_FALSE(r.admin); }},
      {"unknown transport", R"({"transport":"vmess","server_id":"a","ip":"11.0.0.1"})", false},
      {"private ip", R"({"transport":"cdn","server_id":"a","ip":"10.0.0.1"})", false},
      {"no server", R"({"transport":"cdn","server_id":"  ","ip":"11.0.0.1"})", false},
      {"not an object", R"("cdn")", false},
  });
}

TEST(NodeTransportsParse, EachBlockOnItsOwn) {
  const NodeTransports t = NodeTransports::fromJson(J(R"({
      "shadowsocks":{"server":"s","port":1,"method":"2022-blake3-aes-128-gcm","password":"AAECAwQFBgcICQoLDA0ODw=="},
      "hysteria2":{"server":"h"},
      "webproxy":{"sni":"w.example"},
      "tuic":"junk"})"));
  EXPECT_TRUE(t.shadowsocks);
  EXPECT_FALSE(t.hysteria2);
  EXPECT_FALSE(t.tuic);
  EXPECT_FALSE(t.xhttp);
  EXPECT_TRUE(t.webproxy);
  EXPECT_TRUE(t.hasAny());
  EXPECT_FALSE(NodeTransports::fromJson(J("[]")).hasAny());
  EXPECT_FALSE(NodeTransports::fromJson(J(R"({"Shadowsocks":{}})")).hasAny());
}

// Random values, type swaps and truncated documents: every parser answers without throwing.
TEST(RecordParsersFuzz, RandomAndTruncatedFragmentsNeverThrow) {
  const QString cert = fixtureCert();
  std::mt19937 rng(20261212);
  const std::vector<Json> atoms = {nullptr,
                                   true,
                                   false,
                                   0,
                                   -1,
                                   1,
                                   65535,
                                   65536,
                                   8443.5,
                                   -0.5,
                                   1e308,
                                   -1e308,
                                   18446744073709551615ull,
                                   "",
                                   " ",
                                   "8443",
                                   "a.b",
                                   "11.0.0.1",
                                   "AAECAwQFBgcICQoLDA0ODw==",
                                   cert.toStdString(),
                                   Json::array(),
                                   Json::object(),
                                   Json::array({"11.0.0.1", 5})};
  const std::vector<std::string> keys = {
      "id",        "flag",         "city",        "label",   "city_i18n",    "ping", "link",
      "transport", "region_group", "sni",         "port",    "premium_port", "path", "connect_ips",
      "server",    "cert",         "certificate", "method",  "password",     "obfs", "hostname",
      "weight",    "server_id",    "ip",          "kbps",    "age_s",        "src",  "shadowsocks",
      "hysteria2", "tuic",         "xhttp",       "webproxy"};
  const std::function<Json(int)> randomValue = [&](int depth) -> Json {
    const unsigned pick = rng() % 10;
    if (depth < 3 && pick == 0) {
      Json obj = Json::object();
      for (unsigned i = rng() % 6; i > 0; --i) obj[keys[rng() % keys.size()]] = randomValue(depth + 1);
      return obj;
    }
    if (depth < 3 && pick == 1) {
      Json arr = Json::array();
      for (unsigned i = rng() % 4; i > 0; --i) arr.push_back(randomValue(depth + 1));
      return arr;
    }
    return atoms[rng() % atoms.size()];
  };
  const auto parseAll = [](const Json& v) {
    (void)RemoteServer::fromJson(v);
    (void)WebproxyConfig::fromJson(v);
    (void)XhttpConfig::fromJson(v);
    (void)TuicConfig::fromJson(v);
    (void)ShadowsocksConfig::fromJson(v);
    (void)Hysteria2Config::fromJson(v);
    (void)CdnFront::fromJson(v);
    (void)LiveRoute::fromJson(v);
    (void)NodeTransports::fromJson(v);
  };
  for (int i = 0; i < 3000; ++i) {
    Json obj = Json::object();
    for (unsigned k = rng() % 10; k > 0; --k) obj[keys[rng() % keys.size()]] = randomValue(1);
    EXPECT_NO_THROW(parseAll(obj));
    EXPECT_NO_THROW(parseAll(randomValue(0)));
    // Truncated text: whatever still parses goes through the parsers too.
    const std::string text = obj.dump();
    const Json cut = Json::parse(text.substr(0, rng() % (text.size() + 1)), nullptr, false);
    if (!cut.is_discarded()) {
      EXPECT_NO_THROW(parseAll(cut));
    }
  }
}

}  // namespace
}  // namespace zorv
