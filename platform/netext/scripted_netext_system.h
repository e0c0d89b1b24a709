#pragma once

#include "platform/netext/netext_system.h"

#include <QByteArray>
#include <QString>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

namespace zorv::netext {

// An in-memory VPN system for tests. It installs itself while alive. Everything runs on the
// process clock, so status scripts and late completions move with a virtual clock.
class ScriptedNetextSystem : public NetextSystem {
 public:
  enum class Op { LoadAll, Save, Reload, Remove, StartTunnel, SendMessage, FetchError, Notify };
  // Where completions arrive: queued to the main thread, on a worker thread, or on the main
  // thread `lateMs` later. Status notifications with Main are posted at the change itself.
  // WorkerAtChange (notifications only) posts each one from a worker thread at the change,
  // while that status still holds, as the real system does; elsewhere it acts as Worker.
  enum class Delivery { Main, Worker, Late, WorkerAtChange };
  struct StatusStep {
    std::int64_t atMs;  // after the start or stop call
    VpnStatus status;
  };
  using StatusScript = std::vector<StatusStep>;

  ScriptedNetextSystem();
  ~ScriptedNetextSystem() override;
  ScriptedNetextSystem(const ScriptedNetextSystem&) = delete;
  ScriptedNetextSystem& operator=(const ScriptedNetextSystem&) = delete;

  // --- saved configurations ---
  // Stores a configuration as if saved earlier; an empty id gets a fresh one. Returns the
  // object the system hands out for it.
  std::shared_ptr<TunnelProviderManager> addSaved(ManagerSnapshot s);
  std::vector<ManagerSnapshot> savedSnapshots() const;
  std::shared_ptr<TunnelProviderManager> savedManager(const QString& id) const;

  // --- scripting ---
  // The n-th call (1-based, counted over the system's life) of `op` fails with `error`.
  void failCall(Op op, int n, NetError error);
  void setDelivery(Delivery d, std::int64_t lateMs = 1000);
  void setDelivery(Op op, Delivery d);

  // Sets a status now, posting the change notification when `notify`.
  void setStatus(const std::shared_ptr<VpnConnection>& c, VpnStatus s, bool notify = true);
  // Scripts for the next start and stop calls; when none is queued the defaults run.
  void queueStartScript(StatusScript s) { _startScripts.push_back(std::move(s)); }
  void queueStopScript(StatusScript s) { _stopScripts.push_back(std::move(s)); }
  StatusScript defaultStartScript{{0, VpnStatus::Connecting}, {300, VpnStatus::Connected}};
  StatusScript defaultStopScript{{0, VpnStatus::Disconnecting}, {200, VpnStatus::Disconnected}};
  // When on, a tunnel that goes down while its saved configuration has on-demand enabled
  // with a connect rule is brought up again by the system (the default start script).
  bool onDemandRestarts = false;
  // The tunnel drops: status disconnected now, `error` recorded as the last disconnect error.
  void dropTunnel(const std::shared_ptr<VpnConnection>& c, std::optional<NetError> error);
  void setLastDisconnectError(const std::shared_ptr<VpnConnection>& c, std::optional<NetError> error);

  // The provider's reply to `message`; none when unscripted.
  void setReply(const QByteArray& message, std::optional<QByteArray> reply) {
    _replies[message] = std::move(reply);
  }
  // New connections are provider sessions unless this is false.
  bool connectionsAreSessions = true;

  // --- records ---
  int callCount(Op op) const;
  std::vector<ManagerSnapshot> saves;  // every save call's snapshot, failed ones included
  std::vector<StartOptions> startOptions;
  std::vector<QByteArray> sentMessages;
  std::atomic<int> statusReads{0};  // also read from notification threads
  int stopCalls = 0;

  // --- NetextSystem ---
  void loadAll(TunnelProviderManager::LoadAllDone done) override;
  void save(const std::shared_ptr<TunnelProviderManager>& m, TunnelProviderManager::Done done) override;
  void reload(const std::shared_ptr<TunnelProviderManager>& m, TunnelProviderManager::Done done) override;
  void remove(const std::shared_ptr<TunnelProviderManager>& m, TunnelProviderManager::Done done) override;
  std::shared_ptr<VpnConnection> makeConnection(const std::shared_ptr<TunnelProviderManager>& m) override;
  VpnStatus status(const VpnConnection& c) override;
  std::optional<NetError> startTunnel(VpnConnection& c, const StartOptions& options) override;
  void stopTunnel(VpnConnection& c) override;
  void fetchLastDisconnectError(const std::shared_ptr<VpnConnection>& c,
                                std::function<void(std::optional<NetError>)> done) override;
  std::optional<NetError> sendProviderMessage(TunnelProviderSession& s, const QByteArray& message,
                                              TunnelProviderSession::ReplyHandler reply) override;

 private:
  struct Saved {
    ManagerSnapshot snapshot;
    std::shared_ptr<TunnelProviderManager> object;
  };
  std::optional<NetError> countCall(Op op);
  void deliver(Op op, std::function<void()> fn);
  void runScript(const std::shared_ptr<VpnConnection>& c, const StatusScript& script);
  void applyStatus(const std::shared_ptr<VpnConnection>& c, VpnStatus s, bool notify);
  void maybeRestartOnDemand(const std::shared_ptr<VpnConnection>& c);
  Saved* findSaved(const QString& id);
  static std::shared_ptr<VpnConnection> sharedOf(VpnConnection& c);

  std::vector<Saved> _saved;
  int _nextId = 1;
  std::map<Op, int> _calls;
  std::map<std::pair<Op, int>, NetError> _failures;
  Delivery _delivery = Delivery::Main;
  std::int64_t _lateMs = 1000;
  std::map<Op, Delivery> _deliveryByOp;
  std::deque<StatusScript> _startScripts;
  std::deque<StatusScript> _stopScripts;
  // Each script run gets a generation, so a newer start or stop overrides pending steps.
  std::map<std::weak_ptr<VpnConnection>, int, std::owner_less<>> _scriptGeneration;
  std::map<std::weak_ptr<VpnConnection>, std::optional<NetError>, std::owner_less<>> _lastErrors;
  std::map<QByteArray, std::optional<QByteArray>> _replies;
  // Timers and queued work outlive nothing: they check this first.
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace zorv::netext
