#pragma once

#include "app/config/locale_tag.h"

#include <QLocale>
#include <QStringList>
#include <optional>

namespace zorv {

// The app's language: the user's choice when there is one, else what the device's preferred
// locales resolve to.
LocaleTag appLocaleFor(const std::optional<LocaleTag>& override, const QStringList& preferredLocales);

}  // namespace zorv
