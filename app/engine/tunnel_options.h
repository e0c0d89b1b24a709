#pragma once

// The per-dial tunnel options, the custom DNS host check and the TUN inbound.

#include "platform/core/json_util.h"

#include <QSet>
#include <QString>
#include <optional>

namespace zorv {

// Filled by the dial planner's options resolver for every dial and read by the engine
// configuration builder. A value type; a default-constructed record is the default record.
struct TunnelOptions {
  QString protocol = QStringLiteral("auto");  // "auto", "tcp" or "udp"
  bool adBlock = false;
  QString customDns;  // the custom DNS setting as stored
  bool killSwitch = false;
  bool reconnectOnDrop = true;
  // The transport the planner chose for this dial ("shadowsocks", "hysteria2", "tuic", "xhttp",
  // "webproxy", or "reality" for the node's own link); empty when the dial link alone decides.
  QString transport;
  QString transportEndpoint;  // the entry address chosen for `transport`, or empty
  QString deviceCredential;   // the per-device VLESS user id, or empty. A secret.
  QString cdnGroupLink;       // a CDN share link to add as the group's CDN member, or empty
  bool pinned = false;        // pinned to one transport: no group and no failover
  // Transport kinds on which a fresh device credential is known to work; empty: no restriction.
  QSet<QString> readyTransports;
  bool realityStillCandidate = false;
  // The node the planner dialled. A dial on an alternative transport may carry the node's
  // base link, whose host is a published name rather than an entry address: the engine build
  // then finds the node's own transport blocks through this.
  QString dialedNode;

  // The host the engine's remote DNS server should use, from `customDns`; nothing when the
  // setting is empty or unusable (the engine then uses its built-in resolver).
  std::optional<QString> singBoxDnsHost() const;

  bool operator==(const TunnelOptions&) const = default;
};

// The record the bridge falls back to when the resolver fails or gives nothing.
extern const TunnelOptions kDefaultTunnelOptions;

// A dotted quad, a (loosely checked) IPv6 literal or a host name with an alphabetic top-level
// label; checked on the trimmed text.
bool isUsableDnsHost(const QString& text);

class RemoteConfigService;

// Writes the engine's TUN inbound from the remote configuration's tunnel MTU.
class TunnelConfig {
 public:
  static constexpr int kDefaultMtu = 1280;

  // Reads the MTU of `service` (which must outlive this object) whenever it is asked.
  explicit TunnelConfig(const RemoteConfigService& service) : _service(&service) {}
  // A fixed MTU, for builds without a configuration service.
  explicit TunnelConfig(int mtu = kDefaultMtu) : _fixedMtu(mtu) {}

  int mtu() const;
  Json toSingBoxInbound() const;

 private:
  const RemoteConfigService* _service = nullptr;
  int _fixedMtu = kDefaultMtu;
};

}  // namespace zorv
