#include "app/l10n/app_localizations.h"

#include "platform/core/errors.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QHash>
#include <QWidget>
#include <functional>
#include <mutex>

#include <nlohmann/json.hpp>

namespace zorv {

namespace {

using Texts = std::array<QString, kL10nKeyCount>;

Texts readCatalogue(const QString& code) {
  QFile file(QStringLiteral(":/l10n/%1.json").arg(code));
  if (!file.open(QIODevice::ReadOnly)) throw StateError(QStringLiteral("no message catalogue for ") + code);
  const QByteArray bytes = file.readAll();
  const auto doc = nlohmann::ordered_json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (!doc.is_object()) throw StateError(QStringLiteral("message catalogue is not an object: ") + code);
  Texts texts;
  const QStringList& keys = l10nKeyNames();
  for (std::size_t i = 0; i < kL10nKeyCount; ++i) {
    const auto it = doc.find(keys[qsizetype(i)].toStdString());
    if (it == doc.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
      throw StateError(QStringLiteral("message catalogue %1 lacks %2").arg(code, keys[qsizetype(i)]));
    }
    texts[i] = QString::fromStdString(it->get<std::string>());
  }
  return texts;
}

// Each file is parsed once per process; catalogues made later share its texts.
const Texts& cachedTexts(const QString& code) {
  static std::mutex mutex;
  static QHash<QString, std::shared_ptr<const Texts>> cache;
  std::lock_guard lock(mutex);
  auto& slot = cache[code];
  if (!slot) slot = std::make_shared<const Texts>(readCatalogue(code));
  return *slot;
}

using Factory = std::function<std::shared_ptr<const AppLocalizations>()>;

template <typename T>
Factory factoryOf() {
  return [] { return std::make_shared<const T>(); };
}

const QHash<QString, Factory>& factories() {
  static const QHash<QString, Factory> table = {
      {QStringLiteral("ar"), factoryOf<AppLocalizationsAr>()},
      {QStringLiteral("en"), factoryOf<AppLocalizationsEn>()},
      {QStringLiteral("fa"), factoryOf<AppLocalizationsFa>()},
      {QStringLiteral("hi"), factoryOf<AppLocalizationsHi>()},
      {QStringLiteral("id"), factoryOf<AppLocalizationsId>()},
      {QStringLiteral("ms"), factoryOf<AppLocalizationsMs>()},
      {QStringLiteral("ru"), factoryOf<AppLocalizationsRu>()},
      {QStringLiteral("th"), factoryOf<AppLocalizationsTh>()},
      {QStringLiteral("tr"), factoryOf<AppLocalizationsTr>()},
  };
  return table;
}

}  // namespace

const QStringList& l10nKeyNames() {
  static const QStringList names = {
#define ZORV_L10N_NAME(key) QStringLiteral(#key),
      ZORV_L10N_KEYS(ZORV_L10N_NAME)
#undef ZORV_L10N_NAME
  };
  return names;
}

const QStringList& supportedLanguageCodes() {
  static const QStringList codes = {QStringLiteral("ar"), QStringLiteral("en"), QStringLiteral("fa"),
                                    QStringLiteral("hi"), QStringLiteral("id"), QStringLiteral("ms"),
                                    QStringLiteral("ru"), QStringLiteral("th"), QStringLiteral("tr")};
  return codes;
}

AppLocalizations::AppLocalizations(const QString& code) : _localeName(code), _texts(cachedTexts(code)) {}

Qt::LayoutDirection AppLocalizations::layoutDirection() const {
  return _localeName == u"ar" || _localeName == u"fa" ? Qt::RightToLeft : Qt::LeftToRight;
}

#define ZORV_L10N_LANGUAGE(Name, code) \
  AppLocalizations##Name::AppLocalizations##Name() : AppLocalizations(QStringLiteral(code)) {}
ZORV_L10N_LANGUAGE(Ar, "ar")
ZORV_L10N_LANGUAGE(En, "en")
ZORV_L10N_LANGUAGE(Fa, "fa")
ZORV_L10N_LANGUAGE(Hi, "hi")
ZORV_L10N_LANGUAGE(Id, "id")
ZORV_L10N_LANGUAGE(Ms, "ms")
ZORV_L10N_LANGUAGE(Ru, "ru")
ZORV_L10N_LANGUAGE(Th, "th")
ZORV_L10N_LANGUAGE(Tr, "tr")
#undef ZORV_L10N_LANGUAGE

const AppLocalizations* AppLocalizations::of(const QWidget* widget) {
  for (const QWidget* w = widget; w; w = w->parentWidget()) {
    if (const LocalizationScope* scope = LocalizationScope::find(w); scope && scope->localizations()) {
      return scope->localizations();
    }
  }
  return nullptr;
}

std::shared_ptr<const AppLocalizations> lookupAppLocalizations(const LocaleTag& locale) {
  const auto it = factories().constFind(locale.language);
  if (it != factories().constEnd()) return (*it)();
  throw ArgumentError(QStringLiteral("AppLocalizations.delegate failed to load unsupported locale \"") +
                      locale.name() +
                      QStringLiteral("\". Please report this as a fault of the app, together with the "
                                     "message catalogue configuration it was built with."));
}

const AppLocalizationsDelegate& AppLocalizations::delegate() {
  return AppLocalizationsDelegate::instance();
}

const AppLocalizationsDelegate& AppLocalizationsDelegate::instance() {
  static const AppLocalizationsDelegate delegate;
  return delegate;
}

bool AppLocalizationsDelegate::isSupported(const LocaleTag& locale) const {
  return supportedLanguageCodes().contains(locale.language);
}

QCoro::Task<std::shared_ptr<const AppLocalizations>> AppLocalizationsDelegate::load(
    const LocaleTag& locale) const {
  co_return lookupAppLocalizations(locale);
}

bool AppLocalizationsDelegate::shouldReload(const AppLocalizationsDelegate&) const {
  return false;
}

LocalizationScope::LocalizationScope(QWidget* widget) : QObject(widget) {}

LocalizationScope* LocalizationScope::attach(QWidget* widget) {
  if (LocalizationScope* existing = find(widget)) return existing;
  return new LocalizationScope(widget);
}

LocalizationScope* LocalizationScope::find(const QWidget* widget) {
  return widget ? widget->findChild<LocalizationScope*>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
}

void LocalizationScope::setLocalizations(std::shared_ptr<const AppLocalizations> catalogue) {
  _catalogue = std::move(catalogue);
  // Widgets below re-read their texts on LanguageChange, as they do when a translator changes.
  if (auto* widget = qobject_cast<QWidget*>(parent())) {
    QEvent languageChange(QEvent::LanguageChange);
    QCoreApplication::sendEvent(widget, &languageChange);
    for (QWidget* child : widget->findChildren<QWidget*>())
      QCoreApplication::sendEvent(child, &languageChange);
  }
  emit changed();
}

}  // namespace zorv
