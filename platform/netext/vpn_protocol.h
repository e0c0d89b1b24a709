#pragma once

#include "platform/core/json_util.h"

#include <QString>
#include <optional>

namespace zorv::netext {

// The protocol part of a saved VPN configuration.
class VpnProtocol {
 public:
  virtual ~VpnProtocol() = default;

  QString serverAddress;
  bool excludeLocalNetworks = false;
};

// A configuration served by a packet-tunnel provider extension.
class TunnelProviderProtocol : public VpnProtocol {
 public:
  std::optional<QString> providerBundleIdentifier;
  OrderedMap<QString, QString> providerConfiguration;
};

// A built-in IKEv2 configuration; other apps' profiles can be of this kind.
class IkeV2Protocol : public VpnProtocol {
 public:
  QString remoteIdentifier;
};

}  // namespace zorv::netext
