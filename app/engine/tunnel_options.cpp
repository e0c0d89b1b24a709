#include "app/engine/tunnel_options.h"

#include "app/config/remote_config_service.h"
#include "app/engine/link_uri.h"
#include "platform/core/errors.h"
#include "platform/core/regex.h"

namespace zorv {

const TunnelOptions kDefaultTunnelOptions{};

namespace {

// Unlike the configuration's host-name pattern this one allows capitals: users type them.
const Regex& hostRe() {
  static const Regex kHostRe(
      QStringLiteral(R"(^(?=.{1,253}$)(?:[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?\.)+[a-zA-Z]{2,63}$)"));
  return kHostRe;
}

bool isAsciiDigit(QChar c) {
  return c >= u'0' && c <= u'9';
}
bool isHexDigit(QChar c) {
  return isAsciiDigit(c) || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

bool isStrictIpv4(const QString& s) {
  const QStringList parts = s.split(u'.');
  if (parts.size() != 4) return false;
  for (const QString& part : parts) {
    if (part.isEmpty() || part.size() > 3) return false;
    for (QChar c : part)
      if (!isAsciiDigit(c)) return false;
    if (part.toInt() > 255) return false;
  }
  return true;
}

// Loose on purpose: the number of groups and embedded IPv4 forms are left to the engine.
bool isLooseIpv6(QString s) {
  if (s.startsWith(u'[') && s.endsWith(u']')) s = s.mid(1, s.size() - 2);
  if (!s.contains(u':')) return false;
  if (s.count(QStringLiteral("::")) > 1) return false;
  for (const QString& part : s.split(u':')) {
    if (part.isEmpty()) continue;
    if (part.size() > 4) return false;
    for (QChar c : part)
      if (!isHexDigit(c)) return false;
  }
  return true;
}

}  // namespace

bool isUsableDnsHost(const QString& text) {
  const QString s = text.trimmed();
  if (s.isEmpty()) return false;
  return isStrictIpv4(s) || isLooseIpv6(s) || hostRe().test(s);
}

std::optional<QString> TunnelOptions::singBoxDnsHost() const {
  const QString text = customDns.trimmed();
  if (text.isEmpty()) return std::nullopt;
  if (text.startsWith(QLatin1String("https://"))) {
    QString host;
    try {
      host = parseLinkUri(text).host;  // without port, path or brackets
    } catch (const FormatError&) {
      return std::nullopt;
    }
    if (host.isEmpty() || !isUsableDnsHost(host)) return std::nullopt;
    return host;
  }
  if (!isUsableDnsHost(text)) return std::nullopt;
  return text;
}

int TunnelConfig::mtu() const {
  return _service ? _service->tunnelMtu : _fixedMtu;
}

Json TunnelConfig::toSingBoxInbound() const {
  Json inbound = Json::object();
  inbound["type"] = "tun";
  inbound["tag"] = "tun-in";
  inbound["address"] = Json::array({"172.19.0.1/30"});
  inbound["mtu"] = mtu();
  inbound["auto_route"] = true;
  inbound["strict_route"] = true;
  inbound["stack"] = "gvisor";
  return inbound;
}

}  // namespace zorv
