#include "app/connection/vpn_controller.h"

#include "app/config/connect_log.h"
#include "app/config/settings_store.h"
#include "app/connection/probe_meter.h"
#include "platform/core/errors.h"
#include "platform/engine/channel_errors.h"

#include <QWidget>
#include <algorithm>
#include <iterator>

namespace zorv {

const QString VpnController::kProbeArgumentError = QStringLiteral(
    "a tunnelProbe needs healthProbeInterval and healthGracePeriod: the cadence decides when a tunnel is "
    "declared "
    "dead (failureThreshold consecutive misses) and there is no sensible default for that");

namespace {

const QString kAbandonedMidCall = QStringLiteral("tunnel: dial abandoned mid-call — the user asked to stop");
const QString kAbandoned = QStringLiteral("tunnel: dial abandoned — the user asked to stop");
const QString kReinstallRequired = QStringLiteral("reinstall_required");
const QString kConnectFailed = QStringLiteral("connect_failed");
const QString kStartInFlight = QStringLiteral("start_in_flight");
constexpr std::int64_t kRetryPauseMs[] = {800, 1'600};

std::int64_t monoNow() {
  return clock().monotonicMs();
}

}  // namespace

// ---- Options ---------------------------------------------------------------------------------

void VpnControllerOptions::useSettingsConnectIntent() {
  readConnectIntent = [] {
    SettingsStore* s = SettingsStore::maybeInstance();
    return s && s->connectIntent();
  };
  writeConnectIntent = [](bool on) {
    if (SettingsStore* s = SettingsStore::maybeInstance()) s->setConnectIntent(on);
  };
}

// ---- Waits -----------------------------------------------------------------------------------

namespace detail {

QCoro::Task<bool> CancellableWait::wait(std::int64_t ms) {
  cancel();
  Deferred<bool> d;
  _pending = d;
  _timer.start(ms, [d]() mutable { d.resolve(true); });
  // Only the shared state is touched after this: the owner may be gone by then.
  co_return co_await d;
}

void CancellableWait::cancel() {
  _timer.cancel();
  if (!_pending) return;
  Deferred<bool> d = *_pending;
  _pending.reset();
  d.resolve(false);
}

void AbortSignal::complete() {
  if (_s->completed) return;
  _s->completed = true;
  auto state = _s;  // a listener may replace this signal
  auto listeners = std::move(state->listeners);
  state->listeners.clear();
  for (Deferred<void>& d : listeners) d.resolve();
}

void AbortSignal::resolveOnComplete(Deferred<void> d) const {
  if (_s->completed) {
    d.resolve();
    return;
  }
  _s->listeners.push_back(std::move(d));
}

}  // namespace detail

// ---- Construction and lifetime -----------------------------------------------------------------

VpnController::VpnController(VpnControllerOptions o) {
  if (o.tunnelProbe && (!o.healthProbeInterval || !o.healthGracePeriod))
    throw ArgumentError(kProbeArgumentError);
  _bridge = std::move(o.bridge);
  _networkMonitor = std::move(o.networkMonitor);
  _tunnelProbe = std::move(o.tunnelProbe);
  _healthConfirmed = std::move(o.healthConfirmed);
  _healthProbeInterval = o.healthProbeInterval;
  _healthGracePeriod = o.healthGracePeriod;
  _onBeforeFailover = std::move(o.onBeforeFailover);
  _onUserConnect = std::move(o.onUserConnect);
  _onSettingConnect = std::move(o.onSettingConnect);
  _onNetworkChanged = std::move(o.onNetworkChanged);
  _onChainHasUntried = std::move(o.onChainHasUntried);
  _onFallbackTransport = std::move(o.onFallbackTransport);
  _killSwitchEnabled = std::move(o.killSwitchEnabled);
  _failoverEnabled = std::move(o.failoverEnabled);
  _probeRxBytes = std::move(o.probeRxBytes);
  _readConnectIntent = std::move(o.readConnectIntent);
  _writeConnectIntent = std::move(o.writeConnectIntent);
  _recordUsage = std::move(o.recordUsage);

  if (_tunnelProbe) {
    TunnelHealthMonitorConfig h;
    h.probe = _tunnelProbe;
    h.onDead = [this] { _onDeadTunnel(); };
    h.onHealthy = [this] { _onConfirmedHealth(); };
    h.healthConfirmed = _healthConfirmed;
    h.interval = *_healthProbeInterval;
    h.gracePeriod = *_healthGracePeriod;
    h.failureThreshold = kHealthFailureThreshold;
    h.onDiscard = [](std::int64_t since, std::int64_t took, int n) {
      ConnectLog::add(
          QStringLiteral("probe: verdict discarded — the app was frozen (%1ms since the last check, "
                         "probe took %2ms; %3 of 5 discards spent, and the budget refills on a "
                         "confirmed success or a new tunnel). Nothing was measured about the tunnel "
                         "here.")
              .arg(since)
              .arg(took)
              .arg(n));
    };
    h.onBelieved = [](std::int64_t since, std::int64_t took) {
      ConnectLog::add(
          QStringLiteral("probe: the app was frozen (%1ms since the last check, probe took %2ms) and "
                         "this failure is being BELIEVED — the 5-discard budget is spent, so the next "
                         "such sample counts whatever measured it.")
              .arg(since)
              .arg(took));
    };
    _health = std::make_unique<TunnelHealthMonitor>(std::move(h));
  }

  if (_bridge) {
    if (VpnStateStream* states = _bridge->stateStream()) {
      _bridgeDrivesState = true;
      _subscriptions.push_back(
          connect(states, &VpnStateStream::emitted, this, [this](VpnState s) { _onState(s); }));
    }
    if (VpnStatsStream* stats = _bridge->statsStream())
      _subscriptions.push_back(
          connect(stats, &VpnStatsStream::emitted, this, [this](const VpnStats& s) { _onStats(s); }));
  }
  if (_networkMonitor)
    _subscriptions.push_back(connect(_networkMonitor.get(), &NetworkMonitor::onNetworkChange, this,
                                     [this] { _onNetworkChange(); }));
}

VpnController::~VpnController() {
  dispose();
}

void VpnController::dispose() {
  if (_disposed) return;
  _disposed = true;
  if (_health) _health->stop();
  _cancelPendingReconnect();
  _dropCheckTimer.cancel();
  _connectWatchdog.cancel();
  _dialTapTimer.cancel();
  _stopTapTimer.cancel();
  _deadEndTimer.cancel();
  // Cancelled waits resume their waiters, which see _disposed and take no further step.
  _tearDownTimer.cancel();
  _settleTimer.cancel();
  _retryPauseTimer.cancel();
  _connectDelayTimer.cancel();
  // A dial waiting on the bridge ends now rather than whenever the bridge answers.
  _abort.complete();
  for (const QMetaObject::Connection& c : _subscriptions) QObject::disconnect(c);
  _subscriptions.clear();
  if (_bridge) _bridge->dispose();
  if (_networkMonitor) _networkMonitor->dispose();
}

void VpnController::_notify() {
  if (!_disposed) emit changed();
}

void VpnController::_emit(VpnState s) {
  if (_disposed) return;
  _state = s;
  emit changed();
}

QString VpnController::_nodeId() const {
  return _selectedNode ? _selectedNode->id : QStringLiteral("auto");
}

// ---- Connect intent ----------------------------------------------------------------------------

bool VpnController::connectIntent() const {
  if (_connectIntentCache) return *_connectIntentCache;
  return _readConnectIntent ? _readConnectIntent() : false;
}

void VpnController::_setConnectIntent(bool on) {
  const bool current =
      _connectIntentCache ? *_connectIntentCache : (_readConnectIntent && _readConnectIntent());
  _connectIntentCache = current;
  if (on == current) return;
  _connectIntentCache = on;
  if (_writeConnectIntent) _writeConnectIntent(on);
}

// ---- Operation chain ---------------------------------------------------------------------------

QCoro::Task<void> VpnController::_serializeOp(std::function<QCoro::Task<void>()> op) {
  return _opQueue.run(
      [self = this, alive = _guard.weak(), op = std::move(op)]() { return runSerialized(self, alive, op); });
}

QCoro::Task<void> VpnController::runSerialized(VpnController* self, LifeGuard::Weak alive,
                                               std::function<QCoro::Task<void>()> op) {
  // Waiting in the queue is a wait like any other.
  if (!alive.alive() || self->_disposed) co_return;
  self->_opRunning = true;
  struct Clear {
    VpnController* self;
    LifeGuard::Weak alive;
    ~Clear() {
      if (alive.alive()) self->_opRunning = false;
    }
  } clear{self, alive};
  co_await op();
}

QCoro::Task<void> VpnController::_bounded(QCoro::Task<void> task, std::int64_t ms, QString what) {
  Deferred<void> out;
  auto timer = std::make_shared<Timer>();
  timer->start(ms, [out, what, ms]() mutable {
    out.fail(
        std::make_exception_ptr(StateError(what + QStringLiteral(" timed out after %1s").arg(ms / 1000))));
  });
  // The call runs on after a time-out; its late outcome is dropped.
  detail::pipeInto(std::move(task), out);
  std::exception_ptr error;
  try {
    co_await out;
  } catch (...) {
    error = std::current_exception();
  }
  timer->cancel();
  if (error) std::rethrow_exception(error);
}

QCoro::Task<void> VpnController::_untilAbort(QCoro::Task<void> task) {
  Deferred<void> race;
  _abort.resolveOnComplete(race);
  detail::pipeInto(std::move(task), race);
  co_await race;
}

QCoro::Task<void> VpnController::_stopBridge() {
  // The disconnect that follows is ours, not the platform refusing a dial or dropping a
  // reasserted tunnel. A failover's own redial stops the tunnel before it dials again, and that
  // dial arms its own watchdog.
  _phase = DialPhase::None;
  if (!_bridge) co_return;
  try {
    co_await _bounded(_bridge->stop(), kBridgeCallTimeoutMs, QStringLiteral("stop"));
  } catch (...) {
    // A stop that fails or hangs is given up: the next operation must not wait on it.
  }
}

QCoro::Task<bool> VpnController::_awaitTornDown() {
  if (!_bridgeDrivesState) co_return true;
  co_return co_await _tearDownTimer.wait(kTearDownMs);
}

void VpnController::_abandonDial(const QString& line) {
  ConnectLog::add(line);
  _failingOver = false;
  _reconnecting = false;
  _emit(VpnState::Disconnected);
}

// ---- Connect sequence --------------------------------------------------------------------------

QCoro::Task<void> VpnController::_connect(QString nodeId, QString cause, bool tapped, bool userInitiated) {
  if (_disposed) co_return;
  const auto alive = _guard.weak();
  _phase = DialPhase::Attempting;
  // However the dial ends, a phase it left in flight ends with it.
  struct Attempting {
    VpnController* self;
    LifeGuard::Weak alive;
    ~Attempting() {
      if (alive.alive() && self->_dialInFlight()) self->_phase = DialPhase::None;
    }
  } attempting{this, alive};
  ConnectLog::dialedThisProcess = true;
  _errorCode.reset();
  if (_abort.isCompleted()) _abort = detail::AbortSignal();

  if (userInitiated) _stopRequested = false;
  _attemptFailed = false;
  _cancelDeadEndRetry();
  _dropCheckTimer.cancel();
  // A stop's 3 s watchdog belongs to the dial it stopped; this dial arms its own.
  _connectWatchdog.cancel();
  _userDial = userInitiated;
  // A stop whose "disconnected" never came must not make this tunnel's real drop look expected.
  _expectDown = false;

  _usageBaseTotal = 0;
  _rxSamples.clear();
  _lastRx.reset();
  _probeDebt.clear();
  _probeRxSeen = _probeRxBytes ? _probeRxBytes() : 0;
  _usageBaselinePending = true;

  if (userInitiated) {
    _setConnectIntent(true);
    _userStopped = false;
    _failovers = 0;
    _passiveReconnects = 0;
    _deadEndRetries = 0;
    if (tapped) {
      if (_onUserConnect) _onUserConnect();
    } else if (_onSettingConnect) {
      _onSettingConnect();
    }
  }

  ConnectLog::add(cause.isEmpty() ? QStringLiteral("dial: (cause not stated by the caller)")
                                  : QStringLiteral("dial: ") + cause);
  _emit(VpnState::Connecting);

  for (int attempt = 0;; ++attempt) {
    std::exception_ptr error;
    try {
      if (_bridge)
        co_await _untilAbort(
            _bounded(_bridge->postSession(nodeId), kBridgeCallTimeoutMs, QStringLiteral("postSession")));
      // Dispose ends this wait too, before it disposes the bridge: nothing may follow it.
      if (!alive.alive() || _disposed) co_return;
      if (_stopRequested) {
        _abandonDial(kAbandonedMidCall);
        co_return;
      }
      _phase = DialPhase::Starting;
      // A start the host refuses because an earlier one is still running raises no session: a
      // session that comes up next is that earlier start's, through its node.
      const std::optional<QString> earlierStart = _startedNode;
      _startedNode = nodeId;
      if (_bridge) {
        try {
          co_await _untilAbort(_bounded(_bridge->start(), kBridgeCallTimeoutMs, QStringLiteral("start")));
        } catch (const PlatformException& e) {
          if (alive.alive() && e.code() == kStartInFlight) _startedNode = earlierStart;
          throw;
        }
      }
      if (!alive.alive() || _disposed) co_return;
      if (_stopRequested) {
        _abandonDial(kAbandonedMidCall);
        co_return;
      }
      if (_decidedDuringStart()) co_return;
      if (_bridgeDrivesState) {
        // The state listener completes the dial when the platform reports connected.
        if (_phase == DialPhase::Starting) _phase = DialPhase::AwaitingPlatform;
        _armConnectWatchdog();
        co_return;
      }
      const bool elapsed = co_await _connectDelayTimer.wait(kConnectDelayMs);
      if (!elapsed || !alive.alive() || _disposed) co_return;
      if (_stopRequested) {
        _abandonDial(kAbandoned);
        co_return;
      }
      _emit(VpnState::Connected);
      co_return;
    } catch (...) {
      error = std::current_exception();
    }
    if (!alive.alive() || _disposed) co_return;
    if (_stopRequested) {
      _abandonDial(kAbandoned);
      co_return;
    }
    if (_decidedDuringStart()) co_return;
    if (userInitiated && attempt < 2) {
      // The attempts decide again: a refusal reported during the failed start is part of it.
      _phase = DialPhase::Attempting;
      _dropCheckTimer.cancel();
      const bool elapsed = co_await _retryPauseTimer.wait(kRetryPauseMs[attempt]);
      if (!elapsed || !alive.alive() || _disposed) co_return;
      if (_stopRequested) {
        _abandonDial(kAbandoned);
        co_return;
      }
      continue;
    }
    if (_bridge && _bridge->lastError() == kReinstallRequired) {
      _userDial = false;  // the dial is over; later disconnects are no drop of it
      _phase = DialPhase::None;
      _errorCode = kReinstallRequired;
      _emit(VpnState::Disconnected);
      _notify();
      co_return;
    }
    _dialThrew(error);
    co_return;
  }
}

// ---- Operations --------------------------------------------------------------------------------

QCoro::Task<void> VpnController::_done() {
  co_return;
}

QCoro::Task<void> VpnController::toggle() {
  if (_disposed) co_return;
  if (_state != VpnState::Connected && _stopTapGuard) {
    _armStopTapGuard();
    ConnectLog::add(
        QStringLiteral("tunnel: ignoring a tap within 1500ms of the last — reading it as a repeat of the "
                       "stop, not a request to "
                       "connect"));
    co_return;
  }
  if (_state == VpnState::Connecting && !_dialTapSettled) {
    ConnectLog::add(
        QStringLiteral("tunnel: ignoring a second tap 1000ms into a dial — reading it as a repeat of the tap "
                       "that started it, "
                       "not a stop"));
    co_return;
  }
  if (_state == VpnState::Connecting || _state == VpnState::Connected) {
    _dialTapTimer.cancel();
    _dialTapSettled = true;
    _cancelPendingReconnect();
    _cancelDeadEndRetry();
    _setConnectIntent(false);
    _userStopped = true;
    _lateConnectStopIssued = false;
    _armStopTapGuard();
    _stopRequested = true;
    ++_stops;
    // A tap's dial still queued is void now: the next tap queues its own.
    _tapDialQueued = false;
    _phase = DialPhase::None;
    _abort.complete();
    if (_disposed) co_return;
    _userDial = false;
    _dropCheckTimer.cancel();
    _reconnecting = false;
    _reconnectStartedAt.reset();
    _armConnectWatchdog(kStopWatchdogMs);
    co_await _serializeOp([this] { return _stopOp(); });
    co_return;
  }
  if (_tapDialQueued) {
    // The dial of an earlier tap is still waiting for its turn: this one adds nothing.
    co_return;
  }
  _failingOver = false;
  _stopRequested = false;
  // The user's dial replaces the reconnect that was about to run.
  _cancelPendingReconnect();
  _stopTapTimer.cancel();
  _stopTapGuard = false;
  _dialTapSettled = false;
  _dialTapTimer.start(kDialTapSettleMs, [this] { _dialTapSettled = true; });
  _tapDialQueued = true;
  auto dial = _serializeOp([this, stops = _stops]() -> QCoro::Task<void> {
    // A stop tapped while this dial waited is the later word.
    if (_stops != stops) return _done();
    _tapDialQueued = false;
    // A session our last dial started may be coming up while a drop mid-dial shows disconnected,
    // and a late session that the user's stop held back may be up.
    const bool ourSessionComingUp = _phase == DialPhase::AwaitingPlatform || _phase == DialPhase::ComingUp;
    const bool lateSessionUp = _lastNativeState == VpnState::Connected;
    if (_state != VpnState::Disconnected || ourSessionComingUp || lateSessionUp) {
      // A dial of the operation before it (a node switch, say), or a late session of the
      // platform, already does what the tap asked; the tap still ends the user's stop, and a
      // session still coming up is watched as the user's own dial.
      _setConnectIntent(true);
      _userStopped = false;
      // The stop's own disconnect may never have come: this session's drop is no longer expected.
      _expectDown = false;
      if (lateSessionUp && _state != VpnState::Connected) {
        // The tap takes the session that is up as the platform reported it.
        _onState(VpnState::Connected);
      } else if (_state == VpnState::Connecting || ourSessionComingUp) {
        _userDial = true;
        _armConnectWatchdog();
      }
      return _done();
    }
    return _connect(_nodeId(), QStringLiteral("user-tap"));
  });
  co_await std::move(dial);
}

QCoro::Task<void> VpnController::_stopOp() {
  const auto alive = _guard.weak();
  _expectDown = true;
  _failingOver = false;
  _usageBaselinePending = true;
  co_await _stopBridge();
  if (!alive.alive() || _disposed) co_return;
  if (!_bridgeDrivesState) {
    _selectedNode.reset();
    _emit(VpnState::Disconnected);
  }
}

void VpnController::_armStopTapGuard() {
  _stopTapGuard = true;
  _stopTapTimer.start(kStopTapGuardMs, [this] { _stopTapGuard = false; });
}

bool VpnController::_stoppedSince(std::uint64_t stops, bool userDial) const {
  // The user's last word wins: a stop tapped after a redial was asked for ends it, and a redial
  // the user did not ask for never undoes a stop.
  return _stops != stops || (!userDial && _stopRequested);
}

bool VpnController::_dialUnderWay() const {
  // After the user's stop, what is still queued will not dial.
  if (_userStopped || _stopRequested) return false;
  return *_redialsQueued > 0 || (_phase != DialPhase::None && _phase != DialPhase::Reasserting);
}

QCoro::Task<void> VpnController::_redialOp(Redial r) {
  const auto alive = _guard.weak();
  // A node chosen after this one is queued behind it and dials the selection itself.
  const auto superseded = [this, &r] { return r.choice != 0 && r.choice != _choices; };
  if (superseded()) co_return;
  _usageBaselinePending = true;
  co_await _stopBridge();
  if (!alive.alive() || _disposed) co_return;
  if (!_bridgeDrivesState) _emit(VpnState::Disconnected);
  if (_stoppedSince(r.stops, r.userDial)) {
    _abandonDial(kAbandoned);
    co_return;
  }
  const bool tornDown = co_await _awaitTornDown();
  if (!tornDown || !alive.alive() || _disposed) co_return;
  if (_stoppedSince(r.stops, r.userDial)) {
    _abandonDial(kAbandoned);
    co_return;
  }
  if (superseded()) co_return;
  r.queued->release();
  co_await _connect(r.nodeId.value_or(_nodeId()), r.cause, true, r.userDial);
}

// Not a coroutine: a lambda built inside a co_await expression is destroyed twice by the
// compiler we build with (GCC 12), which over-released the node id it captured. Coroutines here
// bind the operation's task to a local before awaiting it.
QCoro::Task<void> VpnController::reconnect(QString cause) {
  if (_disposed || (_state != VpnState::Connected && _state != VpnState::Connecting)) return _done();
  // A tunnel still shown after the user's stop is being stopped, not redialled.
  if (_stopRequested) return _done();
  _cancelPendingReconnect();
  Redial r;
  r.nodeId = _nodeId();
  r.cause = std::move(cause);
  r.stops = _stops;
  r.queued = _countRedial();
  return _serializeOp([this, r] { return _redialOp(r); });
}

// Not a coroutine: the node is copied before anything waits, whatever the caller passed.
QCoro::Task<void> VpnController::switchNode(const ServerNode& node) {
  if (_disposed) return _done();
  _selectedNode = node;
  return _chooseNode(QStringLiteral("switch-node"));
}

QCoro::Task<void> VpnController::selectAuto() {
  if (_disposed) return _done();
  _selectedNode.reset();
  return _chooseNode(QStringLiteral("select-auto"));
}

QCoro::Task<void> VpnController::_chooseNode(QString cause) {
  if (_state != VpnState::Connected && _state != VpnState::Connecting) {
    _notify();
    // With nothing under way the choice is only stored: the next dial reads it. A redial of
    // ours still tearing down, or a dial the screen shows down, would run on an earlier choice.
    if (!_dialUnderWay()) return _done();
  }
  _cancelPendingReconnect();
  Redial r;
  r.cause = std::move(cause);
  r.userDial = true;
  r.stops = _stops;
  r.choice = ++_choices;
  r.queued = _countRedial();
  return _serializeOp([this, r] { return _redialOp(r); });
}

QCoro::Task<void> VpnController::connectBySetting() {
  co_await _serializeOp([this] { return _connectBySettingOp(); });
}

QCoro::Task<void> VpnController::_connectBySettingOp() {
  if (_disposed || _state != VpnState::Disconnected) co_return;
  if (_userStopped) {
    ConnectLog::add(QStringLiteral("auto-connect: not dialling — you stopped the VPN"));
    co_return;
  }
  co_await _connect(_nodeId(), QStringLiteral("auto-connect-setting"), false, true);
}

QCoro::Task<void> VpnController::restoreConnectIntent() {
  if (_restoreTried || _disposed) co_return;
  _restoreTried = true;
  if (!connectIntent() || _state == VpnState::Connected || _state == VpnState::Connecting) co_return;
  const auto alive = _guard.weak();
  co_await syncStatus();
  if (!alive.alive() || _disposed) co_return;
  if (_bridgeDrivesState && _state == VpnState::Disconnected) {
    const bool settled = co_await _settleTimer.wait(kSettleMs);
    if (!settled || !alive.alive()) co_return;
  }
  if (_disposed || _state != VpnState::Disconnected) co_return;
  if (_opRunning || _silentReconnecting) co_return;
  if (_attemptFailed || _deadEndTimer.isActive()) co_return;
  co_await _serializeOp([this] { return _restoreOp(); });
}

QCoro::Task<void> VpnController::_restoreOp() {
  if (_disposed || _state != VpnState::Disconnected) co_return;
  co_await _connect(_nodeId(), QStringLiteral("restore-connect-intent"), true, false);
}

QCoro::Task<void> VpnController::syncStatus() {
  if (_disposed || !_bridgeDrivesState) co_return;
  if (_usageBaseTotal == 0) _usageBaselinePending = true;
  try {
    co_await _bridge->refreshStatus();
  } catch (...) {
  }
}

// ---- Listeners ---------------------------------------------------------------------------------

// What a platform report does, by the phase of our dial. Two rules come before the table:
// while the user's stop holds, a "connected" stops that session, once per session (a
// "connected" after any other report is a new session); and a "disconnected" that the table
// does not hold back is first the tear-down of a silent or passive reconnect within 5 s of its
// start (its watchdog is armed again), then, during a user's dial, a drop left to the 7 s drop
// check. Any report but "connecting" cancels the connect watchdog unless a cell keeps it, and
// "connected" ends the user's dial (a later disconnect in the same dial is no drop of it). The
// state shown follows the report unless a cell says otherwise.
//
//   phase            | connecting            | connected                 | disconnected
//   -----------------+-----------------------+---------------------------+-------------------------------
//   None             | Reasserting when the  | up; a session of a dial   | a drop: a passive reconnect
//                    | tunnel was up         | given up, started before  | when it was up and unexpected
//                    |                       | the node now chosen: the  |
//                    |                       | choice is dialled         |
//   Attempting       | -                     | shown, and no longer the  | held back while connecting is
//                    |                       | user's dial; the dial     | shown, else a drop
//                    |                       | goes on (Attempting)      |
//   Starting         | ComingUp              | shown, and no longer the  | held back while connecting is
//                    |                       | user's dial; no session   | shown, else a drop
//                    |                       | of this dial yet          |
//                    |                       | (Starting)                |
//   AwaitingPlatform | ComingUp              | up, None                  | not the user's dial: the old
//                    |                       |                           | session's tear-down, the
//                    |                       |                           | watchdog is kept (a user's
//                    |                       |                           | dial: the drop check)
//   ComingUp         | -                     | up, None                  | the platform refused the dial:
//                    |                       |                           | the failure path of a throw
//   FailedOver       | -                     | up, None; as for None,    | a drop; the watchdog is kept
//                    |                       | the choice is dialled     |
//   Reasserting      | -                     | up, None                  | a drop of the tunnel that was
//                    |                       |                           | up, None
void VpnController::_onState(VpnState s) {
  if (_disposed) return;
  const QString err = _bridge ? _bridge->lastError().value_or(QString()) : QString();
  if (s != _lastNativeState || err != _lastNativeError) {
    _lastNativeState = s;
    _lastNativeError = err;
    ConnectLog::add(QStringLiteral("tunnel: native says ") + vpnStateName(s) +
                    (err.isEmpty() ? QString() : QStringLiteral(" (") + err + QLatin1Char(')')));
    if (s == VpnState::Connected && !ConnectLog::dialedThisProcess) ConnectLog::inheritedTunnel = true;
  }
  // Anything but "connected" ends the session that a late stop was for: the next one is new.
  if (_userStopped && s != VpnState::Connected) _lateConnectStopIssued = false;
  _connectDelayTimer.cancel();
  // A failed-over dial's watchdog is what ends its attempt, and a redial's outlives the old
  // session's tear-down: a disconnect cancels neither.
  const bool keepsWatchdog = s == VpnState::Disconnected &&
                             (_phase == DialPhase::FailedOver ||
                              (_phase == DialPhase::AwaitingPlatform && !_userDial && !_stopRequested));
  if (s != VpnState::Connecting && !keepsWatchdog) _connectWatchdog.cancel();
  const bool wasUp = _state == VpnState::Connected || _phase == DialPhase::Reasserting;
  bool dialChoice = false;

  if (s == VpnState::Connecting) {
    if (_phase == DialPhase::Starting || _phase == DialPhase::AwaitingPlatform)
      _phase = DialPhase::ComingUp;
    else if (_phase == DialPhase::None && wasUp)
      _phase = DialPhase::Reasserting;
  } else if (s == VpnState::Disconnected) {
    if (_health) _health->stop();
    const bool withinReconnect = _reconnecting && _reconnectStartedAt &&
                                 monoNow() - *_reconnectStartedAt <= kReconnectTearDownWindowMs;
    if (_dialInFlight() && _state == VpnState::Connecting && !_stopRequested) {
      // A dial whose calls are out has raised no tunnel of its own yet: this disconnect is the
      // last session's or a refused start's. Its attempts decide.
      return;
    } else if (withinReconnect) {
      // The tear-down of our own redial: keep the redial's watchdog running. A repeated
      // disconnected finds the state already down, but the dial it started still waits.
      if (_state == VpnState::Connecting || _phase == DialPhase::AwaitingPlatform ||
          _phase == DialPhase::ComingUp)
        _armConnectWatchdog();
    } else if (_userDial && !_stopRequested) {
      // The platform may come back on its own during a dial: show the drop only if it lasts.
      if (!_dropCheckTimer.isActive()) _dropCheckTimer.start(kDropCheckMs, [this] { _onDropCheck(); });
      return;
    } else if (_phase == DialPhase::AwaitingPlatform && !_stopRequested) {
      // The old session's tear-down, reported after this dial's start: no refusal of the dial,
      // whose watchdog still runs.
    } else if (_phase == DialPhase::ComingUp && !_stopRequested) {
      // The platform refused a dial that no one watches as it would a user's: it fails like a
      // dial that threw. The failure path runs first, while the dial still shows as under way.
      _lastStats.reset();
      _dialThrew(std::make_exception_ptr(StateError(kConnectFailed)));
    } else {
      const bool wasExpected = _expectDown;
      _expectDown = false;
      _reconnecting = false;
      _reconnectStartedAt.reset();
      if (_phase == DialPhase::Reasserting) _phase = DialPhase::None;
      // A disconnect already shown brings no news: the reason on screen (a refused start's
      // "reinstall_required", say) stays.
      if (!_attemptFailed && _state != VpnState::Disconnected) _errorCode.reset();
      _userDial = false;
      _lastStats.reset();
      if (wasUp && !wasExpected && !_opRunning) _armPassiveReconnect();
    }
  } else if (s == VpnState::Connected) {
    if (!_userStopped) _setConnectIntent(true);
    if (_userStopped) {
      if (!_lateConnectStopIssued) {
        _lateConnectStopIssued = true;
        ConnectLog::add(
            QStringLiteral("tunnel: the platform reported CONNECTED after the person asked to stop — an "
                           "abandoned dial landed "
                           "late. Stopping it again rather than showing a tunnel nobody asked for."));
        _usageBaselinePending = true;
        detach(_serializeOp([this] { return _lateConnectStopOp(); }), QStringLiteral("late-connect stop"));
      }
      return;
    }
    _dropCheckTimer.cancel();
    if (_health) _health->start();
    _userDial = false;
    // A session that comes up after its dial was given up runs through that dial's node; a node
    // chosen since then was only stored, for the next dial, which this session stands in for.
    // So does one that comes up while a failed-over dial waits on its watchdog: that dial's own
    // starts were of the node chosen (a later choice queues a redial), so a session through
    // another node was raised by an earlier start, one the host was still working on.
    const bool noDialOfOurs = _phase == DialPhase::None || _phase == DialPhase::FailedOver;
    if (!_dialInFlight()) _phase = DialPhase::None;
    dialChoice = noDialOfOurs && _state != VpnState::Connected && _startedNode &&
                 *_startedNode != _nodeId() && !_dialUnderWay();
    if (_state != VpnState::Connected) {
      // A tunnel that came up after the watchdog or the drop check gave up on it is no dead end.
      // A repeated connected leaves a kill-switch seal alone.
      _attemptFailed = false;
      _cancelDeadEndRetry();
    }
    if (_reconnecting) {
      if (!_reconnectStartedAt || monoNow() - *_reconnectStartedAt <= kReconnectTearDownWindowMs)
        _errorCode.reset();
      _reconnecting = false;
      _reconnectStartedAt.reset();
    } else {
      _errorCode.reset();
    }
  }

  if (s != _state)
    _emit(s);
  else
    _notify();
  if (dialChoice) {
    ConnectLog::add(
        QStringLiteral("tunnel: the session that came up was dialled before the node now chosen — "
                       "dialling the choice"));
    detach(_chooseNode(_selectedNode ? QStringLiteral("switch-node") : QStringLiteral("select-auto")),
           QStringLiteral("node choice"));
  }
}

QCoro::Task<void> VpnController::_lateConnectStopOp() {
  // A dial the user asked for since, queued ahead of this stop, ended the stop it was for.
  if (_disposed || !_userStopped) co_return;
  _expectDown = true;
  co_await _stopBridge();
}

void VpnController::_onStats(const VpnStats& stats) {
  if (_disposed) return;
  _lastStats = stats;
  _recordRxEvidence(stats.rxBytes);
  TunnelCounters::instance().note(stats.rxBytes, stats.totalBytes);
  if (_recordUsage) {
    if (_usageBaselinePending) {
      _usageBaseTotal = stats.totalBytes;
      _usageBaseRx = stats.rxBytes;
      _usageBaselinePending = false;
    } else {
      const std::int64_t totalDelta = std::max<std::int64_t>(0, stats.totalBytes - _usageBaseTotal);
      const std::int64_t rxDelta = std::max<std::int64_t>(0, stats.rxBytes - _usageBaseRx);
      _usageBaseTotal = stats.totalBytes;
      _usageBaseRx = stats.rxBytes;
      if (totalDelta > 0) {
        // Not awaited, and its failures are not ours to report.
        [](QCoro::Task<void> tick) -> QCoro::Task<void> {
          try {
            co_await std::move(tick);
          } catch (...) {
          }
        }(_recordUsage(totalDelta, rxDelta));
      }
    }
  }
  if (!_disposed && _state == VpnState::Connected) _notify();
}

void VpnController::_pruneRx(std::deque<RxSample>& samples, std::int64_t now) {
  while (!samples.empty() && samples.front().at < now - kRxWindowMs) samples.pop_front();
}

void VpnController::_recordRxEvidence(std::int64_t rx) {
  const std::int64_t now = monoNow();
  const std::int64_t probed = _probeRxBytes ? _probeRxBytes() : 0;
  const std::int64_t charge = std::max<std::int64_t>(0, probed - _probeRxSeen);
  _probeRxSeen = probed;
  if (charge > 0) _probeDebt.push_back({now, charge});
  _pruneRx(_probeDebt, now);

  if (!_lastRx || rx < *_lastRx) {
    _lastRx = rx;
    return;
  }
  std::int64_t delta = rx - *_lastRx;
  _lastRx = rx;
  // Our own probes' bytes are paid back oldest first; only what is left is the user's.
  while (delta > 0 && !_probeDebt.empty()) {
    RxSample& debt = _probeDebt.front();
    if (debt.bytes <= delta) {
      delta -= debt.bytes;
      _probeDebt.pop_front();
    } else {
      debt.bytes -= delta;
      delta = 0;
    }
  }
  if (delta > 0) _rxSamples.push_back({now, delta});
  _pruneRx(_rxSamples, now);
}

std::int64_t VpnController::_recentRealRx() {
  _pruneRx(_rxSamples, monoNow());
  std::int64_t sum = 0;
  for (const RxSample& s : _rxSamples) sum += s.bytes;
  return sum;
}

// ---- Recovery ----------------------------------------------------------------------------------

void VpnController::_dialThrew(std::exception_ptr error) {
  if (_onBeforeFailover && _failovers < _failoverBudget() && _failoverOn()) {
    if (_disposed) return;
    ++_failovers;
    _onBeforeFailover();
    if (!_afterHandover) _failingOver = true;
    _notify();
    _armConnectWatchdog();
    _phase = DialPhase::FailedOver;
    // Dropped when this dial is itself a silent reconnect: the watchdog then ends the attempt.
    detach(_silentReconnect(_afterHandover ? QStringLiteral("start-threw-after-handover")
                                           : QStringLiteral("start-threw-escalation")),
           QStringLiteral("silent reconnect"));
    return;
  }
  if (_disposed) return;
  // The dead end.
  _phase = DialPhase::None;
  _userDial = false;
  _reconnecting = false;
  _reconnectStartedAt.reset();
  _failingOver = false;
  const std::optional<QString> bridgeError = _bridge ? _bridge->lastError() : std::nullopt;
  _errorCode = bridgeError && !bridgeError->isEmpty() ? *bridgeError : describeException(error);
  ConnectLog::add(QStringLiteral("tunnel: dial FAILED and the chain has nothing left — ") +
                  (_errorCode->isEmpty() ? QStringLiteral("reason unknown") : *_errorCode));
  _emit(VpnState::Disconnected);
  _endAttemptAsDeadEnd();
}

void VpnController::_armConnectWatchdog(std::optional<std::int64_t> after) {
  _connectWatchdog.start(after.value_or(kConnectWatchdogMs), [this] { _onConnectWatchdog(); });
}

void VpnController::_onConnectWatchdog() {
  if (_disposed) return;
  if (_state == VpnState::Connected) {
    // A tunnel is up; whatever our dial was waiting for, nothing is left to wait for.
    if (!_dialInFlight()) _phase = DialPhase::None;
    return;
  }
  _phase = DialPhase::None;
  _dropCheckTimer.cancel();
  _userDial = false;
  _reconnecting = false;
  _reconnectStartedAt.reset();
  _lastStats.reset();
  _failingOver = false;
  if (!_stopRequested) {
    const std::optional<QString> e = _bridge ? _bridge->lastError() : std::nullopt;
    _errorCode = e && !e->isEmpty() ? *e : kConnectFailed;
  }
  _emit(VpnState::Disconnected);
  if (!_stopRequested) _endAttemptAsDeadEnd();
}

void VpnController::_onDropCheck() {
  if (_disposed || _state == VpnState::Connected || !_userDial) return;
  _userDial = false;
  _phase = DialPhase::None;
  _reconnecting = false;
  _reconnectStartedAt.reset();
  _lastStats.reset();
  _failingOver = false;
  const std::optional<QString> e = _bridge ? _bridge->lastError() : std::nullopt;
  _errorCode = e && !e->isEmpty() ? *e : kConnectFailed;
  ConnectLog::add(QStringLiteral("tunnel: attempt FAILED — still down 7s after the native drop (") +
                  *_errorCode + QLatin1Char(')'));
  _emit(VpnState::Disconnected);
  _endAttemptAsDeadEnd();
}

void VpnController::_armPassiveReconnect() {
  if (_passiveReconnects >= kMaxPassiveReconnects) return;
  const int n = ++_passiveReconnects;
  ConnectLog::add(QStringLiteral("tunnel: dropped on its own — silent reconnect %1/4").arg(n));
  _cancelPendingReconnect();
  _passiveReconnectTimer.start(kPassiveReconnectDelayMs, [this] { _passiveReconnectNow(); });
}

bool VpnController::_decidedDuringStart() {
  // A refusal reported while the start was out took the failure path already.
  if (_phase == DialPhase::FailedOver) return true;
  if (_phase != DialPhase::None) return false;
  // A session came up. One coming up again since (the old one's "connected" arrived late, then
  // this start's session reported) is this dial's own: the dial goes on.
  if (_state == VpnState::Connecting) {
    _phase = DialPhase::ComingUp;
    return false;
  }
  // If it dropped meanwhile, the drop found the dial's operation running and reconnected
  // nothing: it does now. A drop that the drop check already ended as a dead end has its retry.
  if (_state == VpnState::Disconnected && !_attemptFailed) _armPassiveReconnect();
  return true;
}

void VpnController::_passiveReconnectNow() {
  if (_disposed || _state == VpnState::Connected) return;
  auto op = _serializeOp([this, nodeId = _nodeId(), stops = _stops, queued = _countRedial()] {
    return _passiveReconnectOp(nodeId, stops, queued);
  });
  detach(std::move(op), QStringLiteral("passive reconnect"));
}

QCoro::Task<void> VpnController::_passiveReconnectOp(QString nodeId, std::uint64_t stops,
                                                     std::shared_ptr<detail::RedialCount> queued) {
  // Queued behind another operation, it may find a tunnel up, a dial of ours under way, or a
  // stop since. A "connecting" that no dial of ours started (a stale report) is none of these.
  const bool dialUnderWay = _phase != DialPhase::None && _phase != DialPhase::Reasserting;
  if (_disposed || _state == VpnState::Connected || dialUnderWay || _stoppedSince(stops, false)) co_return;
  _reconnecting = true;
  _reconnectStartedAt = monoNow();
  _usageBaselinePending = true;
  queued->release();
  co_await _connect(nodeId, QStringLiteral("passive-reconnect"), true, false);
}

void VpnController::_endAttemptAsDeadEnd() {
  if (_disposed || !connectIntent() || _attemptFailed) return;
  _attemptFailed = true;
  ConnectLog::add(QStringLiteral(
      "tunnel: the attempt never came up and the chain has nothing left to try — retrying on the dead-end "
      "schedule instead of stopping here"));
  _armDeadEndRetry();
}

int VpnController::_failoverBudget() const {
  bool more = false;
  if (_onChainHasUntried)
    more = _onChainHasUntried();
  else if (_onFallbackTransport)
    more = _onFallbackTransport();
  return more ? kFailoverBudgetWithUntried : kFailoverBudget;
}

QCoro::Task<void> VpnController::_silentReconnect(QString cause, bool afterHandover) {
  if (_disposed) co_return;
  if (_state != VpnState::Connected && _state != VpnState::Connecting) co_return;
  if (_silentReconnecting) co_return;  // dropped, not queued
  const auto alive = _guard.weak();
  _silentReconnecting = true;
  _afterHandover = afterHandover;
  _reconnecting = true;
  _reconnectStartedAt = monoNow();
  _notify();
  try {
    auto redial = _serializeOp([this, cause, stops = _stops, queued = _countRedial()] {
      // The node as it stands when the operation starts.
      Redial r;
      r.nodeId = _nodeId();
      r.cause = cause;
      r.stops = stops;
      r.queued = queued;
      return _redialOp(r);
    });
    co_await std::move(redial);
  } catch (...) {
  }
  if (!alive.alive()) co_return;
  _silentReconnecting = false;
  _afterHandover = false;
  _notify();
}

void VpnController::_onDeadTunnel() {
  // A tunnel the user is stopping needs no failover.
  if (_disposed || _state != VpnState::Connected || _stopRequested) return;
  if (!_failoverOn() || _recentRealRx() > kRealTrafficBytes) {
    // Nothing to move to, or the user's own traffic says the tunnel works: keep watching.
    if (_health) _health->start();
    return;
  }
  if (_failovers >= _failoverBudget()) {
    const std::optional<QString> e = _bridge ? _bridge->lastError() : std::nullopt;
    _errorCode = e && !e->isEmpty() ? *e : QStringLiteral("tunnel unreachable");
    _attemptFailed = true;
    _failingOver = false;
    _notify();
    if (_killSwitchEnabled && _killSwitchEnabled()) {
      // Held up (sealed): no traffic leaves outside the tunnel while the schedule redials.
      _armDeadEndRetry();
    } else {
      detach(_serializeOp([this] { return _deadTunnelStopOp(); }), QStringLiteral("dead tunnel stop"));
    }
    return;
  }
  const bool handover = _lastNetworkChangeAt && monoNow() - *_lastNetworkChangeAt < kHandoverWindowMs;
  if (!handover) {
    ++_failovers;
    if (_onBeforeFailover) _onBeforeFailover();
    _failingOver = true;
    _notify();
  }
  detach(handover ? _silentReconnect(QStringLiteral("dead-tunnel-after-handover"), true)
                  : _silentReconnect(QStringLiteral("dead-tunnel-failover")),
         QStringLiteral("silent reconnect"));
}

QCoro::Task<void> VpnController::_deadTunnelStopOp() {
  const auto alive = _guard.weak();
  _expectDown = true;
  _usageBaselinePending = true;
  co_await _stopBridge();
  if (!alive.alive() || _disposed) co_return;
  if (!_bridgeDrivesState) _emit(VpnState::Disconnected);
  _armDeadEndRetry();
}

void VpnController::_onConfirmedHealth() {
  _failovers = 0;
  _passiveReconnects = 0;
  _deadEndRetries = 0;
  if (_failingOver) {
    _failingOver = false;
    _notify();
  }
}

void VpnController::_armDeadEndRetry() {
  if (!connectIntent()) return;
  _deadEndTimer.cancel();
  const std::size_t last = std::size(kDeadEndDelaysMs) - 1;
  const std::int64_t delay =
      kDeadEndDelaysMs[std::min<std::size_t>(static_cast<std::size_t>(_deadEndRetries), last)];
  ++_deadEndRetries;
  _deadEndTimer.start(delay, [this] { _onDeadEndRetry(); });
}

void VpnController::_onDeadEndRetry() {
  if (_disposed || !_attemptFailed || !connectIntent()) return;
  if (_state == VpnState::Connecting || _opRunning) {
    // The platform reconnecting by itself, or an operation under way: try again later, so an
    // intent that is still on never goes without a retry.
    _armDeadEndRetry();
    return;
  }
  if (_state == VpnState::Connected) {
    detach(_sealedRetry(), QStringLiteral("sealed dead-end retry"));
    return;
  }
  detach(_serializeOp([this] { return _deadEndDialOp(); }), QStringLiteral("dead-end retry"));
}

QCoro::Task<void> VpnController::_sealedRetry() {
  const auto alive = _guard.weak();
  co_await _silentReconnect(QStringLiteral("dead-end-retry-while-sealed"));
  if (!alive.alive() || _disposed) co_return;
  // A failed dial inside it may have armed the next retry already; arming again would skip a step.
  if (_attemptFailed && !_deadEndTimer.isActive()) _armDeadEndRetry();
}

QCoro::Task<void> VpnController::_deadEndDialOp() {
  if (_disposed || _state == VpnState::Connected || _state == VpnState::Connecting) co_return;
  co_await _connect(_nodeId(), QStringLiteral("dead-end-retry"), true, false);
}

void VpnController::_cancelDeadEndRetry() {
  _deadEndTimer.cancel();
}

void VpnController::_cancelPendingReconnect() {
  _passiveReconnectTimer.cancel();
}

void VpnController::_onNetworkChange() {
  if (_disposed) return;
  _lastNetworkChangeAt = monoNow();
  if (_state != VpnState::Connected && _state != VpnState::Connecting) return;
  if (_onNetworkChanged) _onNetworkChanged();
  _cancelPendingReconnect();
}

// ---- VpnScope ----------------------------------------------------------------------------------

VpnScope::VpnScope(VpnController& controller, QWidget& root) : QObject(&root), _controller(&controller) {}

VpnController* VpnScope::maybeOf(QWidget* widget) {
  for (QWidget* w = widget; w; w = w->parentWidget()) {
    auto* scope = w->findChild<VpnScope*>(QString(), Qt::FindDirectChildrenOnly);
    if (!scope || !scope->_controller) continue;
    return scope->_controller;
  }
  return nullptr;
}

VpnController& VpnScope::of(QWidget* widget) {
  VpnController* c = maybeOf(widget);
  if (!c)
    throw StateError(QStringLiteral("VpnScope.of() called with a widget that has no VpnScope above it"));
  return *c;
}

}  // namespace zorv
