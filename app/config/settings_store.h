#pragma once

#include "app/config/locale_tag.h"

#include "platform/core/preference_store.h"

#include <QLocale>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace zorv {

// The user's settings over the key-value preference store. Nothing is cached here: every
// getter reads the store, every setter writes through and then emits changed() (except
// setConnectIntent, which screens must not rebuild for).
class SettingsStore : public QObject {
  Q_OBJECT

 public:
  // Creates and publishes the single store and runs the one-time split-tunnel set-up.
  // `preferredLocales` are the platform's preferred locales in order, as BCP 47 tags.
  static QCoro::Task<SettingsStore*> init(PreferenceStore& prefs = preferences(),
                                          QStringList preferredLocales = systemPreferredLocales());
  // The store; throws StateError "SettingsStore.init() not called" before init.
  static SettingsStore& instance();
  // The store, or nullptr before init, for callers that must not raise.
  static SettingsStore* maybeInstance();
  static void resetForTesting();

  static QStringList systemPreferredLocales();
  // The normal form of a website the user typed (bare lower-case host), or "" when it is not one.
  static QString normalizeDomain(const QString& text);

  // Whether the device was in a Russian-language or Russian/Belarusian-region context at start.
  bool ruContext() const { return _ruContext; }

  bool killSwitch() const;
  void setKillSwitch(bool on);
  bool reconnectOnDrop() const;
  void setReconnectOnDrop(bool on);
  // "auto", "udp" or "tcp".
  QString protocol() const;
  void setProtocol(const QString& value);
  bool adBlock() const;
  void setAdBlock(bool on);
  QString customDns() const;
  void setCustomDns(const QString& value);
  bool autoConnect() const;
  void setAutoConnect(bool on);

  // The chosen app language (a language alone, no script or region), or nullopt to follow the
  // system. A code no locale table knows stays itself.
  std::optional<LocaleTag> localeOverride() const;
  // Stores the locale's language; notifies only once the write is durable, so a rebuild never
  // races the store.
  QCoro::Task<void> setLocaleOverride(std::optional<LocaleTag> locale);

  QSet<QString> excludedDomains() const;
  void setExcludedDomains(const QSet<QString>& domains);
  // Adds or removes the normal form of `domain`; false (and no change) when it is not a domain.
  bool setDomainExcluded(const QString& domain, bool excluded);
  // The domains that go around the tunnel on every dial.
  QStringList activeBypassDomains() const;

  bool connectIntent() const;
  void setConnectIntent(bool on);

 signals:
  void changed();

 private:
  SettingsStore(PreferenceStore& prefs, bool ruContext);
  static bool _detectRuContext(const QStringList& preferredLocales);
  void write(const QString& key, PrefValue value);

  PreferenceStore& _prefs;
  const bool _ruContext;
  static std::unique_ptr<SettingsStore> _instance;
};

}  // namespace zorv
