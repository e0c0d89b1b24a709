#include "app/ui/app_locale.h"

#include "app/l10n/app_localizations.h"
#include "app/ui/app_root.h"

#include <QLibraryInfo>
#include <QTranslator>

namespace zorv {

const QList<LocaleTag>& supportedAppLocales() {
  static const QList<LocaleTag> locales = [] {
    QList<LocaleTag> out;
    for (const char* code : {"ar", "en", "fa", "hi", "id", "ms", "ru", "th", "tr"})
      out.append(LocaleTag{QString::fromLatin1(code), {}, {}});
    return out;
  }();
  return locales;
}

LocaleTag appLocaleFor(const std::optional<QLocale>& override, const QStringList& preferredLocales) {
  if (override) return LocaleTag{QLocale::languageToCode(override->language()), {}, {}};
  for (const QString& tag : preferredLocales) {
    const LocaleTag parsed = LocaleTag::parse(tag);
    for (const LocaleTag& supported : supportedAppLocales())
      if (supported.language == parsed.language) return supported;
  }
  return LocaleTag{QStringLiteral("en"), {}, {}};
}

std::unique_ptr<QTranslator> loadQtTranslator(const LocaleTag& locale) {
  auto translator = std::make_unique<QTranslator>();
  if (translator->load(QStringLiteral("qtbase_") + locale.language,
                       QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
    return translator;
  return nullptr;
}

}  // namespace zorv
