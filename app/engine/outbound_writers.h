#pragma once

// Writers of the engine's outbound objects: VLESS from a share link, the CDN multiplex carrier
// and its inner leg, and the outbounds built from the configuration's transport blocks. Every
// object keeps the engine's key order, leaves optional keys out rather than writing them empty,
// and takes outside values only through the JSON library.

#include "app/config/remote_config_model.h"
#include "app/engine/share_link.h"
#include "app/engine/tunnel_options.h"
#include "platform/core/json_util.h"

#include <QByteArray>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace zorv {

class RemoteConfigService;
class RendezvousMemo;

// What every writer of one configuration build shares.
struct OutboundBuildContext {
  TunnelOptions options;
  // The node that owns the dial link's host as an entry address; for a dial on an alternative
  // transport whose link host is no entry address, the node the planner dialled; else empty.
  QString dialNode;
  // The device credential when there is one, else the dial link's user id. A secret.
  QString credential;
  // SHA-256 of the credential's UTF-8 bytes.
  QByteArray credentialDigest;

  // Lookups of the remote configuration. An empty nodeForEntryIp knows no node; an empty
  // pickEndpoint offers no pool, so every block is dialled on its own address.
  std::function<std::optional<QString>(const QString& address)> nodeForEntryIp;
  std::function<std::optional<QString>(const QString& node, const QString& kind, const QString& current,
                                       const QString& assignmentKey)>
      pickEndpoint;
  // The rendezvous memo of this build: made with the context and dropped with it, which
  // bounds its size. Its entries are keyed by everything they depend on, so even a context
  // kept across a new configuration or key gets fresh orders. Set by the service form of
  // forDial, which hands it to every pick.
  std::shared_ptr<RendezvousMemo> rendezvous;

  // The context of a dial on `link` with `options`, looking things up in `service`, which must
  // outlive the context.
  static OutboundBuildContext forDial(const ParsedShareLink& link, const TunnelOptions& options,
                                      const RemoteConfigService& service);
  // The same with the lookups given directly (tests, and builds without a service).
  static OutboundBuildContext forDial(const ParsedShareLink& link, const TunnelOptions& options,
                                      decltype(nodeForEntryIp) nodeLookup,
                                      decltype(pickEndpoint) endpointPick);
};

// The port a transport block is dialled on: its premium port when set, else its port.
template <typename Block>
int dialPort(const Block& block) {
  return block.premiumPort > 0 ? block.premiumPort : block.port;
}

class OutboundWriters {
 public:
  explicit OutboundWriters(OutboundBuildContext context) : _ctx(std::move(context)) {}
  const OutboundBuildContext& context() const { return _ctx; }

  // --- Writers that need no build context -------------------------------------------------

  // VLESS over TCP or WebSocket with REALITY or TLS (uTLS always). The flow is written only
  // over raw TCP; the TLS fragment keys only for plain TLS with `tlsFragment` set.
  static Json _vlessOutbound(const ParsedShareLink& link, const QString& tag, bool tlsFragment);
  // The mux host for a CDN link's WebSocket path ("/zorv/<key>" or "/zorv/premium/<key>"),
  // looked up in lower case; empty when the path names none.
  static QString _muxHostFor(const QString& path, const OrderedMap<QString, QString>& muxHosts);
  // The multiplexed WebSocket carrier to the mux host, copied from the primary as written by
  // _vlessOutbound; it never carries a flow or an ECH block.
  static Json _muxCarrier(const Json& primary, const QString& carrierUuid, const QString& muxHost);
  // Turns the primary into the inner leg: plain VLESS to the far end's local port, inside the
  // carrier.
  static void _makeMuxInner(Json& primary);
  // Lower-case hexadecimal, two digits per byte.
  static QString _hex(const QByteArray& bytes);
  // The "ech" block of a TLS object from the configuration's ECH config text.
  static Json echBlock(const QString& cdnEch);

  // --- Secrets derived from the credential (worked out on demand, never stored) ------------

  // Base64 of the first 16 bytes of the credential digest: 24 characters.
  QString shadowsocksUserKey() const;
  // The whole credential digest in hexadecimal: 64 characters.
  QString digestHex() const;

  // --- Builder-local writers --------------------------------------------------------------

  // The address to dial for `kind` on a block whose own address is `address`: the planner's
  // endpoint for this transport, else the pool's choice, else the block's address.
  QString entryFor(const QString& kind, const QString& address) const;
  // The node that owns `address` as an entry address, else the dial node.
  QString poolNodeFor(const QString& address) const;

  Json ssOut(const ShadowsocksConfig& block, const QString& tag) const;
  Json hy2Out(const Hysteria2Config& block, const QString& tag) const;
  Json tuicOut(const TuicConfig& block, const QString& tag) const;
  Json xhttpOut(const XhttpConfig& block, const QString& tag) const;
  Json webproxyOut(const WebproxyConfig& block, const QString& tag) const;

 private:
  OutboundBuildContext _ctx;
};

}  // namespace zorv
