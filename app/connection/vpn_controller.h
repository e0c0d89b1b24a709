#pragma once

// The connection state machine: the one object the screens ask to connect, stop, switch node
// or redial. It serialises every operation that touches the tunnel, turns the bridge's events
// into state, statistics and failure flags, keeps the user's intent to be connected and
// recovers from failed dials, drops and network changes.

#include "app/config/server_node.h"
#include "app/connection/network_monitor.h"
#include "app/connection/tunnel_health_monitor.h"
#include "app/engine/vpn_bridge.h"
#include "platform/core/async.h"
#include "platform/core/clock.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

class QWidget;

namespace zorv {

// Everything the controller is given; every member is optional.
struct VpnControllerOptions {
  std::unique_ptr<VpnBridge> bridge;
  std::unique_ptr<NetworkMonitor> networkMonitor;
  // The health probe: true keeps the tunnel, false condemns it.
  std::function<QCoro::Task<bool>()> tunnelProbe;
  // Asked after a passing probe: has this tunnel proved real payload at least once?
  std::function<bool()> healthConfirmed;
  std::optional<std::int64_t> healthProbeInterval;  // ms
  std::optional<std::int64_t> healthGracePeriod;    // ms
  std::function<void()> onBeforeFailover;
  std::function<void()> onUserConnect;
  std::function<void()> onSettingConnect;
  std::function<void()> onNetworkChanged;
  std::function<bool()> onChainHasUntried;
  std::function<bool()> onFallbackTransport;
  std::function<bool()> killSwitchEnabled;
  std::function<bool()> failoverEnabled;
  std::function<std::int64_t()> probeRxBytes;
  std::function<bool()> readConnectIntent;
  std::function<void(bool)> writeConnectIntent;
  // The usage tick, given the total-bytes and received-bytes deltas; its result is not used.
  std::function<QCoro::Task<void>(std::int64_t totalDelta, std::int64_t rxDelta)> recordUsage;

  // Reads and writes the intent through the settings store ("connect_intent_v1"); a store not
  // yet initialised reads as false and takes no write.
  void useSettingsConnectIntent();
};

namespace detail {

// A wait on the clock that can be cut short. Its waiter learns whether the time passed (true)
// or the wait was cancelled (false); a new wait cancels the one before it.
class CancellableWait {
 public:
  CancellableWait() = default;
  CancellableWait(const CancellableWait&) = delete;
  CancellableWait& operator=(const CancellableWait&) = delete;
  ~CancellableWait() { cancel(); }

  QCoro::Task<bool> wait(std::int64_t ms);
  void cancel();
  bool isActive() const { return _timer.isActive(); }

 private:
  Timer _timer;
  std::optional<Deferred<bool>> _pending;
};

// A one-shot signal that a stop completes; waits raced against it end at once.
class AbortSignal {
 public:
  AbortSignal() : _s(std::make_shared<State>()) {}
  bool isCompleted() const { return _s->completed; }
  void complete();
  // Resolves `d` when the signal completes (at once when it already has).
  void resolveOnComplete(Deferred<void> d) const;

 private:
  struct State {
    bool completed = false;
    std::vector<Deferred<void>> listeners;
  };
  std::shared_ptr<State> _s;
};

// Counts one redial from when it is queued until its dial begins or it ends without one. The
// count is shared, so a queued operation that outlives the controller touches nothing of it.
class RedialCount {
 public:
  explicit RedialCount(std::shared_ptr<int> count) : _count(std::move(count)) { ++*_count; }
  RedialCount(const RedialCount&) = delete;
  RedialCount& operator=(const RedialCount&) = delete;
  ~RedialCount() { release(); }
  void release() {
    if (!_count) return;
    --*_count;
    _count.reset();
  }

 private:
  std::shared_ptr<int> _count;
};

}  // namespace detail

class VpnController : public QObject {
  Q_OBJECT

 public:
  static constexpr std::int64_t kBridgeCallTimeoutMs = 20'000;
  static constexpr std::int64_t kConnectDelayMs = 1'000;
  static constexpr std::int64_t kTearDownMs = 1'000;
  static constexpr std::int64_t kSettleMs = 400;
  static constexpr std::int64_t kStopTapGuardMs = 1'500;
  static constexpr std::int64_t kDialTapSettleMs = 1'000;
  static constexpr std::int64_t kRxWindowMs = 60'000;
  // Recovery.
  static constexpr std::int64_t kConnectWatchdogMs = 30'000;
  static constexpr std::int64_t kStopWatchdogMs = 3'000;
  static constexpr std::int64_t kDropCheckMs = 7'000;
  static constexpr int kMaxPassiveReconnects = 4;
  static constexpr std::int64_t kPassiveReconnectDelayMs = 500;
  static constexpr std::int64_t kReconnectTearDownWindowMs = 5'000;
  static constexpr std::int64_t kHandoverWindowMs = 20'000;
  static constexpr std::int64_t kRealTrafficBytes = 65'536;
  static constexpr int kFailoverBudget = 4;
  static constexpr int kFailoverBudgetWithUntried = 7;
  static constexpr int kHealthFailureThreshold = 2;
  // Waits before each dead-end retry; every later retry waits as long as the last.
  static constexpr std::int64_t kDeadEndDelaysMs[] = {60'000, 120'000, 300'000, 900'000, 1'800'000};
  static const QString kProbeArgumentError;

  // Throws ArgumentError(kProbeArgumentError) for a tunnelProbe without interval or grace.
  explicit VpnController(VpnControllerOptions options = {});
  ~VpnController() override;

  // ---- Public state ----
  VpnState state() const { return _state; }
  const std::optional<ServerNode>& selectedNode() const { return _selectedNode; }
  const std::optional<QString>& errorCode() const { return _errorCode; }
  const std::optional<VpnStats>& lastStats() const { return _lastStats; }
  bool reconnecting() const { return _reconnecting; }
  bool silentReconnecting() const { return _silentReconnecting; }
  bool failingOver() const { return _failingOver; }
  bool attemptFailed() const { return _attemptFailed; }
  bool connectIntent() const;

  // ---- Operations ----
  QCoro::Task<void> toggle();
  QCoro::Task<void> reconnect(QString cause);
  QCoro::Task<void> switchNode(const ServerNode& node);
  QCoro::Task<void> selectAuto();
  QCoro::Task<void> connectBySetting();
  QCoro::Task<void> restoreConnectIntent();
  QCoro::Task<void> syncStatus();
  void dispose();

  // Read-only views for the screens' diagnostics and the tests.
  bool isDisposed() const { return _disposed; }
  bool opRunning() const { return _opRunning; }
  int failovers() const { return _failovers; }
  int passiveReconnects() const { return _passiveReconnects; }
  int deadEndRetries() const { return _deadEndRetries; }
  bool deadEndRetryArmed() const { return _deadEndTimer.isActive(); }
  bool connectWatchdogArmed() const { return _connectWatchdog.isActive(); }
  bool dropCheckArmed() const { return _dropCheckTimer.isActive(); }
  bool passiveReconnectPending() const { return _passiveReconnectTimer.isActive(); }
  // The health monitor, present when a tunnel probe was given.
  const TunnelHealthMonitor* healthMonitor() const { return _health.get(); }
  // Real payload received in the last 60 s, the app's own probe traffic discounted.
  std::int64_t _recentRealRx();

 signals:
  void changed();

 private:
  struct RxSample {
    std::int64_t at;
    std::int64_t bytes;
  };

  static QCoro::Task<void> _done();
  void _notify();
  void _emit(VpnState s);
  QString _nodeId() const;
  bool _failoverOn() const { return !_failoverEnabled || _failoverEnabled(); }

  // Operation chain.
  QCoro::Task<void> _serializeOp(std::function<QCoro::Task<void>()> op);
  QCoro::Task<void> _connect(QString nodeId, QString cause, bool tapped = true, bool userInitiated = true);
  QCoro::Task<void> _stopBridge();
  QCoro::Task<bool> _awaitTornDown();
  QCoro::Task<void> _untilAbort(QCoro::Task<void> task);
  // The task, failing with a time-out error after `ms`; the task itself runs on.
  static QCoro::Task<void> _bounded(QCoro::Task<void> task, std::int64_t ms, QString what);
  static QCoro::Task<void> runSerialized(VpnController* self, LifeGuard::Weak alive,
                                         std::function<QCoro::Task<void>()> op);
  // Steps a dial takes when a stop abandoned it.
  void _abandonDial(const QString& line);
  // A dial's post or start is out, or it pauses between attempts.
  bool _dialInFlight() const { return _phase == DialPhase::Attempting || _phase == DialPhase::Starting; }
  // Whether a redial asked for when `stops` stop taps had been made must not dial.
  bool _stoppedSince(std::uint64_t stops, bool userDial) const;
  // A redial: reconnect, the silent reconnect, switchNode and selectAuto.
  struct Redial {
    // The node to dial; none for the user's node choice, which dials the selection as it stands
    // when its dial begins.
    std::optional<QString> nodeId;
    QString cause;
    bool userDial = false;
    std::uint64_t stops = 0;   // stop taps made when it was asked for
    std::uint64_t choice = 0;  // the number of a node choice; 0 for the controller's own
    std::shared_ptr<detail::RedialCount> queued;
  };
  // Counts a redial being queued now.
  std::shared_ptr<detail::RedialCount> _countRedial() {
    return std::make_shared<detail::RedialCount>(_redialsQueued);
  }
  QCoro::Task<void> _redialOp(Redial r);
  // The user chose a node (or the automatic choice), already stored as the selection.
  QCoro::Task<void> _chooseNode(QString cause);
  // A dial of ours is under way, or a redial of ours is queued or tearing down, and the user
  // has not stopped since: a node chosen now would not be the one it dials.
  bool _dialUnderWay() const;
  QCoro::Task<void> _stopOp();
  QCoro::Task<void> _lateConnectStopOp();
  QCoro::Task<void> _connectBySettingOp();
  QCoro::Task<void> _restoreOp();

  // Listeners.
  void _onState(VpnState s);
  void _onStats(const VpnStats& stats);
  void _recordRxEvidence(std::int64_t rx);
  void _pruneRx(std::deque<RxSample>& samples, std::int64_t now);

  // Connect intent.
  void _setConnectIntent(bool on);

  // Tap guards.
  void _armStopTapGuard();

  // Recovery.
  void _dialThrew(std::exception_ptr error);
  int _failoverBudget() const;
  QCoro::Task<void> _silentReconnect(QString cause, bool afterHandover = false);
  void _onDeadTunnel();
  QCoro::Task<void> _deadTunnelStopOp();
  void _onConfirmedHealth();
  void _onDeadEndRetry();
  QCoro::Task<void> _sealedRetry();
  QCoro::Task<void> _deadEndDialOp();
  void _armConnectWatchdog(std::optional<std::int64_t> after = std::nullopt);
  void _onConnectWatchdog();
  void _onDropCheck();
  void _passiveReconnectNow();
  // Counts a drop of a live tunnel and reconnects 0.5 s later, while drops are left.
  void _armPassiveReconnect();
  // Whether a report while the dial's start was out decided the dial: the failure path took a
  // refusal, or the session came up.
  bool _decidedDuringStart();
  QCoro::Task<void> _passiveReconnectOp(QString nodeId, std::uint64_t stops,
                                        std::shared_ptr<detail::RedialCount> queued);
  void _endAttemptAsDeadEnd();
  void _armDeadEndRetry();
  void _cancelDeadEndRetry();
  void _cancelPendingReconnect();
  void _onNetworkChange();

  // Collaborators.
  std::unique_ptr<VpnBridge> _bridge;
  std::unique_ptr<NetworkMonitor> _networkMonitor;
  std::function<QCoro::Task<bool>()> _tunnelProbe;
  std::function<bool()> _healthConfirmed;
  std::optional<std::int64_t> _healthProbeInterval;
  std::optional<std::int64_t> _healthGracePeriod;
  std::function<void()> _onBeforeFailover;
  std::function<void()> _onUserConnect;
  std::function<void()> _onSettingConnect;
  std::function<void()> _onNetworkChanged;
  std::function<bool()> _onChainHasUntried;
  std::function<bool()> _onFallbackTransport;
  std::function<bool()> _killSwitchEnabled;
  std::function<bool()> _failoverEnabled;
  std::function<std::int64_t()> _probeRxBytes;
  std::function<bool()> _readConnectIntent;
  std::function<void(bool)> _writeConnectIntent;
  std::function<QCoro::Task<void>(std::int64_t, std::int64_t)> _recordUsage;

  // Public state.
  VpnState _state = VpnState::Disconnected;
  std::optional<ServerNode> _selectedNode;
  std::optional<QString> _errorCode;
  std::optional<VpnStats> _lastStats;
  bool _reconnecting = false;
  bool _silentReconnecting = false;
  bool _failingOver = false;
  bool _attemptFailed = false;

  // Operation chain.
  SerialQueue _opQueue;
  bool _opRunning = false;

  // Dial flags.
  bool _userDial = false;
  bool _stopRequested = false;
  bool _userStopped = false;
  detail::AbortSignal _abort;
  bool _expectDown = false;
  bool _lateConnectStopIssued = false;
  std::optional<std::int64_t> _reconnectStartedAt;
  bool _afterHandover = false;
  // Stop taps so far: a redial asked for before the latest one does not dial.
  std::uint64_t _stops = 0;
  // Where a dial of ours stands; the table above _onState says what each platform report does
  // in each phase. Idle and up are read from `state`.
  enum class DialPhase {
    None,              // no dial of ours under way
    Attempting,        // posting, or pausing between attempts
    Starting,          // the start is out; no "connecting" reported since it went out
    AwaitingPlatform,  // the start went through; the old session's tear-down may still be reported
    ComingUp,          // "connecting" reported after this dial's start
    FailedOver,        // the dial failed over; the connect watchdog decides its attempt
    Reasserting,       // the platform reasserts a tunnel that was up; no dial of ours
  };
  DialPhase _phase = DialPhase::None;
  // A tap's dial is queued behind another operation and has not begun.
  bool _tapDialQueued = false;
  // Redials of ours queued or tearing down whose dial has not begun.
  std::shared_ptr<int> _redialsQueued = std::make_shared<int>(0);
  // Node choices queued as redials so far: one that a later choice follows steps aside.
  std::uint64_t _choices = 0;
  // The node of our last start: a session the platform raises runs through it.
  std::optional<QString> _startedNode;

  int _failovers = 0;
  int _passiveReconnects = 0;
  int _deadEndRetries = 0;

  bool _stopTapGuard = false;
  Timer _stopTapTimer;
  bool _dialTapSettled = true;
  Timer _dialTapTimer;

  detail::CancellableWait _connectDelayTimer;
  detail::CancellableWait _tearDownTimer;
  detail::CancellableWait _settleTimer;
  detail::CancellableWait _retryPauseTimer;
  Timer _passiveReconnectTimer;
  Timer _dropCheckTimer;
  Timer _connectWatchdog;
  Timer _deadEndTimer;

  bool _bridgeDrivesState = false;
  std::unique_ptr<TunnelHealthMonitor> _health;

  std::optional<VpnState> _lastNativeState;
  QString _lastNativeError;

  std::deque<RxSample> _rxSamples;
  std::deque<RxSample> _probeDebt;
  std::optional<std::int64_t> _lastRx;
  std::int64_t _probeRxSeen = 0;

  std::int64_t _usageBaseTotal = 0;
  std::int64_t _usageBaseRx = 0;
  bool _usageBaselinePending = false;

  mutable std::optional<bool> _connectIntentCache;
  bool _restoreTried = false;
  std::optional<std::int64_t> _lastNetworkChangeAt;
  bool _disposed = false;

  std::vector<QMetaObject::Connection> _subscriptions;
  LifeGuard _guard;
};

// Puts a controller into a widget subtree: attached to the subtree's root widget.
class VpnScope : public QObject {
  Q_OBJECT
 public:
  VpnScope(VpnController& controller, QWidget& root);

  // The nearest controller above `widget` (itself included); throws StateError when there is
  // none. The lookup subscribes the widget to nothing: a widget that shows the controller's
  // state follows `changed` with its own rebuild, which sets only what changed. A blanket
  // repaint here would redraw the whole window on every statistics tick.
  static VpnController& of(QWidget* widget);
  // The same, or nullptr.
  static VpnController* maybeOf(QWidget* widget);

 private:
  QPointer<VpnController> _controller;
};

}  // namespace zorv
