#pragma once

#include "app/config/locale_tag.h"

#include <QList>
#include <QMap>
#include <QString>
#include <optional>

namespace zorv {

// The city name to show in `lang`: the server's own name for that language when it has one,
// else the built-in table's (keeping a suffix such as " (2)"), else `city` as it is.
QString localizedCity(const QString& city, const QString& lang, const QMap<QString, QString>& names = {});

// The app language when the user has chosen none: the first device locale whose region is
// Russia or Belarus (Russian) or whose language is supported, else English.
LocaleTag resolveAppLocale(const std::optional<QList<LocaleTag>>& deviceLocales,
                           const QList<LocaleTag>& supported);

}  // namespace zorv
