#include "app/engine/outbound_writers.h"

#include "app/config/endpoint_assignment.h"
#include "app/config/remote_config_service.h"
#include "app/engine/engine_load_checks.h"
#include "platform/core/crypto.h"
#include "platform/core/text.h"

namespace zorv {

namespace {

Json utlsBlock(const QString& fingerprint) {
  Json utls = Json::object();
  utls["enabled"] = true;
  utls["fingerprint"] = toStd(fingerprint);
  return utls;
}

Json wsTransport(const QString& path, const QString& hostHeader) {
  Json transport = Json::object();
  transport["type"] = "ws";
  if (!path.isEmpty()) transport["path"] = toStd(path);
  Json headers = Json::object();
  headers["Host"] = toStd(hostHeader);
  transport["headers"] = std::move(headers);
  return transport;
}

// A transport built from a configuration block, as opposed to the node's own link or the CDN.
bool isAlternativeTransport(const QString& transport) {
  return transport == QLatin1String("shadowsocks") || transport == QLatin1String("hysteria2") ||
         transport == QLatin1String("tuic") || transport == QLatin1String("xhttp") ||
         transport == QLatin1String("webproxy");
}

}  // namespace

OutboundBuildContext OutboundBuildContext::forDial(const ParsedShareLink& link, const TunnelOptions& options,
                                                   decltype(nodeForEntryIp) nodeLookup,
                                                   decltype(pickEndpoint) endpointPick) {
  OutboundBuildContext ctx;
  ctx.options = options;
  ctx.nodeForEntryIp = std::move(nodeLookup);
  ctx.pickEndpoint = std::move(endpointPick);
  if (ctx.nodeForEntryIp) ctx.dialNode = ctx.nodeForEntryIp(link.host).value_or(QString());
  if (ctx.dialNode.isEmpty() && isAlternativeTransport(options.transport)) ctx.dialNode = options.dialedNode;
  ctx.credential = options.deviceCredential.isEmpty() ? link.uuid : options.deviceCredential;
  ctx.credentialDigest = sha256(ctx.credential.toUtf8());
  return ctx;
}

OutboundBuildContext OutboundBuildContext::forDial(const ParsedShareLink& link, const TunnelOptions& options,
                                                   const RemoteConfigService& service) {
  const RemoteConfigService* s = &service;
  auto memo = std::make_shared<RendezvousMemo>();
  OutboundBuildContext ctx = forDial(
      link, options, [s](const QString& address) { return s->nodeForEntryIp(address); },
      [s, memo](const QString& node, const QString& kind, const QString& current, const QString& key) {
        return s->pickEndpoint(node, kind, current, key, memo.get());
      });
  ctx.rendezvous = std::move(memo);
  return ctx;
}

Json OutboundWriters::_vlessOutbound(const ParsedShareLink& link, const QString& tag, bool tlsFragment) {
  Json out = Json::object();
  out["type"] = "vless";
  out["tag"] = toStd(tag);
  out["server"] = toStd(link.host);
  out["server_port"] = link.port;
  out["uuid"] = toStd(link.uuid);
  if (linkCarriesFlow(link)) out["flow"] = toStd(link.flow);
  out["packet_encoding"] = "xudp";

  // Every VLESS outbound carries TLS: a security other than REALITY means plain TLS.
  Json tls = Json::object();
  tls["enabled"] = true;
  tls["server_name"] = toStd(link.sni);
  if (!link.isReality() && tlsFragment) {
    tls["fragment"] = true;
    tls["fragment_fallback_delay"] = "500ms";
  }
  tls["utls"] = utlsBlock(link.fp);
  if (link.isReality()) {
    Json reality = Json::object();
    reality["enabled"] = true;
    reality["public_key"] = toStd(link.pbk);
    reality["short_id"] = toStd(link.sid);
    tls["reality"] = std::move(reality);
  }
  out["tls"] = std::move(tls);

  if (link.type == QLatin1String("ws"))
    out["transport"] = wsTransport(link.path, link.hostHeader.isEmpty() ? link.sni : link.hostHeader);
  return out;
}

QString OutboundWriters::_muxHostFor(const QString& path, const OrderedMap<QString, QString>& muxHosts) {
  const QStringList segments = path.split(u'/', Qt::SkipEmptyParts);
  // The marker segment is compared exactly: "/ZORV/hk" names no mux host.
  if (segments.isEmpty() || segments.first() != QLatin1String("zorv")) return QString();
  QString key;
  if (segments.size() == 2)
    key = segments[1];
  else if (segments.size() >= 3 && segments[1] == QLatin1String("premium"))
    key = segments[2];
  else
    return QString();
  return muxHosts.value(key.toLower());
}

Json OutboundWriters::_muxCarrier(const Json& primary, const QString& carrierUuid, const QString& muxHost) {
  Json tls = primary.contains("tls") && primary["tls"].is_object() ? primary["tls"] : Json::object();
  tls["server_name"] = toStd(muxHost);
  tls.erase("ech");

  Json carrier = primary;
  carrier["tag"] = "cdn-mux";
  carrier["uuid"] = toStd(carrierUuid);
  carrier["server"] = toStd(muxHost);
  carrier["server_port"] = 443;
  carrier["tls"] = std::move(tls);
  carrier["transport"] = wsTransport(QStringLiteral("/zorv"), muxHost);
  Json multiplex = Json::object();
  multiplex["enabled"] = true;
  multiplex["protocol"] = "smux";
  multiplex["max_connections"] = 4;
  multiplex["padding"] = false;
  carrier["multiplex"] = std::move(multiplex);
  carrier.erase("flow");
  return carrier;
}

void OutboundWriters::_makeMuxInner(Json& primary) {
  primary["server"] = "127.0.0.1";
  primary["server_port"] = 8880;
  primary.erase("tls");
  Json transport = Json::object();
  transport["type"] = "ws";
  transport["path"] = "/zorv";
  transport["max_early_data"] = 2048;
  transport["early_data_header_name"] = "Sec-WebSocket-Protocol";
  primary["transport"] = std::move(transport);
  primary["detour"] = "cdn-mux";
}

QString OutboundWriters::_hex(const QByteArray& bytes) {
  return toHex(bytes);
}

Json OutboundWriters::echBlock(const QString& cdnEch) {
  Json ech = Json::object();
  ech["enabled"] = true;
  ech["config"] = Json::array({"-----BEGIN ECH CONFIGS-----", toStd(cdnEch), "-----END ECH CONFIGS-----"});
  return ech;
}

QString OutboundWriters::shadowsocksUserKey() const {
  return base64Encode(_ctx.credentialDigest.left(16));
}

QString OutboundWriters::digestHex() const {
  return _hex(_ctx.credentialDigest);
}

QString OutboundWriters::poolNodeFor(const QString& address) const {
  if (_ctx.nodeForEntryIp)
    if (const std::optional<QString> node = _ctx.nodeForEntryIp(address); node && !node->isEmpty())
      return *node;
  return _ctx.dialNode;
}

QString OutboundWriters::entryFor(const QString& kind, const QString& address) const {
  const TunnelOptions& o = _ctx.options;
  if (!o.transportEndpoint.isEmpty() && kind == o.transport && _ctx.nodeForEntryIp &&
      _ctx.nodeForEntryIp(o.transportEndpoint).has_value())
    return o.transportEndpoint;
  if (_ctx.pickEndpoint) {
    const std::optional<QString> picked =
        _ctx.pickEndpoint(poolNodeFor(address), kind, address, o.deviceCredential);
    if (picked && !picked->isEmpty()) return *picked;
  }
  return address;
}

Json OutboundWriters::ssOut(const ShadowsocksConfig& block, const QString& tag) const {
  Json out = Json::object();
  out["type"] = "shadowsocks";
  out["tag"] = toStd(tag);
  out["server"] = toStd(entryFor(QStringLiteral("shadowsocks"), block.server));
  out["server_port"] = dialPort(block);
  out["method"] = toStd(block.method);
  // Shadowsocks 2022 multi-user form: the server key, then this device's own key.
  out["password"] = toStd(block.password + u':' + shadowsocksUserKey());
  return out;
}

Json OutboundWriters::hy2Out(const Hysteria2Config& block, const QString& tag) const {
  Json out = Json::object();
  out["type"] = "hysteria2";
  out["tag"] = toStd(tag);
  out["server"] = toStd(entryFor(QStringLiteral("hysteria2"), block.server));
  out["server_port"] = dialPort(block);
  out["password"] = toStd(digestHex());
  if (!block.obfs.isEmpty()) {
    Json obfs = Json::object();
    obfs["type"] = "salamander";
    obfs["password"] = toStd(block.obfs);
    out["obfs"] = std::move(obfs);
  }
  Json tls = Json::object();
  tls["enabled"] = true;
  tls["server_name"] = toStd(block.sni);
  if (!block.cert.isEmpty()) tls["certificate"] = toStd(block.cert);
  // Never unchecked: the same digest is the TUIC password and the Shadowsocks user key, so an
  // impostor endpoint must not learn it. Without a pinned certificate the system's trust store
  // checks the server under server_name.
  tls["insecure"] = false;
  tls["alpn"] = Json::array({"h3"});
  out["tls"] = std::move(tls);
  return out;
}

Json OutboundWriters::tuicOut(const TuicConfig& block, const QString& tag) const {
  Json out = Json::object();
  out["type"] = "tuic";
  out["tag"] = toStd(tag);
  out["server"] = toStd(entryFor(QStringLiteral("tuic"), block.server));
  out["server_port"] = dialPort(block);
  out["uuid"] = toStd(_ctx.credential);
  out["password"] = toStd(digestHex());
  out["congestion_control"] = "bbr";
  out["udp_relay_mode"] = "native";
  out["zero_rtt_handshake"] = false;
  out["heartbeat"] = "10s";
  Json tls = Json::object();
  tls["enabled"] = true;
  tls["server_name"] = toStd(block.sni);
  tls["alpn"] = Json::array({"h3"});
  if (!block.cert.isEmpty()) tls["certificate"] = toStd(block.cert);
  tls["insecure"] = false;
  out["tls"] = std::move(tls);
  return out;
}

Json OutboundWriters::xhttpOut(const XhttpConfig& block, const QString& tag) const {
  Json out = Json::object();
  out["type"] = "vless";
  out["tag"] = toStd(tag);
  out["server"] = toStd(entryFor(QStringLiteral("xhttp"), block.server));
  out["server_port"] = dialPort(block);
  out["uuid"] = toStd(_ctx.credential);
  out["packet_encoding"] = "xudp";
  Json tls = Json::object();
  tls["enabled"] = true;
  tls["server_name"] = toStd(block.sni);
  tls["alpn"] = Json::array({"h3"});
  if (!block.cert.isEmpty()) tls["certificate"] = toStd(block.cert);
  tls["insecure"] = false;
  out["tls"] = std::move(tls);
  Json transport = Json::object();
  transport["type"] = "xhttp";
  transport["path"] = toStd(block.path);
  out["transport"] = std::move(transport);
  return out;
}

Json OutboundWriters::webproxyOut(const WebproxyConfig& block, const QString& tag) const {
  Json out = Json::object();
  out["type"] = "vless";
  out["tag"] = toStd(tag);
  out["server"] =
      toStd(block.connectIps.isEmpty() ? block.sni
                                       : entryFor(QStringLiteral("webproxy"), block.connectIps.first()));
  out["server_port"] = dialPort(block);
  out["uuid"] = toStd(_ctx.credential);
  out["packet_encoding"] = "xudp";
  Json tls = Json::object();
  tls["enabled"] = true;
  tls["server_name"] = toStd(block.sni);
  tls["utls"] = utlsBlock(QStringLiteral("chrome"));
  out["tls"] = std::move(tls);
  out["transport"] = wsTransport(block.path, block.sni);
  return out;
}

}  // namespace zorv
