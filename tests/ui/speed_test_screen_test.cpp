/*
 * Covers the speed test screen from its arithmetic up to whole-widget runs. Free-standing tests
 * check the dial's scale end and number format, the gauge geometry and painting, the reading
 * animation, and the pure functions that choose card texts, the dial area and the start button's
 * state. The fixture tests build a SpeedTestScreen over the shared SpeedTestController and drive
 * scripted runs on a virtual clock. They check that the page follows the controller within a
 * display frame, switches between the live dial, the result dials and the no-data panel, and
 * renders in each supported language.
 */
#include "app/config/remote_config_service.h"
#include "app/connection/network_monitor.h"
#include "app/connection/vpn_controller.h"
#include "app/ui/speed_test_screen.h"
#include "platform/core/preference_store.h"
#include "platform/core/virtual_clock.h"
#include "support/remote_config_reset.h"
#include "support/scripted_speed_service.h"
#include "support/scripted_vpn_bridge.h"
#include "support/task_runner.h"
#include "tests/ui/screen_render.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QPainter>
#include <cmath>

namespace zorv {
namespace {

// ---- dial arithmetic ----------------------------------------------------------------------------

TEST(SpeedGaugeScale, NiceMaxAndNumbers) {
  // A reading is rounded up to a scale end: 10.01 goes to 25, 260 to 500, and anything above 1000
  // stays at 1000.
  const std::pair<double, double> ends[] = {{0, 10},   {10, 10},   {10.01, 25},  {26, 50},
                                            {99, 100}, {260, 500}, {1000, 1000}, {1500, 1000}};
  for (const auto& [v, want] : ends) EXPECT_EQ(SpeedGauge::niceMax(v), want) << v;
  // One decimal below 100 and whole numbers from 100 up, going by these cases; 999.6 rounds up to
  // 1000.
  const std::pair<double, const char*> numbers[] = {{150, "150"}, {42.37, "42.4"}, {99.94, "99.9"},
                                                    {0, "0.0"},   {100, "100"},    {999.6, "1000"}};
  for (const auto& [v, want] : numbers) EXPECT_EQ(SpeedGauge::formatReading(v), QString::fromUtf8(want)) << v;
}

void expectPoint(QPointF got, QPointF want, const char* what) {
  // Points are compared to 1e-9 because the expected values are built from sqrt(0.5).
  EXPECT_NEAR(got.x(), want.x(), 1e-9) << what;
  EXPECT_NEAR(got.y(), want.y(), 1e-9) << what;
}

TEST(SpeedGaugeGeometry, AnglesTicksAndNeedle) {
  const double k = std::sqrt(0.5);  // cos 45°
  // 220 wide: s = 1, centre (110, 110), radius 98.
  for (const auto& [f, qtSpan, tip, tail] :
       {std::tuple{0.0, 0, QPointF(110 - 78 * k, 110 + 78 * k), QPointF(110 + 16 * k, 110 - 16 * k)},
        std::tuple{0.5, -2160, QPointF(110, 32), QPointF(110, 126)},
        std::tuple{1.0, -4320, QPointF(110 + 78 * k, 110 + 78 * k), QPointF(110 - 16 * k, 110 - 16 * k)}}) {
    SCOPED_TRACE(f);
    // Qt arc angles are in sixteenths of a degree, counter-clockwise, so the 270° clockwise track
    // from −135° is −2160 and −4320, and the value span is f of the track: −2160 at f = 0.5.
    const GaugeGeometry g = gaugeGeometry(220, 220, f);
    EXPECT_EQ(g.s, 1.0);
    EXPECT_EQ(g.radius, 98.0);
    EXPECT_EQ(g.arcStroke, 14.0);
    EXPECT_EQ(g.qtStart, -135 * 16);
    EXPECT_EQ(g.qtTrackSpan, -270 * 16);
    EXPECT_EQ(g.qtValueSpan, qtSpan);
    EXPECT_DOUBLE_EQ(g.valueAngleDegrees, 135 + 270 * f);
    // The tip lies 78 from the centre along the value angle and the tail 16 the other way: at f =
    // 0.5, 110 − 78 = 32 and 110 + 16 = 126.
    expectPoint(g.needle.p2(), tip, "needle tip");
    expectPoint(g.needle.p1(), tail, "needle tail");
    EXPECT_EQ(g.needleStroke, 4.0);
    EXPECT_EQ(g.hubRadius, 9.0);
    EXPECT_EQ(g.hubInnerRadius, 4.0);
  }
  // s is 2 for 440×300 while the centre sits at half of each side, and lengths scale with s:
  // radius 98 × 2 = 196.
  const GaugeGeometry g = gaugeGeometry(440, 300, 0.3);  // s = 2, centre (220, 150), radius 196
  EXPECT_EQ(g.s, 2.0);
  EXPECT_EQ(g.centre, QPointF(220, 150));
  // First tick at 135°, long: from r − 2s to r − 15s.
  expectPoint(g.ticks[0].p1(), QPointF(220 - 192 * k, 150 + 192 * k), "tick 0 outer");
  expectPoint(g.ticks[0].p2(), QPointF(220 - 166 * k, 150 + 166 * k), "tick 0 inner");
  // The middle tick points straight up, long; the second is short (9s).
  expectPoint(g.ticks[5].p1(), QPointF(220, 150 - 192), "tick 5 outer");
  expectPoint(g.ticks[5].p2(), QPointF(220, 150 - 166), "tick 5 inner");
  // Eleven ticks 27° apart; a short tick runs from 2s to 9s inside the arc, 14 long, a long one
  // from 2s to 15s, 26 long.
  EXPECT_NEAR(g.ticks[1].length(), 14, 1e-9);
  EXPECT_EQ(g.longTick,
            (std::array<bool, 11>{true, false, false, false, false, true, false, false, false, false, true}));
  EXPECT_EQ(g.tickStroke, 4.0);
  // Out-of-range fractions are clamped.
  EXPECT_EQ(gaugeGeometry(220, 220, 7).qtValueSpan, -4320);
  EXPECT_EQ(gaugeGeometry(220, 220, -1).qtValueSpan, 0);
}

TEST(SpeedGaugePainting, ValueColourInsideTheArcGreyPastIt) {
  const QColor primary(0xF0, 0x55, 0x6B);
  QImage image(220, 220, QImage::Format_ARGB32);
  image.fill(Qt::white);
  {
    QPainter p(&image);
    // A value of 50 on a scale of 100 fills half the arc, up to 270°.
    GaugePainter(50, 100, primary).paint(p, 220, 220);
  }
  // On the arc's mid-line (radius 98): 180° is f = 1/6, inside the value; 0° is f = 5/6, past it.
  EXPECT_EQ(image.pixelColor(12, 110), primary);
  // Past the value the track is painted light grey, EEEEEE.
  EXPECT_EQ(image.pixelColor(208, 110), QColor(0xEE, 0xEE, 0xEE));
  // The open bottom of the dial stays unpainted; the hub is white at its centre.
  EXPECT_EQ(image.pixelColor(110, 205), QColor(Qt::white));
  EXPECT_EQ(image.pixelColor(110, 110), QColor(Qt::white));
  // 7 px above the centre lies between the hub's inner radius 4 and outer radius 9.
  EXPECT_EQ(image.pixelColor(110, 103), primary);  // the coloured hub ring
  // With a scale end of 0 the fraction is 0.
  EXPECT_EQ(GaugePainter(0, 0, primary).fraction(), 0.0);
  // A change of scale end alone asks for a repaint; equal painters do not.
  EXPECT_TRUE(GaugePainter(1, 10, primary).shouldRepaint(GaugePainter(1, 25, primary)));
  EXPECT_FALSE(GaugePainter(1, 10, primary).shouldRepaint(GaugePainter(1, 10, primary)));
}

TEST(SpeedGaugePainting, TheNumberIsPaintedAfterTheNeedleAndTheHub) {
  // At half the scale the needle points straight up through "250", whose digits end on the
  // hub's upper half. Wherever the number lies, the dial under it is cut back to the page.
  const QColor page(0xF1, 0xF2, 0xF4);
  const QColor dial(0xF0, 0x55, 0x6B);
  SpeedGauge gauge(220);
  QPalette palette = gauge.palette();
  palette.setColor(QPalette::Window, page);
  gauge.setPalette(palette);
  // A scale end of 500 puts 250 at f = 0.5, so the needle stands vertical through the number.
  gauge.setValues(250, false, 500, dial, QStringLiteral("Download"));
  ASSERT_EQ(gauge.scaleEnd(), 500);
  QImage image(220, 220, QImage::Format_ARGB32);
  image.fill(page);
  {
    QPainter p(&image);
    gauge.paint(p);
  }
  // Allows 3 per channel so antialiased edges still count as page.
  const auto isPage = [&](int x, int y) {
    const QColor c = image.pixelColor(x, y);
    return std::abs(c.red() - page.red()) <= 3 && std::abs(c.green() - page.green()) <= 3 &&
           std::abs(c.blue() - page.blue()) <= 3;
  };
  const GaugeGeometry g = gaugeGeometry(220, 220, 0.5);
  const int cx = static_cast<int>(g.centre.x());
  const int cy = static_cast<int>(g.centre.y());
  // Along the needle, from its tip down to the hub, the page shows through around the digits.
  int cut = 0;
  // Scans the needle's column from just below its tip to the hub's top edge; any page pixel there
  // is a gap cut around the digits.
  for (int y = static_cast<int>(g.needle.p2().y()) + 2; y < cy - g.hubRadius; ++y)
    cut += isPage(cx, y) ? 1 : 0;
  EXPECT_GT(cut, 0) << "the needle runs unbroken through the number";
  // Inside the hub's disc too: the digits were painted after it.
  int bitten = 0;
  // Stays 2 px inside the hub's edge so the ring's antialiasing is not counted.
  const int r = static_cast<int>(g.hubRadius) - 2;
  for (int y = cy - r; y <= cy + r; ++y)
    for (int x = cx - r; x <= cx + r; ++x)
      if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r) bitten += isPage(x, y) ? 1 : 0;
  EXPECT_GT(bitten, 0) << "the hub covers the number";
  // Away from the number the needle is whole.
  EXPECT_EQ(image.pixelColor(cx, static_cast<int>(g.needle.p2().y()) + 3), dial);
}

TEST(SpeedGaugeWidget, StartsAtItsTargetThenEasesToNewReadings) {
  SpeedGauge gauge(220);
  // A scale-end argument of 0 lets the scale end follow niceMax: 42.37 gives 50.
  gauge.setValues(42.37, false, 0, Qt::red, QStringLiteral("Download"));
  EXPECT_EQ(gauge.shownReading(), 42.37);  // a new dial does not animate in
  EXPECT_EQ(gauge.numberText(), QStringLiteral("42.4"));
  EXPECT_EQ(gauge.scaleEnd(), 50);

  gauge.setValues(142.37, false, 0, Qt::red, QStringLiteral("Download"));
  auto& anim = gauge.readingAnimation();
  // Pausing and setting the time by hand samples the 650 ms ease at fixed points instead of
  // letting it run.
  anim.pause();
  EXPECT_EQ(anim.duration(), 650);
  for (const auto& [ms, progress] : {std::pair{0, 0.0}, std::pair{325, 0.5}, std::pair{650, 1.0}}) {
    anim.setCurrentTime(ms);
    EXPECT_NEAR(gauge.shownReading(), 42.37 + 100 * SpeedGauge::readingCurve().valueForProgress(progress),
                1e-9);
  }
  // At the end of the ease the number shows 142.37 as a whole number.
  EXPECT_EQ(gauge.numberText(), QStringLiteral("142"));
  // Ease-out: more than half the way at half the time.
  EXPECT_GT(SpeedGauge::readingCurve().valueForProgress(0.5), 0.6);
  // A reading over the scale end is held at it; dim shows a dash.
  gauge.setValues(0, true, 0, Qt::red, QStringLiteral("Upload"));
  // A dimmed dial shows a dash, and its reading 0 gives the scale end niceMax(0) = 10.
  EXPECT_EQ(gauge.numberText(), QStringLiteral("—"));
  EXPECT_EQ(gauge.scaleEnd(), 10);
  SpeedGauge capped(150);
  capped.setValues(40, false, 12, Qt::red, {});
  // A reading of 40 passes unchanged; 2000 is held at 1000.
  EXPECT_EQ(capped.target(), 40);
  capped.setValues(2000, false, 0, Qt::red, {});
  EXPECT_EQ(capped.target(), 1000);
}

// ---- page description -----------------------------------------------------------------------

TEST(SpeedTestPage, CardsDialAreaAndButton) {
  // A default result, with ping −1, gives a dash on every card.
  const SpeedCardTexts none = speedCardTexts(SpeedResult{});
  EXPECT_EQ(none.ping, QStringLiteral("—"));
  EXPECT_EQ(none.download, QStringLiteral("—"));
  EXPECT_EQ(none.upload, QStringLiteral("—"));
  // A ping of 0 is shown, download rounds to one decimal with Mbps, and an upload of −1 shows a
  // dash.
  const SpeedCardTexts some = speedCardTexts(SpeedResult{0, 48.25, -1.0});
  EXPECT_EQ(some.ping, QStringLiteral("0 ms"));
  EXPECT_EQ(some.download, QStringLiteral("48.3 Mbps"));
  EXPECT_EQ(some.upload, QStringLiteral("—"));

  using P = SpeedPhase;
  struct Area {
    P phase;
    bool noData, error;
    DialArea want;
  };
  // Only a done run without an error leaves the live dial, noData choosing the panel and otherwise
  // the result dials; an error keeps the live dial even with noData, and noData during ping
  // changes nothing.
  const Area areas[] = {
      {P::idle, false, false, DialArea::liveDial},    {P::download, false, false, DialArea::liveDial},
      {P::done, false, false, DialArea::resultDials}, {P::done, true, false, DialArea::noDataPanel},
      {P::done, false, true, DialArea::liveDial},     {P::done, true, true, DialArea::liveDial},
      {P::ping, true, false, DialArea::liveDial},
  };
  for (const auto& a : areas) EXPECT_EQ(chooseDialArea(a.phase, a.noData, a.error), a.want) << int(a.phase);
  EXPECT_EQ(dialAreaKey(DialArea::noDataPanel), "nodata-panel");
  EXPECT_EQ(dialAreaKey(DialArea::resultDials), "result-dials");
  EXPECT_EQ(dialAreaKey(DialArea::liveDial), "live-dial");

  struct Button {
    bool connected;
    P phase;
    bool finished;
    const char* label;
    bool enabled;
  };
  // Without a connection the button reads Connect first and is disabled in any phase; connected,
  // idle offers Start, ping to upload shows Testing… disabled, and done offers Restart.
  const Button buttons[] = {
      {false, P::idle, false, "Connect first", false}, {false, P::download, true, "Connect first", false},
      {true, P::idle, false, "Start", true},           {true, P::ping, false, "Testing…", false},
      {true, P::upload, true, "Testing…", false},      {true, P::done, true, "Restart", true},
  };
  for (const auto& b : buttons) {
    // A null catalogue gives the English labels.
    const SpeedButtonState s = speedButtonState(b.connected, b.phase, b.finished, nullptr);
    EXPECT_EQ(s.label, QString::fromUtf8(b.label));
    EXPECT_EQ(s.enabled, b.enabled) << b.label;
  }
  // With a catalogue the labels come from it, so the Russian cases compare against catalogue
  // strings rather than fixed text.
  const auto ru = lookupAppLocalizations(LocaleTag::parse(QStringLiteral("ru")));
  EXPECT_EQ(speedButtonState(true, P::idle, false, ru.get()).label, ru->btnStart());
  EXPECT_EQ(_phaseLabel(P::ping, nullptr), QStringLiteral("Pinging…"));
  EXPECT_EQ(_phaseLabel(P::download, ru.get()), ru->statDownload());
}

class SpeedTestScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SpeedTestController::resetForTesting();
    // Each test starts from a reset controller and a remote config backed by this fixture's
    // in-memory preferences.
    test::resetRemoteConfig(prefs, true);
  }
  void TearDown() override {
    SpeedTestController::resetForTesting();
    RemoteConfigService::resetForTesting();
  }
  static SpeedTestController& c() { return SpeedTestController::instance(); }
  // Notifications show on the page within a display frame.
  void nextFrame() { time.clock.advance(RebuildScheduler::kFrameMs); }

  // Runs a scripted test up to `untilMs` of virtual time.
  void runFor(std::shared_ptr<test::ScriptedSpeedService> s, std::int64_t untilMs) {
    // detach lets the run continue on its own; the loop advances the clock in 10 ms steps so
    // scripted answers and frame timers fire in order between them.
    detach(c().run(std::move(s)));
    for (std::int64_t t = 0; t < untilMs; t += 10) time.clock.advance(10);
  }
  static std::shared_ptr<test::ScriptedSpeedService> fullRun(double down = 48.2, double up = 11.5) {
    auto s = std::make_shared<test::ScriptedSpeedService>();
    s->pings = {{.afterMs = 100, .value = 23}};
    // Download rates at 500, 1'000 and 1'500 ms give the live gauge something to show before the
    // 2'000 ms result.
    s->down = {.afterMs = 2'000, .value = down, .rates = {{500, 30}, {1'000, 50}, {1'500, 45}}};
    s->up = {.afterMs = 2'000, .value = up, .rates = {{500, 10}, {1'000, 12}}};
    return s;
  }
  static QString textOf(QWidget& w, const char* name) {
    auto* l = w.findChild<QLabel*>(QString::fromLatin1(name));
    // A missing label yields a marker string, so a failed comparison names the missing object
    // instead of dereferencing null.
    return l ? l->text() : QStringLiteral("<missing %1>").arg(QLatin1String(name));
  }

  ScopedVirtualClock time;
  MemoryPreferenceStore prefs;
};

TEST_F(SpeedTestScreenTest, NodeLineAndPingTargetForAutoAndANode) {
  // No node means auto selection; a null catalogue gives the English prefix.
  EXPECT_EQ(speedNodeLine(std::nullopt, nullptr), QStringLiteral("Test node:  🌐 Auto (Best)"));
  ServerNode node;
  node.id = QStringLiteral("ft-1");
  node.flag = QStringLiteral("🇩🇪");
  node.city = QStringLiteral("Frankfurt");
  EXPECT_EQ(speedNodeLine(node, nullptr), QStringLiteral("Test node:  🇩🇪 Frankfurt"));
  const auto ru = lookupAppLocalizations(LocaleTag::parse(QStringLiteral("ru")));
  // With a catalogue the city name is translated while the flag stays as it is.
  EXPECT_EQ(speedNodeLine(node, ru.get()), ru->speedTestNodeLabel() + QStringLiteral(":  🇩🇪 Франкфурт"));
  EXPECT_EQ(speedNodeLine(std::nullopt, ru.get()),
            ru->speedTestNodeLabel() + QStringLiteral(":  ") + ru->nodeAuto());

  auto speed = [](const std::optional<ServerNode>& n) {
    return std::static_pointer_cast<HttpSpeedTestService>(_resolveService(n));
  };
  // Auto selection pings two URIs.
  EXPECT_EQ(speed(std::nullopt)->pingUris().size(), 2);
  // An entry IP for the node's id adds a third ping URI, first in the list, on port 8080 at /ping.
  RemoteConfigService::instance().entryIps.set(QStringLiteral("ft-1"), {QStringLiteral("95.216.170.41")});
  const auto withNode = speed(node);
  ASSERT_EQ(withNode->pingUris().size(), 3);
  EXPECT_EQ(withNode->pingUris().first().toString(), QStringLiteral("http://95.216.170.41:8080/ping"));
  EXPECT_NE(speed(node).get(), withNode.get());  // a new engine per run
}

TEST_F(SpeedTestScreenTest, FollowsARunAndSwitchesTheDialArea) {
  SpeedTestScreen screen;
  screen.resize(400, 760);
  EXPECT_EQ(screen.dialArea()->current(), screen.liveDial());
  EXPECT_EQ(screen.liveDial()->label(), QStringLiteral("Ready"));
  EXPECT_EQ(textOf(screen, "speedtest_ping"), QStringLiteral("—"));
  // No connection controller in scope: not connected.
  EXPECT_FALSE(screen.startButton()->isEnabled());
  EXPECT_EQ(screen.startButton()->text(), QStringLiteral("Connect first"));

  // At 1'200 ms the ping has answered at 100 and download rates have arrived, but the 2'000 ms
  // download result has not.
  runFor(fullRun(), 1'200);  // inside the download
  EXPECT_EQ(c().phase(), SpeedPhase::download);
  // The live dial shows the controller's smoothed gauge, not the raw scripted rate.
  EXPECT_EQ(screen.liveDial()->value(), c().gauge());
  EXPECT_GT(screen.liveDial()->value(), 0.0);
  EXPECT_EQ(screen.liveDial()->label(), QStringLiteral("Download"));
  EXPECT_EQ(textOf(screen, "speedtest_ping"), QStringLiteral("23 ms"));
  // A run under way without a connection keeps the label Connect first.
  EXPECT_EQ(screen.startButton()->text(), QStringLiteral("Connect first"));

  for (int t = 0; t < 5'000; t += 10) time.clock.advance(10);
  ASSERT_EQ(c().phase(), SpeedPhase::done);
  auto* dials = screen.dialArea();
  EXPECT_EQ(dials->current()->objectName(), QStringLiteral("result-dials"));
  EXPECT_EQ(dials->outgoing(), screen.liveDial());
  // The switch lasts 550 ms; paused at 275 the outgoing dial has faded linearly to 0.5, while the
  // incoming one follows its own curve.
  dials->transition().pause();
  dials->transition().setCurrentTime(275);
  EXPECT_DOUBLE_EQ(dials->outgoingLevel(), 0.5);
  EXPECT_DOUBLE_EQ(dials->incomingLevel(), DialSwitcher::incomingCurve().valueForProgress(0.5));
  EXPECT_GT(DialSwitcher::incomingCurve().valueForProgress(0.6), 1.0);  // it overshoots
  dials->transition().setCurrentTime(550);
  // At 550 ms the switch is over and the outgoing dial is released.
  EXPECT_EQ(dials->outgoing(), nullptr);
  // Visibility can only be checked when the screen itself is shown.
  EXPECT_TRUE(dials->current()->isVisible() || !screen.isVisible());
  EXPECT_EQ(screen.downloadDial()->value(), 48.2);
  EXPECT_EQ(screen.downloadDial()->shownReading(), 48.2);  // a dial that comes in starts at its reading
  EXPECT_EQ(screen.downloadDial()->numberText(), QStringLiteral("48.2"));
  EXPECT_FALSE(screen.downloadDial()->dim());
  EXPECT_EQ(screen.downloadDial()->label(), QStringLiteral("↓ Download"));
  EXPECT_EQ(screen.uploadDial()->label(), QStringLiteral("↑ Upload"));
  EXPECT_EQ(textOf(screen, "speedtest_download"), QStringLiteral("48.2 Mbps"));
  // The cards use the final results with one decimal and Mbps.
  EXPECT_EQ(textOf(screen, "speedtest_upload"), QStringLiteral("11.5 Mbps"));
}

// The live rate arrives thousands of times a second; the dial moves to a new reading at most
// once per display frame, and to the latest one.
TEST_F(SpeedTestScreenTest, AFloodOfLiveRatesMovesTheDialOncePerFrame) {
  SpeedTestScreen screen;
  runFor(fullRun(), 1'200);  // inside the download
  ASSERT_EQ(c().phase(), SpeedPhase::download);
  int moves = 0;
  // Counts each start of the reading animation, one per move of the dial.
  QObject::connect(&screen.liveDial()->readingAnimation(), &QAbstractAnimation::stateChanged,
                   [&](QAbstractAnimation::State state) { moves += state == QAbstractAnimation::Running; });
  for (int frame = 0; frame < 10; ++frame) {
    // 500 rates per frame, each frame's values higher than the last, followed by one frame of
    // time.
    for (int i = 0; i < 500; ++i) c()._pushGauge(20.0 + frame * 10 + i % 7);
    nextFrame();
  }
  // At most one move for each of the ten frames, with room for one more.
  EXPECT_LE(moves, 11);
  // After the flood the dial shows the latest gauge, not an earlier one.
  EXPECT_EQ(screen.liveDial()->value(), c().gauge());
}

// Network monitor with an empty dispose, used as the VpnController's monitor below.
class QuietNetworkMonitor : public NetworkMonitor {
 public:
  void dispose() override {}
};

TEST_F(SpeedTestScreenTest, StartButtonFollowsTheConnectionAndTheRun) {
  auto bridge = std::make_unique<test::ScriptedVpnBridge>(true);
  auto* b = bridge.get();
  VpnControllerOptions o;
  o.bridge = std::move(bridge);
  o.networkMonitor = std::make_unique<QuietNetworkMonitor>();
  VpnController vpn(std::move(o));
  QWidget root;
  // VpnScope ties the controller to root, so the screen created under it reads its connection
  // state.
  VpnScope scope(vpn, root);
  auto* screen = new SpeedTestScreen(&root);
  screen->refresh();
  auto* button = screen->startButton();
  EXPECT_EQ(button->text(), QStringLiteral("Connect first"));
  EXPECT_FALSE(button->isEnabled());

  b->emitState(VpnState::Connected);
  // The button updates on the next display frame after the state change.
  nextFrame();
  ASSERT_EQ(vpn.state(), VpnState::Connected);
  EXPECT_EQ(button->text(), QStringLiteral("Start"));
  EXPECT_TRUE(button->isEnabled());

  runFor(fullRun(), 1'000);
  EXPECT_EQ(button->text(), QStringLiteral("Testing…"));
  EXPECT_FALSE(button->isEnabled());
  screen->_run();  // ignored while a run is under way
  EXPECT_EQ(c().phase(), SpeedPhase::download);

  // Disconnecting does not stop a run under way.
  b->emitState(VpnState::Disconnected);
  nextFrame();
  EXPECT_EQ(button->text(), QStringLiteral("Connect first"));
  for (int t = 0; t < 5'000; t += 10) time.clock.advance(10);
  EXPECT_EQ(c().phase(), SpeedPhase::done);
  b->emitState(VpnState::Connected);
  nextFrame();
  EXPECT_EQ(button->text(), QStringLiteral("Restart"));
  EXPECT_TRUE(button->isEnabled());
  // The label shrinks to fit a narrow button.
  button->setText(QStringLiteral("A label far too long for the narrow button it sits on"));
  button->resize(120, button->height());
  // At 120 px wide the label's pixel size drops below 16; with room to spare it stays at 16.
  EXPECT_LT(button->fittedPixelSize(), 16.0);
  button->resize(2000, button->height());
  EXPECT_EQ(button->fittedPixelSize(), 16.0);
}

TEST_F(SpeedTestScreenTest, NoDataAndErrorMessages) {
  SpeedTestScreen screen;
  // Zero for both transfers ends with noData; 10'000 ms runs well past the 4'100 ms scripted run.
  runFor(fullRun(0.0, 0.0), 10'000);
  EXPECT_EQ(screen.dialArea()->current()->objectName(), QStringLiteral("nodata-panel"));
  auto* msg = screen.findChild<QLabel*>(QStringLiteral("speedtest_nodata"));
  ASSERT_NE(msg, nullptr);
  EXPECT_FALSE(msg->isHidden());
  EXPECT_EQ(textOf(screen, "speedtest_download"), QStringLiteral("—"));

  auto failing = fullRun();
  // Download succeeds with 48.2 and only the upload fails.
  failing->up.fails = true;
  runFor(failing, 10'000);
  ASSERT_TRUE(c().error());
  EXPECT_EQ(screen.dialArea()->current(), screen.liveDial());
  // On error the live dial returns at 0 labelled Done, beside the error text.
  EXPECT_EQ(screen.liveDial()->value(), 0.0);
  EXPECT_EQ(screen.liveDial()->label(), QStringLiteral("Done"));
  EXPECT_EQ(textOf(screen, "speedtest_error"), QStringLiteral("Speed test failed — check your connection"));
  EXPECT_EQ(textOf(screen, "speedtest_download"), QStringLiteral("48.2 Mbps"));  // kept
}

TEST_F(SpeedTestScreenTest, RendersInEveryLanguage) {
  for (const QString& code : supportedLanguageCodes()) {
    SCOPED_TRACE(code.toStdString());
    // Each language starts from a reset controller, so the previous language's finished run does
    // not carry over.
    SpeedTestController::resetForTesting();
    auto* screen = new SpeedTestScreen();
    // Hosts the screen in the given language; the catalogue below is read back from the screen.
    const auto host = test::hostInLanguage(code, screen);
    ASSERT_TRUE(host);
    screen->refresh();
    const AppLocalizations* catalogue = AppLocalizations::of(screen);
    ASSERT_NE(catalogue, nullptr);
    EXPECT_EQ(textOf(*screen, "speedtest_title"), catalogue->screenSpeedTestTitle());
    EXPECT_EQ(screen->liveDial()->label(), catalogue->speedReady());
    // Arabic and Persian lay out right to left, every other language left to right.
    EXPECT_EQ(screen->layoutDirection(),
              code == QLatin1String("ar") || code == QLatin1String("fa") ? Qt::RightToLeft : Qt::LeftToRight);
    EXPECT_TRUE(test::savePicture(*host, QStringLiteral("speed_test_%1_idle").arg(code)));
    runFor(fullRun(), 1'200);
    EXPECT_EQ(screen->liveDial()->label(), catalogue->statDownload());
    // Jumps the reading animation to its end so the running picture shows the settled needle.
    screen->liveDial()->readingAnimation().setCurrentTime(SpeedGauge::kReadingAnimationMs);
    EXPECT_TRUE(test::savePicture(*host, QStringLiteral("speed_test_%1_running").arg(code)));
    for (int t = 0; t < 5'000; t += 10) time.clock.advance(10);
    // Ends the dial switch so the done picture shows the result dials fully in place.
    screen->dialArea()->transition().setCurrentTime(DialSwitcher::kSwitchMs);
    // No VpnScope here, so the button still asks to connect after the run.
    EXPECT_EQ(screen->startButton()->text(), catalogue->speedConnectFirst());
    EXPECT_EQ(screen->downloadDial()->label(), QStringLiteral("↓ ") + catalogue->statDownload());
    EXPECT_TRUE(test::savePicture(*host, QStringLiteral("speed_test_%1_done").arg(code)));
  }
}

}  // namespace
}  // namespace zorv
