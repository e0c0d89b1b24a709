#pragma once

#include "platform/netext/tunnel_provider_manager.h"

#include <QString>
#include <memory>
#include <optional>

namespace zorv::host {

// The word sent over both channels for a connection status; no status (no saved
// configuration) and unknown raw values read as "disconnected".
QString statusString(std::optional<netext::VpnStatus> status);

// A configuration of our tunnel extension.
bool isOurConfiguration(const netext::TunnelProviderManager& m);
// The first of our configurations in the list, or none.
std::shared_ptr<netext::TunnelProviderManager> findOurConfiguration(
    const netext::TunnelProviderManager::List& list);

}  // namespace zorv::host
