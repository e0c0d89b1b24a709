#include "platform/netext/tunnel_provider_manager.h"

#include "platform/netext/netext_system.h"

namespace zorv::netext {

ManagerSnapshot ManagerSnapshot::tunnelProvider(const QString& bundleIdentifier) {
  ManagerSnapshot s;
  ProtocolSnapshot p;
  p.kind = ProtocolSnapshot::Kind::TunnelProvider;
  p.providerBundleIdentifier = bundleIdentifier;
  s.protocol = p;
  s.localizedDescription = bundleIdentifier;
  s.enabled = true;
  return s;
}

std::shared_ptr<TunnelProviderManager> TunnelProviderManager::create() {
  return std::shared_ptr<TunnelProviderManager>(new TunnelProviderManager());
}

void TunnelProviderManager::loadAllFromPreferences(LoadAllDone done) {
  system().loadAll(std::move(done));
}

void TunnelProviderManager::loadFromPreferences(Done done) {
  system().reload(shared_from_this(), std::move(done));
}

void TunnelProviderManager::saveToPreferences(Done done) {
  system().save(shared_from_this(), std::move(done));
}

void TunnelProviderManager::removeFromPreferences(Done done) {
  system().remove(shared_from_this(), std::move(done));
}

std::shared_ptr<VpnConnection> TunnelProviderManager::connection() {
  if (!_connection) _connection = system().makeConnection(shared_from_this());
  return _connection;
}

ManagerSnapshot TunnelProviderManager::snapshot() const {
  ManagerSnapshot s;
  s.id = systemId;
  if (protocolConfiguration) {
    ProtocolSnapshot p;
    if (auto tp = std::dynamic_pointer_cast<TunnelProviderProtocol>(protocolConfiguration)) {
      p.kind = ProtocolSnapshot::Kind::TunnelProvider;
      p.providerBundleIdentifier = tp->providerBundleIdentifier;
      p.providerConfiguration = tp->providerConfiguration;
    } else {
      p.kind = ProtocolSnapshot::Kind::IkeV2;
    }
    p.serverAddress = protocolConfiguration->serverAddress;
    p.excludeLocalNetworks = protocolConfiguration->excludeLocalNetworks;
    s.protocol = p;
  }
  s.localizedDescription = localizedDescription;
  s.enabled = enabled;
  s.onDemandEnabled = onDemandEnabled;
  for (const auto& rule : onDemandRules) {
    if (!rule) continue;
    RuleSnapshot r;
    r.kind = std::dynamic_pointer_cast<OnDemandRuleConnect>(rule) ? RuleSnapshot::Kind::Connect
                                                                  : RuleSnapshot::Kind::Disconnect;
    r.interfaceTypeMatch = rule->interfaceTypeMatch;
    s.onDemandRules.push_back(r);
  }
  return s;
}

void TunnelProviderManager::applySnapshot(const ManagerSnapshot& s) {
  systemId = s.id;
  protocolConfiguration.reset();
  if (s.protocol) {
    std::shared_ptr<VpnProtocol> p;
    if (s.protocol->kind == ProtocolSnapshot::Kind::TunnelProvider) {
      auto tp = std::make_shared<TunnelProviderProtocol>();
      tp->providerBundleIdentifier = s.protocol->providerBundleIdentifier;
      tp->providerConfiguration = s.protocol->providerConfiguration;
      p = tp;
    } else {
      p = std::make_shared<IkeV2Protocol>();
    }
    p->serverAddress = s.protocol->serverAddress;
    p->excludeLocalNetworks = s.protocol->excludeLocalNetworks;
    protocolConfiguration = p;
  }
  localizedDescription = s.localizedDescription;
  enabled = s.enabled;
  onDemandEnabled = s.onDemandEnabled;
  onDemandRules.clear();
  for (const auto& r : s.onDemandRules) {
    std::shared_ptr<OnDemandRule> rule;
    if (r.kind == RuleSnapshot::Kind::Connect)
      rule = std::make_shared<OnDemandRuleConnect>();
    else
      rule = std::make_shared<OnDemandRuleDisconnect>();
    rule->interfaceTypeMatch = r.interfaceTypeMatch;
    onDemandRules.push_back(rule);
  }
}

}  // namespace zorv::netext
