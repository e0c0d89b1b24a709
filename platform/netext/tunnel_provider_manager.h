#pragma once

#include "platform/netext/manager_snapshot.h"
#include "platform/netext/net_error.h"
#include "platform/netext/on_demand_rule.h"
#include "platform/netext/vpn_connection.h"
#include "platform/netext/vpn_protocol.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace zorv::netext {

// One saved VPN configuration. Managers are shared: the system hands out the same object for
// the same saved configuration, so identity comparisons are meaningful. Completions may arrive
// on any thread.
class TunnelProviderManager : public std::enable_shared_from_this<TunnelProviderManager> {
 public:
  using List = std::vector<std::shared_ptr<TunnelProviderManager>>;
  using LoadAllDone = std::function<void(List, std::optional<NetError>)>;
  using Done = std::function<void(std::optional<NetError>)>;

  // A new, unsaved configuration.
  static std::shared_ptr<TunnelProviderManager> create();
  // Every configuration of this app that the system holds, in the system's order.
  static void loadAllFromPreferences(LoadAllDone done);

  void loadFromPreferences(Done done);
  void saveToPreferences(Done done);
  void removeFromPreferences(Done done);

  std::shared_ptr<VpnConnection> connection();

  // The protocol when it is a tunnel-provider one.
  std::shared_ptr<TunnelProviderProtocol> tunnelProtocol() const {
    return std::dynamic_pointer_cast<TunnelProviderProtocol>(protocolConfiguration);
  }

  ManagerSnapshot snapshot() const;
  void applySnapshot(const ManagerSnapshot& s);

  std::shared_ptr<VpnProtocol> protocolConfiguration;
  QString localizedDescription;
  bool enabled = false;
  std::vector<std::shared_ptr<OnDemandRule>> onDemandRules;
  bool onDemandEnabled = false;
  // The system's identity of the saved configuration; empty until first saved.
  QString systemId;

 private:
  TunnelProviderManager() = default;
  std::shared_ptr<VpnConnection> _connection;
};

}  // namespace zorv::netext
