#include "app/config/locale_tag.h"

#include <QStringList>

namespace zorv {

namespace {

QString replaceDeprecatedLanguage(const QString& code) {
  static const std::pair<const char16_t*, const char16_t*> kReplaced[] = {
      {u"in", u"id"}, {u"iw", u"he"}, {u"ji", u"yi"}, {u"jw", u"jv"}, {u"mo", u"ro"}};
  for (const auto& [old, current] : kReplaced) {
    if (code == old) return QString::fromUtf16(current);
  }
  return code;
}

bool allLetters(const QString& s) {
  for (QChar c : s) {
    if (!(c >= u'a' && c <= u'z') && !(c >= u'A' && c <= u'Z')) return false;
  }
  return true;
}

bool allDigits(const QString& s) {
  for (QChar c : s) {
    if (!(c >= u'0' && c <= u'9')) return false;
  }
  return true;
}

}  // namespace

LocaleTag LocaleTag::parse(const QString& tag) {
  LocaleTag out;
  const QStringList parts = QString(tag).replace(u'_', u'-').split(u'-', Qt::SkipEmptyParts);
  if (parts.isEmpty()) return out;
  out.language = replaceDeprecatedLanguage(parts.first().toLower());
  // The region is the first two-letter or three-digit subtag after the language; a four-letter
  // script may stand before it. A tag without one has no region.
  for (qsizetype i = 1; i < parts.size(); ++i) {
    const QString& sub = parts[i];
    if (out.script.isEmpty() && sub.size() == 4 && allLetters(sub)) {
      out.script = sub.left(1).toUpper() + sub.mid(1).toLower();
      continue;
    }
    if ((sub.size() == 2 && allLetters(sub)) || (sub.size() == 3 && allDigits(sub))) {
      out.region = sub.toUpper();
      break;
    }
  }
  return out;
}

QString LocaleTag::name() const {
  QString out = language;
  if (!script.isEmpty()) out += u'-' + script;
  if (!region.isEmpty()) out += u'-' + region;
  return out;
}

}  // namespace zorv
