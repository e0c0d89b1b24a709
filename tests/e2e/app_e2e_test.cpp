// The program as a user meets it: the host's main window loads the real App library through the
// engine view; the local VPN system, the tunnel stand-in and the in-process service simulator
// answer, loopback only. The App shares the host's copy of the platform, so its timers run on
// this test's virtual clock, moved in small steps while real I/O completes.

#include "app/config/device_session.h"
#include "app/config/remote_config_fetch.h"
#include "app/config/remote_config_service.h"
#include "app/config/settings_store.h"
#include "app/connection/planner/planner_collaborators.h"
#include "app/ui/app_root.h"
#include "app/ui/home_screen.h"
#include "app/ui/root_shell.h"
#include "app/ui/root_tab.h"
#include "app/ui/speed_test_controller.h"
#include "app/ui/speed_test_screen.h"
#include "app/ui/splash_screen.h"
#include "app/ui/start_gate.h"
#include "app/ui/widgets/navigation_bar.h"
#include "host/main_flutter_window.h"
#include "platform/core/network_policy.h"
#include "platform/core/preference_store.h"
#include "platform/core/virtual_clock.h"
#include "platform/netext/local_netext_system.h"
#include "platform/sysext/local_sysext_system.h"
#include "tools/service-sim/service_sim.h"

#include "support/process_wait.h"
#include "support/task_runner.h"
#include "support/remote_config_reset.h"
#include "support/test_certs.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QLabel>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <csignal>
#include <gtest/gtest.h>

namespace zorv {
namespace {

class AppEndToEndTest : public testing::Test {
 protected:
  static constexpr std::int64_t kLinkBytesPerSecond = 2'000'000;

  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    setPreferencesForTesting(&prefs);
    test::resetRemoteConfig(prefs, true);
    RemoteConfigFetch::resetForTesting();
    CredentialState::resetForTesting(CredentialCollaborators{.preferences = &prefs});
    SettingsStore::resetForTesting();
    AppProcessState::resetForTesting();
    RootTab::resetForTesting();
    SpeedTestController::resetForTesting();
    netext::LocalNetextSystem::Options o;
    o.configurationsFile = dir.filePath(QStringLiteral("vpn-configurations.json"));
    o.socketPath = dir.filePath(QStringLiteral("t.sock"));
    o.standinProgram = QStringLiteral(ZORV_TUNNEL_STANDIN_PROGRAM);
    vpn = std::make_unique<netext::LocalNetextSystem>(o);
    // A 16 Mbit/s link on the test's clock: the speed test has a known answer, and its bytes stay
    // few enough for the sanitizer build.
    sim = std::make_unique<sim::ServiceSimulator>(
        sim::ServiceSimulator::Options{test::testServerCertificate(), test::testServerKey(),
                                       [this](const QString& line) { simLog << line; }, kLinkBytesPerSecond});
    networkPolicy().resetForTesting();
    networkPolicy().clearMappings();
    networkPolicy().setLoopbackOnly(true);
    for (const NetMapping& m : NetworkPolicy::parseMap(sim->netMap()))
      networkPolicy().addMapping(m.host, m.port, m.target, m.targetPort);
  }
  void TearDown() override {
    window.reset();
    VirtualClock::flush();
    SettingsStore::resetForTesting();
    CredentialState::resetForTesting();
    RemoteConfigFetch::resetForTesting();
    RemoteConfigService::resetForTesting();
    AppProcessState::resetForTesting();
    RootTab::resetForTesting();
    SpeedTestController::resetForTesting();
    setPlannerCollaborators({});
    setPreferencesForTesting(nullptr);
    networkPolicy().resetForTesting();
    QFile pid(dir.filePath(QStringLiteral("t.sock.pid")));
    if (pid.open(QIODevice::ReadOnly))
      ::kill(static_cast<pid_t>(pid.readAll().trimmed().toLongLong()), SIGKILL);
  }

  bool waitFor(const std::function<bool()>& done) { return test::waitWithClock(time.clock, done); }
  int simSaw(const QString& route) const {
    int n = 0;
    for (const QString& line : simLog)
      n += line.contains(QLatin1Char(' ') + route + QLatin1Char(' ')) ? 1 : 0;
    return n;
  }
  bool standinRunning() const {
    QFile pid(dir.filePath(QStringLiteral("t.sock.pid")));
    if (!pid.open(QIODevice::ReadOnly)) return false;
    return ::kill(static_cast<pid_t>(pid.readAll().trimmed().toLongLong()), 0) == 0;
  }
  AppRoot* root() const { return qobject_cast<AppRoot*>(window->engineView()->rootWidget()); }
  QString status() const {
    auto* home = root()->app()->gate()->shell()->pages()->findChild<HomeScreen*>();
    return home ? home->view().status : QString();
  }

  ScopedVirtualClock time;
  test::ScopedTrustTestCa trust;
  QTemporaryDir dir;
  MemoryPreferenceStore prefs;
  std::unique_ptr<netext::LocalNetextSystem> vpn;
  sysext::LocalSysExtSystem extensions{QStringLiteral(ZORV_TUNNEL_STANDIN_PROGRAM)};
  std::unique_ptr<sim::ServiceSimulator> sim;
  QStringList simLog;
  std::unique_ptr<host::MainFlutterWindow> window;
};

TEST_F(AppEndToEndTest, SplashHomeAutoConnectSpeedTestThenTapDownAndUp) {
  test::runTask(prefs.setBool(QStringLiteral("auto_connect_on_launch"), true));
  window = std::make_unique<host::MainFlutterWindow>();
  window->resize(1024, 720);
  window->awakeFromNib(QStringLiteral(ZORV_APP_LIBRARY));
  window->show();
  ASSERT_TRUE(window->engineView()->isLoaded()) << window->engineView()->errorString().toStdString();
  ASSERT_NE(root(), nullptr);
  ASSERT_TRUE(waitFor([&] { return root()->app() != nullptr; }));
  MacGuard* gate = root()->app()->gate();
  ASSERT_NE(gate->splash(), nullptr);
  EXPECT_EQ(gate->shell(), nullptr);

  // The splash's timer is the App's, on this test's clock: nothing happens until time moves.
  const std::int64_t start = time.clock.monotonicMs();
  ASSERT_TRUE(waitFor([&] { return gate->shell() != nullptr; }));
  EXPECT_GE(time.clock.monotonicMs() - start, SplashScreen::kShowMs - 20);
  EXPECT_LE(time.clock.monotonicMs() - start, SplashScreen::kShowMs + 500);
  EXPECT_TRUE(gate->shell()->rail()->isVisible());  // the window is a wide one
  ASSERT_TRUE(waitFor([&] { return !status().isEmpty(); }));

  // Start-up fetched the configuration and checked the device in.
  ASSERT_TRUE(waitFor([&] {
    return simSaw(QStringLiteral("/v1/config")) >= 1 && simSaw(QStringLiteral("/v1/user/ping")) >= 1;
  })) << simLog.join('\n').toStdString();
  EXPECT_TRUE(RemoteConfigService::instance().hasTrustedConfig);

  // Connect on launch: the tunnel comes up through the host, the local VPN system and the
  // stand-in.
  auto* home = gate->shell()->pages()->findChild<HomeScreen*>();
  ASSERT_TRUE(waitFor(
      [&] { return status() == QStringLiteral("Connecting…") || status() == QStringLiteral("Connected"); }));
  ASSERT_TRUE(waitFor([&] { return status() == QStringLiteral("Connected"); }))
      << simLog.join('\n').toStdString();
  EXPECT_TRUE(home->view().showStats);
  EXPECT_TRUE(home->findChild<QWidget*>(QStringLiteral("home_stats_card"))->isVisible());
  // The health probe's checks and payload download reached the simulator.
  EXPECT_TRUE(waitFor([&] { return simSaw(QStringLiteral("/generate_204")) >= 1; }))
      << simLog.join('\n').toStdString();
  EXPECT_TRUE(waitFor([&] { return simSaw(QStringLiteral("/speed/down")) >= 1; }))
      << simLog.join('\n').toStdString();
  EXPECT_GE(sim->sessionsMinted(), 1);

  // The Test tab's speed test, through the real transfer streams to the simulator's payload host.
  auto* speed = gate->shell()->pages()->findChild<SpeedTestScreen*>();
  ASSERT_NE(speed, nullptr);
  ASSERT_TRUE(waitFor([&] { return speed->startButton()->isEnabled(); }));
  speed->startButton()->click();
  const SpeedTestController& test = SpeedTestController::instance();
  // Its phases last seconds on the clock; the clock runs faster here while the bytes move.
  QDeadlineTimer limit(60'000);
  while (test.phase() != SpeedPhase::done && !limit.hasExpired()) {
    time.clock.advance(50);
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  ASSERT_EQ(test.phase(), SpeedPhase::done);
  EXPECT_FALSE(test.error());
  EXPECT_GE(test.result().pingMs, 0);
  EXPECT_NEAR(test.result().downloadMbps, 16.0, 2.0);
  EXPECT_NEAR(test.result().uploadMbps, 16.0, 2.0);
  EXPECT_GE(simSaw(QStringLiteral("/speed/up")), 1);

  // Tap again: down, and the stand-in is gone.
  home->onConnectTapped();
  ASSERT_TRUE(waitFor([&] { return status() == QStringLiteral("Disconnected"); }));
  EXPECT_TRUE(waitFor([&] { return !standinRunning(); }));

  // And a tap brings it up again, once it can no longer be read as a repeat of the stop.
  const std::int64_t stoppedAt = time.clock.monotonicMs();
  ASSERT_TRUE(waitFor([&] { return time.clock.monotonicMs() - stoppedAt >= 1'600; }));
  home->onConnectTapped();
  ASSERT_TRUE(waitFor([&] { return status() == QStringLiteral("Connected"); }))
      << status().toStdString() << "\n"
      << simLog.join('\n').toStdString();
  EXPECT_TRUE(standinRunning());
}

}  // namespace
}  // namespace zorv
