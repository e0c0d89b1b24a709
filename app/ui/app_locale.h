#pragma once

#include "app/config/locale_tag.h"

#include <QLocale>
#include <QStringList>
#include <memory>
#include <optional>

class QTranslator;

namespace zorv {

// The app's language: the user's choice when there is one, else the first supported language
// among the device's preferred locales.
LocaleTag appLocaleFor(const std::optional<QLocale>& override, const QStringList& preferredLocales);
// Qt's own texts for its dialogs and fields in `locale`, or null when none are installed.
std::unique_ptr<QTranslator> loadQtTranslator(const LocaleTag& locale);

}  // namespace zorv
