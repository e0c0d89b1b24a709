/*
 * Tests the settings page as a user meets it: each test builds a SettingsScreen in an English host
 * window, drives it with synthetic taps, clicks and signals, then checks the settings store, the
 * widgets, grabbed pixels and the share, clipboard and URL fakes. SetUp installs those fakes into
 * the global desktop services, and TearDown resets them together with the store and the connect
 * log, so no test sees another's state. A test that needs the store calls initStore before open,
 * because the page reads the store as it builds. Some tests call SettingsScreenState's static
 * helpers directly.
 */
#include "app/ui/settings_screen.h"

#include "app/config/connect_log.h"
#include "app/config/remote_config_service.h"
#include "app/config/service_links.h"
#include "app/config/settings_store.h"
#include "app/ui/widgets/bottom_sheet.h"
#include "app/ui/widgets/list_tile.h"
#include "app/ui/widgets/segmented_button.h"
#include "app/ui/widgets/snack_bar.h"
#include "app/ui/widgets/switch_tile.h"
#include "platform/core/errors.h"
#include "platform/core/preference_store.h"
#include "platform/core/virtual_clock.h"
#include "platform/desktop/desktop_services.h"
#include "support/qt_printers.h"
#include "support/task_runner.h"
#include "tests/ui/screen_render.h"

#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <gtest/gtest.h>

namespace zorv {
namespace {

// A tap at `at` in `window`, delivered to whatever widget is there.
void tapAt(QWidget* window, QPoint at) {
  // childAt gives the deepest child under the point; where there is none, the window itself takes
  // the event. The point is mapped into the target's coordinates, and the global position comes
  // from the window.
  QWidget* target = window->childAt(at);
  if (!target) target = window;
  const QPointF local = target->mapFrom(window, at);
  // The press holds LeftButton as both the button and the held buttons, while the release holds
  // none, as once the button is up.
  QMouseEvent press(QEvent::MouseButtonPress, local, window->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                    {});
  QMouseEvent release(QEvent::MouseButtonRelease, local, window->mapToGlobal(at), Qt::LeftButton, {}, {});
  // sendEvent delivers at once, so the target's handlers have run by the time tapAt returns.
  QCoreApplication::sendEvent(target, &press);
  QCoreApplication::sendEvent(target, &release);
}

// Unlike tapAt, this sends the events straight to `w` at its centre, whatever child covers that
// point. A failing ASSERT_NE returns from tap only, and the calling test goes on.
void tap(QWidget* w) {
  ASSERT_NE(w, nullptr);
  const QPointF at = QRectF(w->rect()).center();
  QMouseEvent press(QEvent::MouseButtonPress, at, w->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, {});
  QMouseEvent release(QEvent::MouseButtonRelease, at, w->mapToGlobal(at), Qt::LeftButton, {}, {});
  QCoreApplication::sendEvent(w, &press);
  QCoreApplication::sendEvent(w, &release);
}

QString subtitleOf(QWidget* tile) {
  // A missing tile or label gives "<missing>", so the failure shows as a wrong text rather than a
  // null dereference.
  auto* label = tile ? tile->findChild<QLabel*>("subtitle") : nullptr;
  return label ? label->text() : QStringLiteral("<missing>");
}

class SettingsScreenTest : public testing::Test {
 protected:
  void SetUp() override {
    ConnectLog::resetForTesting();
    // The recording fakes are fixture members, and their addresses go into the global services so
    // the page's share, clipboard and URL calls land in them.
    desktop::services().share = &share;
    desktop::services().clipboard = &clipboard;
    desktop::services().urls = &urls;
  }
  void TearDown() override {
    // The page was reparented into host's layout, so resetting host deletes it; the raw pointer is
    // cleared first so nothing holds a dangling page.
    page = nullptr;
    host.reset();
    // This runs before the fixture's fake members are destroyed, so the global services never
    // point at dead fakes.
    desktop::services().resetForTesting();
    SettingsStore::resetForTesting();
    ConnectLog::resetForTesting();
  }

  SettingsStore& initStore(QStringList locales = {QStringLiteral("en-US")}) {
    // Runs the store's init coroutine to completion against the in-memory preferences and
    // dereferences its result; the locale list defaults to en-US.
    return *test::runTask(SettingsStore::init(prefs, std::move(locales)));
  }
  // The page in an English window, shown.
  SettingsScreen& open(SettingsCollaborators collaborators = {}) {
    // Built with no parent; hostInLanguage adds it to the host's layout, which makes the host its
    // owner.
    page = new SettingsScreen(std::move(collaborators));
    host = test::hostInLanguage(QStringLiteral("en"), page);
    host->show();
    // Runs whatever the page queued on the virtual clock while it was built and shown, so the page
    // is complete when open returns.
    VirtualClock::flush();
    return *page;
  }
  template <typename T = QWidget>
  T* find(const char* name) const {
    // Searches the whole host tree by object name and gives null when the name is absent or the
    // widget is not a T.
    return host->findChild<T*>(QString::fromLatin1(name));
  }

  ScopedVirtualClock vc;
  MemoryPreferenceStore prefs;
  desktop::RecordingShareSheet share;
  desktop::RecordingClipboard clipboard;
  desktop::RecordingUrlOpener urls;
  std::unique_ptr<QWidget> host;
  SettingsScreen* page = nullptr;
};

TEST_F(SettingsScreenTest, WithoutAStoreOnlyStoreFreeTilesShow) {
  open();
  // These eight tiles exist without a store but stay hidden.
  for (const char* name :
       {"settings_language_tile", "auto_connect_switch", "kill_switch", "reconnect_on_drop_switch",
        "settings_protocol", "ad_block_switch", "custom_dns_tile", "settings_split_tunnel"}) {
    SCOPED_TRACE(name);
    ASSERT_NE(find(name), nullptr);
    EXPECT_FALSE(find(name)->isVisible());
  }
  // These six need no store and show at once.
  for (const char* name :
       {"settings_telegram_tile", "settings_telegram_support_tile", "settings_share_logs_tile",
        "settings_subscription_tile", "settings_about", "settings_connection_section"}) {
    SCOPED_TRACE(name);
    ASSERT_NE(find(name), nullptr);
    EXPECT_TRUE(find(name)->isVisible());
  }
  // The store arrives: the page shows it from its next build on.
  initStore();
  // The page does not notice the store by itself: the tiles only appear after refresh rebuilds it.
  page->refresh();
  EXPECT_TRUE(find("kill_switch")->isVisible());
  EXPECT_TRUE(find("settings_split_tunnel")->isVisible());
}

TEST_F(SettingsScreenTest, TheKillSwitchLocksReconnectBothWays) {
  SettingsStore& store = initStore();
  store.setReconnectOnDrop(false);
  open();
  auto* kill = find<SwitchTile>("kill_switch");
  auto* reconnect = find<SwitchTile>("reconnect_on_drop_switch");
  ASSERT_TRUE(kill && reconnect);
  EXPECT_FALSE(reconnect->isChecked());
  EXPECT_FALSE(reconnect->isLocked());

  // With the kill switch on, reconnect is shown checked and locked, while the stored reconnect
  // value stays false, as checked below.
  kill->switchButton()->click();
  EXPECT_TRUE(store.killSwitch());
  EXPECT_TRUE(reconnect->isChecked());
  EXPECT_TRUE(reconnect->isLocked());
  EXPECT_EQ(reconnect->subtitle(), "Always on while the Kill Switch is on. Applied on the next connection.");
  tap(reconnect);  // a locked row does not move
  EXPECT_TRUE(reconnect->isChecked());
  EXPECT_FALSE(store.reconnectOnDrop());

  // Turning the kill switch off shows the stored false again and unlocks the row, so the next tap
  // writes true to the store.
  kill->switchButton()->click();
  EXPECT_FALSE(store.killSwitch());
  EXPECT_FALSE(reconnect->isChecked());
  EXPECT_FALSE(reconnect->isLocked());
  tap(reconnect);
  EXPECT_TRUE(store.reconnectOnDrop());
  EXPECT_TRUE(reconnect->isChecked());

  // The other two switches toggle on each click and write through to the store.
  for (const char* name : {"auto_connect_switch", "ad_block_switch"}) {
    SCOPED_TRACE(name);
    auto* tile = find<SwitchTile>(name);
    const bool before = tile->isChecked();
    tile->switchButton()->click();
    EXPECT_EQ(tile->isChecked(), !before);
  }
  EXPECT_EQ(store.autoConnect(), find<SwitchTile>("auto_connect_switch")->isChecked());
  EXPECT_EQ(store.adBlock(), find<SwitchTile>("ad_block_switch")->isChecked());
}

TEST_F(SettingsScreenTest, ProtocolSegments) {
  // Only the exact lowercase "udp", "tcp" and "auto" are kept; anything else, including "quic", an
  // empty string or "TCP" in capitals, shows as "auto".
  const std::pair<const char*, const char*> cases[] = {{"udp", "udp"},   {"tcp", "tcp"}, {"auto", "auto"},
                                                       {"quic", "auto"}, {"", "auto"},   {"TCP", "auto"}};
  for (const auto& [stored, shown] : cases)
    EXPECT_EQ(SettingsScreenState::protocolSegment(stored), shown) << stored;

  SettingsStore& store = initStore();
  // The page maps the stored value the same way, so a stored "quic" selects "auto" until a segment
  // is chosen.
  store.setProtocol(QStringLiteral("quic"));
  open();
  auto* segments = find<SegmentedButton>("settings_protocol_choice");
  ASSERT_NE(segments, nullptr);
  EXPECT_EQ(segments->selected(), "auto");
  segments->choose(QStringLiteral("tcp"));
  EXPECT_EQ(store.protocol(), "tcp");
  EXPECT_EQ(segments->selected(), "tcp");
}

TEST_F(SettingsScreenTest, LogReports) {
  // The registered secret must be redacted from any section it appears in; the check at 703 covers
  // every case.
  ConnectLog::registerSecrets({QStringLiteral("hunter2-very-secret")});
  const QString trail = QStringLiteral("+0.0s dial hk-1\n");
  const QString none = QStringLiteral("=== self-heal ===\n") + SettingsScreenState::kNoSelfHealEntries;
  struct Case {
    const char* name;
    QString trail;
    std::optional<QString> engine, selfHeal;
    QString expected;
  };
  // The self-heal section is always present, holding kNoSelfHealEntries when the trail is missing
  // or blank. A blank trail or engine log is left out, and the sections that remain are joined by
  // a blank line in the order trail, self-heal, engine.
  const Case cases[] = {
      {"an empty log: the self-heal section alone", QString(), std::nullopt, std::nullopt, none},
      {"a blank trail counts as empty", QStringLiteral("  \n"), std::nullopt, QStringLiteral(" "), none},
      {"no self-heal trail", trail, std::nullopt, std::nullopt,
       ConnectLog::trailSection(trail) + "\n\n" + none},
      {"a blank engine log is left out", trail, QStringLiteral("\n  \n"), std::nullopt,
       ConnectLog::trailSection(trail) + "\n\n" + none},
      {"all three, redacted", trail, QStringLiteral("engine up token=hunter2-very-secret"),
       QStringLiteral("rebuilt with hunter2-very-secret"),
       ConnectLog::trailSection(trail) + "\n\n=== self-heal ===\n" +
           ConnectLog::redact(QStringLiteral("rebuilt with hunter2-very-secret")) + "\n\n" +
           ConnectLog::engineSection(QStringLiteral("engine up token=hunter2-very-secret"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString report = SettingsScreenState::_logReport(c.trail, c.engine, c.selfHeal);
    EXPECT_EQ(report, c.expected);
    EXPECT_FALSE(report.contains("hunter2-very-secret"));
  }
  EXPECT_TRUE(SettingsScreenState::_logReport(trail, QStringLiteral("e"), QStringLiteral("s"))
                  .contains("=== self-heal ===\ns\n\n=== engine ==="));
}

TEST_F(SettingsScreenTest, SharingAwaitsBothFetchesAndAnchorsAtTheTile) {
  Deferred<std::optional<QString>> engine, selfHeal;
  SettingsCollaborators c;
  // Each fetch waits on a Deferred that the test resolves by hand, so the share's waiting can be
  // observed one step at a time.
  c.fetchTunnelLogs = [engine]() -> QCoro::Task<std::optional<QString>> { co_return co_await engine; };
  c.fetchSelfHealTrail = [selfHeal]() -> QCoro::Task<std::optional<QString>> { co_return co_await selfHeal; };
  open(std::move(c));
  auto* tile = find("settings_share_logs_tile");
  EXPECT_EQ(subtitleOf(tile), "Отправить журнал подключения в поддержку");
  tap(tile);
  VirtualClock::flush();
  EXPECT_TRUE(share.shared.empty());
  // The engine fetch alone resolving, here with no log, is not enough: nothing is shared until the
  // self-heal fetch also resolves.
  engine.resolve(std::nullopt);
  VirtualClock::flush();
  EXPECT_TRUE(share.shared.empty());
  selfHeal.resolve(QStringLiteral("rebuilt once"));
  VirtualClock::flush();
  ASSERT_EQ(share.shared.size(), 1u);
  EXPECT_EQ(share.shared[0].subject, "Zorv VPN logs");
  // The share sheet is anchored at the tile's rectangle in global coordinates.
  EXPECT_EQ(share.shared[0].anchor, QRect(tile->mapToGlobal(QPoint(0, 0)), tile->size()));
  // With no engine log, only the self-heal section goes out.
  EXPECT_EQ(share.shared[0].text, "=== self-heal ===\nrebuilt once");

  // Without bound fetches the report still goes out, and a tile with no layout anchors at 1 × 1.
  SettingsScreenState bare;
  test::runTask(bare.shareLogs(QRect(0, 0, 1, 1)));
  ASSERT_EQ(share.shared.size(), 2u);
  EXPECT_EQ(share.shared[1].text, "=== self-heal ===\n" + SettingsScreenState::kNoSelfHealEntries);
}

TEST_F(SettingsScreenTest, Websites) {
  SettingsStore& store = initStore();
  open();
  auto* field = find<QLineEdit>("site_bypass_field");
  auto* add = find<QPushButton>("settings_add_website");
  ASSERT_TRUE(field && add);
  EXPECT_EQ(find<QLabel>("site_bypass_label")->text(), "Websites outside the VPN");

  field->setText(QStringLiteral("HTTPS://WWW.Example.COM:8443/path?q=1"));
  add->click();
  EXPECT_TRUE(store.excludedDomains().contains("example.com"));
  EXPECT_TRUE(field->text().isEmpty());
  EXPECT_EQ(SnackBar::current(page), nullptr);
  ASSERT_NE(find<QCheckBox>("site_bypass_domain_example.com"), nullptr);

  // A single label with no dot is rejected: the text stays in the field, nothing is stored and a
  // snack bar explains.
  field->setText(QStringLiteral("intranet"));
  emit field->returnPressed();
  EXPECT_EQ(field->text(), "intranet");
  EXPECT_FALSE(store.excludedDomains().contains("intranet"));
  SnackBar* bar = SnackBar::current(page);
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->text(), "Enter a valid website, e.g. example.com");
  // The snack bar lasts exactly 4000 ms of virtual time: it is still up at 3999 ms and gone after
  // one more millisecond and a flush.
  vc.clock.advance(3999);
  EXPECT_EQ(SnackBar::current(page), bar);
  vc.clock.advance(1);
  VirtualClock::flush();
  EXPECT_EQ(SnackBar::current(page), nullptr);

  // Unticking a row takes the site off the list.
  find<QCheckBox>("site_bypass_domain_example.com")->click();
  VirtualClock::flush();
  EXPECT_FALSE(store.excludedDomains().contains("example.com"));
}

TEST_F(SettingsScreenTest, CustomDnsDialog) {
  SettingsStore& store = initStore();
  store.setCustomDns(QStringLiteral("9.9.9.9"));
  open();
  auto* tile = find("custom_dns_tile");
  EXPECT_EQ(subtitleOf(tile), "9.9.9.9");
  const auto answer = [&](std::optional<QString> text) {
    tap(tile);
    auto* dialog = page->findChild<QDialog*>("custom_dns_dialog");
    ASSERT_NE(dialog, nullptr);
    auto* field = dialog->findChild<QLineEdit*>("custom_dns_field");
    EXPECT_EQ(field->text(), store.customDns());
    if (text) {
      field->setText(*text);
      dialog->findChild<QPushButton*>("custom_dns_ok")->click();
    } else {
      field->setText(QStringLiteral("8.8.8.8"));
      dialog->findChild<QPushButton*>("dialog_cancel")->click();
    }
    VirtualClock::flush();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(page->findChild<QDialog*>("custom_dns_dialog"), nullptr);
  };
  answer(std::nullopt);
  EXPECT_EQ(store.customDns(), "9.9.9.9");
  // Surrounding spaces are trimmed before storing.
  answer(QStringLiteral("  1.1.1.1  "));
  EXPECT_EQ(store.customDns(), "1.1.1.1");
  // An empty answer clears the setting, and the subtitle falls back to the example hint.
  answer(QString());
  EXPECT_EQ(store.customDns(), "");
  EXPECT_EQ(subtitleOf(tile), "e.g. 1.1.1.1");
}

TEST_F(SettingsScreenTest, LanguageSheet) {
  SettingsStore& store = initStore();
  open();
  auto* tile = find("settings_language_tile");
  EXPECT_EQ(subtitleOf(tile), "System default");
  tap(tile);
  auto* sheet = host->findChild<BottomSheet*>("language_sheet");
  ASSERT_NE(sheet, nullptr);
  const QList<QRadioButton*> options = sheet->findChildren<QRadioButton*>();
  QStringList names;
  for (auto* o : options) names << o->objectName();
  // "System" comes first, followed by the nine languages in a fixed order.
  EXPECT_EQ(names, QStringList({"language_option_system", "language_option_en", "language_option_ru",
                                "language_option_tr", "language_option_ar", "language_option_id",
                                "language_option_hi", "language_option_th", "language_option_ms",
                                "language_option_fa"}));
  EXPECT_TRUE(options[0]->isChecked());
  EXPECT_EQ(options[2]->text(), "Русский");
  // Choosing Russian closes the sheet, stores a "ru" override and shows the language's own name as
  // the subtitle.
  options[2]->click();
  test::runTask([]() -> QCoro::Task<void> { co_return; }(), &vc.clock, 100);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(host->findChild<BottomSheet*>("language_sheet"), nullptr);
  ASSERT_TRUE(store.localeOverride().has_value());
  EXPECT_EQ(store.localeOverride()->language, "ru");
  EXPECT_EQ(subtitleOf(tile), "Русский");

  tap(tile);
  sheet = host->findChild<BottomSheet*>("language_sheet");
  ASSERT_NE(sheet, nullptr);
  EXPECT_TRUE(sheet->findChild<QRadioButton*>("language_option_ru")->isChecked());
  EXPECT_FALSE(sheet->findChild<QRadioButton*>("language_option_system")->isChecked());
  // Choosing "System" removes the override instead of storing one.
  sheet->findChild<QRadioButton*>("language_option_system")->click();
  test::runTask([]() -> QCoro::Task<void> { co_return; }(), &vc.clock, 100);
  EXPECT_FALSE(store.localeOverride().has_value());

  // A language that is not offered is shown by its code, not by the system label.
  EXPECT_EQ(SettingsScreenState::languageSubtitle(LocaleTag::parse("de"), "System"), "de");
}

TEST_F(SettingsScreenTest, SubscriptionLink) {
  struct Case {
    const char* name;
    std::function<QCoro::Task<QString>()> deviceId;
    bool copies;
  };
  const Case cases[] = {
      {"a device id that cannot be read",
       []() -> QCoro::Task<QString> {
         // Throws on its first resume; the co_return after it is what makes the lambda a
         // coroutine.
         throw StateError(QStringLiteral("no store"));
         co_return QString();
       },
       false},
      {"an empty device id", []() -> QCoro::Task<QString> { co_return QString(); }, false},
      {"a device id", []() -> QCoro::Task<QString> { co_return QStringLiteral("dev-0042"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clipboard.texts.clear();
    SettingsCollaborators collaborators;
    collaborators.deviceId = c.deviceId;
    open(std::move(collaborators));
    // The log is cleared after open, so the check at 874 only covers what the tap wrote, and the
    // device id must not be written to it.
    ConnectLog::resetForTesting();
    tap(find("settings_subscription_tile"));
    VirtualClock::flush();
    // An unreadable or empty device id copies nothing and shows no snack bar.
    if (!c.copies) {
      EXPECT_TRUE(clipboard.texts.empty());
      EXPECT_EQ(SnackBar::current(page), nullptr);
      continue;
    }
    ASSERT_EQ(clipboard.texts.size(), 1u);
    EXPECT_EQ(clipboard.texts[0], RemoteConfigService::subscriptionUrl("dev-0042"));
    ASSERT_NE(SnackBar::current(page), nullptr);
    EXPECT_EQ(SnackBar::current(page)->text(), "Subscription URL copied");
    EXPECT_FALSE(ConnectLog::dump().contains("dev-0042"));
  }
}

TEST_F(SettingsScreenTest, AboutLinks) {
  EXPECT_EQ(SettingsScreenState::feedbackUrl().toString(),
            "mailto:support@zorv.example?subject=Zorv VPN feedback");
  EXPECT_EQ(SettingsScreenState::versionText({"1.4.0", "57"}), "1.4.0 (57)");
  open();
  EXPECT_FALSE(find<QLabel>("settings_version_text")->text().isEmpty());
  // The feedback link is made to fail to open; the privacy policy tap is still attempted after it,
  // in order.
  urls.failing.insert(SettingsScreenState::feedbackUrl().toString());
  tap(find("settings_feedback_tile"));
  tap(find("settings_privacy_policy_tile"));
  ASSERT_EQ(urls.attempted.size(), 2u);
  EXPECT_EQ(urls.attempted[0], SettingsScreenState::feedbackUrl());
  EXPECT_EQ(urls.attempted[1], QUrl(privacyPolicyUrl("en")));
}

TEST_F(SettingsScreenTest, LanguageSheetDimsThePageAndClosesOnATapOutside) {
  SettingsStore& store = initStore();
  open();
  // At mid-width, 20 px from the top, lies the page's title, which the sheet never covers.
  const QPoint above(host->width() / 2, 20);  // the page's title, well above the sheet
  const QColor bright = host->grab().toImage().pixelColor(above);
  tap(find("settings_language_tile"));
  auto* sheet = host->findChild<BottomSheet*>("language_sheet");
  ASSERT_NE(sheet, nullptr);
  VirtualClock::flush();
  const QColor dimmed = host->grab().toImage().pixelColor(above);
  // QColor lightness runs from 0 to 255, so the dimmed point must be more than 80 darker than
  // before.
  EXPECT_LT(dimmed.lightness(), bright.lightness() - 80) << "the page is not dimmed";
  // A tap on the sheet's own heading keeps it open; one on the page around it closes it and
  // chooses nothing.
  auto* heading = sheet->findChildren<QLabel*>().value(0);
  ASSERT_NE(heading, nullptr);
  // tapAt, unlike tap, hits whatever is at that point, as a real tap would. Tapping the sheet's
  // first label, its heading, must not close the sheet.
  tapAt(host.get(), heading->mapTo(host.get(), heading->rect().center()));
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_NE(host->findChild<BottomSheet*>("language_sheet"), nullptr);
  // A tap on the dimmed page closes the sheet, and the store keeps no override.
  tapAt(host.get(), above);
  VirtualClock::flush();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(host->findChild<BottomSheet*>("language_sheet"), nullptr);
  EXPECT_FALSE(store.localeOverride().has_value());
}

TEST_F(SettingsScreenTest, DividersAreCentredLinesAndTheEndBoxStaysEmpty) {
  initStore();
  open();
  host->resize(420, 2000);
  VirtualClock::flush();
  // The rows of `w` whose colour differs from its top row; every row is one colour across.
  const auto distinctRows = [](QWidget* w) {
    const QImage image = w->grab().toImage();
    QList<int> rows;
    for (int y = 0; y < image.height(); ++y) {
      // Each pixel is compared with column 0 of its row, so any row that is not one colour fails
      // the test.
      for (int x = 1; x < image.width(); ++x)
        if (image.pixel(x, y) != image.pixel(0, y)) {
          ADD_FAILURE() << "row " << y << " is not one colour";
          break;
        }
      // Rows are collected where their colour differs from the top-left pixel.
      if (image.pixel(0, y) != image.pixel(0, 0)) rows.append(y);
    }
    return rows;
  };
  const QList<QWidget*> dividers = page->findChildren<QWidget*>("settings_divider");
  ASSERT_EQ(dividers.size(), 2);
  for (QWidget* divider : dividers) {
    ASSERT_EQ(divider->height(), 24);
    // In a 24-pixel divider, only row 11 may differ: rows 0 to 10 above and rows 12 to 23 below
    // must match the background, which leaves one line of one pixel.
    EXPECT_EQ(distinctRows(divider), QList<int>({11})) << "one line across the middle of the 24-pixel space";
  }
  QWidget* end = page->findChild<QWidget*>("settings_end_space");
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end->height(), 24);
  EXPECT_TRUE(distinctRows(end).isEmpty()) << "the end box draws nothing";
}

TEST_F(SettingsScreenTest, ThinGreyScrollBarWithoutArrows) {
  initStore();
  open();
  host->resize(420, 500);
  VirtualClock::flush();
  QScrollBar* bar = page->findChild<QScrollArea*>()->verticalScrollBar();
  ASSERT_TRUE(bar->isVisible());
  EXPECT_LE(bar->width(), 8);
  const QImage image = bar->grab().toImage();
  // The handle's grey; the centre column is scanned from the top for its first pixel.
  const QColor grey(0xBD, 0xBD, 0xBD);
  // Scrolled to the top, the handle starts at the bar's top end: no arrow button above it.
  int first = -1;
  for (int y = 0; y < image.height() && first < 0; ++y)
    if (image.pixelColor(image.width() / 2, y) == grey) first = y;
  ASSERT_GE(first, 0) << "no grey handle";
  // At most 3 px from the top leaves no room for an arrow button above the handle.
  EXPECT_LE(first, 3);
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      // Each pixel's channel spread must be at most 12, so only greys pass; #BDBDBD, for one, has
      // a spread of 0.
      EXPECT_LE(std::max({c.red(), c.green(), c.blue()}) - std::min({c.red(), c.green(), c.blue()}), 12)
          << "a coloured pixel at " << x << "," << y;
    }
}

TEST_F(SettingsScreenTest, RendersInEveryLanguage) {
  // A Russian system locale, the kill switch on and one excluded site make the locked row and the
  // site list appear in every render.
  SettingsStore& store = initStore({QStringLiteral("ru-RU")});
  store.setKillSwitch(true);
  store.setDomainExcluded(QStringLiteral("example.com"), true);
  int rendered = 0;
  for (const QString& code : supportedLanguageCodes()) {
    auto* screen = new SettingsScreen;
    auto window = test::hostInLanguage(code, screen);
    if (!window) {
      delete screen;
      continue;
    }
    window->resize(420, 2000);
    window->show();
    VirtualClock::flush();
    // Arabic and Farsi are the right-to-left codes; every other language must lay out left to
    // right.
    const bool rtl = code == "ar" || code == "fa";
    EXPECT_EQ(screen->layoutDirection(), rtl ? Qt::RightToLeft : Qt::LeftToRight);
    // The split-tunnel glyph points along the reading direction.
    auto* glyph = screen->findChild<QWidget*>("settings_split_tunnel")->findChild<QLabel*>("icon");
    ASSERT_NE(glyph, nullptr);
    // The glyph must match, pixel for pixel, the split icon drawn in the page's own direction.
    EXPECT_EQ(glyph->pixmap().toImage(),
              iconPixmap(Icon::split, 20, QColor(0x61, 0x61, 0x61), screen->layoutDirection()).toImage());
    EXPECT_TRUE(test::savePicture(*window, QStringLiteral("settings_") + code));
    ++rendered;
  }
  // Every language must render, nine in all, the same count as the non-system options in the
  // language sheet test.
  EXPECT_EQ(rendered, 9);
}

}  // namespace
}  // namespace zorv
