#include "platform/tunnel-extension/engine_format_checker.h"

#include "platform/core/text.h"

#include <QHostAddress>
#include <QSslCertificate>
#include <QString>

#include <cctype>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <set>
#include <string_view>

namespace zorv::tunnel {
namespace {

using Names = std::vector<std::string_view>;

std::string escapePointer(const std::string& key) {
  std::string out;
  for (char c : key) {
    if (c == '~')
      out += "~0";
    else if (c == '/')
      out += "~1";
    else
      out += c;
  }
  return out;
}

std::string joinNames(const Names& names) {
  std::string out;
  for (std::string_view n : names) {
    if (!out.empty()) out += ", ";
    out += '"';
    out += n;
    out += '"';
  }
  return out;
}

bool contains(const Names& names, const std::string& v) {
  for (std::string_view n : names)
    if (n == v) return true;
  return false;
}

bool isUnsignedInteger(const Json& v, std::uint64_t max) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= max;
  if (v.is_number_integer()) return v.get<std::int64_t>() >= 0 && std::uint64_t(v.get<std::int64_t>()) <= max;
  return false;
}

// Durations in the Go form the engine reads: "300ms", "1.5h", "2h45m", "0".
bool isDuration(const std::string& s) {
  if (s == "0") return true;
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i == s.size()) return false;
  while (i < s.size()) {
    bool digits = false;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, digits = true;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, digits = true;
    }
    if (!digits) return false;
    // "ms" is tried before "m", so the first unit that fits is the right one.
    static const char* kUnits[] = {"ns", "us", "\xC2\xB5s", "ms", "s", "m", "h"};
    bool unit = false;
    for (const char* u : kUnits) {
      const std::size_t n = std::char_traits<char>::length(u);
      if (s.compare(i, n, u) == 0) {
        i += n;
        unit = true;
        break;
      }
    }
    if (!unit) return false;
  }
  return true;
}

bool isPrefix(const std::string& s) {
  const QString text = QString::fromStdString(s);
  const qsizetype slash = text.indexOf(u'/');
  QHostAddress address;
  if (!address.setAddress(slash < 0 ? text : text.left(slash))) return false;
  if (slash < 0) return true;
  bool ok = false;
  const int bits = text.mid(slash + 1).toInt(&ok);
  const int max = address.protocol() == QAbstractSocket::IPv6Protocol ? 128 : 32;
  return ok && bits >= 0 && bits <= max && text.mid(slash + 1) == QString::number(bits);
}

// A "listable" value as the engine reads it: one text, or a list of texts joined by new lines.
std::optional<std::string> joinedLines(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (!v.is_array()) return std::nullopt;
  std::string out;
  for (const Json& e : v) {
    if (!e.is_string()) return std::nullopt;
    if (!out.empty()) out += '\n';
    out += e.get<std::string>();
  }
  return out;
}

// The engine decodes the REALITY key as unpadded base64url and wants 32 bytes.
bool isRealityPublicKey(const std::string& s) {
  if (s.size() != 43) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  const auto bytes = QByteArray::fromBase64Encoding(
      QByteArray::fromStdString(s), QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals |
                                        QByteArray::AbortOnBase64DecodingErrors);
  return bytes && bytes.decoded.size() == 32;
}

// Hex of at most 8 bytes; empty is allowed.
bool isRealityShortId(const std::string& s) {
  if (s.size() % 2 != 0 || s.size() > 16) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// One PEM block of `label` whose body is Base64 of at least one byte, and nothing else.
bool isPemBlock(const std::string& text, const std::string& label) {
  const std::string begin = "-----BEGIN " + label + "-----";
  const std::string end = "-----END " + label + "-----";
  const QString t = QString::fromStdString(text).trimmed();
  const std::string trimmed = t.toStdString();
  if (trimmed.rfind(begin, 0) != 0 || trimmed.size() < begin.size() + end.size() ||
      trimmed.compare(trimmed.size() - end.size(), end.size(), end) != 0)
    return false;
  QByteArray body =
      QByteArray::fromStdString(trimmed.substr(begin.size(), trimmed.size() - begin.size() - end.size()));
  body = body.simplified().replace(' ', "");
  const auto bytes = QByteArray::fromBase64Encoding(
      body, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
  return bytes && !bytes.decoded.isEmpty() && body.size() % 4 == 0;
}

// "lo:hi" with both ends ports and lo <= hi.
bool isPortRange(const std::string& s) {
  const QStringList ends = QString::fromStdString(s).split(u':');
  if (ends.size() != 2) return false;
  bool okLo = false, okHi = false;
  const int lo = ends[0].toInt(&okLo), hi = ends[1].toInt(&okHi);
  return okLo && okHi && lo >= 0 && hi <= 65535 && lo <= hi;
}

class Checker;

// One JSON object under check. Every key read through it is marked known; finish() reports
// the rest as unknown.
class Obj {
 public:
  Obj(Checker& c, const Json& j, std::string path);
  ~Obj() { finish(); }
  Obj(const Obj&) = delete;
  Obj& operator=(const Obj&) = delete;

  bool ok() const { return _ok; }
  const Json& json() const { return _j; }
  const std::string& path() const { return _path; }
  std::string at(const std::string& key) const { return _path + "/" + escapePointer(key); }

  const Json* get(const char* key, bool required = false);
  bool has(const char* key) const { return _ok && _j.contains(key); }
  std::string text(const char* key) const {
    return has(key) && _j[key].is_string() ? _j[key].get<std::string>() : std::string();
  }

  void string(const char* key, bool required = false, const Names& allowed = {});
  void nonEmptyString(const char* key, bool required = false);
  void boolean(const char* key);
  void uinteger(const char* key, std::uint64_t max = std::numeric_limits<std::uint32_t>::max(),
                bool required = false);
  void port(const char* key, bool required = false) { uinteger(key, 65535, required); }
  void duration(const char* key);
  void listable(const char* key, bool required = false, const Names& allowed = {},
                const std::function<bool(const std::string&)>& valid = {}, const char* what = nullptr);
  void listableUInt(const char* key, std::uint64_t max);
  void headers(const char* key);
  void object(const char* key, const std::function<void(Obj&)>& fn, bool required = false);
  void array(const char* key, const std::function<void(const Json&, const std::string&)>& each,
             bool required = false);
  void problem(const std::string& where, const std::string& what, const std::string& plain = {});
  void finish();

 private:
  Checker& _c;
  const Json& _j;
  std::string _path;
  bool _ok = false;
  bool _finished = false;
  std::set<std::string> _known;
};

class Checker {
 public:
  FormatProblems problems;
  FormatProblems plainProblems;
  // `plain` is the same problem without the offending value, for texts that leave the process.
  void add(const std::string& where, const std::string& what, const std::string& plain = {}) {
    problems.push_back(where + ": " + what);
    plainProblems.push_back(where + ": " + (plain.empty() ? what : plain));
  }

  void dialFields(Obj& o);
  void tls(Obj& o);
  void transport(Obj& o);
  void multiplex(Obj& o);
  void outbound(const Json& j, const std::string& path);
  void inbound(const Json& j, const std::string& path);
  void dnsServer(const Json& j, const std::string& path);
  void dnsRule(const Json& j, const std::string& path);
  void routeRule(const Json& j, const std::string& path);
  void config(const Json& j);

 private:
  void ruleMatchFields(Obj& o, bool dns);
  void routeOptionFields(Obj& o);
  void dnsRouteOptionFields(Obj& o);
};

Obj::Obj(Checker& c, const Json& j, std::string path) : _c(c), _j(j), _path(std::move(path)) {
  _ok = j.is_object();
  if (!_ok) _c.add(_path.empty() ? "/" : _path, "expected an object");
}

void Obj::problem(const std::string& where, const std::string& what, const std::string& plain) {
  _c.add(where, what, plain);
}

const Json* Obj::get(const char* key, bool required) {
  if (!_ok) return nullptr;
  _known.insert(key);
  auto it = _j.find(key);
  if (it == _j.end()) {
    if (required) problem(at(key), "required field is missing");
    return nullptr;
  }
  return &*it;
}

void Obj::string(const char* key, bool required, const Names& allowed) {
  const Json* v = get(key, required);
  if (!v) return;
  if (!v->is_string()) return problem(at(key), "expected a string");
  if (allowed.size() && !contains(allowed, v->get<std::string>()))
    problem(at(key), "\"" + v->get<std::string>() + "\" is not one of " + joinNames(allowed),
            "the value is not one of " + joinNames(allowed));
}

void Obj::nonEmptyString(const char* key, bool required) {
  string(key, required);
  const Json* v = get(key);
  if (v && v->is_string() && v->get<std::string>().empty()) problem(at(key), "must not be empty");
}

void Obj::boolean(const char* key) {
  const Json* v = get(key);
  if (v && !v->is_boolean()) problem(at(key), "expected a boolean");
}

void Obj::uinteger(const char* key, std::uint64_t max, bool required) {
  const Json* v = get(key, required);
  if (v && !isUnsignedInteger(*v, max))
    problem(at(key), "expected an integer from 0 to " + std::to_string(max));
}

void Obj::duration(const char* key) {
  const Json* v = get(key);
  if (!v) return;
  if (!v->is_string())
    problem(at(key), "expected a duration text");
  else if (!isDuration(v->get<std::string>()))
    problem(at(key), "\"" + v->get<std::string>() + "\" is not a duration", "the value is not a duration");
}

void Obj::listable(const char* key, bool required, const Names& allowed,
                   const std::function<bool(const std::string&)>& valid, const char* what) {
  const Json* v = get(key, required);
  if (!v) return;
  auto one = [&](const Json& e, const std::string& where) {
    if (!e.is_string()) return problem(where, "expected a string");
    const std::string s = e.get<std::string>();
    if (allowed.size() && !contains(allowed, s))
      problem(where, "\"" + s + "\" is not one of " + joinNames(allowed),
              "the value is not one of " + joinNames(allowed));
    else if (valid && !valid(s))
      problem(where, "\"" + s + "\" is not " + (what ? what : "valid"),
              std::string("the value is not ") + (what ? what : "valid"));
  };
  if (v->is_array()) {
    for (std::size_t i = 0; i < v->size(); ++i) one((*v)[i], at(key) + "/" + std::to_string(i));
  } else {
    one(*v, at(key));
  }
}

void Obj::listableUInt(const char* key, std::uint64_t max) {
  const Json* v = get(key);
  if (!v) return;
  auto one = [&](const Json& e, const std::string& where) {
    if (!isUnsignedInteger(e, max)) problem(where, "expected an integer from 0 to " + std::to_string(max));
  };
  if (v->is_array())
    for (std::size_t i = 0; i < v->size(); ++i) one((*v)[i], at(key) + "/" + std::to_string(i));
  else
    one(*v, at(key));
}

void Obj::headers(const char* key) {
  const Json* v = get(key);
  if (!v) return;
  if (!v->is_object()) return problem(at(key), "expected an object of header values");
  for (auto it = v->begin(); it != v->end(); ++it) {
    const Json& h = it.value();
    bool good = h.is_string();
    if (h.is_array()) {
      good = true;
      for (const Json& e : h) good = good && e.is_string();
    }
    if (!good) problem(at(key) + "/" + escapePointer(it.key()), "expected a string or a list of strings");
  }
}

void Obj::object(const char* key, const std::function<void(Obj&)>& fn, bool required) {
  const Json* v = get(key, required);
  if (!v) return;
  Obj inner(_c, *v, at(key));
  if (inner.ok()) fn(inner);
}

void Obj::array(const char* key, const std::function<void(const Json&, const std::string&)>& each,
                bool required) {
  const Json* v = get(key, required);
  if (!v) return;
  if (!v->is_array()) return problem(at(key), "expected a list");
  for (std::size_t i = 0; i < v->size(); ++i) each((*v)[i], at(key) + "/" + std::to_string(i));
}

void Obj::finish() {
  if (_finished || !_ok) return;
  _finished = true;
  for (auto it = _j.begin(); it != _j.end(); ++it)
    if (!_known.count(it.key())) problem(at(it.key()), "unknown key");
}

const Names kDomainStrategies = {"prefer_ipv4", "prefer_ipv6", "ipv4_only", "ipv6_only"};
const Names kNetworks = {"tcp", "udp"};
const Names kFingerprints = {"chrome", "firefox", "edge",    "safari", "360",
                             "qq",     "ios",     "android", "random", "randomized"};

void Checker::dialFields(Obj& o) {
  o.nonEmptyString("detour");
  o.string("bind_interface");
  o.string("inet4_bind_address");
  o.string("inet6_bind_address");
  if (const Json* v = o.get("routing_mark"); v && !v->is_string() && !isUnsignedInteger(*v, UINT32_MAX))
    o.problem(o.at("routing_mark"), "expected an integer or a hexadecimal text");
  o.boolean("reuse_addr");
  o.string("netns");
  o.duration("connect_timeout");
  o.boolean("tcp_fast_open");
  o.boolean("tcp_multi_path");
  o.boolean("udp_fragment");
  if (const Json* v = o.get("domain_resolver")) {
    if (v->is_object()) {
      Obj r(*this, *v, o.at("domain_resolver"));
      r.nonEmptyString("server", true);
      r.string("strategy", false, kDomainStrategies);
      r.boolean("disable_cache");
      r.uinteger("rewrite_ttl");
      r.string("client_subnet");
    } else if (!v->is_string()) {
      o.problem(o.at("domain_resolver"), "expected a server tag or an object");
    }
  }
  o.string("network_strategy", false, {"default", "hybrid", "fallback"});
  o.listable("network_type", false, {"wifi", "cellular", "ethernet", "other"});
  o.listable("fallback_network_type", false, {"wifi", "cellular", "ethernet", "other"});
  o.duration("fallback_delay");
}

void Checker::tls(Obj& o) {
  o.boolean("enabled");
  o.boolean("disable_sni");
  o.string("server_name");
  o.boolean("insecure");
  o.listable("alpn");
  o.string("min_version", false, {"1.0", "1.1", "1.2", "1.3"});
  o.string("max_version", false, {"1.0", "1.1", "1.2", "1.3"});
  o.listable("cipher_suites");
  o.listable("certificate");
  if (const Json* v = o.get("certificate")) {
    // The engine parses the pinned certificates at load and refuses text that holds none.
    if (const auto pem = joinedLines(*v)) {
      const auto certs = QSslCertificate::fromData(QByteArray::fromStdString(*pem), QSsl::Pem);
      bool parsed = !certs.isEmpty();
      for (const QSslCertificate& c : certs) parsed = parsed && !c.isNull();
      if (!parsed) o.problem(o.at("certificate"), "does not hold an X.509 certificate in PEM");
    }
  }
  o.string("certificate_path");
  o.boolean("fragment");
  o.duration("fragment_fallback_delay");
  o.boolean("record_fragment");
  o.object("ech", [&](Obj& e) {
    e.boolean("enabled");
    e.listable("config");
    if (const Json* v = e.get("config")) {
      if (const auto pem = joinedLines(*v); pem && !isPemBlock(*pem, "ECH CONFIGS"))
        e.problem(e.at("config"), "is not one ECH CONFIGS PEM block with a Base64 body");
    }
    e.string("config_path");
    e.boolean("pq_signature_schemes_enabled");
    e.boolean("dynamic_record_sizing_disabled");
  });
  bool utlsOn = false;
  o.object("utls", [&](Obj& u) {
    u.boolean("enabled");
    u.string("fingerprint", false, kFingerprints);
    utlsOn = isTrue(u.json(), "enabled");
  });
  o.object("reality", [&](Obj& r) {
    r.boolean("enabled");
    r.string("public_key");
    r.string("short_id");
    if (isTrue(r.json(), "enabled")) {
      if (!isRealityPublicKey(r.text("public_key")))
        r.problem(r.at("public_key"), "REALITY needs a public key: base64url of 32 bytes");
      if (!isRealityShortId(r.text("short_id")))
        r.problem(r.at("short_id"), "a short id is hex of even length, at most 16 digits");
      if (!utlsOn) r.problem(r.path(), "REALITY needs uTLS enabled");
    }
  });
  if (o.has("fragment_fallback_delay") && !isTrue(o.json(), "fragment"))
    o.problem(o.at("fragment_fallback_delay"), "set without \"fragment\"");
}

void Checker::transport(Obj& o) {
  o.string("type", true, {"ws", "xhttp"});
  const std::string type = o.text("type");
  if (type == "ws") {
    o.string("path");
    o.headers("headers");
    o.uinteger("max_early_data");
    o.string("early_data_header_name");
  } else if (type == "xhttp") {
    o.string("path", true);
  }
}

void Checker::multiplex(Obj& o) {
  o.boolean("enabled");
  o.string("protocol", false, {"smux", "yamux", "h2mux"});
  o.uinteger("max_connections");
  o.uinteger("min_streams");
  o.uinteger("max_streams");
  o.boolean("padding");
  o.object("brutal", [&](Obj& b) {
    b.boolean("enabled");
    b.uinteger("up_mbps");
    b.uinteger("down_mbps");
  });
  if (o.has("max_streams") && (o.has("max_connections") || o.has("min_streams")))
    o.problem(o.at("max_streams"), "conflicts with max_connections and min_streams");
}

// The engine decodes every key of a 2022 password; a key of the wrong size is refused.
void checkShadowsocks2022Password(Obj& o, std::size_t keyBytes) {
  const std::string password = o.text("password");
  const QStringList keys = QString::fromStdString(password).split(u':');
  for (const QString& key : keys) {
    const std::optional<QByteArray> bytes = base64DecodeStrict(key);
    if (!bytes || std::size_t(bytes->size()) != keyBytes) {
      o.problem(o.at("password"),
                "every key of a 2022 password must be Base64 of " + std::to_string(keyBytes) + " bytes");
      return;
    }
  }
}

void Checker::outbound(const Json& j, const std::string& path) {
  Obj o(*this, j, path);
  if (!o.ok()) return;
  o.string("type", true);
  o.string("tag");
  const std::string type = o.text("type");
  auto needsTls = [&] {
    o.object(
        "tls", [&](Obj& t) { tls(t); }, true);
    const Json* t = o.get("tls");
    if (t && t->is_object() && !isTrue(*t, "enabled"))
      o.problem(o.at("tls") + "/enabled", type + " requires TLS enabled");
  };

  if (type == "vless") {
    o.nonEmptyString("server", true);
    o.port("server_port", true);
    o.nonEmptyString("uuid", true);
    o.string("flow", false, {"xtls-rprx-vision"});
    // Vision needs the raw TLS stream: over any transport every dial fails.
    if (o.has("flow") && o.has("transport")) o.problem(o.at("flow"), "a flow needs raw TCP, not a transport");
    o.string("network", false, kNetworks);
    o.object("tls", [&](Obj& t) { tls(t); });
    o.string("packet_encoding", false, {"", "packetaddr", "xudp"});
    o.object("multiplex", [&](Obj& m) { multiplex(m); });
    o.object("transport", [&](Obj& t) { transport(t); });
    dialFields(o);
  } else if (type == "shadowsocks") {
    o.nonEmptyString("server", true);
    o.port("server_port", true);
    o.string(
        "method", true,
        {"2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305", "none",
         "aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305"});
    o.string("password", true);
    const std::string method = o.text("method");
    if (method == "2022-blake3-aes-128-gcm") checkShadowsocks2022Password(o, 16);
    if (method == "2022-blake3-aes-256-gcm" || method == "2022-blake3-chacha20-poly1305")
      checkShadowsocks2022Password(o, 32);
    o.string("plugin", false, {"obfs-local", "v2ray-plugin"});
    o.string("plugin_opts");
    o.string("network", false, kNetworks);
    if (const Json* u = o.get("udp_over_tcp")) {
      if (u->is_object()) {
        Obj uot(*this, *u, o.at("udp_over_tcp"));
        uot.boolean("enabled");
        uot.uinteger("version", 2);
      } else if (!u->is_boolean()) {
        o.problem(o.at("udp_over_tcp"), "expected a boolean or an object");
      }
    }
    o.object("multiplex", [&](Obj& m) { multiplex(m); });
    dialFields(o);
  } else if (type == "hysteria2") {
    o.nonEmptyString("server", true);
    o.port("server_port", !o.has("server_ports"));
    o.listable("server_ports", false, {}, isPortRange, "a port range \"lo:hi\"");
    o.duration("hop_interval");
    o.uinteger("up_mbps");
    o.uinteger("down_mbps");
    o.object("obfs", [&](Obj& ob) {
      ob.string("type", false, {"salamander"});
      ob.string("password");
    });
    o.string("password");
    o.string("network", false, kNetworks);
    needsTls();
    o.boolean("brutal_debug");
    dialFields(o);
  } else if (type == "tuic") {
    o.nonEmptyString("server", true);
    o.port("server_port", true);
    o.nonEmptyString("uuid", true);
    o.string("password");
    o.string("congestion_control", false, {"cubic", "new_reno", "bbr"});
    o.string("udp_relay_mode", false, {"native", "quic"});
    o.boolean("udp_over_stream");
    o.boolean("zero_rtt_handshake");
    o.duration("heartbeat");
    o.string("network", false, kNetworks);
    needsTls();
    dialFields(o);
    if (o.has("udp_relay_mode") && o.has("udp_over_stream") && isTrue(o.json(), "udp_over_stream"))
      o.problem(o.at("udp_over_stream"), "conflicts with udp_relay_mode");
  } else if (type == "urltest") {
    o.array(
        "outbounds",
        [&](const Json& e, const std::string& p) {
          if (!e.is_string() || e.get<std::string>().empty()) add(p, "expected an outbound tag");
        },
        true);
    if (const Json* v = o.get("outbounds"); v && v->is_array() && v->empty())
      o.problem(o.at("outbounds"), "must name at least one outbound");
    o.string("url");
    o.duration("interval");
    o.uinteger("tolerance", 65535);
    o.duration("idle_timeout");
    o.boolean("interrupt_exist_connections");
  } else if (type == "direct") {
    dialFields(o);
  } else if (!type.empty()) {
    o.problem(o.at("type"), "outbound type \"" + type + "\" is not one this client writes",
              "the outbound type is not one this client writes");
  }
}

void Checker::inbound(const Json& j, const std::string& path) {
  Obj o(*this, j, path);
  if (!o.ok()) return;
  o.string("type", true, {"tun"});
  o.string("tag");
  if (o.text("type") != "tun") return;
  auto prefixes = [&](const char* key) { o.listable(key, false, {}, isPrefix, "an address prefix"); };
  o.string("interface_name");
  prefixes("address");
  o.uinteger("mtu");
  o.boolean("auto_route");
  o.uinteger("iproute2_table_index");
  o.uinteger("iproute2_rule_index");
  o.boolean("auto_redirect");
  o.string("auto_redirect_input_mark");
  o.string("auto_redirect_output_mark");
  o.listable("loopback_address");
  o.boolean("strict_route");
  prefixes("route_address");
  prefixes("route_exclude_address");
  o.listable("route_address_set");
  o.listable("route_exclude_address_set");
  o.boolean("endpoint_independent_nat");
  o.duration("udp_timeout");
  o.string("stack", false, {"system", "gvisor", "mixed"});
  o.listable("include_interface");
  o.listable("exclude_interface");
  o.listableUInt("include_uid", UINT32_MAX);
  o.listable("include_uid_range");
  o.listableUInt("exclude_uid", UINT32_MAX);
  o.listable("exclude_uid_range");
  o.listableUInt("include_android_user", UINT32_MAX);
  o.listable("include_package");
  o.listable("exclude_package");
  o.object("platform", [&](Obj& p) {
    p.object("http_proxy", [&](Obj& h) {
      h.boolean("enabled");
      h.string("server", true);
      h.port("server_port", true);
      h.listable("bypass_domain");
      h.listable("match_domain");
    });
  });
  if (const Json* mtu = o.get("mtu"); mtu && mtu->is_number_integer() && mtu->get<std::int64_t>() < 576)
    o.problem(o.at("mtu"), "below the IPv4 minimum of 576");
}

void Checker::dnsServer(const Json& j, const std::string& path) {
  Obj o(*this, j, path);
  if (!o.ok()) return;
  o.string("type", true, {"local", "udp", "https", "fakeip"});
  o.string("tag");
  const std::string type = o.text("type");
  if (type == "local") {
    dialFields(o);
  } else if (type == "udp") {
    o.nonEmptyString("server", true);
    o.port("server_port");
    dialFields(o);
  } else if (type == "https") {
    o.nonEmptyString("server", true);
    o.port("server_port");
    o.string("path");
    o.headers("headers");
    o.object("tls", [&](Obj& t) { tls(t); });
    dialFields(o);
  } else if (type == "fakeip") {
    o.string("inet4_range");
    o.string("inet6_range");
    for (const char* key : {"inet4_range", "inet6_range"})
      if (o.has(key) && !isPrefix(o.text(key))) o.problem(o.at(key), "not an address prefix");
  }
}

void Checker::ruleMatchFields(Obj& o, bool dns) {
  o.listable("inbound");
  if (const Json* v = o.get("ip_version"); v && !(*v == 4 || *v == 6))
    o.problem(o.at("ip_version"), "must be 4 or 6");
  if (dns) {
    if (const Json* v = o.get("query_type")) {
      auto one = [&](const Json& e, const std::string& where) {
        if (!e.is_string() && !isUnsignedInteger(e, 65535))
          add(where, "expected a query type name or number");
      };
      if (v->is_array())
        for (std::size_t i = 0; i < v->size(); ++i)
          one((*v)[i], o.at("query_type") + "/" + std::to_string(i));
      else
        one(*v, o.at("query_type"));
    }
    o.boolean("ip_accept_any");
    o.listable("outbound");
  } else {
    o.listable("client", false, {"chromium", "safari", "firefox", "quic-go"});
  }
  o.listable("network", false, kNetworks);
  o.listable("auth_user");
  o.listable("protocol");
  o.listable("domain");
  o.listable("domain_suffix");
  o.listable("domain_keyword");
  o.listable("domain_regex");
  o.listable("source_ip_cidr", false, {}, isPrefix, "an address prefix");
  o.boolean("source_ip_is_private");
  o.listable("ip_cidr", false, {}, isPrefix, "an address prefix");
  o.boolean("ip_is_private");
  o.listableUInt("source_port", 65535);
  o.listable("source_port_range");
  o.listableUInt("port", 65535);
  o.listable("port_range");
  o.listable("process_name");
  o.listable("process_path");
  o.listable("process_path_regex");
  o.listable("package_name");
  o.listable("user");
  o.listableUInt("user_id", UINT32_MAX);
  o.string("clash_mode");
  o.listable("network_type", false, {"wifi", "cellular", "ethernet", "other"});
  o.boolean("network_is_expensive");
  o.boolean("network_is_constrained");
  o.listable("wifi_ssid");
  o.listable("wifi_bssid");
  o.listable("rule_set");
  o.boolean("rule_set_ip_cidr_match_source");
  if (dns) o.boolean("rule_set_ip_cidr_accept_empty");
  o.boolean("invert");
}

void Checker::routeOptionFields(Obj& o) {
  o.string("override_address");
  o.port("override_port");
  o.string("network_strategy", false, {"default", "hybrid", "fallback"});
  o.listable("network_type", false, {"wifi", "cellular", "ethernet", "other"});
  o.listable("fallback_network_type", false, {"wifi", "cellular", "ethernet", "other"});
  o.duration("fallback_delay");
  o.boolean("udp_disable_domain_unmapping");
  o.boolean("udp_connect");
  o.duration("udp_timeout");
  o.boolean("tls_fragment");
  o.duration("tls_fragment_fallback_delay");
  o.boolean("tls_record_fragment");
}

void Checker::dnsRouteOptionFields(Obj& o) {
  o.boolean("disable_cache");
  if (const Json* v = o.get("rewrite_ttl"); v && !v->is_null() && !isUnsignedInteger(*v, UINT32_MAX))
    o.problem(o.at("rewrite_ttl"), "expected an integer or null");
  if (const Json* v = o.get("client_subnet"); v && !v->is_null() && !v->is_string())
    o.problem(o.at("client_subnet"), "expected a prefix text or null");
}

void Checker::routeRule(const Json& j, const std::string& path) {
  Obj o(*this, j, path);
  if (!o.ok()) return;
  if (o.text("type") == "logical") {
    o.string("type");
    o.string("mode", true, {"and", "or"});
    o.array(
        "rules", [&](const Json& r, const std::string& p) { routeRule(r, p); }, true);
    o.boolean("invert");
  } else {
    o.string("type", false, {"default"});
    ruleMatchFields(o, false);
  }
  o.string("action", false, {"route", "route-options", "reject", "hijack-dns", "sniff", "resolve"});
  const std::string action = o.has("action") ? o.text("action") : "route";
  if (action == "route") {
    o.nonEmptyString("outbound", true);
    routeOptionFields(o);
  } else if (action == "route-options") {
    routeOptionFields(o);
  } else if (action == "reject") {
    o.string("method", false, {"default", "drop"});
    o.boolean("no_drop");
  } else if (action == "sniff") {
    o.listable("sniffer", false,
               {"http", "tls", "quic", "stun", "dns", "bittorrent", "dtls", "ssh", "rdp", "ntp"});
    o.duration("timeout");
  } else if (action == "resolve") {
    o.string("server");
    o.string("strategy", false, kDomainStrategies);
    dnsRouteOptionFields(o);
  }
}

void Checker::dnsRule(const Json& j, const std::string& path) {
  Obj o(*this, j, path);
  if (!o.ok()) return;
  if (o.text("type") == "logical") {
    o.string("type");
    o.string("mode", true, {"and", "or"});
    o.array(
        "rules", [&](const Json& r, const std::string& p) { dnsRule(r, p); }, true);
    o.boolean("invert");
  } else {
    o.string("type", false, {"default"});
    ruleMatchFields(o, true);
  }
  o.string("action", false, {"route", "route-options", "reject", "predefined"});
  const std::string action = o.has("action") ? o.text("action") : "route";
  if (action == "route") {
    o.nonEmptyString("server", true);
    o.string("strategy", false, kDomainStrategies);
    dnsRouteOptionFields(o);
  } else if (action == "route-options") {
    dnsRouteOptionFields(o);
  } else if (action == "reject") {
    o.string("method", false, {"default", "drop"});
    o.boolean("no_drop");
  } else if (action == "predefined") {
    o.string("rcode", false, {"NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED"});
    o.listable("answer");
    o.listable("ns");
    o.listable("extra");
  }
}

void Checker::config(const Json& j) {
  Obj o(*this, j, "");
  if (!o.ok()) return;
  o.object("log", [&](Obj& l) {
    l.boolean("disabled");
    l.string("level", false, {"trace", "debug", "info", "warn", "error", "fatal", "panic"});
    l.string("output");
    l.boolean("timestamp");
  });

  std::set<std::string> dnsTags;
  std::vector<std::pair<std::string, std::string>> dnsRefs;       // (where, server tag)
  std::vector<std::pair<std::string, std::string>> outboundRefs;  // (where, outbound tag)
  auto refOutbound = [&](const Json& obj, const char* key, const std::string& where) {
    if (obj.is_object() && obj.contains(key) && obj[key].is_string())
      outboundRefs.emplace_back(where + "/" + key, obj[key].get<std::string>());
  };

  o.object("dns", [&](Obj& d) {
    d.array("servers", [&](const Json& s, const std::string& p) {
      dnsServer(s, p);
      if (s.is_object() && s.contains("tag") && s["tag"].is_string()) {
        if (!dnsTags.insert(s["tag"].get<std::string>()).second) add(p + "/tag", "duplicate DNS server tag");
      }
      refOutbound(s, "detour", p);
    });
    d.array("rules", [&](const Json& r, const std::string& p) {
      dnsRule(r, p);
      if (r.is_object() && r.contains("server") && r["server"].is_string())
        dnsRefs.emplace_back(p + "/server", r["server"].get<std::string>());
    });
    d.string("final");
    if (d.has("final")) dnsRefs.emplace_back(d.at("final"), d.text("final"));
    d.string("strategy", false, kDomainStrategies);
    d.boolean("disable_cache");
    d.boolean("disable_expire");
    d.boolean("independent_cache");
    d.uinteger("cache_capacity");
    d.boolean("reverse_mapping");
    d.string("client_subnet");
  });

  o.array("inbounds", [&](const Json& i, const std::string& p) { inbound(i, p); });

  std::set<std::string> outboundTags;
  o.array("outbounds", [&](const Json& ob, const std::string& p) {
    outbound(ob, p);
    if (!ob.is_object()) return;
    if (ob.contains("tag") && ob["tag"].is_string() &&
        !outboundTags.insert(ob["tag"].get<std::string>()).second)
      add(p + "/tag", "duplicate outbound tag");
    refOutbound(ob, "detour", p);
    if (textOf(ob, "type").value_or(QString()) == QLatin1String("urltest") && ob.contains("outbounds") &&
        ob["outbounds"].is_array()) {
      for (std::size_t i = 0; i < ob["outbounds"].size(); ++i) {
        const Json& m = ob["outbounds"][i];
        if (!m.is_string()) continue;
        if (ob.contains("tag") && m == ob["tag"])
          add(p + "/outbounds/" + std::to_string(i), "a group cannot hold itself");
        outboundRefs.emplace_back(p + "/outbounds/" + std::to_string(i), m.get<std::string>());
      }
    }
  });

  o.object("route", [&](Obj& r) {
    r.array("rules", [&](const Json& rule, const std::string& p) {
      routeRule(rule, p);
      refOutbound(rule, "outbound", p);
    });
    r.string("final");
    if (r.has("final")) outboundRefs.emplace_back(r.at("final"), r.text("final"));
    r.boolean("auto_detect_interface");
    r.boolean("override_android_vpn");
    r.string("default_interface");
    r.uinteger("default_mark");
    r.boolean("find_process");
    if (const Json* v = r.get("default_domain_resolver")) {
      if (v->is_string()) {
        dnsRefs.emplace_back(r.at("default_domain_resolver"), v->get<std::string>());
      } else if (v->is_object()) {
        Obj res(*this, *v, r.at("default_domain_resolver"));
        res.nonEmptyString("server", true);
        res.string("strategy", false, kDomainStrategies);
        if (res.has("server")) dnsRefs.emplace_back(res.at("server"), res.text("server"));
      } else {
        r.problem(r.at("default_domain_resolver"), "expected a server tag or an object");
      }
    }
    r.string("default_network_strategy", false, {"default", "hybrid", "fallback"});
    r.listable("default_network_type", false, {"wifi", "cellular", "ethernet", "other"});
    r.listable("default_fallback_network_type", false, {"wifi", "cellular", "ethernet", "other"});
    r.duration("default_fallback_delay");
  });
  o.finish();

  for (const auto& [where, tag] : outboundRefs)
    if (!outboundTags.count(tag))
      add(where, "no outbound is tagged \"" + tag + "\"", "no outbound has the tag named here");
  for (const auto& [where, tag] : dnsRefs)
    if (!dnsTags.count(tag))
      add(where, "no DNS server is tagged \"" + tag + "\"", "no DNS server has the tag named here");
}

}  // namespace

FormatProblems checkSingBoxConfig(const Json& config) {
  Checker c;
  c.config(config);
  return c.problems;
}

FormatProblems checkSingBoxInbound(const Json& inbound) {
  Checker c;
  c.inbound(inbound, "");
  return c.problems;
}

FormatProblems checkSingBoxOutbound(const Json& outbound) {
  Checker c;
  c.outbound(outbound, "");
  return c.problems;
}

FormatProblems checkSingBoxDnsServer(const Json& server) {
  Checker c;
  c.dnsServer(server, "");
  return c.problems;
}

FormatProblems checkSingBoxDnsRule(const Json& rule) {
  Checker c;
  c.dnsRule(rule, "");
  return c.problems;
}

FormatProblems checkSingBoxRouteRule(const Json& rule) {
  Checker c;
  c.routeRule(rule, "");
  return c.problems;
}

FormatProblems checkSingBoxConfigWithoutValues(const Json& config) {
  Checker c;
  c.config(config);
  return c.plainProblems;
}

}  // namespace zorv::tunnel
