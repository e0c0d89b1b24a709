#pragma once

// The app's message catalogues: one per user-interface language, each with one constant text
// per key. The texts live in app/l10n/<code>.json, compiled in as Qt resources.

#include "app/config/locale_tag.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <array>
#include <cstddef>
#include <memory>

#include <qcoro/qcorotask.h>

class QWidget;

namespace zorv {
class AppLocalizationsDelegate;
}

// Every message key, in catalogue order. Each X(key) becomes a getter of AppLocalizations and
// an entry of `l10nKeyNames()`, so the code and the files' check cannot drift apart.
#define ZORV_L10N_KEYS(X)                      \
  X(navNodes)                                  \
  X(navSettings)                               \
  X(navTest)                                   \
  X(navVpn)                                    \
  X(appTitle)                                  \
  X(btnConnect)                                \
  X(btnDisconnect)                             \
  X(btnPing)                                   \
  X(btnStop)                                   \
  X(diagTitle)                                 \
  X(errConnectionFailed)                       \
  X(errReinstallRequired)                      \
  X(homeCurrentNode)                           \
  X(nodeAuto)                                  \
  X(statDownload)                              \
  X(statTime)                                  \
  X(statUpload)                                \
  X(statUsage)                                 \
  X(statusBypassingBlock)                      \
  X(statusConnected)                           \
  X(statusConnecting)                          \
  X(statusDisconnected)                        \
  X(nodeAutoTile)                              \
  X(btnRunAgain)                               \
  X(connFair)                                  \
  X(connGood)                                  \
  X(connNone)                                  \
  X(connPoor)                                  \
  X(diagComplete)                              \
  X(diagConnectivity)                          \
  X(diagJitter)                                \
  X(diagLatency)                               \
  X(diagNoNetworkHint)                         \
  X(diagPacketLoss)                            \
  X(diagRunning)                               \
  X(diagScore)                                 \
  X(rateExcellent)                             \
  X(rateFair)                                  \
  X(rateGood)                                  \
  X(ratePoor)                                  \
  X(btnAdd)                                    \
  X(btnStart)                                  \
  X(pingAddNode)                               \
  X(pingNodeHost)                              \
  X(pingNodeName)                              \
  X(pingTimeout)                               \
  X(pingTitle)                                 \
  X(btnRestart)                                \
  X(screenSpeedTestTitle)                      \
  X(speedConnectFirst)                         \
  X(speedDone)                                 \
  X(speedPinging)                              \
  X(speedReady)                                \
  X(speedTestFailed)                           \
  X(speedTesting)                              \
  X(speedTestNoData)                           \
  X(speedTestNodeLabel)                        \
  X(speedTunnelNote)                           \
  X(linkPrivacyPolicy)                         \
  X(settingsAboutSection)                      \
  X(settingsAdBlock)                           \
  X(settingsAdBlockSubtitle)                   \
  X(settingsAddWebsite)                        \
  X(settingsAutoConnectSubtitle)               \
  X(settingsAutoConnectTitle)                  \
  X(settingsConnectionSection)                 \
  X(settingsCustomDns)                         \
  X(settingsCustomDnsHint)                     \
  X(settingsFeedback)                          \
  X(settingsInvalidDomain)                     \
  X(settingsKillSwitch)                        \
  X(settingsKillSwitchSubtitle)                \
  X(settingsLanguage)                          \
  X(settingsLanguageSystem)                    \
  X(settingsPresetsNote)                       \
  X(settingsPrivacySection)                    \
  X(settingsProtocol)                          \
  X(settingsProtocolNote)                      \
  X(settingsReconnectOnDropLockedByKillSwitch) \
  X(settingsReconnectOnDropSubtitle)           \
  X(settingsReconnectOnDropTitle)              \
  X(settingsSplitTunnelIosNote)                \
  X(settingsTrustedAppsHeader)                 \
  X(settingsVersion)                           \
  X(settingsWebsiteBypassSubtitle)             \
  X(settingsWebsiteBypassTitle)                \
  X(settingsWebsiteHint)                       \
  X(subscriptionLinkSubtitle)                  \
  X(subscriptionLinkTitle)                     \
  X(subscriptionUrlCopied)                     \
  X(telegramChannelSubtitle)                   \
  X(telegramChannelTitle)                      \
  X(telegramSupportSubtitle)                   \
  X(telegramSupportTitle)

namespace zorv {

enum class L10nKey : int {
#define ZORV_L10N_ENUM(key) key,
  ZORV_L10N_KEYS(ZORV_L10N_ENUM)
#undef ZORV_L10N_ENUM
};

inline constexpr std::size_t kL10nKeyCount = 0
#define ZORV_L10N_COUNT(key) +1
    ZORV_L10N_KEYS(ZORV_L10N_COUNT)
#undef ZORV_L10N_COUNT
    ;

// The key names in catalogue order, as the JSON files spell them.
const QStringList& l10nKeyNames();

// The codes of the built-in languages, in lookup order.
const QStringList& supportedLanguageCodes();

// One language's catalogue. Immutable once built; share it freely.
class AppLocalizations {
 public:
  virtual ~AppLocalizations() = default;

  // The two-letter code of the catalogue's language, such as "ar".
  const QString& localeName() const { return _localeName; }
  // Arabic and Persian are laid out right to left.
  Qt::LayoutDirection layoutDirection() const;

  const QString& text(L10nKey key) const { return _texts[static_cast<std::size_t>(key)]; }

#define ZORV_L10N_GETTER(key)  \
  const QString& key() const { \
    return text(L10nKey::key); \
  }
  ZORV_L10N_KEYS(ZORV_L10N_GETTER)
#undef ZORV_L10N_GETTER

  // The catalogue of the nearest localisation scope at or above `widget`, or null when there
  // is none (or `widget` is null). Never raises.
  static const AppLocalizations* of(const QWidget* widget);
  // The loader the shell registers first among its catalogues.
  static const AppLocalizationsDelegate& delegate();

 protected:
  // Reads the compiled-in catalogue of `code`; a missing file or key is a build fault and raises
  // StateError, so a catalogue never answers with another language's text.
  explicit AppLocalizations(const QString& code);

 private:
  QString _localeName;
  std::array<QString, kL10nKeyCount> _texts;
};

#define ZORV_L10N_LANGUAGE(Name)                           \
  class AppLocalizations##Name : public AppLocalizations { \
   public:                                                 \
    AppLocalizations##Name();                              \
  };
ZORV_L10N_LANGUAGE(Ar)
ZORV_L10N_LANGUAGE(En)
ZORV_L10N_LANGUAGE(Fa)
ZORV_L10N_LANGUAGE(Hi)
ZORV_L10N_LANGUAGE(Id)
ZORV_L10N_LANGUAGE(Ms)
ZORV_L10N_LANGUAGE(Ru)
ZORV_L10N_LANGUAGE(Th)
ZORV_L10N_LANGUAGE(Tr)
#undef ZORV_L10N_LANGUAGE

// The catalogue for `locale`'s language (region and script are ignored). Raises ArgumentError
// for a language that has no catalogue.
std::shared_ptr<const AppLocalizations> lookupAppLocalizations(const LocaleTag& locale);

// The stateless loader the shell registers first among its catalogues.
class AppLocalizationsDelegate {
 public:
  static const AppLocalizationsDelegate& instance();

  bool isSupported(const LocaleTag& locale) const;
  // Already completed when returned: catalogues are compiled in.
  QCoro::Task<std::shared_ptr<const AppLocalizations>> load(const LocaleTag& locale) const;
  // Catalogues are constant, so no delegate ever asks for a reload.
  bool shouldReload(const AppLocalizationsDelegate& old) const;
};

// Makes a widget a localisation scope: `of` on it or on any widget below it finds this scope's
// catalogue unless a nearer scope overrides it. The scope is a child of the widget and goes
// with it.
class LocalizationScope : public QObject {
  Q_OBJECT

 public:
  // The scope of `widget` itself (created on first use), never one of its ancestors.
  static LocalizationScope* attach(QWidget* widget);
  // The scope set directly on `widget`, or null.
  static LocalizationScope* find(const QWidget* widget);

  const AppLocalizations* localizations() const { return _catalogue.get(); }
  // Replaces the catalogue, sends LanguageChange to the scope's widget and every widget below
  // it (screens re-read their texts on it, as on a change of translator), then emits changed().
  void setLocalizations(std::shared_ptr<const AppLocalizations> catalogue);

 signals:
  void changed();

 private:
  explicit LocalizationScope(QWidget* widget);
  std::shared_ptr<const AppLocalizations> _catalogue;
};

}  // namespace zorv
