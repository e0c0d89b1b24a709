/*
 * Tests the helpers behind the home screen: byte and speed formatting, globe drawing geometry, and
 * deriveHomeView with its parts. deriveHomeView turns HomeInputs and an optional localization
 * catalogue into status text, button, error line, stats card and node line. Passing nullptr as the
 * catalogue gives the English strings expected here.
 */
#include "app/l10n/app_localizations.h"
#include "app/ui/format.h"
#include "app/ui/home_screen.h"
#include "app/ui/widgets/globe_geometry.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zorv {
namespace {

// Below 1024 the count is printed as is. KB are whole numbers rounded half away from zero:
// 1535/1024 = 1.499 gives 1, and 1536/1024 = 1.5 gives 2. MB get one decimal and GB two. The unit
// is picked by the raw value, so 1048575 stays in KB and rounds up to 1024 KB rather than becoming
// 1.0 MB.
TEST(Format, BytesInPowersOf1024) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1 KB"},
      {1535, "1 KB"},
      {1536, "2 KB"},  // a half rounds away from zero
      {1048575, "1024 KB"},
      {1048576, "1.0 MB"},
      {1572864, "1.5 MB"},
      {1073741823, "1024.0 MB"},
      {1073741824, "1.00 GB"},
      {5368709120, "5.00 GB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(formatBytes(bytes), QString::fromUtf8(text)) << bytes;
}

// The same units and rounding with "/s": 2560/1024 = 2.5 rounds to 3 KB/s, and 1101005/1048576 is
// just above 1.05, so it shows 1.1 MB/s.
TEST(Format, SpeedInPowersOf1024) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0 B/s"},           {1023, "1023 B/s"},    {1024, "1 KB/s"},      {2560, "3 KB/s"},
      {1048575, "1024 KB/s"}, {1048576, "1.0 MB/s"}, {2621440, "2.5 MB/s"}, {1101005, "1.1 MB/s"},
  };
  for (const auto& [rate, text] : cases) EXPECT_EQ(formatSpeed(rate), QString::fromUtf8(text)) << rate;
}

TEST(GlobeGeometry, Radii) {
  EXPECT_DOUBLE_EQ(globeIconGeometry(24, 24).radius, 10.9);
  // A 200 by 200 globe has centre 100 and radius 94, leaving 6 on each side, so the gradient
  // square runs from 6 to 194 and is 188 wide.
  EXPECT_DOUBLE_EQ(spinGlobeGeometry(200, 200, 0).radius, 94);
  const SpinGlobeGeometry g = spinGlobeGeometry(200, 200, 0);
  EXPECT_EQ(g.gradientSquare, QRectF(6, 6, 188, 188));
  // Nine latitudes; index 4 is the middle one, at y 100, spanning the full diameter from 6 to 194.
  ASSERT_EQ(g.latitudes.size(), 9);
  // i = 0 is the equator through the centre, full width.
  EXPECT_EQ(g.latitudes[4], QLineF(6, 100, 194, 100));
}

TEST(GlobeGeometry, FrontMeridiansOnlyAtRotationZero) {
  const SpinGlobeGeometry g = spinGlobeGeometry(200, 200, 0);
  QList<int> drawn;
  for (const SpinGlobeMeridian& m : g.meridians) {
    drawn << m.index;
    // Each meridian has 33 points running from the top of the circle (100 − 94 = 6) to the bottom
    // (194).
    ASSERT_EQ(m.points.size(), 33);
    EXPECT_NEAR(m.points.first().y(), 100 - 94, 1e-9);
    EXPECT_NEAR(m.points.last().y(), 100 + 94, 1e-9);
  }
  // At rotation 0 only meridians 0, 1 and 5 are on the front and drawn.
  EXPECT_EQ(drawn, (QList<int>{0, 1, 5}));
  // j = 0 at rotation 0 is the straight central meridian.
  for (const QPointF& p : g.meridians[0].points) EXPECT_NEAR(p.x(), 100, 1e-9);
}

TEST(GlobeGeometry, IconLatitudesAndMeridian) {
  const GlobeIconGeometry g = globeIconGeometry(24, 24);
  ASSERT_EQ(g.latitudes.size(), 4);
  const double r = 10.9;
  // With r = 10.9 around centre 12, the first latitude sits 0.62 r above centre (about y 5.24) and
  // is the chord at that height, 2r√(1 − 0.62²), about 17.1 long; the meridian is an ellipse 0.95
  // r wide and a full diameter tall.
  EXPECT_NEAR(g.latitudes[0].y1(), 12 - 0.62 * r, 1e-9);
  EXPECT_NEAR(g.latitudes[0].length(), 2 * r * std::sqrt(1 - 0.62 * 0.62), 1e-9);
  EXPECT_NEAR(g.meridian.width(), 0.95 * r, 1e-9);
  EXPECT_NEAR(g.meridian.height(), 2 * r, 1e-9);
  EXPECT_EQ(g.meridian.center(), QPointF(12, 12));
}

// Builds inputs with only the state, the failure flag and the error code set; every other field
// keeps its default.
HomeInputs inputs(VpnState state, bool attemptFailed = false, std::optional<QString> error = std::nullopt) {
  HomeInputs in;
  in.state = state;
  in.attemptFailed = attemptFailed;
  in.errorCode = std::move(error);
  return in;
}

TEST(HomeView, StatusRulesInOrder) {
  struct Case {
    const char* name;
    HomeInputs in;
    const char* status;
  };
  // Copies the inputs, applies one edit and returns the copy, so a case can set extra flags
  // inline.
  auto with = [](HomeInputs in, auto change) {
    change(in);
    return in;
  };
  // Cases follow rule priority. A failure while connected outranks everything. Failing over shows
  // its own text when not connected or when silently reconnecting, but on its own while connected
  // the state wins. Reconnecting while disconnected reads as connecting.
  const Case cases[] = {
      {"failed while up", inputs(VpnState::Connected, true), "Couldn't connect. Please try again."},
      {"failing over wins over failed when not up",
       with(inputs(VpnState::Connecting, true), [](HomeInputs& i) { i.failingOver = true; }),
       "Bypassing censorship…"},
      {"failing over while silently reconnecting",
       with(inputs(VpnState::Connected), [](HomeInputs& i) { i.failingOver = i.silentReconnecting = true; }),
       "Bypassing censorship…"},
      {"failing over alone while up",
       with(inputs(VpnState::Connected), [](HomeInputs& i) { i.failingOver = true; }), "Connected"},
      {"reconnecting while disconnected",
       with(inputs(VpnState::Disconnected), [](HomeInputs& i) { i.reconnecting = true; }), "Connecting…"},
      {"disconnected", inputs(VpnState::Disconnected), "Disconnected"},
      {"connecting", inputs(VpnState::Connecting), "Connecting…"},
      {"connected", inputs(VpnState::Connected), "Connected"},
  };
  for (const Case& c : cases) EXPECT_EQ(homeStatusText(c.in, nullptr), QString::fromUtf8(c.status)) << c.name;
}

TEST(HomeView, ButtonErrorLineAndCard) {
  struct Case {
    const char* name;
    HomeInputs in;
    const char* button;
    bool grey;
    std::optional<const char*> error;
    bool card;
  };
  // Error codes become full sentences, and an empty code gives no line. Connecting hides a
  // left-over error. The stats card shows only when connected without a failed attempt.
  const Case cases[] = {
      {"failed while up", inputs(VpnState::Connected, true, QStringLiteral("connect_failed")), "Disconnect",
       true, "⚠️ Couldn't connect. Please try again.", false},
      {"failed while up, reinstall", inputs(VpnState::Connected, true, QStringLiteral("reinstall_required")),
       "Disconnect", true,
       "⚠️ Zorv VPN's tunnel service isn't installed correctly. Please reinstall the app.", false},
      {"down with an error", inputs(VpnState::Disconnected, false, QStringLiteral("connect_failed")),
       "Connect", false, "⚠️ Couldn't connect. Please try again.", false},
      {"down with an empty error", inputs(VpnState::Disconnected, false, QString()), "Connect", false,
       std::nullopt, false},
      {"connecting with a left-over error",
       inputs(VpnState::Connecting, false, QStringLiteral("connect_failed")), "Stop", true, std::nullopt,
       false},
      {"up", inputs(VpnState::Connected), "Disconnect", true, std::nullopt, true},
  };
  for (const Case& c : cases) {
    const HomeView v = deriveHomeView(c.in, nullptr);
    EXPECT_EQ(v.buttonLabel, QString::fromUtf8(c.button)) << c.name;
    // Grey while connected or connecting, the accent colour while disconnected.
    EXPECT_EQ(v.buttonColor, c.grey ? QColor(0xBD, 0xBD, 0xBD) : QColor(0xF0, 0x55, 0x6B)) << c.name;
    ASSERT_EQ(v.errorLine.has_value(), c.error.has_value()) << c.name;
    if (c.error) {
      EXPECT_EQ(*v.errorLine, QString::fromUtf8(*c.error)) << c.name;
    }
    EXPECT_EQ(v.showStats, c.card) << c.name;
    // The raw code never reaches the screen.
    if (v.errorLine) {
      EXPECT_FALSE(v.errorLine->contains(QStringLiteral("_"))) << c.name;
    }
  }
}

TEST(HomeView, PlaceholdersUntilTheFirstSample) {
  // Before any statistics arrive, the four values are dashes with their units and a zero time.
  HomeView v = deriveHomeView(inputs(VpnState::Connected), nullptr);
  EXPECT_EQ(v.statValues, (std::array<QString, 4>{QStringLiteral("— KB/s"), QStringLiteral("— KB/s"),
                                                  QStringLiteral("— MB"), QStringLiteral("00:00:00")}));
  EXPECT_EQ(v.statLabels, (std::array<QString, 4>{QStringLiteral("Upload"), QStringLiteral("Download"),
                                                  QStringLiteral("Usage"), QStringLiteral("Time")}));
  HomeInputs in = inputs(VpnState::Connected);
  // 2048 gives 2 KB/s and 2621440 gives 2.5 MB/s. Usage is read from totalBytes (1048576 gives 1.0
  // MB). The duration string is shown as given.
  in.lastStats = VpnStats{
      .txRate = 2048, .rxRate = 2621440, .totalBytes = 1048576, .rxBytes = 1, .duration = "00:01:05"};
  v = deriveHomeView(in, nullptr);
  EXPECT_EQ(v.statValues, (std::array<QString, 4>{QStringLiteral("2 KB/s"), QStringLiteral("2.5 MB/s"),
                                                  QStringLiteral("1.0 MB"), QStringLiteral("00:01:05")}));
}

TEST(HomeView, NodeLine) {
  // With no node chosen, the line is the label, a colon, two spaces and the Auto entry.
  EXPECT_EQ(deriveHomeView(inputs(VpnState::Disconnected), nullptr).currentNode,
            QStringLiteral("Current Node:  🌐 Auto (Best)"));
  // The city in the catalogue's language; "en" when there is no catalogue.
  ServerNode node{QStringLiteral("fi-1"),
                  QStringLiteral("🇫🇮"),
                  QStringLiteral("Helsinki"),
                  {{QStringLiteral("ru"), QStringLiteral("Хельсинки-Центр")}},
                  42,
                  false};
  // Flag, city, a middle dot and the ping in ms; the city comes from the catalogue's language when
  // the node has a name in it, else the plain city.
  EXPECT_EQ(homeNodeLine(node, nullptr), QStringLiteral("🇫🇮 Helsinki · 42ms"));
  auto ru = lookupAppLocalizations(LocaleTag::parse(QStringLiteral("ru")));
  EXPECT_EQ(homeNodeLine(node, ru.get()), QStringLiteral("🇫🇮 Хельсинки-Центр · 42ms"));
  auto en = lookupAppLocalizations(LocaleTag::parse(QStringLiteral("en")));
  EXPECT_EQ(homeNodeLine(node, en.get()), QStringLiteral("🇫🇮 Helsinki · 42ms"));
  // The Russian catalogue supplies both the label and the Auto text.
  EXPECT_EQ(deriveHomeView(inputs(VpnState::Disconnected), ru.get()).currentNode,
            ru->homeCurrentNode() + QStringLiteral(":  ") + ru->nodeAuto());
}

}  // namespace
}  // namespace zorv
