#pragma once

// The library's client of the host's tunnel channels: stages an engine configuration for a
// node, starts and stops the tunnel, turns the host's status words into states and the last
// error, and polls traffic statistics every second while the tunnel is up.

#include "app/engine/tunnel_options.h"
#include "app/engine/vpn_bridge.h"
#include "platform/core/async.h"
#include "platform/core/clock.h"
#include "platform/core/json_util.h"
#include "platform/engine/binary_messenger.h"
#include "platform/engine/event_channel.h"
#include "platform/engine/method_channel.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace zorv {

class RemoteConfigService;

// The dial planner's answers for one staging. Only the link resolver may fail the staging; a
// failure or an empty answer of the other three counts as none (options: the default record).
struct TunnelResolvers {
  std::function<QCoro::Task<QString>(QString nodeId)> resolveLink;
  std::function<QCoro::Task<QStringList>()> resolveBypassDomains;
  std::function<QCoro::Task<std::optional<TunnelOptions>>()> resolveTunnelOptions;
  std::function<QCoro::Task<QStringList>(QString nodeId)> resolveFailoverLinks;
};

// Empty members take the production ones: the remote configuration singleton (looked up at
// each use) and the connection log.
struct TunnelBridgeCollaborators {
  RemoteConfigService* remoteConfig = nullptr;
  std::function<void(const QString&)> log;
};

class IosTunnelBridge final : public VpnBridge, public TunIpv6Aware {
 public:
  static const QString kMethodChannel;  // "com.zorv.vpn/tunnel"
  static const QString kStatusChannel;  // "com.zorv.vpn/tunnel/status"
  static const QString kNotStagedMessage;
  static constexpr std::int64_t kStatsIntervalMs = 1000;
  // Added to the TUN inbound when the configuration turns IPv6 on.
  static const QString kTunIpv6Address;

  using Collaborators = TunnelBridgeCollaborators;

  // `messenger` is the App side of the engine's message pipe; it may go away first.
  IosTunnelBridge(BinaryMessenger& messenger, TunnelResolvers resolvers, Collaborators collaborators = {});
  ~IosTunnelBridge() override;

  VpnStateStream* stateStream() override { return &_stateController; }
  VpnStatsStream* statsStream() override { return &_statsController; }
  std::optional<QString> lastError() const override { return _lastError; }

  QCoro::Task<void> postSession(QString nodeId) override;
  // Raises StateError(kNotStagedMessage) without a staging; a host error answer emits
  // disconnected and is rethrown. The staging stays either way, so start may be repeated.
  QCoro::Task<void> start() override;
  // Clears the staging whether the host's stop succeeded or not; a failure is rethrown.
  QCoro::Task<void> stop() override;
  QCoro::Task<void> refreshStatus() override;
  void dispose() override;

  bool tunCarriesIpv6() const override { return _tunCarriesIpv6; }

  // The extension's engine log and self-heal trail; nothing when it has none or the call fails.
  QCoro::Task<std::optional<QString>> fetchTunnelLogs() const;
  QCoro::Task<std::optional<QString>> fetchSelfHealTrail() const;

  // One statistics sample. Rates are 0 without a previous sample or elapsed time; a counter
  // that went down (the extension restarted) gives rate 0 for that direction.
  static VpnStats computeVpnStats(std::optional<std::int64_t> prevRx, std::optional<std::int64_t> prevTx,
                                  std::optional<double> elapsedSeconds, std::int64_t rx, std::int64_t tx,
                                  std::int64_t durationSeconds);
  // "hh:mm:ss" with at least two digits each; hours are not wrapped.
  static QString _formatDuration(std::int64_t seconds);

  // Adds the TUN IPv6 address to the first inbound when the remote configuration asks for it
  // and the inbound has none yet; sets tunCarriesIpv6 accordingly.
  void _applyTunIpv6(Json& config);

  // Read-only views of the staging and the poll.
  VpnState state() const { return _state; }
  const std::optional<QString>& stagedConfig() const { return _stagedConfig; }
  const std::optional<QString>& stagedServerAddress() const { return _stagedServerAddress; }
  bool killSwitch() const { return _killSwitch; }
  bool reconnectOnDrop() const { return _reconnectOnDrop; }
  bool isListening() const { return _listening; }
  bool statsPollRunning() const { return _statsTimer.isActive(); }

 private:
  RemoteConfigService& remoteConfig() const;
  void log(const QString& line) const;
  void ensureListening();
  void applyStatus(const QString& text);
  void startStatsPoll();
  void stopStatsPoll();
  void pollNow();
  QCoro::Task<void> pollOnce(std::uint64_t generation, std::uint64_t serial);
  void applyStatsAnswer(const ChannelValue& answer);
  // Steps of start() that need no waiting: fingerprints, log lines and the call's arguments.
  ChannelValue prepareStart();

  TunnelResolvers _resolvers;
  RemoteConfigService* _remoteConfig;
  std::function<void(const QString&)> _log;
  BinaryMessenger* _messenger;
  LifeGuard::Weak _messengerAlive;
  MethodChannel _methodChannel;
  VpnStateStream _stateController;
  VpnStatsStream _statsController;
  std::shared_ptr<EventStream> _statusSubscription;
  // Owns the connections to the status stream, which other listeners may keep alive.
  QObject _listenerContext;
  bool _listening = false;
  std::optional<QString> _stagedConfig;
  std::optional<QString> _stagedServerAddress;
  bool _killSwitch = false;
  bool _reconnectOnDrop = true;
  std::optional<QString> _lastError;
  Timer _statsTimer;
  std::optional<std::int64_t> _prevRx;
  std::optional<std::int64_t> _prevTx;
  std::optional<std::int64_t> _prevSampleAt;
  bool _tunCarriesIpv6 = false;
  VpnState _state = VpnState::Disconnected;
  std::optional<QString> _lastGroupFingerprint;
  std::optional<QString> _lastReachFingerprint;
  // Polls overlap when the host is slow; an answer to a poll of an earlier run (before a stop
  // or a restart) must not reach this one.
  std::uint64_t _pollGeneration = 0;
  // Within a run, an answer to a poll older than the last one applied would read as a
  // restarted counter and count the bytes since then again.
  std::uint64_t _pollSerial = 0;
  std::uint64_t _lastAppliedPoll = 0;
  bool _disposed = false;
  LifeGuard _guard;
};

}  // namespace zorv
