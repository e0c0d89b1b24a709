#include "app/ui/app_root.h"

#include "app/config/connect_log.h"
#include "app/config/device_session.h"
#include "app/config/remote_config_fetch.h"
#include "app/config/remote_config_service.h"
#include "app/config/settings_store.h"
#include "app/config/user_api.h"
#include "app/connection/network_monitor.h"
#include "app/connection/planner/engine_log_evidence.h"
#include "app/connection/planner/failure_memory.h"
#include "app/connection/planner/planner_collaborators.h"
#include "app/connection/planner/planner_state.h"
#include "app/connection/planner/transport_chain.h"
#include "app/connection/planner/tunnel_resolvers.h"
#include "app/connection/probe_meter.h"
#include "app/connection/route_checks.h"
#include "app/connection/tunnel_probe.h"
#include "app/connection/report_queue.h"
#include "app/connection/vpn_controller.h"
#include "app/engine/tunnel_bridge.h"
#include "app/l10n/app_localizations.h"
#include "app/l10n/qt_translations.h"
#include "app/ui/app_locale.h"
#include "app/ui/start_gate.h"
#include "app/ui/theme.h"
#include "platform/core/async.h"
#include "platform/core/errors.h"

#include <QGuiApplication>
#include <QLibraryInfo>
#include <QTranslator>

namespace zorv {

// ---- Process-wide values ------------------------------------------------------------------------

namespace {
std::unique_ptr<AppProcessState>& processSlot() {
  static std::unique_ptr<AppProcessState> state;
  return state;
}
}  // namespace

AppProcessState& AppProcessState::instance() {
  auto& slot = processSlot();
  if (!slot) slot = std::make_unique<AppProcessState>();
  return *slot;
}

void AppProcessState::resetForTesting() {
  processSlot().reset();
}

bool shouldTakePlacementFetch(std::optional<std::int64_t> last, std::int64_t now) {
  return !last || now - *last >= kPlacementFetchGapMs;
}

QString _appVersion() {
  const QString version = RemoteConfigService::_cachedVersion;
  return version.isEmpty() ? QStringLiteral("unknown") : version;
}

// ---- Composition root -----------------------------------------------------------------------

VpnControllerOptions vpnControllerOptions(const AppEnvironment& env) {
  VpnControllerOptions o;
  if (env.makeBridge) {
    o.bridge = env.makeBridge();
  } else {
    if (!env.messenger) throw StateError(QStringLiteral("buildVpnController: no engine messenger"));
    TunnelBridgeCollaborators collaborators;
    collaborators.remoteConfig = &RemoteConfigService::instance();
    o.bridge = std::make_unique<IosTunnelBridge>(*env.messenger, plannerTunnelResolvers(), collaborators);
  }
  o.networkMonitor = std::make_unique<PollingNetworkMonitor>();
  o.tunnelProbe = [] { return _tunnelProbe(); };
  o.healthConfirmed = [] { return tunnelProbeState()._payloadVerifiedAt.has_value(); };
  o.onBeforeFailover = [] { _penalizeLastDialedEndpoint(); };
  o.onUserConnect = [] { _resetTransportChain(); };
  o.onSettingConnect = [] { _resetTransportChain(true, false); };
  o.onNetworkChanged = [] { _onNetworkChanged(); };
  o.onFallbackTransport = [] { return !dialState()._dialedTransport.isEmpty(); };
  o.onChainHasUntried = [] { return _chainHasUntriedMember(); };
  o.killSwitchEnabled = [] {
    SettingsStore* settings = SettingsStore::maybeInstance();
    return settings && settings->killSwitch();
  };
  o.probeRxBytes = [] { return ProbeRxMeter::instance().bytes(); };
  o.recordUsage = [](std::int64_t totalDelta, std::int64_t rxDelta) {
    return _recordUsage(totalDelta, rxDelta);
  };
  o.readConnectIntent = [] {
    SettingsStore* settings = SettingsStore::maybeInstance();
    return settings && settings->connectIntent();
  };
  o.writeConnectIntent = [](bool on) {
    if (SettingsStore* settings = SettingsStore::maybeInstance()) settings->setConnectIntent(on);
  };
  o.failoverEnabled = [] { return RemoteConfigService::instance().deadTunnelFailover; };
  o.healthProbeInterval = kHealthProbeIntervalMs;
  o.healthGracePeriod = kHealthGracePeriodMs;
  return o;
}

void bindPlannerCollaborators() {
  PlannerCollaborators planner = plannerCollaborators();
  bindTunnelProbeIntoPlanner(planner);
  // What the failure memory asks of the route checks: the IPv6 note and the foreign-tunnel check.
  bindRouteChecksIntoPlanner(planner);
  setPlannerCollaborators(std::move(planner));
  registerTunnelProbePerDialReset();
  registerRouteCheckPerDialReset();
  TunnelProbeCollaborators probe = tunnelProbeCollaborators();
  probe.chainHasUntriedMember = [] { return _chainHasUntriedMember(); };
  setTunnelProbeCollaborators(std::move(probe));
  // The usage tick delivers the queued evidence reports whenever the tunnel carried traffic.
  RouteCheckCollaborators routes = routeCheckCollaborators();
  routes.flushBlockReports = [] { detach(_flushBlockReports(), QStringLiteral("evidence report flush")); };
  setRouteCheckCollaborators(std::move(routes));
}

namespace {

void publishTunnelBridge(std::shared_ptr<TunnelBridgeLink> link) {
  if (const auto& old = appProcessState()._tunnelBridge) old->cut();
  appProcessState()._tunnelBridge = link;
  tunnelProbeState()._tunnelBridge = std::move(link);
}

// The extension's log through the published bridge link; nothing once the app cut it.
QCoro::Task<std::optional<QString>> currentTunnelLogs() {
  const std::shared_ptr<TunnelBridgeLink> link = appProcessState()._tunnelBridge;
  if (!link) co_return std::nullopt;
  co_return co_await link->fetchTunnelLogs();
}

void bindEngineLogFetch() {
  EngineEvidenceCollaborators evidence = engineEvidence().collaborators;
  evidence.fetchTunnelLogs = currentTunnelLogs;
  setEngineEvidenceCollaborators(std::move(evidence));
}

}  // namespace

TunnelBridgeLink::TunnelBridgeLink(VpnBridge* bridge) : _bridge(bridge) {}

bool TunnelBridgeLink::tunCarriesIpv6() const {
  const auto* ipv6 = dynamic_cast<const TunIpv6Aware*>(_bridge);
  return ipv6 && ipv6->tunCarriesIpv6();
}

QCoro::Task<std::optional<QString>> TunnelBridgeLink::fetchTunnelLogs() const {
  if (auto* host = dynamic_cast<IosTunnelBridge*>(_bridge)) co_return co_await host->fetchTunnelLogs();
  co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> TunnelBridgeLink::fetchSelfHealTrail() const {
  if (auto* host = dynamic_cast<IosTunnelBridge*>(_bridge)) co_return co_await host->fetchSelfHealTrail();
  co_return std::nullopt;
}

std::unique_ptr<VpnController> buildVpnController(const AppEnvironment& env) {
  bindPlannerCollaborators();
  VpnControllerOptions o = vpnControllerOptions(env);
  auto link = std::make_shared<TunnelBridgeLink>(o.bridge.get());
  auto controller = std::make_unique<VpnController>(std::move(o));
  publishTunnelBridge(std::move(link));
  bindEngineLogFetch();
  return controller;
}

SettingsCollaborators appSettingsCollaborators() {
  SettingsCollaborators c;
  c.fetchTunnelLogs = currentTunnelLogs;
  c.fetchSelfHealTrail = []() -> QCoro::Task<std::optional<QString>> {
    const std::shared_ptr<TunnelBridgeLink> link = appProcessState()._tunnelBridge;
    if (!link) co_return std::nullopt;
    co_return co_await link->fetchSelfHealTrail();
  };
  c.deviceId = [] { return ensureDeviceId(); };
  return c;
}

void releaseTunnelBridge() {
  publishTunnelBridge(nullptr);
}

// ---- The app state ----------------------------------------------------------------------------

RuzoRurApp::RuzoRurApp(AppEnvironment env, QWidget* parent) : QWidget(parent), _env(std::move(env)) {
  setObjectName(QStringLiteral("ruzorur_app"));
  setWindowTitle(QString::fromLatin1(kTitle));
  applyAppTheme(this);

  // 1. Lifecycle.
  if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    // The activation that comes with the first window is the launch, not a return to the app.
    _launchActivationPending = gui->applicationState() != Qt::ApplicationActive;
    connect(gui, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
      if (state == Qt::ApplicationActive && _launchActivationPending) {
        _launchActivationPending = false;
        return;
      }
      if (state != Qt::ApplicationActive) _launchActivationPending = false;
      didChangeAppLifecycleState(state);
    });
  }
  // 2. Check-in, 3. device credential session: started, not awaited.
  detach(_bootstrapUser(), QStringLiteral("app: check-in"));
  credentialState().collaborators = withReportQueue(credentialState().collaborators);
  detach(_initDeviceSession(), QStringLiteral("app: device session"));
  // 4. The status sync after the first frame is asked for in showEvent.
  // 5. The periodic refresh; unforced, so the 30 s throttle applies.
  _configRefreshTimer.startPeriodic(kConfigRefreshPeriodMs, [this] { _refreshRemoteConfig(); });
  // 6. The first use of the controller builds it.
  _vpnListener = connect(&vpn(), &VpnController::changed, this, &RuzoRurApp::_onVpnStateChanged);

  // The controller sits above everything the app builds.
  new VpnScope(vpn(), *this);
  applyLocale();
  if (SettingsStore* settings = SettingsStore::maybeInstance()) {
    // The store notifies on every setting; only a new language or direction touches the tree.
    connect(settings, &SettingsStore::changed, this, &RuzoRurApp::applyLocale);
  }
  _gate = new MacGuard(this);
  _gate->setGeometry(rect());
}

RuzoRurApp::~RuzoRurApp() {
  if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
    disconnect(gui, nullptr, this, nullptr);
  _configRefreshTimer.cancel();
  if (_vpn) {
    disconnect(_vpnListener);
    // The pages go first: they listen to the controller.
    delete _gate;
    _gate = nullptr;
    _vpn->dispose();
    releaseTunnelBridge();
    _vpn.reset();
  }
  if (_qtTranslator) QCoreApplication::removeTranslator(_qtTranslator.get());
}

VpnController& RuzoRurApp::vpn() {
  if (!_vpn) _vpn = buildVpnController(_env);
  return *_vpn;
}

void RuzoRurApp::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (_firstFrameAsked) return;
  _firstFrameAsked = true;
  QMetaObject::invokeMethod(this, &RuzoRurApp::afterFirstFrame, Qt::QueuedConnection);
}

void RuzoRurApp::afterFirstFrame() {
  detach(vpn().syncStatus(), QStringLiteral("app: status sync"));
}

void RuzoRurApp::resizeEvent(QResizeEvent*) {
  if (_gate) _gate->setGeometry(rect());
}

void RuzoRurApp::didChangeAppLifecycleState(Qt::ApplicationState state) {
  if (state != Qt::ApplicationActive) return;
  detach(vpn().syncStatus(), QStringLiteral("app: status sync"));
  _refreshRemoteConfig();
  const std::int64_t now = clock().nowMs();
  if (!_lastResumeCheckIn || now - *_lastResumeCheckIn > kResumeCheckInGapMs) {
    _lastResumeCheckIn = now;
    detach(_bootstrapUser(), QStringLiteral("app: check-in"));
  }
}

void RuzoRurApp::_refreshRemoteConfig(bool force) {
  const std::int64_t now = clock().nowMs();
  if (!force && _lastConfigRefresh && now - *_lastConfigRefresh < kConfigRefreshThrottleMs) return;
  _lastConfigRefresh = now;
  const bool cdnBefore = RemoteConfigService::instance().cdnForced();
  auto refresh = [](LifeGuard::Weak alive, QPointer<RuzoRurApp> self, bool cdnBefore) -> QCoro::Task<void> {
    co_await RemoteConfigFetch::instance().fetch();
    if (!alive.alive() || !self) co_return;
    _noteEgress(RemoteConfigService::instance().egressIp);
    if (RemoteConfigService::instance().cdnForced() != cdnBefore &&
        self->vpn().state() == VpnState::Connected)
      detach(self->vpn().reconnect(QStringLiteral("cdn-mode-flipped")), QStringLiteral("app: reconnect"));
  };
  detach(refresh(_life.weak(), QPointer<RuzoRurApp>(this), cdnBefore),
         QStringLiteral("app: configuration refresh"));
}

void RuzoRurApp::_onVpnStateChanged() {
  const std::int64_t now = clock().nowMs();
  AppProcessState& process = appProcessState();
  if (vpn().state() != VpnState::Disconnected) {
    process._lastTunnelActiveAt = now;
    routeCheckState()._lastTunnelActiveAt = now;  // the foreign-tunnel check reads it there
    return;
  }
  // Both run on every disconnected notification and keep their own throttles.
  detach(_rememberLineExitIp(), QStringLiteral("app: line exit address"));
  detach(_reportForeignTunnelIfAny(false), QStringLiteral("app: foreign-tunnel check"));
  if (shouldTakePlacementFetch(process._lastPlacementFetchAt, now)) {
    process._lastPlacementFetchAt = now;
    _refreshRemoteConfig(true);
  }
}

QCoro::Task<void> RuzoRurApp::_bootstrapUser() {
  const LifeGuard::Weak alive = _life.weak();
  const QString deviceId = co_await _ensureDeviceIdCached();
  if (!alive.alive()) co_return;
  UserApi api(UserApi::gatewayBase());
  co_await api.ping(deviceId, QString::fromLatin1(kCheckInPlatform), _appVersion());
}

void RuzoRurApp::applyLocale() {
  SettingsStore* settings = SettingsStore::maybeInstance();
  const QStringList preferred =
      _env.preferredLocales ? _env.preferredLocales() : SettingsStore::systemPreferredLocales();
  const std::optional<LocaleTag> override = settings ? settings->localeOverride() : std::nullopt;
  // The stored value stays for the user to replace; the log says once why it is not followed.
  if (override && !isAppLanguage(override->language) && override->language != _ignoredOverride) {
    _ignoredOverride = override->language;
    ConnectLog::add(QStringLiteral("settings: saved language \"%1\" is not one of the app's; following the "
                                   "device's languages")
                        .arg(override->language));
  }
  const LocaleTag locale = appLocaleFor(override, preferred);
  if (locale == _locale && LocalizationScope::find(this)) return;
  _locale = locale;
  LocalizationScope::attach(this)->setLocalizations(lookupAppLocalizations(locale));
  if (_qtTranslator) QCoreApplication::removeTranslator(_qtTranslator.get());
  _qtTranslator = makeQtTranslator(locale.language);
  if (_qtTranslator) QCoreApplication::installTranslator(_qtTranslator.get());
  const auto* catalogue = LocalizationScope::find(this)->localizations();
  setLayoutDirection(catalogue->layoutDirection());
  // Children see the new locale through LocaleChange and re-read their texts.
  setLocale(QLocale(locale.name()));
}

// ---- The root -----------------------------------------------------------------------------------

AppRoot::AppRoot(AppEnvironment env, QWidget* parent) : QWidget(parent), _env(std::move(env)) {
  setObjectName(QStringLiteral("app_root"));
  setWindowTitle(QString::fromLatin1(RuzoRurApp::kTitle));
  applyAppTheme(this);
}

void AppRoot::resizeEvent(QResizeEvent*) {
  if (_app) _app->setGeometry(rect());
}

QCoro::Task<void> AppRoot::main(PreferenceStore* store) {
  QPointer<AppRoot> self(this);
  RemoteConfigFetch& fetch = RemoteConfigFetch::instance();
  detach(
      [](RemoteConfigFetch& f) -> QCoro::Task<void> {
        co_await f.loadCache();
        detach(f.fetch(), QStringLiteral("app: start-up fetch"));
      }(fetch),
      QStringLiteral("app: configuration cache"));
  detach(_loadLastGood(), QStringLiteral("app: last good transport"));
  try {
    QStringList locales =
        _env.preferredLocales ? _env.preferredLocales() : SettingsStore::systemPreferredLocales();
    co_await SettingsStore::init(store ? *store : preferences(), std::move(locales));
  } catch (...) {
    // The app still runs: without a store, settings read as their defaults and nothing persists.
    ConnectLog::add(QStringLiteral("settings: store unavailable (") +
                    describeException(std::current_exception()) +
                    QStringLiteral("); running without saved settings"));
  }
  if (!self) co_return;
  self->_app = new RuzoRurApp(self->_env, self);
  self->_app->setGeometry(self->rect());
  self->_app->show();
  emit self->appBuilt();
}

}  // namespace zorv
