/*
 * Keeps the user's settings as typed getters and setters over a PreferenceStore, one key per
 * setting, behind a single process-wide instance. init must run before instance(). It decides
 * once, from the preferred locales, whether the Russian context applies, and it seeds the
 * split-tunnel keys on first run or upgrade. Getters read the preference store directly, with a
 * default for missing values. Most setters start the write without awaiting it and then emit
 * changed. In the Russian context, activeBypassDomains puts a fixed domain table in front of the
 * user's excluded domains.
 */
#include "app/config/settings_store.h"

#include "app/config/locale_tag.h"
#include "app/config/settings_tables.h"
#include "platform/core/async.h"
#include "platform/core/errors.h"
#include "platform/core/regex.h"

#include <QPointer>
#include <algorithm>

namespace zorv {

namespace {

// These strings are the stored key names; changing one orphans the saved value, and its getter
// falls back to the default.
const QString kKillSwitch = QStringLiteral("kill_switch");
const QString kReconnectOnDrop = QStringLiteral("reconnect_on_drop_v1");
const QString kProtocol = QStringLiteral("protocol");
const QString kAdBlock = QStringLiteral("ad_block");
const QString kCustomDns = QStringLiteral("custom_dns");
const QString kAutoConnect = QStringLiteral("auto_connect_on_launch");
const QString kLocaleOverride = QStringLiteral("locale_override");
const QString kExcludedDomains = QStringLiteral("split_tunnel_excluded_domains");
const QString kConnectIntent = QStringLiteral("connect_intent_v1");
const QString kSplitInitialized = QStringLiteral("split_tunnel_initialized_v1");
const QString kSplitFillAll = QStringLiteral("split_tunnel_fill_all_v1");
const QString kSplitEnabled = QStringLiteral("split_tunnel_enabled");
const QString kSplitExcludedApps = QStringLiteral("split_tunnel_excluded");

// Sorted so the stored list has a stable order, independent of QSet's hash order.
QStringList sortedList(const QSet<QString>& set) {
  QStringList list(set.begin(), set.end());
  std::sort(list.begin(), list.end());
  return list;
}

}  // namespace

// The single instance: init fills it, resetForTesting clears it.
std::unique_ptr<SettingsStore> SettingsStore::_instance;

SettingsStore::SettingsStore(PreferenceStore& prefs, bool ruContext) : _prefs(prefs), _ruContext(ruContext) {}

QCoro::Task<SettingsStore*> SettingsStore::init(PreferenceStore& prefs, QStringList preferredLocales) {
  // One store per process: screens hold on to it, so a second call must not replace it.
  if (_instance) co_return _instance.get();
  const bool ru = _detectRuContext(preferredLocales);
  _instance.reset(new SettingsStore(prefs, ru));
  // Guards the pointer across the awaits below: if the store is destroyed meanwhile, null is
  // returned instead of a dangling pointer.
  QPointer<SettingsStore> store = _instance.get();

  // "!= true" also catches an unset flag. A fresh install turns split tunnelling on, fills the
  // excluded apps only in the Russian context, and then sets both flags.
  if (prefs.getBool(kSplitInitialized) != true) {
    co_await prefs.setBool(kSplitEnabled, true);
    if (ru) {
      QStringList apps = kRuAppPackages();
      std::sort(apps.begin(), apps.end());
      co_await prefs.setStringList(kSplitExcludedApps, apps);
    }
    co_await prefs.setBool(kSplitInitialized, true);
    // Set outside the Russian context too, so a later change of locale never fills the list.
    co_await prefs.setBool(kSplitFillAll, true);
  } else if (ru && prefs.getBool(kSplitFillAll) != true) {
    // Installations from before the full table: widen the user's list, keep what they chose.
    const QStringList stored = prefs.getStringList(kSplitExcludedApps).value_or(QStringList());
    // The set merges the table into the stored list without duplicates; sortedList then restores a
    // sorted order.
    QSet<QString> apps(stored.begin(), stored.end());
    for (const QString& id : kRuAppPackages()) apps.insert(id);
    co_await prefs.setStringList(kSplitExcludedApps, sortedList(apps));
    co_await prefs.setBool(kSplitFillAll, true);
  }
  co_return store.data();
}

SettingsStore& SettingsStore::instance() {
  // Never creates a store here; only init does.
  if (!_instance) throw StateError(QStringLiteral("SettingsStore.init() not called"));
  return *_instance;
}

SettingsStore* SettingsStore::maybeInstance() {
  return _instance.get();
}

void SettingsStore::resetForTesting() {
  _instance.reset();
}

QStringList SettingsStore::systemPreferredLocales() {
  return QLocale::system().uiLanguages();
}

bool SettingsStore::_detectRuContext(const QStringList& preferredLocales) {
  for (const QString& tag : preferredLocales) {
    const LocaleTag locale = LocaleTag::parse(tag);
    // Any one tag is enough. Any "ru" tag counts, and so does any language with region RU or BY:
    // "en-BY" counts, "uk-UA" does not.
    if (locale.language == u"ru" || locale.region == u"RU" || locale.region == u"BY") return true;
  }
  return false;
}

QString SettingsStore::normalizeDomain(const QString& text) {
  static const Regex scheme(QStringLiteral("^[a-z]+://"));
  static const Regex domain(QStringLiteral("^[a-z0-9.-]+\\.[a-z]{2,}$"));
  QString s = text.trimmed().toLower();
  if (s.isEmpty()) return {};
  s = scheme.replaceFirst(s, QString());
  for (QChar stop : {u'/', u'?', u'#'}) {
    const qsizetype at = s.indexOf(stop);
    if (at >= 0) s.truncate(at);
  }
  const qsizetype at = s.lastIndexOf(u'@');
  if (at >= 0) s = s.mid(at + 1);
  const qsizetype colon = s.indexOf(u':');
  if (colon >= 0) s.truncate(colon);
  if (s.startsWith(u"www.")) s = s.mid(4);
  return domain.test(s) ? s : QString();
}

void SettingsStore::write(const QString& key, PrefValue value) {
  // The store's view changes at once; durability is not waited for, so setters stay in call order.
  detach(_prefs.set(key, std::move(value)), QStringLiteral("settings: write ") + key);
}

bool SettingsStore::killSwitch() const {
  return _prefs.getBool(kKillSwitch).value_or(false);
}

void SettingsStore::setKillSwitch(bool on) {
  write(kKillSwitch, on);
  emit changed();
}

bool SettingsStore::reconnectOnDrop() const {
  // Defaults to on when never set, unlike the other boolean settings here.
  return _prefs.getBool(kReconnectOnDrop).value_or(true);
}

void SettingsStore::setReconnectOnDrop(bool on) {
  write(kReconnectOnDrop, on);
  emit changed();
}

QString SettingsStore::protocol() const {
  return _prefs.getString(kProtocol).value_or(QStringLiteral("auto"));
}

void SettingsStore::setProtocol(const QString& value) {
  write(kProtocol, value);
  emit changed();
}

bool SettingsStore::adBlock() const {
  return _prefs.getBool(kAdBlock).value_or(false);
}

void SettingsStore::setAdBlock(bool on) {
  write(kAdBlock, on);
  emit changed();
}

QString SettingsStore::customDns() const {
  return _prefs.getString(kCustomDns).value_or(QString());
}

void SettingsStore::setCustomDns(const QString& value) {
  // Stored trimmed. An empty value is stored as an empty string, which the getter returns
  // unchanged.
  write(kCustomDns, value.trimmed());
  emit changed();
}

bool SettingsStore::autoConnect() const {
  return _prefs.getBool(kAutoConnect).value_or(false);
}

void SettingsStore::setAutoConnect(bool on) {
  write(kAutoConnect, on);
  emit changed();
}

// Keeps only the language part, with the other two fields empty: a stored "pt-BR" gives just "pt".
// A blank code, or one with no language, gives none.
std::optional<LocaleTag> SettingsStore::localeOverride() const {
  const QString code = _prefs.getString(kLocaleOverride).value_or(QString()).trimmed();
  if (code.isEmpty()) return std::nullopt;
  // QLocale would fill in a region ("pt" reads as pt_BR) and turn an unknown code into C.
  LocaleTag tag = LocaleTag::parse(code);
  if (tag.language.isEmpty()) return std::nullopt;
  return LocaleTag{tag.language, {}, {}};
}

// Unlike the other setters, this one awaits the write. No locale stores an empty string, which
// localeOverride reads back as none.
QCoro::Task<void> SettingsStore::setLocaleOverride(std::optional<LocaleTag> locale) {
  const QString code = locale ? locale->language : QString();
  // The store may be destroyed during the await. In that case nothing is emitted, but the error
  // still reaches the caller.
  QPointer<SettingsStore> self = this;
  std::exception_ptr failure;
  try {
    co_await _prefs.setString(kLocaleOverride, code);
  } catch (...) {
    failure = std::current_exception();
  }
  // The in-memory view holds the new value even when the disk write failed, so listeners
  // hear of it either way; the caller still gets the error.
  if (self) emit self->changed();
  if (failure) std::rethrow_exception(failure);
}

QSet<QString> SettingsStore::excludedDomains() const {
  const QStringList list = _prefs.getStringList(kExcludedDomains).value_or(QStringList());
  return QSet<QString>(list.begin(), list.end());
}

void SettingsStore::setExcludedDomains(const QSet<QString>& domains) {
  write(kExcludedDomains, sortedList(domains));
  emit changed();
}

// Returns false only for input normalizeDomain rejects. Adding a domain already present, or
// removing one that is absent, still rewrites the list and emits changed.
bool SettingsStore::setDomainExcluded(const QString& domain, bool excluded) {
  const QString normal = normalizeDomain(domain);
  if (normal.isEmpty()) return false;
  QSet<QString> set = excludedDomains();
  if (excluded) {
    set.insert(normal);
  } else {
    set.remove(normal);
  }
  setExcludedDomains(set);
  return true;
}

// Outside the Russian context, the user's list comes back in stored order. Inside it, the fixed
// table comes first and user entries already in it are skipped, so a user-added domain not in the
// table lands after every table entry.
QStringList SettingsStore::activeBypassDomains() const {
  const QStringList user = _prefs.getStringList(kExcludedDomains).value_or(QStringList());
  if (!_ruContext) return user;
  QStringList out;
  out.reserve(static_cast<qsizetype>(kRuBypassDomains.size()) + user.size());
  QSet<QString> seen;
  for (const char* d : kRuBypassDomains) {
    const QString domain = QString::fromLatin1(d);
    out << domain;
    seen.insert(domain);
  }
  for (const QString& d : user) {
    if (!seen.contains(d)) {
      out << d;
      seen.insert(d);
    }
  }
  return out;
}

bool SettingsStore::connectIntent() const {
  return _prefs.getBool(kConnectIntent).value_or(false);
}

// Emits no changed signal, unlike the other setters.
void SettingsStore::setConnectIntent(bool on) {
  write(kConnectIntent, on);
}

}  // namespace zorv
