#pragma once

#include <QString>

namespace zorv {

// A locale by its subtags, read from a BCP 47 tag ("ru-RU", "zh-Hant-TW") or a POSIX-style name
// ("ru_RU"). Unlike QLocale it keeps a language it does not know, so an unsupported code stays
// itself instead of turning into the C locale.
struct LocaleTag {
  QString language;  // lower case; deprecated codes replaced ("in" -> "id", "iw" -> "he", ...)
  QString script;    // title case, or empty
  QString region;    // upper case (two letters or three digits), or empty

  static LocaleTag parse(const QString& tag);
  // "ru", "ru-RU", "zh-Hant-TW".
  QString name() const;

  bool operator==(const LocaleTag&) const = default;
};

}  // namespace zorv
