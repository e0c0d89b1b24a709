#include "host/status_words.h"

#include "host/host_ids.h"

namespace zorv::host {

QString statusString(std::optional<netext::VpnStatus> status) {
  if (!status) return QStringLiteral("disconnected");
  switch (*status) {
    case netext::VpnStatus::Invalid:
      return QStringLiteral("invalid");
    case netext::VpnStatus::Disconnected:
      return QStringLiteral("disconnected");
    case netext::VpnStatus::Connecting:
      return QStringLiteral("connecting");
    case netext::VpnStatus::Connected:
      return QStringLiteral("connected");
    case netext::VpnStatus::Reasserting:
      return QStringLiteral("reasserting");
    case netext::VpnStatus::Disconnecting:
      return QStringLiteral("disconnecting");
  }
  return QStringLiteral("disconnected");
}

bool isOurConfiguration(const netext::TunnelProviderManager& m) {
  auto p = m.tunnelProtocol();
  return p && p->providerBundleIdentifier && *p->providerBundleIdentifier == kProviderBundleId;
}

std::shared_ptr<netext::TunnelProviderManager> findOurConfiguration(
    const netext::TunnelProviderManager::List& list) {
  for (const auto& m : list)
    if (m && isOurConfiguration(*m)) return m;
  return nullptr;
}

}  // namespace zorv::host
