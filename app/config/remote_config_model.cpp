#include "app/config/remote_config_model.h"

#include "app/config/builtin_credentials.h"
#include "app/config/service_constants.h"
#include "app/config/validators.h"
#include "platform/core/text.h"

#include <QSet>
#include <cmath>
#include <limits>

namespace zorv {

namespace {

constexpr int kMaxConnectIps = 16;

std::optional<std::int64_t> rounded(const Json& obj, const char* key) {
  return roundedConfigNumber(obj, key);
}

std::int64_t clampTo(std::int64_t v, std::int64_t lo, std::int64_t hi) {
  return v < lo ? lo : (v > hi ? hi : v);
}

// A port in 1..65535, or nothing.
std::optional<int> portIn(std::int64_t v) {
  if (v < 1 || v > 65535) return std::nullopt;
  return static_cast<int>(v);
}

int premiumPortOf(const Json& obj) {
  return portIn(rounded(obj, "premium_port").value_or(0)).value_or(0);
}

QString withLeadingSlash(const QString& path) {
  return path.startsWith(QLatin1Char('/')) ? path : QLatin1Char('/') + path;
}

// The certificate under "cert", or "certificate" when "cert" is absent.
QString certOf(const Json& obj) {
  const Json* v = member(obj, "cert");
  if (!v || v->is_null()) v = member(obj, "certificate");
  if (!v) return {};
  if (v->is_string()) {
    // The blocks of one configuration mostly pin the same certificate: check each text once.
    thread_local std::string lastText;
    thread_local QString lastPem;
    const std::string& raw = v->get_ref<const std::string&>();
    if (raw != lastText) {
      lastPem = _plausiblePem(fromStd(raw));
      lastText = raw;
    }
    return lastPem;
  }
  const std::optional<QString> text = textOf(*v);
  return text ? _plausiblePem(*text) : QString();
}

// Public addresses of a "connect_ips" array: trimmed, first occurrence kept, at most 16.
QStringList connectIpsOf(const Json& obj) {
  QStringList out;
  const Json* arr = arrayAt(obj, "connect_ips");
  if (!arr) return out;
  for (const Json& e : *arr) {
    const std::optional<QString> text = textOf(e);
    if (!text) continue;
    const QString ip = text->trimmed();
    if (!_isPublicIpv4(ip) || out.contains(ip)) continue;
    out.append(ip);
    if (out.size() >= kMaxConnectIps) break;
  }
  return out;
}

QString printed(const Json& v) {
  return v.is_string() ? fromStd(v.get_ref<const std::string&>()) : fromStd(v.dump());
}

}  // namespace

std::optional<std::int64_t> roundedConfigNumber(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (!v || !v->is_number()) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  const double d = v->get<double>();
  if (std::isnan(d)) return std::nullopt;
  const double r = std::round(d);  // halves away from zero
  // Compared as doubles first: casting an out-of-range double is undefined.
  if (r >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (r < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

RemoteServer RemoteServer::fromJson(const Json& v) {
  RemoteServer s;
  if (!v.is_object()) return s;
  s.id = textOr(v, "id", QString());
  if (auto flag = textOf(v, "flag")) s.flag = *flag;
  if (auto city = textOf(v, "city"))
    s.city = *city;
  else
    s.city = textOr(v, "label", QString());
  if (const Json* names = objectAt(v, "city_i18n"))
    for (auto it = names->begin(); it != names->end(); ++it)
      s.cityI18n.insert(fromStd(it.key()), printed(it.value()));
  s.ping = rounded(v, "ping").value_or(0);
  s.link = textOr(v, "link", QString());
  if (auto transport = textOf(v, "transport")) s.transport = *transport;
  s.regionGroup = textOr(v, "region_group", QString());
  return s;
}

std::optional<WebproxyConfig> WebproxyConfig::fromJson(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  WebproxyConfig c;
  c.sni = textOr(v, "sni", QString()).trimmed().toLower();
  if (c.sni.isEmpty() || !c.sni.contains(QLatin1Char('.'))) return std::nullopt;
  const auto port = portIn(rounded(v, "port").value_or(8443));
  if (!port) return std::nullopt;
  c.port = *port;
  c.premiumPort = premiumPortOf(v);
  c.path = withLeadingSlash(textOr(v, "path", QStringLiteral("/live/stream")));
  c.connectIps = connectIpsOf(v);
  return c;
}

WebproxyConfig WebproxyConfig::builtinDefault() {
  WebproxyConfig c;
  c.sni = service::builtinWebproxyHost();
  c.port = 8443;
  c.premiumPort = 443;
  c.path = QStringLiteral("/live/stream");
  c.connectIps = service::builtinWebproxyConnectIps();
  return c;
}

std::optional<XhttpConfig> XhttpConfig::fromJson(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  XhttpConfig c;
  c.server = textOr(v, "server", QString());
  if (c.server.isEmpty()) return std::nullopt;
  const auto port = portIn(rounded(v, "port").value_or(8448));
  if (!port) return std::nullopt;
  c.port = *port;
  c.premiumPort = premiumPortOf(v);
  c.sni = textOr(v, "sni", service::defaultTlsServerName());
  c.path = withLeadingSlash(textOr(v, "path", QStringLiteral("/xh")));
  c.cert = certOf(v);
  if (c.cert.isEmpty()) return std::nullopt;
  return c;
}

std::optional<TuicConfig> TuicConfig::fromJson(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  TuicConfig c;
  c.server = textOr(v, "server", QString());
  if (c.server.isEmpty()) return std::nullopt;
  const auto port = portIn(rounded(v, "port").value_or(8446));
  if (!port) return std::nullopt;
  c.port = *port;
  c.premiumPort = premiumPortOf(v);
  c.sni = textOr(v, "sni", service::defaultTlsServerName());
  c.cert = certOf(v);
  if (c.cert.isEmpty()) return std::nullopt;
  return c;
}

std::optional<ShadowsocksConfig> ShadowsocksConfig::fromJson(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  ShadowsocksConfig c;
  c.server = textOr(v, "server", QString()).trimmed();
  if (c.server.isEmpty()) return std::nullopt;
  const auto port = portIn(rounded(v, "port").value_or(0));
  if (!port) return std::nullopt;
  c.port = *port;
  c.premiumPort = premiumPortOf(v);
  c.method = textOr(v, "method", QString()).trimmed();
  if (c.method != QLatin1String(kShadowsocksMethod)) return std::nullopt;
  c.password = textOr(v, "password", QString());
  if (c.password.isEmpty()) return std::nullopt;
  const std::optional<QByteArray> key = base64DecodeStrict(c.password);
  if (!key || key->size() != 16) return std::nullopt;
  return c;
}

ShadowsocksConfig ShadowsocksConfig::builtinDefault() {
  ShadowsocksConfig c;
  c.server = service::builtinShadowsocksServer();
  c.port = 8388;
  c.premiumPort = 8389;
  c.method = QString::fromLatin1(kShadowsocksMethod);
  c.password = builtinShadowsocksKey();
  return c;
}

std::optional<Hysteria2Config> Hysteria2Config::fromJson(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  Hysteria2Config c;
  c.server = textOr(v, "server", QString());
  if (c.server.isEmpty()) return std::nullopt;
  // Port 0 is kept; beyond 16 bits the engine would refuse the whole configuration.
  const std::int64_t port = rounded(v, "port").value_or(443);
  if (port < 0 || port > 65535) return std::nullopt;
  c.port = static_cast<int>(port);
  c.premiumPort = premiumPortOf(v);
  c.password = textOr(v, "password", QString());
  if (c.password.isEmpty()) return std::nullopt;
  c.obfs = textOr(v, "obfs", QString());
  c.sni = textOr(v, "sni", service::defaultTlsServerName());
  c.cert = certOf(v);
  return c;
}

QString Hysteria2Config::_plausiblePem(const QString& text) {
  return zorv::_plausiblePem(text);
}

std::optional<CdnFront> CdnFront::fromJson(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  CdnFront f;
  f.hostname = textOr(v, "hostname", QString()).trimmed().toLower();
  if (!isValidHostName(f.hostname)) return std::nullopt;
  if (auto w = rounded(v, "weight")) f.weight = static_cast<int>(clampTo(*w, 1, 1000));
  f.connectIps = connectIpsOf(v);
  return f;
}

std::optional<LiveRoute> LiveRoute::fromJson(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  LiveRoute r;
  r.transport = textOr(v, "transport", QString()).trimmed().toLower();
  if (!isTransportName(r.transport)) return std::nullopt;
  r.serverId = textOr(v, "server_id", QString()).trimmed();
  if (r.serverId.isEmpty()) return std::nullopt;
  r.ip = textOr(v, "ip", QString()).trimmed();
  if (!_isPublicIpv4(r.ip)) return std::nullopt;
  r.kbps = static_cast<int>(clampTo(rounded(v, "kbps").value_or(0), 0, 1000000));
  r.age = std::chrono::seconds(clampTo(rounded(v, "age_s").value_or(0), 0, 86400));
  r.admin = textOf(v, "src") == QStringLiteral("admin");
  return r;
}

NodeTransports NodeTransports::fromJson(const Json& v) {
  NodeTransports t;
  if (!v.is_object()) return t;
  const Json null;
  const auto at = [&](const char* key) -> const Json& {
    const Json* m = member(v, key);
    return m ? *m : null;
  };
  t.shadowsocks = ShadowsocksConfig::fromJson(at("shadowsocks"));
  t.hysteria2 = Hysteria2Config::fromJson(at("hysteria2"));
  t.tuic = TuicConfig::fromJson(at("tuic"));
  t.xhttp = XhttpConfig::fromJson(at("xhttp"));
  t.webproxy = WebproxyConfig::fromJson(at("webproxy"));
  return t;
}

}  // namespace zorv
