#include "platform/netext/vpn_connection.h"

#include "platform/netext/netext_system.h"

namespace zorv::netext {

VpnStatus VpnConnection::status() const {
  return system().status(*this);
}

std::optional<NetError> VpnConnection::startVpnTunnel(const StartOptions& options) {
  return system().startTunnel(*this, options);
}

void VpnConnection::stopVpnTunnel() {
  system().stopTunnel(*this);
}

void VpnConnection::fetchLastDisconnectError(std::function<void(std::optional<NetError>)> done) {
  system().fetchLastDisconnectError(shared_from_this(), std::move(done));
}

std::optional<NetError> TunnelProviderSession::sendProviderMessage(const QByteArray& message,
                                                                   ReplyHandler reply) {
  return system().sendProviderMessage(*this, message, std::move(reply));
}

}  // namespace zorv::netext
