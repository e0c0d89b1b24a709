#pragma once

#include "platform/core/json_util.h"
#include "platform/netext/on_demand_rule.h"

#include <QString>
#include <optional>
#include <vector>

namespace zorv::netext {

// A copy of a saved configuration by value: what the system stores and what tests compare.
struct ProtocolSnapshot {
  enum class Kind { TunnelProvider, IkeV2 };
  Kind kind = Kind::TunnelProvider;
  std::optional<QString> providerBundleIdentifier;
  QString serverAddress;
  OrderedMap<QString, QString> providerConfiguration;
  bool excludeLocalNetworks = false;
  bool operator==(const ProtocolSnapshot&) const = default;
};

struct RuleSnapshot {
  enum class Kind { Connect, Disconnect };
  Kind kind = Kind::Connect;
  InterfaceTypeMatch interfaceTypeMatch = InterfaceTypeMatch::Any;
  bool operator==(const RuleSnapshot&) const = default;
};

struct ManagerSnapshot {
  QString id;  // the system's identity of the saved configuration
  std::optional<ProtocolSnapshot> protocol;
  QString localizedDescription;
  bool enabled = false;
  bool onDemandEnabled = false;
  std::vector<RuleSnapshot> onDemandRules;
  bool operator==(const ManagerSnapshot&) const = default;

  // A saved tunnel-provider configuration of the given extension.
  static ManagerSnapshot tunnelProvider(const QString& bundleIdentifier);
};

}  // namespace zorv::netext
