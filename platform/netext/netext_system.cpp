#include "platform/netext/netext_system.h"

#include "platform/desktop/main_queue.h"

namespace zorv::netext {

namespace {

NetError unavailable() {
  return NetError{QStringLiteral("zorv.netext"), 1, QStringLiteral("VPN system unavailable")};
}

// Answers as a machine without any VPN service would.
class UnavailableSystem : public NetextSystem {
 public:
  void loadAll(TunnelProviderManager::LoadAllDone done) override {
    desktop::postToMain([done = std::move(done)] { done({}, unavailable()); });
  }
  void save(const std::shared_ptr<TunnelProviderManager>&, TunnelProviderManager::Done done) override {
    fail(std::move(done));
  }
  void reload(const std::shared_ptr<TunnelProviderManager>&, TunnelProviderManager::Done done) override {
    fail(std::move(done));
  }
  void remove(const std::shared_ptr<TunnelProviderManager>&, TunnelProviderManager::Done done) override {
    fail(std::move(done));
  }
  std::shared_ptr<VpnConnection> makeConnection(const std::shared_ptr<TunnelProviderManager>& m) override {
    return std::make_shared<VpnConnection>(m);
  }
  VpnStatus status(const VpnConnection&) override { return VpnStatus::Invalid; }
  std::optional<NetError> startTunnel(VpnConnection&, const StartOptions&) override { return unavailable(); }
  void stopTunnel(VpnConnection&) override {}
  void fetchLastDisconnectError(const std::shared_ptr<VpnConnection>&,
                                std::function<void(std::optional<NetError>)> done) override {
    desktop::postToMain([done = std::move(done)] { done(std::nullopt); });
  }
  std::optional<NetError> sendProviderMessage(TunnelProviderSession&, const QByteArray&,
                                              TunnelProviderSession::ReplyHandler) override {
    return unavailable();
  }

 private:
  static void fail(TunnelProviderManager::Done done) {
    desktop::postToMain([done = std::move(done)] { done(unavailable()); });
  }
};

NetextSystem* gSystem = nullptr;

}  // namespace

NetextSystem& system() {
  static UnavailableSystem none;
  return gSystem ? *gSystem : none;
}

void setSystem(NetextSystem* s) {
  gSystem = s;
}

}  // namespace zorv::netext
