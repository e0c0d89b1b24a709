#pragma once

#include "app/config/locale_tag.h"

#include <QLocale>
#include <QStringList>
#include <optional>

namespace zorv {

// Whether `code` is one of the app's own languages.
bool isAppLanguage(const QString& code);

// The app's language: the user's choice when there is one the app has, else what the device's
// preferred locales resolve to.
LocaleTag appLocaleFor(const std::optional<LocaleTag>& override, const QStringList& preferredLocales);

}  // namespace zorv
