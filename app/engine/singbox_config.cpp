#include "app/engine/singbox_config.h"

#include <QSet>
#include <algorithm>

#include "app/config/connect_log.h"
#include "app/config/remote_config_service.h"
#include "app/config/service_constants.h"
#include "app/config/endpoint_assignment.h"
#include "app/engine/engine_load_checks.h"
#include "app/engine/group_trace.h"
#include "app/engine/outbound_writers.h"
#include "platform/core/crypto.h"
#include "platform/core/errors.h"

namespace zorv {

namespace {

const QString kReality = QStringLiteral("reality");
const QString kCdn = QStringLiteral("cdn");
const QString kShadowsocks = QStringLiteral("shadowsocks");
const QString kHysteria2 = QStringLiteral("hysteria2");
const QString kTuic = QStringLiteral("tuic");
const QString kXhttp = QStringLiteral("xhttp");
const QString kWebproxy = QStringLiteral("webproxy");

QString textOrNull(const Json& obj, const char* key) {
  return textOf(obj, key).value_or(QStringLiteral("null"));
}

QString nestedText(const Json& obj, const char* outer, const char* inner) {
  const Json* o = objectAt(obj, outer);
  return o ? textOf(*o, inner).value_or(QString()) : QString();
}

// Two outbounds with the same key dial the same thing; the group keeps only the first.
QString endpointKey(const Json& outbound) {
  return QStringList{textOrNull(outbound, "type"), textOrNull(outbound, "server"),
                     textOrNull(outbound, "server_port"), nestedText(outbound, "tls", "server_name"),
                     nestedText(outbound, "transport", "path")}
      .join('|');
}

class Members {
 public:
  void add(Json outbound, const QString& kind) {
    if (static_cast<int>(_list.size()) >= kMaxGroupMembers) return;
    const QString key = endpointKey(outbound);
    if (_keys.contains(key)) return;
    _keys.insert(key);
    _list.push_back(std::move(outbound));
    if (!_kinds.contains(kind)) _kinds << kind;
  }
  int count() const { return static_cast<int>(_list.size()); }
  const std::vector<Json>& list() const { return _list; }
  const QStringList& kinds() const { return _kinds; }

 private:
  std::vector<Json> _list;
  QSet<QString> _keys;
  QStringList _kinds;
};

QStringList priorityTransports(const RemoteConfigService& service, const QString& dialNode) {
  QStringList out;
  for (const LiveRoute& route : service.liveRoutes)
    if (route.serverId == dialNode && !out.contains(route.transport)) out << route.transport;
  for (const QString& t : service.transportChain)
    if (!out.contains(t)) out << t;
  return out;
}

Json routeRules(const SingBoxInputs& in, bool udpTransportActive) {
  Json rules = Json::array();
  rules.push_back({{"action", "sniff"}});
  rules.push_back({{"port", 53}, {"action", "hijack-dns"}});
  if (!(udpTransportActive && in.options.pinned))
    rules.push_back({{"network", "udp"}, {"port", 443}, {"action", "reject"}});
  if (in.options.adBlock)
    rules.push_back({{"domain_suffix", toJsonArray(service::adDomainSuffixes())}, {"action", "reject"}});
  if (!in.bypassDomains.isEmpty())
    rules.push_back({{"domain_suffix", toJsonArray(in.bypassDomains)}, {"outbound", "direct"}});
  return rules;
}

Json dnsSection(const SingBoxInputs& in) {
  Json rules = Json::array();
  if (!in.bypassDomains.isEmpty())
    rules.push_back({{"domain_suffix", toJsonArray(in.bypassDomains)}, {"server", "local"}});
  rules.push_back({{"domain", toJsonArray(service::privateRelayHosts())}, {"action", "reject"}});
  rules.push_back({{"query_type", {"HTTPS", "SVCB"}}, {"action", "reject"}});
  if (in.fakeIp) rules.push_back({{"query_type", {"A", "AAAA"}}, {"server", "fakeip"}});

  const QString remoteHost =
      in.options.singBoxDnsHost().value_or(QString::fromLatin1(service::kRemoteDnsResolverIpv4));
  Json servers = Json::array();
  if (in.fakeIp) servers.push_back({{"type", "fakeip"}, {"tag", "fakeip"}, {"inet4_range", "198.18.0.0/15"}});
  servers.push_back(
      {{"type", "https"}, {"tag", "remote"}, {"server", toStd(remoteHost)}, {"detour", "proxy"}});
  servers.push_back({{"type", "local"}, {"tag", "local"}});
  servers.push_back({{"type", "udp"}, {"tag", "bootstrap"}, {"server", service::kBootstrapDnsResolverIpv4}});

  Json dns = Json::object();
  dns["servers"] = std::move(servers);
  dns["rules"] = std::move(rules);
  if (in.fakeIp) dns["independent_cache"] = true;
  dns["final"] = "remote";
  dns["strategy"] = "ipv4_only";
  return dns;
}

Json directOutbound() {
  return {{"type", "direct"}, {"tag", "direct"}};
}

// A member the engine could not load would take the whole configuration down with it.
bool loadableMember(const ParsedShareLink& link, const QString& tag) {
  const std::optional<QString> field = unloadableLinkField(link);
  if (!field) return true;
  ConnectLog::add(
      QStringLiteral("group: member %1 left out: the engine cannot load its %2").arg(tag, *field));
  return false;
}

QString memberSummary(const Json& m) {
  return textOf(m, "tag").value_or(QString()) + '@' + textOf(m, "server").value_or(QString()) + ':' +
         textOf(m, "server_port").value_or(QStringLiteral("?"));
}

QString fingerprint(const QString& configText, bool withCdn) {
  const auto doc = parseJson(configText);
  if (!doc || !doc->is_object()) return {};
  const Json* outbounds = arrayAt(*doc, "outbounds");
  if (!outbounds) return {};
  QStringList keys;
  for (const Json& o : *outbounds) {
    if (!o.is_object()) continue;
    const QString tag = textOf(o, "tag").value_or(QString());
    const QString type = textOf(o, "type").value_or(QString());
    if (!tag.startsWith(QLatin1String("proxy-"))) continue;
    if (type == QLatin1String("urltest") || type == QLatin1String("selector")) continue;
    if (!withCdn && tag == QLatin1String("proxy-cdn")) continue;
    keys << endpointKey(o);
  }
  if (keys.isEmpty()) return {};
  std::sort(keys.begin(), keys.end());
  return sha256Hex(keys.join(';').toUtf8()).left(16);
}

}  // namespace

SingBoxInputs SingBoxInputs::fromService(const RemoteConfigService& service) {
  SingBoxInputs in;
  in.cdnEch = service.cdnEch;
  in.cdnMux = service.cdnMux();
  in.cdnMuxHosts = service.cdnMuxHosts;
  in.cdnMuxUuid = service.cdnMuxUuid;
  in.tlsFragment = service.cdnTlsFragmentV2;
  in.fakeIp = service.dnsFakeip;
  in.crossTransportGroup = service.neFailoverTransports && service.neHealthFailover;
  in.healthIntervalSeconds = service.neHealthIntervalS;
  return in;
}

Json buildSingBoxConfig(const SingBoxInputs& in, const RemoteConfigService& service) {
  const ParsedShareLink& link = in.link;
  const TunnelOptions& opt = in.options;
  OutboundWriters w(OutboundBuildContext::forDial(link, opt, service));
  const QString& dialNode = w.context().dialNode;
  const QString& credential = w.context().credential;
  const bool hasDeviceCredential = !opt.deviceCredential.isEmpty();

  // 1. The primary.
  std::optional<ShadowsocksConfig> ss;
  if (opt.transport == kShadowsocks) ss = service.shadowsocksFor(dialNode);
  std::optional<Hysteria2Config> hy2 = in.hysteria2Endpoint;
  if (!hy2 && opt.transport == kHysteria2) hy2 = service.hysteria2For(dialNode);
  std::optional<TuicConfig> tuic;
  if (opt.transport == kTuic) tuic = service.tuicFor(dialNode);
  std::optional<XhttpConfig> xhttp;
  if (opt.transport == kXhttp) xhttp = service.xhttpFor(dialNode);
  std::optional<WebproxyConfig> webproxy;
  if (opt.transport == kWebproxy) webproxy = service.webproxyFor(dialNode);

  const bool ssActive = ss.has_value();
  const bool hy2Active = !ssActive && (opt.protocol == QLatin1String("udp") || opt.transport == kHysteria2) &&
                         hy2.has_value() && hasDeviceCredential;
  const bool tuicActive = tuic.has_value() && hasDeviceCredential;
  const bool xhttpActive = xhttp.has_value() && hasDeviceCredential;
  const bool webproxyActive = webproxy.has_value() && hasDeviceCredential;

  Json primary;
  if (ssActive) {
    primary = w.ssOut(*ss, QStringLiteral("proxy"));
  } else if (tuicActive) {
    primary = w.tuicOut(*tuic, QStringLiteral("proxy"));
  } else if (xhttpActive) {
    primary = w.xhttpOut(*xhttp, QStringLiteral("proxy"));
  } else if (webproxyActive) {
    primary = w.webproxyOut(*webproxy, QStringLiteral("proxy"));
  } else if (hy2Active) {
    primary = w.hy2Out(*hy2, QStringLiteral("proxy"));
  } else {
    if (const std::optional<QString> field = unloadableLinkField(link))
      throw FormatError(QStringLiteral("The engine cannot load the share link's %1 value").arg(*field));
    primary = OutboundWriters::_vlessOutbound(link, QStringLiteral("proxy"), in.tlsFragment);
  }

  const bool otherTransportActive = hy2Active || ssActive || tuicActive || xhttpActive;
  const bool realityLink = link.security == kReality && link.type != QLatin1String("ws");
  // A web-proxy dial on a REALITY link is still a web-proxy dial: the group must lead with the
  // transport that was chosen, not with the REALITY links it was chosen to get around.
  const bool realityTcp = !otherTransportActive && !webproxyActive && realityLink;

  QString dialKind;
  if (ssActive)
    dialKind = kShadowsocks;
  else if (tuicActive)
    dialKind = kTuic;
  else if (xhttpActive)
    dialKind = kXhttp;
  else if (webproxyActive)
    dialKind = kWebproxy;
  else if (hy2Active)
    dialKind = kHysteria2;
  else if (realityTcp)
    dialKind = kReality;
  else if (link.type == QLatin1String("ws"))
    dialKind = kCdn;
  else
    dialKind = kReality;

  // 2. ECH and the CDN multiplex carrier.
  // A web-proxy dial on a CDN link still dials the web proxy: the carrier would replace its
  // server, name and path with the mux host's, and the CDN's ECH config is not the proxy's.
  const bool cdnDial = !otherTransportActive && !webproxyActive && link.security != kReality &&
                       link.type == QLatin1String("ws");
  QString cdnEch = in.cdnEch;
  if (!cdnEch.isEmpty() && !isLoadableEchConfig(cdnEch)) {
    ConnectLog::add(QStringLiteral("ech: the configured ECH config is not Base64; dialling without ECH"));
    cdnEch.clear();
  }
  if (cdnDial && !cdnEch.isEmpty() && primary.contains("tls") && primary["tls"].is_object())
    primary["tls"]["ech"] = OutboundWriters::echBlock(cdnEch);
  QString muxHost;
  if (cdnDial && in.cdnMux && !in.cdnMuxUuid.isEmpty())
    muxHost = OutboundWriters::_muxHostFor(link.path, in.cdnMuxHosts);
  std::optional<Json> carrier;
  if (!muxHost.isEmpty()) {
    carrier = OutboundWriters::_muxCarrier(primary, in.cdnMuxUuid, muxHost);
    OutboundWriters::_makeMuxInner(primary);
  }

  // 3 and 4. Routing and DNS.
  const Json rules = routeRules(in, hy2Active || tuicActive || xhttpActive);
  Json dns = dnsSection(in);

  // 5. Outbounds without a group.
  Json outbounds = Json::array();
  outbounds.push_back(primary);
  if (carrier) outbounds.push_back(*carrier);
  outbounds.push_back(directOutbound());

  // 6.
  OrderedMap<QString, int> dialOnly;
  dialOnly.set(dialKind, 1);
  GroupTrace::record(dialOnly);

  // 7. The failover group.
  if (!opt.pinned && !carrier) {
    QList<ParsedShareLink> realityLinks;
    for (const ParsedShareLink& l : QList<ParsedShareLink>{link} + in.failoverLinks)
      if (l.security == kReality && l.type != QLatin1String("ws") && !l.host.isEmpty()) realityLinks << l;
    if (realityTcp && realityLinks.size() >= 2) {
      const QStringList order =
          service.endpointOrder(dialNode, kReality, opt.deviceCredential, w.context().rendezvous.get());
      auto position = [&](const ParsedShareLink& l) {
        const qsizetype at = order.indexOf(l.host);
        return at < 0 ? order.size() : at;
      };
      std::stable_sort(
          realityLinks.begin() + 1, realityLinks.end(),
          [&](const ParsedShareLink& a, const ParsedShareLink& b) { return position(a) < position(b); });
    }

    const bool cross = in.crossTransportGroup && hasDeviceCredential;
    std::optional<ShadowsocksConfig> ssX;
    std::optional<Hysteria2Config> hy2X;
    std::optional<TuicConfig> tuicX;
    std::optional<XhttpConfig> xhttpX;
    if (cross) {
      ssX = service.shadowsocksFor(dialNode);
      hy2X = service.hysteria2For(dialNode);
      tuicX = service.tuicFor(dialNode);
      if (service.xhttpApple) xhttpX = service.xhttpFor(dialNode);
    }
    const QString cdnGroupLink = in.crossTransportGroup ? opt.cdnGroupLink : QString();

    auto orderFor = [&](const QString& kind, const QString* server) {
      QString node = dialNode;
      if (server) node = service.nodeForEntryIp(*server).value_or(dialNode);
      return service.endpointOrder(node, kind, opt.deviceCredential, w.context().rendezvous.get());
    };
    const QStringList ssOrder = orderFor(kShadowsocks, ssX ? &ssX->server : nullptr);
    const QStringList hy2Order = orderFor(kHysteria2, hy2X ? &hy2X->server : nullptr);
    const QStringList tuicOrder = orderFor(kTuic, tuicX ? &tuicX->server : nullptr);
    const QStringList xhttpOrder = orderFor(kXhttp, xhttpX ? &xhttpX->server : nullptr);

    const bool includeReality =
        service.neHealthFailover && !realityLinks.isEmpty() &&
        (opt.realityStillCandidate || (opt.protocol == QLatin1String("udp") && opt.transport.isEmpty()));

    OrderedMap<QString, int> wanted;
    wanted.set(dialKind, 1);
    auto want = [&](const QString& kind, qsizetype count) {
      if (count > wanted.value(kind, 0)) wanted.set(kind, static_cast<int>(count));
    };
    auto atLeastOne = [](qsizetype n) { return std::max<qsizetype>(n, 1); };
    want(kReality, realityTcp || includeReality ? realityLinks.size() : 0);
    want(kCdn, cdnGroupLink.isEmpty() ? 0 : (dialKind == kCdn ? 2 : 1));
    const WebproxyConfig nodeWebproxy = service.webproxyFor(dialNode);
    const bool webproxyUsable = !nodeWebproxy.sni.isEmpty() && !credential.isEmpty();
    want(kWebproxy,
         webproxyUsable && service.webproxyFromConfig ? atLeastOne(nodeWebproxy.connectIps.size()) : 0);
    const bool ssQualifies = ssX && !ssX->server.isEmpty();
    const bool hy2Qualifies = hy2X && !hy2X->server.isEmpty() && !hy2X->cert.isEmpty();
    const bool tuicQualifies = tuicX && !tuicX->server.isEmpty();
    const bool xhttpQualifies = xhttpX && !xhttpX->server.isEmpty();
    want(kShadowsocks, ssQualifies ? atLeastOne(ssOrder.size()) : 0);
    want(kHysteria2, hy2Qualifies ? atLeastOne(hy2Order.size()) : 0);
    want(kTuic, tuicQualifies ? atLeastOne(tuicOrder.size()) : 0);
    want(kXhttp, xhttpQualifies ? atLeastOne(xhttpOrder.size()) : 0);

    const OrderedMap<QString, int> budget =
        planGroupBudget(wanted, dialOnly, priorityTransports(service, dialNode));
    auto budgetFor = [&](const QString& kind) { return budget.value(kind, 0); };

    Members members;
    // A link the engine cannot load is left out and the next one takes its place.
    if (realityTcp) {
      const int n = budget.contains(kReality) ? budgetFor(kReality) : 1;
      for (int i = 0, taken = 0; taken < n && i < realityLinks.size(); ++i) {
        const QString tag = QStringLiteral("proxy-%1").arg(members.count());
        if (!loadableMember(realityLinks[i], tag)) continue;
        members.add(OutboundWriters::_vlessOutbound(realityLinks[i], tag, in.tlsFragment), kReality);
        ++taken;
      }
    } else {
      Json copy = primary;
      copy["tag"] = "proxy-0";
      members.add(std::move(copy), dialKind);
      if (includeReality) {
        const int n = budgetFor(kReality) - (dialKind == kReality ? 1 : 0);
        for (int i = 0, taken = 0; taken < n && i < realityLinks.size(); ++i) {
          const QString tag =
              taken == 0 ? QStringLiteral("proxy-tcp") : QStringLiteral("proxy-tcp-%1").arg(taken);
          if (!loadableMember(realityLinks[i], tag)) continue;
          members.add(OutboundWriters::_vlessOutbound(realityLinks[i], tag, in.tlsFragment), kReality);
          ++taken;
        }
      }
    }

    if (in.crossTransportGroup) {
      const int n = budgetFor(kCdn) - (dialKind == kCdn ? 1 : 0);
      if (n > 0 && !cdnGroupLink.isEmpty()) {
        try {
          const ParsedShareLink cdnLink = parseShareLink(cdnGroupLink);
          if (!cdnLink.host.isEmpty()) {
            Json cdn = OutboundWriters::_vlessOutbound(cdnLink, QStringLiteral("proxy-cdn"), in.tlsFragment);
            const bool sameName =
                nestedText(primary, "tls", "server_name") == nestedText(cdn, "tls", "server_name");
            if (!cdnEch.isEmpty() && sameName && cdnLink.security != kReality &&
                cdnLink.type == QLatin1String("ws") && cdn.contains("tls"))
              cdn["tls"]["ech"] = OutboundWriters::echBlock(cdnEch);
            if (loadableMember(cdnLink, QStringLiteral("proxy-cdn"))) members.add(std::move(cdn), kCdn);
          }
        } catch (const FormatError&) {
          // An unusable CDN link only costs the group its CDN member.
        }
      }
    }

    if (hasDeviceCredential) {
      auto emitKind = [&](const QString& kind, const QString& base, const QStringList& order,
                          const std::function<Json(const QString&)>& build) {
        const int n = budgetFor(kind);
        for (int i = kind == dialKind ? 1 : 0; i < n; ++i) {
          if (i == 0) {
            members.add(build(base), kind);
            continue;
          }
          if (i >= order.size()) break;
          Json o = build(base + '-' + QString::number(i));
          o["server"] = toStd(order[i]);
          members.add(std::move(o), kind);
        }
      };
      struct Candidate {
        QString kind;
        bool qualifies;
        std::function<void()> emitIt;
      };
      const std::vector<Candidate> candidates = {
          {kShadowsocks, ssQualifies,
           [&] {
             emitKind(kShadowsocks, "proxy-ss", ssOrder, [&](const QString& t) { return w.ssOut(*ssX, t); });
           }},
          {kHysteria2, hy2Qualifies,
           [&] {
             emitKind(kHysteria2, "proxy-hy2", hy2Order,
                      [&](const QString& t) { return w.hy2Out(*hy2X, t); });
           }},
          {kTuic, tuicQualifies,
           [&] {
             emitKind(kTuic, "proxy-tuic", tuicOrder, [&](const QString& t) { return w.tuicOut(*tuicX, t); });
           }},
          {kXhttp, xhttpQualifies,
           [&] {
             emitKind(kXhttp, "proxy-xhttp", xhttpOrder,
                      [&](const QString& t) { return w.xhttpOut(*xhttpX, t); });
           }},
          {kWebproxy, webproxyUsable,
           [&] {
             emitKind(kWebproxy, "proxy-webproxy", nodeWebproxy.connectIps,
                      [&](const QString& t) { return w.webproxyOut(nodeWebproxy, t); });
           }},
      };
      std::vector<const Candidate*> deferred;
      for (const Candidate& c : candidates) {
        if (!c.qualifies) continue;
        if (opt.readyTransports.isEmpty() || opt.readyTransports.contains(c.kind)) {
          c.emitIt();
        } else {
          deferred.push_back(&c);
        }
      }
      for (const Candidate* c : deferred)
        if (members.count() < 2) c->emitIt();
    }

    const qsizetype poolSize = service.endpointPoolFor(dialNode).size();
    QStringList summary;
    for (const Json& m : members.list()) summary << memberSummary(m);
    // One multi-argument arg(): a "%" in a node id or a server must stay text, not a placeholder.
    ConnectLog::add(QStringLiteral("endpoints: node=%1 pool=%2 %3members=%4/8 %5")
                        .arg(dialNode.isEmpty() ? QStringLiteral("-") : dialNode, QString::number(poolSize),
                             poolSize == 1 ? QStringLiteral("shared (pool=1) ") : QString(),
                             QString::number(members.count()), summary.join(' ')));
    if (auto one = groupCollapsedOnOneAddress(members.list())) {
      ConnectLog::add(
          QStringLiteral("group: %1 members but ONE address (%2) — the engine can re-test them and has "
                         "nowhere to move to. Only a rebuild can leave this address.")
              .arg(QString::number(members.count()), *one));
    }

    if (members.count() >= 2) {
      OrderedMap<QString, int> kinds;
      for (const QString& k : members.kinds()) kinds.set(k, 1);
      GroupTrace::record(kinds);

      Json tags = Json::array();
      for (const Json& m : members.list()) tags.push_back(m["tag"]);
      const int interval = std::min(std::max(5 * members.count(), in.healthIntervalSeconds), 60);
      Json group = Json::object();
      group["type"] = "urltest";
      group["tag"] = "proxy";
      group["outbounds"] = std::move(tags);
      group["url"] = toStd(service.healthProbeUrl);
      group["interval"] = toStd(QStringLiteral("%1s").arg(interval));
      group["tolerance"] = 300;
      group["idle_timeout"] = "30m";
      group["interrupt_exist_connections"] = true;
      outbounds = Json::array();
      outbounds.push_back(std::move(group));
      for (const Json& m : members.list()) outbounds.push_back(m);
      outbounds.push_back(directOutbound());
    }
  }

  // 8. The document.
  Json doc = Json::object();
  doc["log"] = {{"level", "warn"}};
  doc["dns"] = std::move(dns);
  doc["inbounds"] = Json::array({TunnelConfig(service.tunnelMtu).toSingBoxInbound()});
  doc["outbounds"] = std::move(outbounds);
  Json route = Json::object();
  route["rules"] = rules;
  route["auto_detect_interface"] = true;
  route["final"] = "proxy";
  route["default_domain_resolver"] = "bootstrap";
  doc["route"] = std::move(route);
  return doc;
}

QString configDigest(const QString& configText) {
  return sha256Hex(configText.toUtf8()).left(16);
}

QString groupFingerprint(const QString& configText) {
  return fingerprint(configText, true);
}

QString nodeReachFingerprint(const QString& configText) {
  return fingerprint(configText, false);
}

std::optional<QString> groupCollapsedOnOneAddress(const std::vector<Json>& outbounds) {
  if (outbounds.size() < 2) return std::nullopt;
  QStringList distinct;
  for (const Json& o : outbounds) {
    const Json* server = member(o, "server");
    if (!server || !server->is_string()) continue;
    const QString s = fromStd(server->get<std::string>());
    if (!s.isEmpty() && !distinct.contains(s)) distinct << s;
  }
  if (distinct.size() == 1) return distinct.front();
  return std::nullopt;
}

}  // namespace zorv
