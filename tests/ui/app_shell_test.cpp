/*
 * Tests the app shell through the AppTest fixture: the splash that fades into the shell, the width
 * breakpoints that pick a side rail or a bottom bar, and the selected tab kept in rootTab across
 * resizes, language changes and new shells. They also cover the one-shot connect-intent step, Home
 * following the VPN controller, and repaint scope. Each test builds the app with make(), and most
 * reach the shell with toShell() before reading shell(). Time moves only through advance, and
 * VirtualClock::flush settles pending work before assertions. WindowWatch records one window's
 * style, layout and paint events, so the statistics test can show that a tick redraws nothing
 * outside the Time value.
 */
#include "app_fixture.h"

#include "app/ui/home_screen.h"
#include "app/ui/splash_screen.h"
#include "app/ui/theme.h"
#include "app/ui/widgets/adaptive_page_width.h"
#include "app/ui/widgets/globe.h"
#include "app/ui/widgets/navigation_bar.h"

#include <QLabel>
#include <QPaintEvent>
#include <QPushButton>
#include <QRegion>
#include <QRegularExpression>
#include <QToolButton>
#include <QStackedWidget>

namespace zorv {
namespace {

using test::AppTest;

TEST_F(AppTest, SplashFirstThenTheShellBehindAFade) {
  make();
  MacGuard* gate = app->gate();
  ASSERT_NE(gate->splash(), nullptr);
  EXPECT_EQ(gate->shell(), nullptr);
  // Stops 50 ms short of the splash time, so the shell must not exist yet.
  advance(SplashScreen::kShowMs - 50);
  EXPECT_EQ(gate->shell(), nullptr);
  // The globe turns once every 3 s.
  const double rotation = gate->splash()->globe()->rotation();
  // Expected angle is 2π times elapsed ms over 3000; the tolerance of 2π × 0.02 allows 2% of a
  // turn, about 7.2 degrees.
  EXPECT_NEAR(rotation, 2 * M_PI * (SplashScreen::kShowMs - 50) / 3000.0, 2 * M_PI * 0.02);
  // Now 50 ms past kShowMs: the shell exists and the fade is strictly between 0 and 1, with the
  // splash still alive beneath it.
  advance(100);
  ASSERT_NE(gate->shell(), nullptr);
  EXPECT_GT(gate->fadeProgress(), 0.0);
  EXPECT_LT(gate->fadeProgress(), 1.0);
  EXPECT_NE(gate->splash(), nullptr);
  advance(MacGuard::kFadeInMs);
  // Without the flush, the last fade step can still be pending and progress can stop just short of
  // exactly 1.0.
  VirtualClock::flush();
  EXPECT_DOUBLE_EQ(gate->fadeProgress(), 1.0);
  // The splash goes away through deferred deletion, so splash() reads null only after
  // DeferredDelete events are dispatched.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(gate->splash(), nullptr);  // nothing can go back to it
}

// spinValue(start, now) is the fraction of the current 3000 ms turn: for 4750 against 1000, 3750
// ms have passed, 3750 mod 3000 = 750, and 750 / 3000 = 0.25. Whole turns, as at 4000, give 0.
TEST(SplashSpin, RepeatsEveryThreeSeconds) {
  EXPECT_DOUBLE_EQ(SplashScreen::spinValue(1000, 1000), 0.0);
  EXPECT_DOUBLE_EQ(SplashScreen::spinValue(1000, 2500), 0.5);
  EXPECT_DOUBLE_EQ(SplashScreen::spinValue(1000, 4000), 0.0);
  EXPECT_DOUBLE_EQ(SplashScreen::spinValue(1000, 4750), 0.25);
}

// One row of expectations: the window width, whether the rail shows instead of the bottom bar, and
// whether the rail is extended.
struct Width {
  int width;
  bool rail;
  bool extended;
};

// Breakpoints: below 700 the bottom bar, 700 to 999 a compact rail 72 wide, 1000 and up an
// extended rail 200 wide. The rows cross each edge, then drop back to 360.
TEST_F(AppTest, WidthDecidesRailOrBottomBar) {
  make({699, 800});
  toShell();
  for (const Width& w : {Width{699, false, false}, Width{700, true, false}, Width{999, true, false},
                         Width{1000, true, true}, Width{1400, true, true}, Width{360, false, false}}) {
    SCOPED_TRACE(w.width);
    app->resize(w.width, 800);
    // Lets the resize-driven switch between bar and rail apply before anything is read.
    VirtualClock::flush();
    EXPECT_EQ(isTablet(shell()), w.rail);
    EXPECT_EQ(shell()->rail()->isVisible(), w.rail);
    EXPECT_EQ(shell()->bottomBar()->isVisible(), !w.rail);
    if (w.rail) {
      EXPECT_EQ(shell()->rail()->extended(), w.extended);
      EXPECT_EQ(shell()->rail()->width(), w.extended ? 200 : 72);
    }
  }
}

// The four page widgets are kept by pointer, so the later equality checks prove the pages were
// reused, not rebuilt, when navigation swaps between bar and rail.
TEST_F(AppTest, ResizingAcrossTheBreakKeepsTabAndPages) {
  make({420, 800});
  toShell();
  QList<QWidget*> pages;
  for (int i = 0; i < 4; ++i) pages << shell()->pages()->widget(i);
  // The selected tab lives in rootTab; setting it moves the shell, and both bar and rail must show
  // the same index after each swap.
  rootTab().setValue(2);
  EXPECT_EQ(shell()->index(), 2);
  app->resize(900, 800);
  VirtualClock::flush();
  EXPECT_TRUE(shell()->rail()->isVisible());
  EXPECT_EQ(shell()->pages()->currentIndex(), 2);
  EXPECT_EQ(shell()->rail()->selectedIndex(), 2);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(shell()->pages()->widget(i), pages[i]);
  app->resize(420, 800);
  VirtualClock::flush();
  EXPECT_EQ(shell()->bottomBar()->selectedIndex(), 2);
  EXPECT_EQ(shell()->pages()->widget(0), pages[0]);
}

// rebuilds() counts shell rebuilds. Setting the tab already shown costs none, a tap on tab 3 goes
// through rootTab and costs exactly one, and repeating it costs none.
TEST_F(AppTest, TheSameTabCausesNoRebuildAndTapsGoThroughRootTab) {
  make();
  toShell();
  const int before = shell()->rebuilds();
  rootTab().setValue(0);
  EXPECT_EQ(shell()->rebuilds(), before);
  // Emitting destinationSelected is how a tap reaches the shell here; the shell must turn it into
  // a rootTab value, not switch pages itself.
  emit shell()->bottomBar()->destinationSelected(3);
  EXPECT_EQ(rootTab().value(), 3);
  EXPECT_EQ(shell()->pages()->currentIndex(), 3);
  EXPECT_EQ(shell()->rebuilds(), before + 1);
  emit shell()->bottomBar()->destinationSelected(3);
  EXPECT_EQ(shell()->rebuilds(), before + 1);
}

TEST_F(AppTest, ANewShellOpensOnTheLastTab) {
  // rootTab is set before make(), so a freshly built shell must read it and open on tab 1.
  rootTab().setValue(1);
  make();
  toShell();
  EXPECT_EQ(shell()->index(), 1);
  EXPECT_EQ(shell()->pages()->currentIndex(), 1);
}

// The shell's connect-intent step, by what is stored and what the platform says.
struct Intent {
  const char* name;
  bool storedIntent;
  bool autoConnect;
  bool tunnelUp;
  // Expected number of "post:" calls on the bridge, that is, dials made by the step.
  int dials;
};

class ConnectIntentTest : public AppTest, public testing::WithParamInterface<Intent> {};

// Nothing may dial before the shell exists. After the fade plus 3 s the dial count must match the
// row, and hiding and showing the same shell gives it another first show that must not run the
// step again.
TEST_P(ConnectIntentTest, RunsOnceAfterTheShellsFirstFrame) {
  const Intent& c = GetParam();
  initSettings();
  SettingsStore::instance().setConnectIntent(c.storedIntent);
  SettingsStore::instance().setAutoConnect(c.autoConnect);
  make();
  // Makes the bridge report Connected on refresh, so auto-connect finds a live tunnel and must not
  // dial.
  if (c.tunnelUp) bridge->setRefreshState(VpnState::Connected);
  advance(SplashScreen::kShowMs - 100);
  EXPECT_EQ(bridge->count(QStringLiteral("post:")), 0) << "nothing before the shell";
  advance(MacGuard::kFadeInMs + 3000);
  EXPECT_EQ(bridge->count(QStringLiteral("post:")), c.dials) << bridge->calls().join(' ').toStdString();
  // A second frame of the same shell runs nothing again.
  shell()->hide();
  shell()->show();
  advance(3000);
  EXPECT_EQ(bridge->count(QStringLiteral("post:")), c.dials);
}

// Stored intent alone or auto-connect alone dials once, both together still dial only once, and a
// tunnel already up suppresses the dial.
INSTANTIATE_TEST_SUITE_P(Cases, ConnectIntentTest,
                         testing::Values(Intent{"nothing stored", false, false, false, 0},
                                         Intent{"intent redials with auto-connect off", true, false, false,
                                                1},
                                         Intent{"auto-connect dials", false, true, false, 1},
                                         Intent{"intent and auto-connect dial once", true, true, false, 1},
                                         Intent{"tunnel already up", false, true, true, 0}),
                         [](const auto& info) {
                           QString name = QString::fromLatin1(info.param.name);
                           // Test names may not contain spaces or hyphens, so every non-letter is
                           // dropped: "auto-connect dials" becomes "autoconnectdials".
                           name.replace(QRegularExpression(QStringLiteral("[^A-Za-z]")), QString());
                           return name.toStdString();
                         });

TEST_F(AppTest, WithoutASettingsStoreTheShellStillComesUp) {
  // The fixture then builds the app without a settings store; no dial may happen and the locale
  // falls back to "en".
  withSettings = false;
  make();
  toShell();
  advance(3000);
  EXPECT_EQ(bridge->count(QStringLiteral("post:")), 0);
  EXPECT_EQ(app->locale().language, QStringLiteral("en"));
}

TEST_F(AppTest, ALanguageChangeKeepsTabAndPages) {
  make();
  toShell();
  rootTab().setValue(2);
  QWidget* home = shell()->pages()->widget(0);
  const int rebuilds = shell()->rebuilds();
  // Uses "ar" only when its catalogue exists, otherwise "en", so the test runs either way.
  const QString code = test::hasCatalogue(QStringLiteral("ar")) ? QStringLiteral("ar") : QStringLiteral("en");
  // runTask waits until the override is stored; the flush then lets the locale change reach the
  // widgets.
  test::runTask(SettingsStore::instance().setLocaleOverride(LocaleTag::parse(code)));
  VirtualClock::flush();
  EXPECT_EQ(app->locale().language, code);
  EXPECT_EQ(shell()->index(), 2);
  EXPECT_EQ(shell()->pages()->widget(0), home);
  // Same Home widget and same rebuild count: a language change retranslates the tree in place.
  EXPECT_EQ(shell()->rebuilds(), rebuilds);
  const auto* l10n = AppLocalizations::of(shell());
  ASSERT_NE(l10n, nullptr);
  EXPECT_EQ(shell()->bottomBar()->destinations()[2].label, l10n->navTest());
  EXPECT_EQ(app->layoutDirection(), l10n->layoutDirection());
  EXPECT_EQ(home->findChild<QPushButton*>(QStringLiteral("home_connect_btn"))->text(), l10n->btnConnect());
  // Any other setting leaves the tree alone.
  SettingsStore::instance().setKillSwitch(true);
  EXPECT_EQ(shell()->rebuilds(), rebuilds);
}

// A stored language the app does not have (a hand edit, another version's choice) gives way to
// the device's languages; it stays stored, and Settings still names it.
TEST_F(AppTest, AStoredLanguageTheAppLacksGivesWayToTheDevicesLanguages) {
  // Writing the key straight into prefs bypasses the setter. Neither "fr" nor "de" is an app
  // language here, so "fa", the next device choice, must win.
  test::runTask(prefs.setString(QStringLiteral("locale_override"), QStringLiteral("fr")));
  preferredLocales = {QStringLiteral("de-DE"), QStringLiteral("fa-IR")};
  make();
  toShell();
  EXPECT_EQ(app->locale().language, QStringLiteral("fa"));
  const auto* l10n = AppLocalizations::of(shell());
  ASSERT_NE(l10n, nullptr);
  EXPECT_EQ(l10n->localeName(), QStringLiteral("fa"));
  // "fa" reads right to left, so the whole app must flip direction.
  EXPECT_EQ(app->layoutDirection(), Qt::RightToLeft);
  EXPECT_EQ(shell()->bottomBar()->destinations()[2].label, l10n->navTest());
  auto* language = shell()->findChild<QWidget*>(QStringLiteral("settings_language_tile"));
  ASSERT_NE(language, nullptr);
  // The Settings tile shows the stored code, not the language in use.
  EXPECT_EQ(language->findChild<QLabel*>(QStringLiteral("subtitle"))->text(), QStringLiteral("fr"));

  // Another setting's notice neither logs it again nor touches what is stored.
  SettingsStore::instance().setKillSwitch(true);
  VirtualClock::flush();
  EXPECT_EQ(prefs.getString(QStringLiteral("locale_override")), QStringLiteral("fr"));
  // The fallback to the device language is logged exactly once; another setting's notice must not
  // log it again.
  EXPECT_EQ(ConnectLog::dump().count(QStringLiteral("\"fr\"")), 1) << ConnectLog::dump().toStdString();
}

TEST_F(AppTest, HomeFollowsTheController) {
  make();
  toShell();
  auto* home = shell()->pages()->findChild<HomeScreen*>();
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(home->view().status, QStringLiteral("Disconnected"));
  EXPECT_EQ(home->view().currentNode, QStringLiteral("Current Node:  🌐 Auto (Best)"));
  connectApp();
  EXPECT_EQ(home->view().status, QStringLiteral("Connected"));
  EXPECT_TRUE(home->view().showStats);
  EXPECT_TRUE(home->findChild<QWidget*>(QStringLiteral("home_stats_card"))->isVisible());
  EXPECT_EQ(home->view().statValues[3], QStringLiteral("00:00:00"));
  // rxRate 2621440 is 2.5 × 1048576, so statValues[1] reads "2.5 MB/s"; totalBytes 3 << 20 is 3
  // MiB.
  bridge->emitStats(VpnStats{
      .txRate = 1024, .rxRate = 2621440, .totalBytes = 3 << 20, .rxBytes = 1 << 20, .duration = "00:00:07"});
  VirtualClock::flush();
  EXPECT_EQ(home->view().statValues[1], QStringLiteral("2.5 MB/s"));
  EXPECT_EQ(home->view().statValues[3], QStringLiteral("00:00:07"));
}

// What reaches the widgets of one window: style changes, layout requests and painted areas.
class WindowWatch : public QObject {
 public:
  // Filtering at qApp sees events for every object; eventFilter keeps only widgets of _window. The
  // destructor removes the filter so it cannot outlive the test.
  explicit WindowWatch(QWidget* window) : _window(window) { qApp->installEventFilter(this); }
  ~WindowWatch() override { qApp->removeEventFilter(this); }
  int styleChanges = 0;
  int layoutRequests = 0;
  QRegion painted;  // in the window's coordinates
  QStringList paintedWidgets;

 protected:
  // Always returns false, so every event still reaches its widget. Each paint region is shifted by
  // the widget's offset in the window so regions from different widgets add up in one space.
  bool eventFilter(QObject* o, QEvent* e) override {
    auto* w = qobject_cast<QWidget*>(o);
    if (!w || w->window() != _window) return false;
    switch (e->type()) {
      case QEvent::StyleChange:
        ++styleChanges;
        break;
      case QEvent::LayoutRequest:
        ++layoutRequests;
        break;
      case QEvent::Paint:
        painted += static_cast<QPaintEvent*>(e)->region().translated(w->mapTo(_window, QPoint()));
        // Keeps the object name, or the class name when there is none, so a failure can say which
        // widget painted.
        paintedWidgets << (w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className())
                                                     : w->objectName());
        break;
      default:
        break;
    }
    return false;
  }

 private:
  QWidget* _window;
};

TEST_F(AppTest, AStatisticsTickTouchesOnlyTheValueThatChanged) {
  make();
  toShell();
  connectApp();
  auto* home = shell()->pages()->findChild<HomeScreen*>();
  ASSERT_NE(home, nullptr);
  // Samples differ only in duration, so each tick changes only the Time value.
  auto sample = [](int second) {
    return VpnStats{.txRate = 2048,
                    .rxRate = 2621440,
                    .totalBytes = 3 << 20,
                    .rxBytes = 1 << 20,
                    .duration = QStringLiteral("00:00:%1").arg(second, 2, 10, QLatin1Char('0'))};
  };
  // The ticks come closer together than the poll's second: the health probe's first round, 3 s
  // after the connect, fails here (there is no tunnel) and would start a new dial.
  constexpr std::int64_t kTickMs = 150;
  bridge->emitStats(sample(0));
  advance(kTickMs);
  QWidget* time = home->findChild<QWidget*>(QStringLiteral("home_stat_time"));
  ASSERT_NE(time, nullptr);
  // The Time value's rectangle in window coordinates, the same space as watch.painted.
  const QRect timeArea(time->mapTo(app->window(), QPoint()), time->size());
  ASSERT_FALSE(timeArea.isEmpty());

  // The watch starts after the first tick, so the first drawing of the stats card is not counted.
  WindowWatch watch(app->window());
  for (int second = 1; second <= 10; ++second) {
    bridge->emitStats(sample(second));
    advance(kTickMs);
  }
  EXPECT_EQ(home->view().statValues[3], QStringLiteral("00:00:10"));
  EXPECT_EQ(watch.styleChanges, 0);
  EXPECT_EQ(watch.layoutRequests, 0);
  EXPECT_FALSE(watch.painted.isEmpty()) << "the Time value is drawn anew";
  // Subtracting the Time area must leave nothing: any paint outside it fails and the painted
  // widget names are printed.
  EXPECT_EQ(watch.painted.subtracted(timeArea), QRegion())
      << watch.paintedWidgets.join(QLatin1Char(' ')).toStdString();

  // A change of colour still restyles the button, and the other values still follow.
  bridge->emitStats(
      VpnStats{.txRate = 10, .rxRate = 20, .totalBytes = 30, .duration = QStringLiteral("00:00:11")});
  advance(kTickMs);
  EXPECT_EQ(home->view().statValues[0], QStringLiteral("10 B/s"));
  EXPECT_EQ(home->view().statValues[2], QStringLiteral("30 B"));
  bridge->emitState(VpnState::Disconnected);
  advance(kTickMs);
  // The disconnect changes the button colour back to kBrandColor, and that takes a style change.
  EXPECT_GT(watch.styleChanges, 0);
  EXPECT_EQ(home->view().buttonColor, kBrandColor);
}

// The connect tap fetches /v1/config only while the tunnel is down. A connect tap fetches once, a
// stop tap while Connecting fetches nothing, a second connect tap fetches again, and a disconnect
// tap while Connected fetches nothing.
TEST_F(AppTest, ATapFetchesOnlyWhenDown) {
  make();
  toShell();
  test::AppTest::settle();
  const int fetches = requests("/v1/config");
  auto* home = shell()->pages()->findChild<HomeScreen*>();
  auto* button = home->findChild<QPushButton*>(QStringLiteral("home_connect_btn"));
  // Keeps the forced refresh that follows a disconnect out of the count.
  appProcessState()._lastPlacementFetchAt = now();
  // A hanging start keeps the attempt in Connecting, so the next tap is a stop.
  bridge->setOutcome(test::ScriptedVpnBridge::Call::Start, test::ScriptedVpnBridge::Outcome::hang());
  button->click();
  ASSERT_TRUE(seen("/v1/config", fetches + 1));
  advance(2000);
  ASSERT_EQ(app->vpn().state(), VpnState::Connecting);
  EXPECT_EQ(home->view().buttonLabel, QStringLiteral("Stop"));
  advance(2000);
  button->click();  // stops the attempt
  test::AppTest::settle();
  EXPECT_EQ(requests("/v1/config"), fetches + 1);
  // Releases the hung start so the next attempt starts clean.
  bridge->release(test::ScriptedVpnBridge::Call::Start);
  advance(5000);
  bridge->setOutcome(test::ScriptedVpnBridge::Call::Start, test::ScriptedVpnBridge::Outcome::succeed());
  button->click();
  ASSERT_TRUE(seen("/v1/config", fetches + 2));
  advance(2000);
  // The emitted states move the controller through Connecting to Connected.
  bridge->emitState(VpnState::Connecting);
  bridge->emitState(VpnState::Connected);
  advance(100);
  ASSERT_EQ(app->vpn().state(), VpnState::Connected);
  button->click();
  test::AppTest::settle();
  EXPECT_EQ(requests("/v1/config"), fetches + 2);
}

// Ping and diagnostics each push one page on the gate. Both gate->pop() and the page's page_back
// button must leave the stack empty once deferred deletes run, and the shell must stay on Home.
TEST_F(AppTest, PingAndDiagnosticsOpenAsPagesAndBackReturnsHome) {
  make();
  toShell();
  auto* home = shell()->pages()->findChild<HomeScreen*>();
  home->findChild<QPushButton*>(QStringLiteral("home_ping_btn"))->click();
  ASSERT_EQ(app->gate()->pushed().size(), 1);
  EXPECT_NE(app->gate()->pushed().first()->findChild<QWidget*>(), nullptr);
  app->gate()->pop();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(app->gate()->pushed().isEmpty());
  home->findChild<QPushButton*>(QStringLiteral("home_test_btn"))->click();
  ASSERT_EQ(app->gate()->pushed().size(), 1);
  app->gate()->pushed().first()->findChild<QToolButton*>(QStringLiteral("page_back"))->click();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(app->gate()->pushed().isEmpty());
  EXPECT_EQ(shell()->index(), 0);
}

}  // namespace
}  // namespace zorv

namespace zorv {
namespace {

using test::AppTest;

// At 1200 wide the page is capped at 480 and centred, so x is about (limiter width − 480) / 2. At
// 699 the cap no longer applies and the page fills the limiter from x 0.
TEST_F(AppTest, HomeIsLimitedTo480OnWideWindowsOnly) {
  make({1200, 800});
  toShell();
  auto* limiter = shell()->pages()->findChild<AdaptivePageWidth*>(QStringLiteral("home_page_width"));
  ASSERT_NE(limiter, nullptr);
  EXPECT_EQ(limiter->maxWidth(), 480);
  QWidget* page = limiter->child();
  EXPECT_EQ(page->width(), 480);
  EXPECT_EQ(page->y(), 0);
  EXPECT_NEAR(page->x() + page->width() / 2.0, limiter->width() / 2.0, 1);
  app->resize(699, 800);
  VirtualClock::flush();
  EXPECT_EQ(page->width(), limiter->width());
  EXPECT_EQ(page->x(), 0);
}

}  // namespace
}  // namespace zorv
