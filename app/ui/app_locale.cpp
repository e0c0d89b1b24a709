#include "app/ui/app_locale.h"

#include "app/l10n/app_localizations.h"
#include "app/ui/app_root.h"

#include "app/config/builtin_tables.h"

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

LocaleTag appLocaleFor(const std::optional<LocaleTag>& override, const QStringList& preferredLocales) {
  if (override) return LocaleTag{override->language, {}, {}};
  QList<LocaleTag> device;
  for (const QString& tag : preferredLocales) device.append(LocaleTag::parse(tag));
  const LocaleTag resolved = resolveAppLocale(device, supportedAppLocales());
  return LocaleTag{resolved.language, {}, {}};
}

}  // namespace zorv
