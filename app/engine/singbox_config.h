#pragma once

// Assembly of the complete engine configuration for one dial: logging, DNS, the TUN inbound,
// the outbounds (one, a CDN carrier pair, or a url-test failover group of up to 8 members)
// and the routing rules; plus the fingerprints that tell two configurations apart.

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

#include "app/config/remote_config_model.h"
#include "app/engine/share_link.h"
#include "app/engine/tunnel_options.h"
#include "platform/core/json_util.h"

namespace zorv {

class RemoteConfigService;

// Everything one build reads besides the remote configuration service.
struct SingBoxInputs {
  ParsedShareLink link;
  QStringList bypassDomains;
  TunnelOptions options;
  // Chosen by the bridge for a UDP-preference dial.
  std::optional<Hysteria2Config> hysteria2Endpoint;
  QList<ParsedShareLink> failoverLinks;
  QString cdnEch;
  bool cdnMux = false;
  OrderedMap<QString, QString> cdnMuxHosts;
  QString cdnMuxUuid;
  bool tlsFragment = false;
  bool fakeIp = false;
  bool crossTransportGroup = false;
  int healthIntervalSeconds = 5;

  // The inputs the remote configuration decides, taken from `service`.
  static SingBoxInputs fromService(const RemoteConfigService& service);
};

// The group can hold at most this many members.
inline constexpr int kMaxGroupMembers = 8;

// Builds the configuration. Writes its "endpoints:" and "group:" lines to the connection log
// and records the transport kinds in GroupTrace; nothing else changes.
Json buildSingBoxConfig(const SingBoxInputs& in, const RemoteConfigService& service);

// The name of a configuration in the log: the first 16 hex digits of SHA-256 of its text.
QString configDigest(const QString& configText);

// A digest of the group's member endpoints; empty when the text holds no group members.
QString groupFingerprint(const QString& configText);
// The same without the CDN member: changes only when the node's own endpoints change.
QString nodeReachFingerprint(const QString& configText);

// The one address every outbound dials, when there are at least two outbounds and they all
// share a single address.
std::optional<QString> groupCollapsedOnOneAddress(const std::vector<Json>& outbounds);

}  // namespace zorv
