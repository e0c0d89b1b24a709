#pragma once

#include <QString>

namespace zorv::host {

inline const QString kProviderBundleId = QStringLiteral("com.zorv.vpn.tunnelsys");
inline const QString kLegacyBundleId = QStringLiteral("com.zorv.vpn.tunnel");
inline const QString kConfigurationName = QStringLiteral("Zorv VPN");
// Written as the saved configuration's server; the extension dials what its configuration
// text says, so this only has to be stable across starts.
inline const QString kProtocolServerAddress = QStringLiteral("tunnel.zorv.example");

inline const QString kMethodChannelName = QStringLiteral("com.zorv.vpn/tunnel");
inline const QString kEventChannelName = QStringLiteral("com.zorv.vpn/tunnel/status");

}  // namespace zorv::host
