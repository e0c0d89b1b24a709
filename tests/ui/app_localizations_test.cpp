/*
 * Checks the message catalogues and their lookup. The English catalogue must match the key table
 * in order and word for word, except for four texts that are checked only by their shape.
 * LocalizationScope is attached to widgets, and AppLocalizations::of takes the nearest scope on
 * the parent chain. The delegate chooses a catalogue by the language subtag alone and raises
 * ArgumentError with a fixed message shape for unsupported tags. Loading is ready without the
 * event loop, and the set of right-to-left languages is fixed.
 */
#include "app/l10n/app_localizations.h"
#include "platform/core/errors.h"

#include <QWidget>
#include <gtest/gtest.h>

#include "support/qt_printers.h"

namespace zorv {
namespace {

// The English catalogue word for word; the four texts whose example is ours are checked by shape.
const std::pair<const char*, const char*> kEnglish[] = {
    {"navNodes", "Nodes"},
    {"navSettings", "Settings"},
    {"navTest", "Test"},
    {"navVpn", "VPN"},
    {"appTitle", "Zorv VPN"},
    {"btnConnect", "Connect"},
    {"btnDisconnect", "Disconnect"},
    {"btnPing", "Ping"},
    {"btnStop", "Stop"},
    {"diagTitle", "Diagnostics"},
    {"errConnectionFailed", "Couldn't connect. Please try again."},
    {"errReinstallRequired",
     "Zorv VPN's tunnel service isn't installed correctly. Please reinstall the app."},
    {"homeCurrentNode", "Current Node"},
    {"nodeAuto", "🌐 Auto (Best)"},
    {"statDownload", "Download"},
    {"statTime", "Time"},
    {"statUpload", "Upload"},
    {"statUsage", "Usage"},
    {"statusBypassingBlock", "Bypassing censorship…"},
    {"statusConnected", "Connected"},
    {"statusConnecting", "Connecting…"},
    {"statusDisconnected", "Disconnected"},
    {"nodeAutoTile", "Auto (Best)"},
    {"btnRunAgain", "Run Again"},
    {"connFair", "Fair"},
    {"connGood", "Good"},
    {"connNone", "No connection"},
    {"connPoor", "Poor"},
    {"diagComplete", "Diagnostics Complete"},
    {"diagConnectivity", "Connectivity"},
    {"diagJitter", "Jitter"},
    {"diagLatency", "Latency"},
    {"diagNoNetworkHint", "Check your internet connection and try again."},
    {"diagPacketLoss", "Failed probes"},
    {"diagRunning", "Running diagnostics…"},
    {"diagScore", "Overall Score"},
    {"rateExcellent", "Excellent"},
    {"rateFair", "Fair"},
    {"rateGood", "Good"},
    {"ratePoor", "Poor"},
    {"btnAdd", "Add"},
    {"btnStart", "Start"},
    {"pingAddNode", "Add Node"},
    {"pingNodeHost", nullptr},
    {"pingNodeName", "Name"},
    {"pingTimeout", "Timeout/Failure"},
    {"pingTitle", "Ping Multi-Node"},
    {"btnRestart", "Restart"},
    {"screenSpeedTestTitle", "Speed Test"},
    {"speedConnectFirst", "Connect first"},
    {"speedDone", "Done"},
    {"speedPinging", "Pinging…"},
    {"speedReady", "Ready"},
    {"speedTestFailed", "Speed test failed — check your connection"},
    {"speedTesting", "Testing…"},
    {"speedTestNoData",
     "Nothing came back through the tunnel, so there was nothing to measure. Wait a few seconds and run it "
     "again."},
    {"speedTestNodeLabel", "Test node"},
    {"speedTunnelNote", "Measured through the active VPN tunnel"},
    {"linkPrivacyPolicy", "Privacy Policy"},
    {"settingsAboutSection", "About"},
    {"settingsAdBlock", "Ad Block"},
    {"settingsAdBlockSubtitle", "Block ads and trackers via DNS"},
    {"settingsAddWebsite", "Add website"},
    {"settingsAutoConnectSubtitle", "Connect every time you open the app, even if you left the VPN off"},
    {"settingsAutoConnectTitle", "Auto-connect on launch"},
    {"settingsConnectionSection", "Connection"},
    {"settingsCustomDns", "Custom DNS"},
    {"settingsCustomDnsHint", nullptr},
    {"settingsFeedback", "Feedback"},
    {"settingsInvalidDomain", nullptr},
    {"settingsKillSwitch", "Kill Switch"},
    {"settingsKillSwitchSubtitle", "Block all traffic if the VPN drops. Applied on the next connection."},
    {"settingsLanguage", "Language"},
    {"settingsLanguageSystem", "System default"},
    {"settingsPresetsNote",
     "Popular Russian apps and sites (banks, airlines, government) bypass the VPN automatically."},
    {"settingsPrivacySection", "Privacy"},
    {"settingsProtocol", "Protocol"},
    {"settingsProtocolNote",
     "Auto/TCP (VLESS+Reality) is the most reliable and stealthy. UDP (iOS) is faster on open networks and "
     "falls "
     "back to TCP when unavailable."},
    {"settingsReconnectOnDropLockedByKillSwitch",
     "Always on while the Kill Switch is on. Applied on the next connection."},
    {"settingsReconnectOnDropSubtitle",
     "Let the system bring the VPN back if it drops while the app is closed. Applied on the next "
     "connection."},
    {"settingsReconnectOnDropTitle", "Reconnect in the background"},
    {"settingsSplitTunnelIosNote",
     "On iOS, Apple does not allow excluding individual apps from the VPN. If a bank, government or "
     "car-sharing "
     "app stops working while the VPN is on, turn the VPN off briefly or use a clean (residential) IP."},
    {"settingsTrustedAppsHeader", "Trusted apps (split tunnel)"},
    {"settingsVersion", "Version"},
    {"settingsWebsiteBypassSubtitle", "These sites open directly, bypassing the VPN."},
    {"settingsWebsiteBypassTitle", "Websites outside the VPN"},
    {"settingsWebsiteHint", nullptr},
    {"subscriptionLinkSubtitle", "Copy — import your servers into a compatible VPN app (Happ, v2rayTun)"},
    {"subscriptionLinkTitle", "Subscription link"},
    {"subscriptionUrlCopied", "Subscription URL copied"},
    {"telegramChannelSubtitle", nullptr},
    {"telegramChannelTitle", "Our Telegram"},
    {"telegramSupportSubtitle", nullptr},
    {"telegramSupportTitle", "Telegram support"},
};

TEST(AppLocalizationsEnglish, MatchesTheKeyTableInOrder) {
  const QStringList& keys = l10nKeyNames();
  // Both the runtime key list and the compile-time count must equal the table's length, so adding
  // a key without a row here fails before the loop runs.
  ASSERT_EQ(keys.size(), qsizetype(std::size(kEnglish)));
  ASSERT_EQ(kL10nKeyCount, std::size(kEnglish));
  const AppLocalizationsEn en;
  EXPECT_EQ(en.localeName(), "en");
  for (std::size_t i = 0; i < std::size(kEnglish); ++i) {
    SCOPED_TRACE(kEnglish[i].first);
    EXPECT_EQ(keys[qsizetype(i)], QString::fromUtf8(kEnglish[i].first));
    // Rows with a null text are the shape-checked ones, covered by ShapeTextsUseOneNeutralExample.
    if (kEnglish[i].second) {
      // L10nKey(i) relies on the enum's order matching the table row by row.
      EXPECT_EQ(en.text(L10nKey(i)), QString::fromUtf8(kEnglish[i].second));
    }
  }
  // Getters read their own key: a shuffled X-macro would still pass the loop above.
  EXPECT_EQ(en.connNone(), "No connection");
  EXPECT_EQ(en.telegramSupportTitle(), "Telegram support");
}

TEST(AppLocalizationsEnglish, ShapeTextsUseOneNeutralExample) {
  const AppLocalizationsEn en;
  const QString prefix = QStringLiteral("Host (e.g. ");
  ASSERT_TRUE(en.pingNodeHost().startsWith(prefix) && en.pingNodeHost().endsWith(u')'));
  // For a text like "Host (e.g. example.com)", mid of the 11-character prefix leaves
  // "example.com)", and chopped(1) drops the closing parenthesis.
  const QString domain = en.pingNodeHost().mid(prefix.size()).chopped(1);
  EXPECT_TRUE(domain.endsWith(u".com") || domain.endsWith(u".example")) << domain.toStdString();
  EXPECT_TRUE(domain.startsWith(u"example")) << "a reserved example domain";
  // The invalid-domain message and the website hint must reuse the very domain from the host text.
  EXPECT_EQ(en.settingsInvalidDomain(), "Enter a valid website, e.g. " + domain);
  EXPECT_EQ(en.settingsWebsiteHint(), "e.g. " + domain);
  EXPECT_EQ(en.settingsCustomDnsHint(), "e.g. 1.1.1.1");
  for (const QString& subtitle : {en.telegramChannelSubtitle(), en.telegramSupportSubtitle()}) {
    EXPECT_FALSE(subtitle.contains(u'\n'));
    // Subtitles must stay on one line of at most 48 characters.
    EXPECT_LE(subtitle.size(), 48) << subtitle.toStdString();
  }
}

TEST(AppLocalizationsOf, FindsTheNearestScopeOrNothing) {
  // A null widget has no scope and yields null.
  EXPECT_EQ(AppLocalizations::of(nullptr), nullptr);
  QWidget root;
  QWidget middle(&root);
  QWidget leaf(&middle);
  // With no scope anywhere on the parent chain, the lookup yields null.
  EXPECT_EQ(AppLocalizations::of(&leaf), nullptr);

  auto en = std::make_shared<const AppLocalizationsEn>();
  LocalizationScope* rootScope = LocalizationScope::attach(&root);
  // attach is idempotent: a second call on the same widget returns the scope already there.
  EXPECT_EQ(LocalizationScope::attach(&root), rootScope);
  int changed = 0;
  QObject::connect(rootScope, &LocalizationScope::changed, [&] { ++changed; });
  rootScope->setLocalizations(en);
  // The signal fires once per setLocalizations call.
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(AppLocalizations::of(&root), en.get());
  // The leaf has no scope of its own, so it finds the root's catalogue through its parents.
  EXPECT_EQ(AppLocalizations::of(&leaf), en.get());

  auto other = std::make_shared<const AppLocalizationsEn>();
  // The nearest scope wins: middle now shadows root for leaf. Root's own lookup is unchanged.
  LocalizationScope::attach(&middle)->setLocalizations(other);
  EXPECT_EQ(AppLocalizations::of(&leaf), other.get());
  EXPECT_EQ(AppLocalizations::of(&middle), other.get());
  EXPECT_EQ(AppLocalizations::of(&root), en.get());
}

TEST(AppLocalizationsDelegate, ChoosesByLanguageAlone) {
  struct Case {
    const char* tag;
    const char* expected;  // localeName, or null when unsupported
  };
  // Region, script and case do not matter: "ru_UA" and "TH" resolve by language. The deprecated
  // "in" resolves as "id", while "iw", "pt-BR", "zh-Hant-TW" and the empty tag are unsupported.
  const Case cases[] = {
      {"pt-BR", nullptr}, {"ru", "ru"},    {"ru-RU", "ru"},         {"ru_UA", "ru"}, {"in", "id"},
      {"in-ID", "id"},    {"iw", nullptr}, {"zh-Hant-TW", nullptr}, {"ar-EG", "ar"}, {"fa-IR", "fa"},
      {"TH", "th"},       {"en-GB", "en"}, {"", nullptr},
  };
  const AppLocalizationsDelegate& delegate = AppLocalizationsDelegate::instance();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    const LocaleTag locale = LocaleTag::parse(QString::fromUtf8(c.tag));
    // isSupported must agree with lookup: true exactly when lookup returns a catalogue, false when
    // it throws.
    EXPECT_EQ(delegate.isSupported(locale), c.expected != nullptr);
    if (c.expected) {
      EXPECT_EQ(lookupAppLocalizations(locale)->localeName(), c.expected);
    } else {
      EXPECT_THROW(lookupAppLocalizations(locale), ArgumentError);
    }
  }
}

TEST(AppLocalizationsDelegate, UnsupportedLocaleRaisesWithItsName) {
  try {
    lookupAppLocalizations(LocaleTag::parse("de"));
    FAIL() << "no error";
  } catch (const ArgumentError& e) {
    const QString start =
        QStringLiteral("AppLocalizations.delegate failed to load unsupported locale \"de\". ");
    EXPECT_TRUE(e.message().startsWith(start)) << e.message().toStdString();
    const QString sentence = e.message().mid(start.size());
    // Everything after the prefix must be one sentence. It ends with a period and holds no other
    // period before it.
    EXPECT_TRUE(sentence.endsWith(u'.') && !sentence.chopped(1).contains(u'.')) << "one sentence";
    EXPECT_TRUE(sentence.contains(u"report") && sentence.contains(u"configuration"));
  }
  // The deprecated code is replaced before the check, and the message names the replaced code.
  try {
    lookupAppLocalizations(LocaleTag::parse("iw-IL"));
    FAIL() << "no error";
  } catch (const ArgumentError& e) {
    // The message quotes the tag after replacement: "iw-IL" is reported as "he-IL".
    EXPECT_TRUE(e.message().contains(u"\"he-IL\"")) << e.message().toStdString();
  }
}

TEST(AppLocalizationsDelegate, LoadIsDoneWithoutTheEventLoopAndNeverReloads) {
  const AppLocalizationsDelegate& delegate = AppLocalizations::delegate();
  auto task = delegate.load(LocaleTag::parse("tr-TR"));
  // The task is already finished when load returns.
  ASSERT_TRUE(task.isReady());
  std::shared_ptr<const AppLocalizations> loaded;
  // Awaiting a finished task resumes at once: nothing here runs the event loop.
  [](QCoro::Task<std::shared_ptr<const AppLocalizations>> t,
     std::shared_ptr<const AppLocalizations>& out) -> QCoro::Task<void> {
    // Because the task is ready, co_await resumes at once and assigns loaded before this statement
    // ends. Otherwise loaded would still be null at the ASSERT.
    out = co_await std::move(t);
  }(std::move(task), loaded);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->localeName(), "tr");
  EXPECT_EQ(loaded->btnConnect(), "Bağlan");

  // A second delegate instance never asks for a reload, in either direction.
  const AppLocalizationsDelegate other;
  EXPECT_FALSE(delegate.shouldReload(other));
  EXPECT_FALSE(other.shouldReload(delegate));
}

TEST(AppLocalizationsDelegate, ExactlyArabicAndPersianAreRightToLeft) {
  // Every supported code is checked. Only ar and fa are right-to-left.
  for (const QString& code : supportedLanguageCodes()) {
    const bool rtl = code == u"ar" || code == u"fa";
    EXPECT_EQ(lookupAppLocalizations(LocaleTag::parse(code))->layoutDirection(),
              rtl ? Qt::RightToLeft : Qt::LeftToRight)
        << code.toStdString();
  }
}

}  // namespace
}  // namespace zorv
