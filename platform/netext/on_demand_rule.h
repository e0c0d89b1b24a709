#pragma once

namespace zorv::netext {

enum class InterfaceTypeMatch { Any = 0, Ethernet = 1, WiFi = 2, Cellular = 3 };

class OnDemandRule {
 public:
  virtual ~OnDemandRule() = default;
  InterfaceTypeMatch interfaceTypeMatch = InterfaceTypeMatch::Any;
};

// Bring the tunnel up whenever the matching interface is in use.
class OnDemandRuleConnect : public OnDemandRule {};

// Keep the tunnel down on the matching interface.
class OnDemandRuleDisconnect : public OnDemandRule {};

}  // namespace zorv::netext
