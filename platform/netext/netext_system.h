#pragma once

#include "platform/netext/tunnel_provider_manager.h"

namespace zorv::netext {

// The VPN system behind the objects of this folder. The running program installs a local
// one; tests install a scripted one. Completions may be called on any thread.
class NetextSystem {
 public:
  virtual ~NetextSystem() = default;

  virtual void loadAll(TunnelProviderManager::LoadAllDone done) = 0;
  virtual void save(const std::shared_ptr<TunnelProviderManager>& m, TunnelProviderManager::Done done) = 0;
  virtual void reload(const std::shared_ptr<TunnelProviderManager>& m, TunnelProviderManager::Done done) = 0;
  virtual void remove(const std::shared_ptr<TunnelProviderManager>& m, TunnelProviderManager::Done done) = 0;

  virtual std::shared_ptr<VpnConnection> makeConnection(const std::shared_ptr<TunnelProviderManager>& m) = 0;
  virtual VpnStatus status(const VpnConnection& c) = 0;
  virtual std::optional<NetError> startTunnel(VpnConnection& c, const StartOptions& options) = 0;
  virtual void stopTunnel(VpnConnection& c) = 0;
  virtual void fetchLastDisconnectError(const std::shared_ptr<VpnConnection>& c,
                                        std::function<void(std::optional<NetError>)> done) = 0;
  virtual std::optional<NetError> sendProviderMessage(TunnelProviderSession& s, const QByteArray& message,
                                                      TunnelProviderSession::ReplyHandler reply) = 0;
};

// The installed system. Until one is installed every operation fails with "VPN system
// unavailable" and connections read as invalid.
NetextSystem& system();
// Installs `s` (nullptr: none). The caller keeps ownership.
void setSystem(NetextSystem* s);

}  // namespace zorv::netext
