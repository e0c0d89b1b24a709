/*
 * Tests the home link, channel tile and support tile under one root widget: their object names,
 * their texts before and after a catalogue is attached, the link each press opens, icon mirroring
 * in right to left, subtitle width on a narrow window, and a render per supported language. The
 * fixture swaps in a recording URL opener and in-memory preferences, restricts the network policy
 * to loopback with no mappings, and builds the widget tree, and TearDown undoes all three.
 * useLanguage attaches a catalogue to the root and copies its layout direction onto the root,
 * which the widgets then inherit.
 */
#include "app/config/service_constants.h"
#include "app/config/service_links.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/widgets/telegram_links.h"
#include "platform/core/network_policy.h"
#include "platform/core/preference_store.h"
#include "platform/desktop/desktop_services.h"
#include "support/net_test_util.h"

#include <QCoreApplication>
#include <QDir>
#include <QLabel>
#include <QMouseEvent>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include "support/qt_printers.h"

namespace zorv {
namespace {

// Tints the tests expect: the first on the send icons, the second on the open-in-new icons.
const QColor kBlue = QColor::fromRgba(0xFF229ED9);
const QColor kMuted = QColor::fromRgba(0x8A000000);

// sendEvent delivers both events synchronously, so whatever the press starts has run by the time
// tap returns; the release carries NoButton because no button is still held after it.
void tap(QWidget* w) {
  const QPointF at(w->width() / 2.0, w->height() / 2.0);
  QMouseEvent press(QEvent::MouseButtonPress, at, w->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QMouseEvent release(QEvent::MouseButtonRelease, at, w->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QCoreApplication::sendEvent(w, &press);
  QCoreApplication::sendEvent(w, &release);
}

// A missing label gives a null image, so a comparison fails instead of crashing.
QImage labelImage(QWidget* tile, const char* part) {
  auto* label = tile->findChild<QLabel*>(part);
  return label ? label->pixmap().toImage() : QImage();
}

// A label that is missing or hidden relative to the tile reads as empty, so an expected "" also
// covers a hidden subtitle.
QString labelText(QWidget* tile, const char* part) {
  auto* label = tile->findChild<QLabel*>(part);
  return label && label->isVisibleTo(tile) ? label->text() : QString();
}

class TelegramLinksTest : public ::testing::Test {
 protected:
  // The opener and preferences are installed before any widget is built.
  void SetUp() override {
    desktop::services().urls = &opener;
    setPreferencesForTesting(&prefs);
    // Nothing is mapped: the support link request fails at once and the bot link opens.
    networkPolicy().resetForTesting();
    networkPolicy().clearMappings();
    networkPolicy().setLoopbackOnly(true);
    auto* layout = new QVBoxLayout(&root);
    layout->setContentsMargins(0, 0, 0, 0);
    middle = new QWidget(&root);
    layout->addWidget(middle);
    auto* inner = new QVBoxLayout(middle);
    inner->setContentsMargins(0, 0, 0, 0);
    home = new TelegramHomeLink(middle);
    channel = new TelegramSettingsTile(middle);
    support = new TelegramSupportTile(middle);
    inner->addWidget(home);
    inner->addWidget(channel);
    inner->addWidget(support);
    root.resize(420, 220);
  }
  void TearDown() override {
    desktop::services().resetForTesting();
    setPreferencesForTesting(nullptr);
    networkPolicy().resetForTesting();
  }
  // The catalogue does not change the root's layout direction itself, so it is set here
  // explicitly.
  void useLanguage(const char* code) {
    LocalizationScope::attach(&root)->setLocalizations(lookupAppLocalizations(LocaleTag::parse(code)));
    root.setLayoutDirection(AppLocalizations::of(&root)->layoutDirection());
  }
  // Turned into strings so a whole list can be compared against the expected links.
  QStringList opened() const {
    QStringList out;
    for (const QUrl& url : opener.attempted) out << url.toString();
    return out;
  }

  desktop::RecordingUrlOpener opener;
  MemoryPreferenceStore prefs;
  QWidget root;
  QWidget* middle = nullptr;
  TelegramHomeLink* home = nullptr;
  TelegramSettingsTile* channel = nullptr;
  TelegramSupportTile* support = nullptr;
};

TEST_F(TelegramLinksTest, KeysFindTheWidgets) {
  EXPECT_EQ(root.findChild<QWidget*>("home_telegram_link"), home);
  EXPECT_EQ(root.findChild<QWidget*>("settings_telegram_tile"), channel);
  EXPECT_EQ(root.findChild<QWidget*>("settings_telegram_support_tile"), support);
}

TEST_F(TelegramLinksTest, EnglishLiteralsWithoutACatalogueThenTheCataloguesTexts) {
  EXPECT_EQ(home->text(), "Our Telegram");
  EXPECT_EQ(labelText(channel, "title"), "Our Telegram");
  // Without a catalogue the tiles show no subtitle.
  EXPECT_EQ(labelText(channel, "subtitle"), "");
  EXPECT_EQ(labelText(support, "title"), "Telegram support");
  EXPECT_EQ(labelText(support, "subtitle"), "");

  useLanguage("ru");
  const AppLocalizations* ru = AppLocalizations::of(home);
  ASSERT_TRUE(ru);
  EXPECT_EQ(home->text(), ru->telegramChannelTitle());
  EXPECT_EQ(labelText(channel, "title"), ru->telegramChannelTitle());
  EXPECT_EQ(labelText(channel, "subtitle"), ru->telegramChannelSubtitle());
  EXPECT_EQ(labelText(support, "title"), ru->telegramSupportTitle());
  EXPECT_EQ(labelText(support, "subtitle"), ru->telegramSupportSubtitle());

  // A nearer scope wins, and moving a widget under another scope re-reads its texts.
  auto* other = new QWidget(&root);
  // The second scope is attached on a widget that is itself under the root's scope, so it is
  // nearer to home once home is moved.
  LocalizationScope::attach(other)->setLocalizations(lookupAppLocalizations(LocaleTag::parse("th")));
  home->setParent(other);
  EXPECT_EQ(home->text(), AppLocalizations::of(other)->telegramChannelTitle());
}

TEST_F(TelegramLinksTest, PressesOpenTheLinksOfTheWidgetsLanguage) {
  useLanguage("tr");
  home->click();
  tap(channel);
  // The tile and the home link open the same channel link.
  EXPECT_EQ(opened(), (QStringList{telegramChannelUrl("tr"), telegramChannelUrl("tr")}));

  opener.attempted.clear();
  useLanguage("fa");
  home->click();
  // Under Persian the expected link is the English channel's.
  EXPECT_EQ(opened(), QStringList{telegramChannelUrl("en")});

  // The locale of the widget counts where no catalogue is above it.
  opener.attempted.clear();
  // A widget with no scope above it falls back to its own QLocale.
  TelegramHomeLink loose;
  loose.setLocale(QLocale(QLocale::Hindi));
  loose.click();
  EXPECT_EQ(opened(), QStringList{telegramChannelUrl("hi")});

  opener.attempted.clear();
  tap(support);
  // The support press answers only after its failed request, so the test waits instead of checking
  // at once.
  ASSERT_TRUE(test::pumpUntil([&] { return !opener.attempted.empty(); }));
  EXPECT_EQ(opened(), QStringList{service::telegramSupportBotLink()});
}

TEST_F(TelegramLinksTest, IconsAreMirroredInArabic) {
  // The left-to-right images are captured first so the Arabic ones can be compared with their
  // horizontal flips.
  const QImage homeLtr = home->icon().pixmap(18).toImage();
  const QImage leadingLtr = labelImage(channel, "leading");
  const QImage trailingLtr = labelImage(channel, "trailing");
  const QImage supportLtr = labelImage(support, "leading");
  EXPECT_EQ(homeLtr, iconPixmap(Icon::send, 18, kBlue, Qt::LeftToRight).toImage());
  EXPECT_EQ(leadingLtr, iconPixmap(Icon::send, 24, kBlue, Qt::LeftToRight).toImage());
  EXPECT_EQ(trailingLtr, iconPixmap(Icon::openInNew, 18, kMuted, Qt::LeftToRight).toImage());

  useLanguage("ar");
  ASSERT_EQ(home->layoutDirection(), Qt::RightToLeft);
  EXPECT_EQ(home->icon().pixmap(18).toImage(), homeLtr.mirrored(true, false));
  EXPECT_EQ(labelImage(channel, "leading"), leadingLtr.mirrored(true, false));
  EXPECT_EQ(labelImage(channel, "trailing"), trailingLtr.mirrored(true, false));
  EXPECT_EQ(labelImage(support, "trailing"), trailingLtr.mirrored(true, false));
  // The headset is not a direction.
  EXPECT_EQ(labelImage(support, "leading"), supportLtr);
  // In right to left the leading icon stands right of the title.
  root.show();
  QCoreApplication::processEvents();
  EXPECT_GT(channel->findChild<QLabel*>("leading")->x(), channel->findChild<QLabel*>("title")->x());
}

TEST_F(TelegramLinksTest, SubtitlesFitOneLineOnAPhoneWidth) {
  // A narrow window; each subtitle's text advance must not exceed its label's width in any
  // supported language.
  root.resize(390, 240);
  root.show();
  for (const QString& code : supportedLanguageCodes()) {
    useLanguage(code.toUtf8().constData());
    QCoreApplication::processEvents();
    for (QWidget* tile : {static_cast<QWidget*>(channel), static_cast<QWidget*>(support)}) {
      auto* subtitle = tile->findChild<QLabel*>("subtitle");
      EXPECT_LE(subtitle->fontMetrics().horizontalAdvance(subtitle->text()), subtitle->width())
          << code.toStdString() << " " << tile->objectName().toStdString();
    }
  }
}

TEST_F(TelegramLinksTest, RendersInEveryLanguage) {
  // The renders are only written beside the test binary; the test checks only that each grab is
  // non-null and saves, not what it shows.
  const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/renders");
  ASSERT_TRUE(QDir().mkpath(dir));
  root.show();
  for (const QString& code : supportedLanguageCodes()) {
    useLanguage(code.toUtf8().constData());
    QCoreApplication::processEvents();
    const QImage image = root.grab().toImage();
    EXPECT_FALSE(image.isNull());
    EXPECT_TRUE(image.save(dir + QStringLiteral("/telegram_links_%1.png").arg(code)));
  }
}

}  // namespace
}  // namespace zorv
