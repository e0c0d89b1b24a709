#pragma once

// The whole app state over a scripted bridge, a fake gateway and in-memory preferences, on the
// virtual clock.

#include "app/config/connect_log.h"
#include "app/config/device_session.h"
#include "app/config/remote_config_fetch.h"
#include "app/config/settings_store.h"
#include "app/connection/planner/planner_state.h"
#include "app/connection/probe_meter.h"
#include "app/connection/route_checks.h"
#include "app/connection/tunnel_probe.h"
#include "app/connection/vpn_controller.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/app_root.h"
#include "app/ui/root_shell.h"
#include "app/ui/root_tab.h"
#include "app/ui/start_gate.h"
#include "platform/core/network_policy.h"
#include "platform/core/preference_store.h"
#include "platform/core/virtual_clock.h"

#include "support/backend_mapping.h"
#include "support/fake_http_server.h"
#include "support/io_settle.h"
#include "support/net_test_util.h"
#include "support/planner_doubles.h"
#include "support/remote_config_reset.h"
#include "support/scripted_vpn_bridge.h"
#include "support/task_runner.h"
#include "support/test_certs.h"

#include <gtest/gtest.h>

#include <memory>

namespace zorv::test {

// Whether the message catalogue of `code` is built in yet.
inline bool hasCatalogue(const QString& code) {
  try {
    return lookupAppLocalizations(LocaleTag::parse(code)) != nullptr;
  } catch (...) {
    return false;
  }
}

class AppTest : public testing::Test {
 protected:
  void SetUp() override {
    ConnectLog::resetForTesting();
    ProbeRxMeter::resetForTesting();
    TunnelCounters::resetForTesting();
    AppProcessState::resetForTesting();
    RootTab::resetForTesting();
    SettingsStore::resetForTesting();
    resetRemoteConfig(prefs, true);
    RemoteConfigFetch::resetForTesting(
        RemoteConfigFetchCollaborators{.packageInfo = []() -> QCoro::Task<PackageInfo> {
                                         co_return PackageInfo{"3.1.0", "12"};
                                       },
                                       .localeName = [] { return QStringLiteral("en_US.UTF-8"); }});
    CredentialState::resetForTesting(CredentialCollaborators{.preferences = &prefs});
    DialState::resetForTesting();
    FailureMemory::resetForTesting();
    TunnelProbeState::resetForTesting();
    RouteCheckState::resetForTesting();
    // The planner's callbacks into modules the app does not have yet are doubles here.
    setPlannerCollaborators(plannerDoubles(planner, prefs));
    isolateNetwork();
    mapGateway(gateway.port());
    gateway.route("/v1/config", FakeResponse{.body = "{}"});
    gateway.route("/v1/user/ping", FakeResponse{.body = "{}"});
  }
  void TearDown() override {
    app.reset();
    VirtualClock::flush();
    quiesceNetwork();
    SettingsStore::resetForTesting();
    CredentialState::resetForTesting();
    RemoteConfigFetch::resetForTesting();
    RemoteConfigService::resetForTesting();
    AppProcessState::resetForTesting();
    RootTab::resetForTesting();
    setPlannerCollaborators({});
    TunnelProbeState::resetForTesting();
    RouteCheckState::resetForTesting();
    DialState::resetForTesting();
    FailureMemory::resetForTesting();
    networkPolicy().resetForTesting();
  }

  void initSettings() { runTask(SettingsStore::init(prefs, {QStringLiteral("en-US")})); }

  void make(QSize size = {420, 820}) {
    if (!SettingsStore::maybeInstance() && withSettings) initSettings();
    AppEnvironment env;
    env.preferredLocales = [this] { return preferredLocales; };
    env.makeBridge = [this] {
      auto b = std::make_unique<ScriptedVpnBridge>();
      bridge = b.get();
      return std::unique_ptr<VpnBridge>(std::move(b));
    };
    app = std::make_unique<RuzoRurApp>(std::move(env));
    app->resize(size);
    app->show();
    VirtualClock::flush();
  }

  // Moves virtual time in small steps, letting the event loop run in between.
  void advance(std::int64_t ms, std::int64_t step = 50) {
    for (std::int64_t done = 0; done < ms; done += step) vclock.clock.advance(std::min(step, ms - done));
  }
  void toShell() {
    advance(SplashScreen::kShowMs + MacGuard::kFadeInMs + 100);
    ASSERT_NE(shell(), nullptr);
  }
  // A tap that the platform reports up.
  void connectApp() {
    detach(app->vpn().toggle());
    advance(2000);
    bridge->emitState(VpnState::Connecting);
    bridge->emitState(VpnState::Connected);
    advance(100);
  }
  RootShell* shell() const { return app->gate()->shell(); }
  std::int64_t now() const { return vclock.clock.nowMs(); }

  int requests(const QByteArray& path) const {
    int n = 0;
    for (const CapturedRequest& r : gateway.requests()) n += r.path() == path ? 1 : 0;
    return n;
  }
  QByteArray lastBody(const QByteArray& path) const {
    QByteArray body;
    for (const CapturedRequest& r : gateway.requests())
      if (r.path() == path) body = r.body;
    return body;
  }
  int checkIns() const { return requests("/v1/user/ping"); }
  // Waits (in real time) for the gateway to have seen `n` requests on `path`.
  bool seen(const QByteArray& path, int n) {
    return pumpUntil([&] { return requests(path) >= n; }) && requests(path) == n;
  }
  // Lets every started exchange reach the gateway; what did not arrive by then never will.
  static void settle() { pumpFor(300); }
  // Lets the exchanges the app left running (check-ins, fetches, the credential session) end, so
  // no network thread is still inside TLS when the next test or the process tears down.
  void quiesceNetwork() {
    int seen = -1;
    for (int i = 0; i < 20 && seen != static_cast<int>(gateway.requests().size()); ++i) {
      seen = static_cast<int>(gateway.requests().size());
      pumpFor(60);
    }
    // Aborted exchanges wind down on the HTTP threads, which the gateway does not see.
    settleIo();
  }

  ScopedVirtualClock vclock;
  MemoryPreferenceStore prefs;
  ScopedTrustTestCa trust;
  FakeHttpServer gateway{FakeHttpServer::Options{.tls = true}};
  QStringList preferredLocales{QStringLiteral("en-US")};
  bool withSettings = true;
  PlannerRecord planner;
  ScriptedVpnBridge* bridge = nullptr;
  std::unique_ptr<RuzoRurApp> app;
};

}  // namespace zorv::test
