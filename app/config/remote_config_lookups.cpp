// The small questions the rest of the client asks of the configuration, with their fallbacks.
// All are synchronous reads; none changes state.

#include <algorithm>

#include "app/config/builtin_entries.h"
#include "app/config/remote_config_service.h"
#include "app/config/service_constants.h"
#include "app/config/endpoint_assignment.h"

namespace zorv {

ShadowsocksConfig RemoteConfigService::shadowsocksFor(const QString& nodeId) const {
  if (const NodeTransports* n = _nodeTransports.get(nodeId); n && n->shadowsocks) return *n->shadowsocks;
  return shadowsocks;
}

std::optional<Hysteria2Config> RemoteConfigService::hysteria2For(const QString& nodeId) const {
  if (const NodeTransports* n = _nodeTransports.get(nodeId); n && n->hysteria2) return n->hysteria2;
  return hysteria2;
}

std::optional<TuicConfig> RemoteConfigService::tuicFor(const QString& nodeId) const {
  if (const NodeTransports* n = _nodeTransports.get(nodeId); n && n->tuic) return n->tuic;
  return tuic;
}

std::optional<XhttpConfig> RemoteConfigService::xhttpFor(const QString& nodeId) const {
  if (const NodeTransports* n = _nodeTransports.get(nodeId); n && n->xhttp) return n->xhttp;
  return xhttp;
}

WebproxyConfig RemoteConfigService::webproxyFor(const QString& nodeId) const {
  if (const NodeTransports* n = _nodeTransports.get(nodeId); n && n->webproxy) return *n->webproxy;
  return webproxy;
}

std::optional<QStringList> RemoteConfigService::entryIpsFor(const QString& nodeId) const {
  // Once a configuration lists any node, it speaks for all of them: no per-node fallback.
  if (!entryIps.empty()) {
    if (const QStringList* list = entryIps.get(nodeId)) return *list;
    return std::nullopt;
  }
  return builtinEntryIpsFor(nodeId);
}

const RemoteConfigService::EntryOwners& RemoteConfigService::entryOwners() const {
  EntryOwners& o = _entryOwners;
  if (o.built && o.entryIpsRevision == entryIps.revision() && o.entryPoolRevision == entryPool.revision())
    return o;
  o.nodeOf.clear();
  // Entry lists first, each in map order; the first node to list an address keeps it.
  for (const NodeIpMap* map : {&entryIps, &entryPool})
    for (const auto& [node, list] : *map)
      for (const QString& address : list) o.nodeOf.try_emplace(address, node);
  o.entryIpsRevision = entryIps.revision();
  o.entryPoolRevision = entryPool.revision();
  o.built = true;
  return o;
}

std::optional<QString> RemoteConfigService::nodeForEntryIp(const QString& address) const {
  if (address.isEmpty()) return std::nullopt;
  const EntryOwners& owners = entryOwners();
  const auto it = owners.nodeOf.find(address);
  if (it == owners.nodeOf.end()) return std::nullopt;
  return it->second;
}

std::optional<QString> RemoteConfigService::probeUriFor(const QString& nodeId) const {
  const std::optional<QStringList> ips = entryIpsFor(nodeId);
  if (!ips || ips->isEmpty()) return std::nullopt;
  const QStringList dialable = dialablePool(*ips);
  if (dialable.isEmpty()) return std::nullopt;
  // Entry lists are stored as they arrived; a blank around the address would break the URL.
  return QStringLiteral("http://") + dialable.first().trimmed() + QStringLiteral(":8080/ping");
}

std::optional<RemoteServer> RemoteConfigService::serverFor(const QString& serverId) const {
  for (const RemoteServer& s : servers)
    if (s.id == serverId) return s;
  return std::nullopt;
}

QString RemoteConfigService::groupIdForRegion(const QString& regionName) {
  // Every configured server is slugged for the node rows, so this walks the name once. ASCII
  // names (nearly all) are lowered letter by letter; any other name takes the full Unicode
  // lowering first, which may change its length (a capital dotted I becomes "i" and a
  // combining dot).
  bool ascii = true;
  for (QChar c : regionName) {
    if (c.unicode() >= 0x80) {
      ascii = false;
      break;
    }
  }
  const QString lower = ascii ? regionName : regionName.toLower();
  static const QString kPrefix = QStringLiteral("grp:");
  QString id;
  id.reserve(kPrefix.size() + lower.size());
  id.append(kPrefix);
  // A run of other characters becomes one "-", written only once a kept character follows a
  // kept one, so the slug never starts or ends with "-".
  bool inRun = false;
  for (QChar c : lower) {
    char16_t u = c.unicode();
    if (u >= u'A' && u <= u'Z') u = static_cast<char16_t>(u + (u'a' - u'A'));
    if ((u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9')) {
      if (inRun && id.size() > kPrefix.size()) id.append(QLatin1Char('-'));
      inRun = false;
      id.append(QChar(u));
    } else {
      inRun = true;
    }
  }
  return id;
}

QList<RemoteServer> RemoteConfigService::groupMembersServers(const QString& groupId) const {
  QList<RemoteServer> out;
  for (const RemoteServer& s : servers)
    if (!s.regionGroup.isEmpty() && groupIdForRegion(s.regionGroup) == groupId) out.append(s);
  return out;
}

QStringList RemoteConfigService::groupMembers(const QString& groupId) const {
  if (!groupId.startsWith(QLatin1String("grp:"))) return {};
  QStringList ids;
  for (const RemoteServer& s : groupMembersServers(groupId)) ids.append(s.id);
  return ids;
}

bool RemoteConfigService::cdnEnabled() const {
  return cdnMode != QLatin1String("off") && !cdnFallbackLink.isEmpty();
}

bool RemoteConfigService::cdnForced() const {
  return cdnMode == QLatin1String("force") && !cdnFallbackLink.isEmpty();
}

bool RemoteConfigService::cdnMux() const {
  return cdnMuxV1 && !cdnMuxUuid.isEmpty() && !cdnMuxHosts.empty();
}

QStringList RemoteConfigService::cdnProbeAddresses() const {
  if (!_cdnProbeAddresses.isEmpty()) return _cdnProbeAddresses;
  const QStringList& builtin = builtinCdnProbeAddresses();
  const QString host = payloadProbeHost.trimmed().toLower();
  const CdnFront* front = nullptr;
  for (const CdnFront& f : cdnFronts) {
    if (f.hostname == host && !f.connectIps.isEmpty()) {
      front = &f;
      break;
    }
  }
  if (!front) return builtin;
  // The payload host's own front addresses first, alternating with the CDN's anycast pair.
  QStringList out;
  const qsizetype rounds = std::max<qsizetype>(front->connectIps.size(), 2);
  for (qsizetype i = 0; i < rounds; ++i) {
    if (i < front->connectIps.size() && !out.contains(front->connectIps[i])) out.append(front->connectIps[i]);
    if (i < 2 && i < builtin.size() && !out.contains(builtin[i])) out.append(builtin[i]);
  }
  return out;
}

QString RemoteConfigService::forcedTransportFor(const QString& deviceKey) const {
  if (deviceKey.isEmpty()) return {};
  return forceTransportDevices.value(deviceKey);
}

QString RemoteConfigService::subscriptionUrl(const QString& deviceId) {
  QString url = QStringLiteral("https://") + service::apiGatewayHost() + QStringLiteral("/v1/config");
  const QString tail = QStringLiteral("/config");
  url.chop(tail.size());
  return url + QStringLiteral("/sub/") + deviceId;
}

}  // namespace zorv
