#include "app/config/remote_config_service.h"

#include "app/config/connect_log.h"
#include "app/config/service_constants.h"
#include "app/config/validators.h"
#include "platform/core/async.h"
#include "platform/core/clock.h"
#include "platform/core/regex.h"

#include <QSet>
#include <cmath>
#include <utility>

namespace zorv {

namespace {

constexpr int kMaxLiveRoutes = 6;

std::unique_ptr<RemoteConfigService>& holder() {
  static std::unique_ptr<RemoteConfigService> service;
  return service;
}

bool isCountryCode(const QString& cc) {
  static const Regex kCc(QStringLiteral("^[a-z]{2}$"));
  return kCc.test(cc);
}

const Json* stringAt(const Json& obj, const char* key) {
  const Json* m = member(obj, key);
  return m && m->is_string() ? m : nullptr;
}

QString stringOf(const Json& v) {
  return fromStd(v.get_ref<const std::string&>());
}

// The text of each element of an array, trimmed and lower-cased, kept when `keep` says so,
// first occurrence only, in array order.
template <typename Keep>
QStringList normalisedNames(const Json& arr, Keep keep) {
  QStringList out;
  for (const Json& e : arr) {
    const std::optional<QString> text = textOf(e);
    if (!text) continue;
    const QString name = text->trimmed().toLower();
    if (keep(name) && !out.contains(name)) out.append(name);
  }
  return out;
}

template <typename Config>
void replaceWhenValid(const Json& config, const char* key, Config& field) {
  if (const Json* block = objectAt(config, key))
    if (auto parsed = std::remove_reference_t<decltype(*field)>::fromJson(*block)) field = std::move(*parsed);
}

}  // namespace

RemoteConfigService::RemoteConfigService(Collaborators c)
    : _clock(c.clock ? std::move(c.clock) : [] { return zorv::clock().nowMs(); }),
      _log(c.log ? std::move(c.log) : [](const QString& line) { ConnectLog::add(line); }),
      _registerSecrets(c.registerSecrets ? std::move(c.registerSecrets)
                                         : [](const QStringList& s) { ConnectLog::registerSecrets(s); }),
      _preferences(c.preferences),
      healthProbeUrl(defaultHealthProbeUrl()),
      payloadProbeHost(defaultPayloadProbeHost()) {}

RemoteConfigService& RemoteConfigService::instance() {
  auto& s = holder();
  if (!s) s.reset(new RemoteConfigService(Collaborators{}));
  return *s;
}

void RemoteConfigService::resetForTesting(Collaborators collaborators) {
  holder().reset(new RemoteConfigService(std::move(collaborators)));
  _cachedBuild = -1;
  _cachedVersion.clear();
}

PreferenceStore& RemoteConfigService::prefs() const {
  return _preferences ? *_preferences : preferences();
}

bool RemoteConfigService::_isDottedQuad(const QString& text) {
  return zorv::_isDottedQuad(text);
}
bool RemoteConfigService::isValidHealthProbeUrl(const QString& url) {
  return zorv::isValidHealthProbeUrl(url);
}
bool RemoteConfigService::isValidPayloadProbeHost(const QString& host) {
  return zorv::isValidPayloadProbeHost(host);
}
QString RemoteConfigService::defaultPayloadProbeHost() {
  return service::payloadHost();
}

bool RemoteConfigService::configWouldDowngradeCountry(const QString& incomingCc, bool placedByIp,
                                                      const QString& storedCc, bool incomingPlacedByIp) {
  return placedByIp && !incomingPlacedByIp && !incomingCc.isEmpty() && !storedCc.isEmpty() &&
         incomingCc != storedCc;
}

void RemoteConfigService::adoptInstallKey(const QString& key) {
  if (_installKey.isEmpty() && !key.isEmpty()) _installKey = key;
}

bool RemoteConfigService::_apply(const Json& config, bool trusted) {
  // Callers hand over decoded objects; anything else is not a configuration and changes nothing.
  if (!config.is_object()) return false;

  egressIp.clear();

  const Json* ccValue = stringAt(config, "cc");
  const QString incomingCc = ccValue ? stringOf(*ccValue).trimmed().toLower() : QString();
  const std::optional<QString> ccSrc = textOf(config, "cc_src");
  const bool incomingPlacedByIp = ccSrc == QStringLiteral("ip");
  if (configWouldDowngradeCountry(incomingCc, _placedByIp, cc, incomingPlacedByIp)) {
    // The incoming country may come from a relay: only a plain country code reaches the log.
    const auto shown = [](const QString& c) { return isCountryCode(c) ? c : QStringLiteral("?"); };
    _log(QStringLiteral(
             "config: ignored — it is %1's, and the backend could not place this request (it went out "
             "through the tunnel). We were placed in %2 and keep that until a direct fetch says otherwise")
             .arg(shown(incomingCc), shown(cc)));
    return false;
  }

  if (auto mtu = roundedConfigNumber(config, "tunnel_mtu"))
    tunnelMtu = static_cast<int>(std::clamp<std::int64_t>(*mtu, 576, 9000));

  if (trusted) {
    if (const Json* arr = arrayAt(config, "servers")) {
      QList<RemoteServer> list;
      for (const Json& e : *arr) {
        if (!e.is_object()) continue;
        RemoteServer s = RemoteServer::fromJson(e);
        if (!s.id.isEmpty()) list.append(std::move(s));
      }
      servers = std::move(list);
    }
  }

  if (const Json* obj = objectAt(config, "entry_ips")) {
    NodeIpMap map;
    for (auto it = obj->begin(); it != obj->end(); ++it) {
      if (!it.value().is_array() || it.value().empty()) continue;
      QStringList ips;
      for (const Json& e : it.value())
        if (auto text = textOf(e)) ips.append(*text);
      map.set(fromStd(it.key()), ips);
    }
    if (trusted) {
      _noteEntrySeen(map);
      entryIps = map;
      _trustedEntryIps = std::move(map);
    } else {
      NodeIpMap narrowed = _narrowEntryIps(map);
      _noteUntrustedEntrySeen(narrowed);
      if (!narrowed.empty()) entryIps = std::move(narrowed);
    }
  }

  if (!trusted) {
    applyUntrustedRest(config);
    return true;
  }
  applyTrustedRest(config);
  _publishSecretsToTheTrail();
  return true;
}

std::optional<bool> RemoteConfigService::_applyText(const QString& text, bool trusted) {
  const std::optional<Json> config = parseJson(text);
  if (!config || !config->is_object()) return std::nullopt;
  return _apply(*config, trusted);
}

// A relayed configuration may only narrow what the gateway gave.
void RemoteConfigService::applyUntrustedRest(const Json& config) {
  if (const Json* arr = arrayAt(config, "transport_chain")) {
    const QStringList chain =
        normalisedNames(*arr, [this](const QString& n) { return transportChain.contains(n); });
    if (chain.contains(QStringLiteral("reality"))) transportChain = chain;
  }
  if (const Json* arr = arrayAt(config, "cdn_fronts")) {
    QSet<QString> named;
    for (const Json& e : *arr)
      if (e.is_object()) named.insert(textOr(e, "hostname", QString()).trimmed().toLower());
    QList<CdnFront> kept;
    for (const CdnFront& f : std::as_const(cdnFronts))
      if (named.contains(f.hostname)) kept.append(f);
    cdnFronts = std::move(kept);
  }
  if (const Json* link = stringAt(config, "cdn_fallback_link"))
    if (stringOf(*link).trimmed().isEmpty()) cdnFallbackLink.clear();
}

void RemoteConfigService::applyTrustedRest(const Json& config) {
  if (const Json* obj = objectAt(config, "entry_pool")) {
    NodeIpMap pool;
    for (auto it = obj->begin(); it != obj->end(); ++it) {
      QStringList ips;
      if (it.value().is_array())
        for (const Json& e : it.value())
          if (auto text = textOf(e)) {
            const QString ip = text->trimmed();
            if (_isPublicIpv4(ip) && !ips.contains(ip)) ips.append(ip);
          }
      if (!ips.isEmpty()) pool.set(fromStd(it.key()), ips);
    }
    hasEntryPool = !pool.empty();
    _transportPools = _parseTransportPools(config, pool);
    entryPool = std::move(pool);
  } else {
    hasEntryPool = false;
    _transportPools.clear();
  }

  entryRotate = isTrue(config, "entry_rotate");

  if (const Json* arr = arrayAt(config, "utls_fp_pool")) {
    static const QStringList kFingerprints = {QStringLiteral("chrome"),  QStringLiteral("firefox"),
                                              QStringLiteral("safari"),  QStringLiteral("ios"),
                                              QStringLiteral("android"), QStringLiteral("edge"),
                                              QStringLiteral("random"),  QStringLiteral("randomized")};
    QStringList pool = normalisedNames(*arr, [](const QString& n) { return kFingerprints.contains(n); });
    utlsFpPool = pool.isEmpty() ? QStringList{QStringLiteral("chrome")} : pool;
  }

  if (const Json* obj = objectAt(config, "tls_fragment"))
    tlsFragment = isTrue(*obj, "enabled") ? std::optional<Json>(*obj) : std::nullopt;

  if (const Json* s = stringAt(config, "cdn_ech")) cdnEch = stringOf(*s).trimmed();

  if (const Json* s = stringAt(config, "cdn_mode")) {
    const QString mode = stringOf(*s).trimmed().toLower();
    if (mode == QLatin1String("off") || mode == QLatin1String("auto") || mode == QLatin1String("force"))
      cdnMode = mode;
  }

  if (const Json* s = stringAt(config, "cdn_fallback_link")) cdnFallbackLink = stringOf(*s);

  if (const Json* arr = arrayAt(config, "cdn_fronts")) {
    QList<CdnFront> fronts;
    QSet<QString> seen;
    for (const Json& e : *arr)
      if (auto f = CdnFront::fromJson(e); f && !seen.contains(f->hostname)) {
        seen.insert(f->hostname);
        fronts.append(std::move(*f));
      }
    cdnFronts = std::move(fronts);
  }

  const std::optional<QString> ccSrc = textOf(config, "cc_src");
  if (const Json* s = stringAt(config, "cc")) {
    const QString incoming = stringOf(*s).trimmed().toLower();
    if (isCountryCode(incoming) && ccSrc != QStringLiteral("hint")) cc = incoming;
  }

  if (const Json* s = stringAt(config, "egress_ip")) {
    const QString ip = stringOf(*s).trimmed();
    if (zorv::_isDottedQuad(ip)) egressIp = ip;
  }

  if (const Json* s = stringAt(config, "cc_src"); s && stringOf(*s) == QLatin1String("ip")) {
    _placedByIp = true;
    if (isCountryCode(cc)) detach(_savePlacedCc(cc), QStringLiteral("config: save placed country"));
  }

  if (const Json* arr = arrayAt(config, "live_routes")) {
    QList<LiveRoute> routes;
    QSet<std::pair<QString, QString>> seen;
    for (const Json& e : *arr) {
      if (routes.size() >= kMaxLiveRoutes) break;
      auto r = LiveRoute::fromJson(e);
      if (!r) continue;
      const auto key = std::make_pair(r->transport, r->serverId);
      if (seen.contains(key)) continue;
      seen.insert(key);
      routes.append(std::move(*r));
    }
    liveRoutes = std::move(routes);
  }

  replaceWhenValid(config, "hysteria2", hysteria2);
  if (const Json* block = objectAt(config, "shadowsocks"))
    if (auto parsed = ShadowsocksConfig::fromJson(*block)) shadowsocks = std::move(*parsed);
  replaceWhenValid(config, "tuic", tuic);
  replaceWhenValid(config, "xhttp", xhttp);
  if (const Json* block = objectAt(config, "webproxy"))
    if (auto parsed = WebproxyConfig::fromJson(*block)) {
      webproxy = std::move(*parsed);
      webproxyFromConfig = true;
    }

  if (const Json* obj = objectAt(config, "node_transports")) {
    OrderedMap<QString, NodeTransports> nodes;
    for (auto it = obj->begin(); it != obj->end(); ++it) {
      const QString node = fromStd(it.key()).trimmed();
      if (node.isEmpty() || !it.value().is_object()) continue;
      NodeTransports t = NodeTransports::fromJson(it.value());
      if (t.webproxy) webproxyFromConfig = true;
      if (t.hasAny()) nodes.set(node, std::move(t));
    }
    _nodeTransports = std::move(nodes);
  }

  if (const Json* arr = arrayAt(config, "transport_chain")) {
    const QStringList chain = normalisedNames(*arr, isTransportName);
    if (chain.contains(QStringLiteral("reality"))) transportChain = chain;
  }

  hy2Android = isTrue(config, "hy2_android");
  xhttpAndroid = isTrue(config, "xhttp_android");
  xhttpApple = isTrue(config, "xhttp_apple");
  neSelfHeal = isTrue(config, "ne_self_heal");
  neKeepEngineAwake = member(config, "ne_keep_engine_awake")
                          ? std::optional<bool>(isTrue(config, "ne_keep_engine_awake"))
                          : std::nullopt;

  if (const Json* s = stringAt(config, "health_probe_url")) {
    const QString url = stringOf(*s).trimmed();
    healthProbeUrl = zorv::isValidHealthProbeUrl(url) ? url : defaultHealthProbeUrl();
  }
  if (const Json* s = stringAt(config, "payload_probe_host")) {
    const QString host = stringOf(*s).trimmed();
    payloadProbeHost = zorv::isValidPayloadProbeHost(host) ? host : defaultPayloadProbeHost();
  }

  if (const Json* arr = arrayAt(config, "cdn_probe_addresses")) {
    QStringList addresses;
    for (const Json& e : *arr) {
      if (!e.is_string()) continue;
      const QString a = stringOf(e).trimmed();
      if (!a.isEmpty() && isIpLiteral(a)) addresses.append(a);
    }
    _cdnProbeAddresses = addresses;
  }

  tuicAndroid = isTrue(config, "tuic_android");
  hasTrustedConfig = true;

  const Json* udpMode = stringAt(config, "android_udp_mode");
  androidUdpMode = udpMode && stringOf(*udpMode).trimmed().toLower() == QLatin1String("udpgw")
                       ? QStringLiteral("udpgw")
                       : QStringLiteral("socks5");
  androidFailover = isTrue(config, "android_failover");

  const auto presentSwitch = [&config](const char* key, bool& field) {
    if (member(config, key)) field = isTrue(config, key);
  };
  presentSwitch("dead_tunnel_failover", deadTunnelFailover);
  presentSwitch("dead_tunnel_failover_win", deadTunnelFailoverWin);
  reportViaNode = isTrue(config, "report_via_node");
  neFailoverTransports = isTrue(config, "ne_failover_transports");
  presentSwitch("ne_health_failover", neHealthFailover);
  presentSwitch("dns_fakeip", dnsFakeip);
  presentSwitch("tun_ipv6", tunIpv6);
  presentSwitch("cdn_tls_fragment_v2", cdnTlsFragmentV2);
  presentSwitch("cdn_mux_v1", cdnMuxV1);

  if (const Json* s = stringAt(config, "cdn_mux_uuid")) cdnMuxUuid = stringOf(*s).trimmed();

  if (const Json* obj = objectAt(config, "force_transport_devices")) {
    OrderedMap<QString, QString> devices;
    for (auto it = obj->begin(); it != obj->end(); ++it) {
      const QString device = fromStd(it.key()).trimmed();
      if (device.isEmpty()) continue;
      const QString transport = textOf(it.value()).value_or(QString()).trimmed().toLower();
      if (isTransportName(transport)) devices.set(device, transport);
    }
    forceTransportDevices = std::move(devices);
  }

  if (const Json* obj = objectAt(config, "cdn_mux_hosts")) {
    OrderedMap<QString, QString> hosts;
    for (auto it = obj->begin(); it != obj->end(); ++it) {
      const QString key = fromStd(it.key()).trimmed().toLower();
      if (key.isEmpty()) continue;
      const QString host = textOf(it.value()).value_or(QString()).trimmed().toLower();
      if (isValidHostName(host)) hosts.set(key, host);
    }
    cdnMuxHosts = std::move(hosts);
  }

  if (const Json* n = member(config, "ne_health_interval_s"); n && n->is_number()) {
    // Truncated, not rounded; clamped as a double first so no out-of-range value is cast.
    const double d = n->get<double>();
    if (!std::isnan(d)) neHealthIntervalS = static_cast<int>(std::trunc(std::clamp(d, 2.0, 60.0)));
  }

  presentSwitch("sticky_last_good", stickyLastGood);
}

void RemoteConfigService::_publishSecretsToTheTrail() {
  QStringList secrets;
  const auto add = [&secrets](const QString& s) {
    if (!s.isEmpty()) secrets.append(s);
  };
  add(shadowsocks.password);
  add(hysteria2 ? hysteria2->password : QString());
  add(hysteria2 ? hysteria2->obfs : QString());
  add(cdnMuxUuid);
  add(cdnFallbackLink);
  // Per-node blocks carry their own passwords; the log is shared, so they are masked too.
  for (const auto& [node, t] : _nodeTransports) {
    if (t.shadowsocks) add(t.shadowsocks->password);
    if (t.hysteria2) {
      add(t.hysteria2->password);
      add(t.hysteria2->obfs);
    }
  }
  _registerSecrets(secrets);
}

}  // namespace zorv
