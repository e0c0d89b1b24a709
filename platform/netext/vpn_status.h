#pragma once

namespace zorv::netext {

// Status of a VPN connection. Raw values outside 0..5 can occur (a newer system may add
// some), so code that reads a status must handle any raw value.
enum class VpnStatus : int {
  Invalid = 0,
  Disconnected = 1,
  Connecting = 2,
  Connected = 3,
  Reasserting = 4,
  Disconnecting = 5,
};

inline int rawValue(VpnStatus s) {
  return static_cast<int>(s);
}
inline VpnStatus vpnStatusFromRaw(int raw) {
  return static_cast<VpnStatus>(raw);
}

}  // namespace zorv::netext
