#include "app/ui/app_locale.h"

#include "app/l10n/app_localizations.h"
#include "app/ui/app_root.h"

#include "app/config/builtin_tables.h"

#include <algorithm>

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

bool isAppLanguage(const QString& code) {
  return std::any_of(supportedAppLocales().begin(), supportedAppLocales().end(),
                     [&](const LocaleTag& l) { return l.language == code; });
}

LocaleTag appLocaleFor(const std::optional<LocaleTag>& override, const QStringList& preferredLocales) {
  // A stored choice the app has no catalogue for (a hand edit, another version's language) counts
  // as none, or no catalogue could be loaded and nothing would show.
  if (override && isAppLanguage(override->language)) return LocaleTag{override->language, {}, {}};
  QList<LocaleTag> device;
  for (const QString& tag : preferredLocales) device.append(LocaleTag::parse(tag));
  const LocaleTag resolved = resolveAppLocale(device, supportedAppLocales());
  return LocaleTag{resolved.language, {}, {}};
}

}  // namespace zorv
