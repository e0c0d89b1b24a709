#pragma once

// The App's one long-lived state: the connection controller and what it is wired to, the
// configuration refresh, the device check-in, the locale of the whole tree, and the start gate.

#include "app/config/locale_tag.h"
#include "app/engine/vpn_bridge.h"
#include "app/ui/settings_screen.h"
#include "platform/core/async.h"
#include "platform/core/clock.h"

#include <QList>
#include <QPointer>
#include <QStringList>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class QTranslator;

namespace zorv {

class BinaryMessenger;
class PreferenceStore;
class MacGuard;
class VpnBridge;
class VpnController;
struct VpnControllerOptions;

// The controller's bridge as others hold it: its IPv6 side for the tunnel probe, the extension's
// logs for the settings page. Holders may outlive the controller by an await, so the app cuts
// the link when the controller goes; a cut link answers "no IPv6" and "nothing".
class TunnelBridgeLink final : public TunIpv6Aware {
 public:
  explicit TunnelBridgeLink(VpnBridge* bridge);
  bool tunCarriesIpv6() const override;
  QCoro::Task<std::optional<QString>> fetchTunnelLogs() const;
  QCoro::Task<std::optional<QString>> fetchSelfHealTrail() const;
  void cut() { _bridge = nullptr; }

 private:
  VpnBridge* _bridge;
};

// Values of the process that outlive any one app state.
struct AppProcessState {
  // Last controller notification in which the tunnel was up or coming up.
  std::optional<std::int64_t> _lastTunnelActiveAt;
  // Last forced configuration refresh taken after a disconnect.
  std::optional<std::int64_t> _lastPlacementFetchAt;
  // The IPv6 side of the controller's bridge, as the tunnel probe reads it; null when there is
  // no controller, and answering false once its controller is gone.
  std::shared_ptr<TunnelBridgeLink> _tunnelBridge;

  static AppProcessState& instance();
  static void resetForTesting();
};

inline AppProcessState& appProcessState() {
  return AppProcessState::instance();
}

inline constexpr std::int64_t kPlacementFetchGapMs = 120'000;
inline constexpr std::int64_t kConfigRefreshPeriodMs = 180'000;
inline constexpr std::int64_t kConfigRefreshThrottleMs = 30'000;
inline constexpr std::int64_t kResumeCheckInGapMs = 900'000;
inline constexpr std::int64_t kHealthProbeIntervalMs = 3'000;
inline constexpr std::int64_t kHealthGracePeriodMs = 3'000;
inline constexpr char kCheckInPlatform[] = "dmg";

// True when `last` is null or `now` lies at least 2 minutes after it.
bool shouldTakePlacementFetch(std::optional<std::int64_t> last, std::int64_t now);
// The version and build the configuration service recorded, or "unknown".
QString _appVersion();

// The languages the app speaks, in the shell's order.
const QList<LocaleTag>& supportedAppLocales();

// What the entry point hands the app.
struct AppEnvironment {
  // The App side of the engine's pipe; the tunnel bridge talks to the host over it.
  BinaryMessenger* messenger = nullptr;
  // The device's preferred locales as BCP 47 tags; empty takes the system's.
  std::function<QStringList()> preferredLocales;
  // Builds the tunnel bridge; empty takes the real one on `messenger`.
  std::function<std::unique_ptr<VpnBridge>()> makeBridge;
};

// Everything the controller is given, bound to the real collaborators.
VpnControllerOptions vpnControllerOptions(const AppEnvironment& env);
// Binds the dial planner's and the tunnel probe's callbacks into the modules that exist.
void bindPlannerCollaborators();
// The connection controller wired to the real collaborators; publishes its bridge.
std::unique_ptr<VpnController> buildVpnController(const AppEnvironment& env);
// Withdraws the published bridge once its controller is disposed.
void releaseTunnelBridge();
// What the settings page reads outside the store: the extension's logs through the published
// bridge, and the device id.
SettingsCollaborators appSettingsCollaborators();

class RuzoRurApp : public QWidget {
  Q_OBJECT
 public:
  static constexpr char kTitle[] = "Zorv VPN";

  explicit RuzoRurApp(AppEnvironment env = {}, QWidget* parent = nullptr);
  ~RuzoRurApp() override;

  // The controller, built on first use.
  VpnController& vpn();
  MacGuard* gate() const { return _gate; }
  // The app locale in force.
  const LocaleTag& locale() const { return _locale; }

  // Lifecycle: only turning active counts.
  void didChangeAppLifecycleState(Qt::ApplicationState state);
  // Starts a configuration refresh unless one started less than 30 s ago (or `force`).
  void _refreshRemoteConfig(bool force = false);
  // Never awaited by its callers; public for tests.
  QCoro::Task<void> _bootstrapUser();

  std::optional<std::int64_t> lastConfigRefresh() const { return _lastConfigRefresh; }
  std::optional<std::int64_t> lastResumeCheckIn() const { return _lastResumeCheckIn; }
  bool configRefreshTimerActive() const { return _configRefreshTimer.isActive(); }

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void _onVpnStateChanged();
  void afterFirstFrame();
  // Catalogue, Qt's own texts, direction and locale of the living tree.
  void applyLocale();

  AppEnvironment _env;
  std::unique_ptr<VpnController> _vpn;
  QMetaObject::Connection _vpnListener;
  Timer _configRefreshTimer;
  std::optional<std::int64_t> _lastConfigRefresh;
  std::optional<std::int64_t> _lastResumeCheckIn;
  MacGuard* _gate = nullptr;
  LocaleTag _locale;
  QString _ignoredOverride;  // the stored language last found to be none of the app's
  std::unique_ptr<QTranslator> _qtTranslator;
  bool _firstFrameAsked = false;
  bool _launchActivationPending = false;
  LifeGuard _life;
};

// The App's root: blank until start-up has built the app inside it.
class AppRoot : public QWidget {
  Q_OBJECT
 public:
  explicit AppRoot(AppEnvironment env, QWidget* parent = nullptr);
  RuzoRurApp* app() const { return _app; }
  // The start-up steps over `store` (null: the process-wide preferences); the entry point
  // detaches it.
  QCoro::Task<void> main(PreferenceStore* store = nullptr);

 signals:
  void appBuilt();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  AppEnvironment _env;
  QPointer<RuzoRurApp> _app;
};

}  // namespace zorv
