#pragma once

#include "host/sys_ext_activator.h"
#include "host/vpn_status_stream_handler.h"
#include "platform/core/async.h"
#include "platform/core/clock.h"
#include "platform/engine/binary_messenger.h"
#include "platform/engine/event_channel.h"
#include "platform/engine/method_channel.h"
#include "platform/netext/tunnel_provider_manager.h"

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace zorv::host {

// The switches of one "start" call.
struct StartRequest {
  QString config;  // the engine configuration text; holds credentials, never logged
  bool killSwitch = false;
  bool selfHeal = false;
  bool keepEngineAwake = false;
  bool reconnectOnDrop = true;
};

// The arguments of "start", or none when they are malformed.
std::optional<StartRequest> decodeStartArguments(const ChannelValue& arguments);
// "keepOnDemand" of "stop": true only for a boolean true under that key.
bool decodeKeepOnDemand(const ChannelValue& arguments);

// Provider replies. Null unless the bytes are valid UTF-8 (and, for stats, hold three
// non-empty fields separated by "|").
ChannelValue decodeStatsReply(const std::optional<QByteArray>& reply);
ChannelValue decodeTextReply(const std::optional<QByteArray>& reply);
// The same, answering on the main thread.
void parseStatsReply(std::optional<QByteArray> reply, MethodResult result);
void deliverTextReply(std::optional<QByteArray> reply, MethodResult result);

// How long a start waits for the system extension before giving up: without an answer the
// start would stay "in flight" until the app is relaunched.
inline constexpr std::int64_t kActivationTimeoutMs = 120'000;
inline constexpr std::int64_t kStopWaitBudgetMs = 6000;
inline constexpr std::int64_t kStartWaitBudgetMs = 2500;
inline constexpr std::int64_t kPollStepMs = 100;

// The host end of the tunnel method channel and status stream. Lives as long as the main
// window. Main thread only: every system completion is moved to the main thread before it
// touches this object or answers a call.
class TunnelChannel {
 public:
  TunnelChannel();
  ~TunnelChannel();
  TunnelChannel(const TunnelChannel&) = delete;
  TunnelChannel& operator=(const TunnelChannel&) = delete;

  // Creates both channels on `messenger`, then cleans up stale configurations.
  void registerWith(BinaryMessenger& messenger);

  void handleMethodCall(const MethodCall& call, MethodResult result);

  std::shared_ptr<VpnStatusStreamHandler> statusStreamHandler;
  std::shared_ptr<netext::TunnelProviderManager> cachedManager;
  std::shared_ptr<SysExtActivator> sysExtActivator;
  bool startInFlight = false;

  // The one-shot answer of an accepted start (tunnel_finish.h).
  struct Finish;

 private:
  using Continuation = std::function<void()>;

  void removeStaleConfigs(const netext::TunnelProviderManager::List& list, Continuation next);
  void start(const StartRequest& request, MethodResult result);
  void configureAndSave(std::shared_ptr<netext::TunnelProviderManager> manager,
                        std::optional<netext::NetError> error, std::shared_ptr<Finish> finish,
                        const StartRequest& request);
  void stop(bool keepOnDemand, MethodResult result);

  void handleStatus(MethodResult result);
  void handleProviderCommand(const QString& word, MethodResult result);
  void resolveManager(const netext::TunnelProviderManager::List& list,
                      std::function<void(std::shared_ptr<netext::TunnelProviderManager>)> next);

  LifeGuard _guard;
  BinaryMessenger* _messenger = nullptr;
  std::optional<LifeGuard::Weak> _messengerAlive;
  // Bumped by every accepted start; only the start that set startInFlight may clear it.
  std::uint64_t _startGeneration = 0;
  // Starts not answered yet, answered by the destructor if it comes first.
  std::vector<std::weak_ptr<Finish>> _openStarts;
};

}  // namespace zorv::host
