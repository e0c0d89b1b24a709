#include "platform/core/regex.h"

#include "platform/core/text.h"

namespace zorv {

namespace {

// ECMAScript's WhiteSpace and LineTerminator code points, for use inside a character class.
const QString kSpaceSet = QStringLiteral(
    "\\t\\n\\x{0B}\\f\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}"
    "\\x{205F}\\x{3000}\\x{FEFF}");
const QString kLineTerminators = QStringLiteral("\\n\\r\\x{2028}\\x{2029}");

QString translate(const QString& p, int flags) {
  const bool multiline = flags & Regex::Multiline;
  const bool dotAll = flags & Regex::DotAll;
  QString out;
  out.reserve(p.size() * 2);
  bool inClass = false;
  for (qsizetype i = 0; i < p.size(); ++i) {
    const QChar c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      const QChar n = p[i + 1];
      if (n == 's') {
        out += inClass ? kSpaceSet : QStringLiteral("[") + kSpaceSet + QStringLiteral("]");
        ++i;
      } else if (n == 'S') {
        // Inside a class the complement cannot be spelled out; PCRE's own \S is the nearest.
        out += inClass ? QStringLiteral("\\S") : QStringLiteral("[^") + kSpaceSet + QStringLiteral("]");
        ++i;
      } else if (n == 'u' && i + 5 < p.size()) {
        bool ok = false;
        const QString hex = p.mid(i + 2, 4);
        hex.toUInt(&ok, 16);
        if (ok) {
          out += QStringLiteral("\\x{") + hex + QStringLiteral("}");
          i += 5;
        } else {
          out += c;
          out += n;
          ++i;
        }
      } else {
        out += c;
        out += n;
        ++i;
      }
      continue;
    }
    if (inClass) {
      if (c == ']') inClass = false;
      out += c;
      continue;
    }
    if (c == '[') {
      if (p.mid(i, 3) == QStringLiteral("[^]")) {
        out += QStringLiteral("[\\s\\S]");
        i += 2;
        continue;
      }
      if (p.mid(i, 2) == QStringLiteral("[]")) {
        out += QStringLiteral("(?!)");
        i += 1;
        continue;
      }
      inClass = true;
      out += c;
      // A "]" right after "[" or "[^" is literal in PCRE but closes an (empty) class in
      // ECMAScript; both empty forms were handled above, so copy the negation marker as is.
      if (i + 1 < p.size() && p[i + 1] == '^') {
        out += '^';
        ++i;
      }
      continue;
    }
    if (c == '.') {
      out +=
          dotAll ? QStringLiteral("[\\s\\S]") : QStringLiteral("[^") + kLineTerminators + QStringLiteral("]");
    } else if (c == '^') {
      out += multiline ? QStringLiteral("(?:^|(?<=[") + kLineTerminators + QStringLiteral("]))")
                       : QStringLiteral("^");
    } else if (c == '$') {
      out += multiline ? QStringLiteral("(?=[") + kLineTerminators + QStringLiteral("]|\\z)")
                       : QStringLiteral("\\z");
    } else {
      out += c;
    }
  }
  return out;
}

RegexMatch toMatch(const QRegularExpressionMatch& m) {
  RegexMatch r;
  r.text = m.captured(0);
  r.start = m.capturedStart(0);
  r.end = m.capturedEnd(0);
  for (int g = 0; g <= m.lastCapturedIndex(); ++g) r.groups << m.captured(g);
  // Groups after the last one that took part are unmatched too.
  for (int g = m.lastCapturedIndex() + 1; g <= m.regularExpression().captureCount(); ++g)
    r.groups << QString();
  r.raw = m;
  return r;
}

QString expand(const QString& repl, const RegexMatch& m, const QString& subject) {
  QString out;
  for (qsizetype i = 0; i < repl.size(); ++i) {
    const QChar c = repl[i];
    if (c != '$' || i + 1 >= repl.size()) {
      out += c;
      continue;
    }
    const QChar n = repl[i + 1];
    if (n == '$') {
      out += '$';
      ++i;
    } else if (n == '&') {
      out += m.text;
      ++i;
    } else if (n == '`') {
      out += subject.left(m.start);
      ++i;
    } else if (n == '\'') {
      out += subject.mid(m.end);
      ++i;
    } else if (n.isDigit()) {
      const int groupCount = static_cast<int>(m.groups.size()) - 1;
      int one = n.digitValue();
      int two = -1;
      if (i + 2 < repl.size() && repl[i + 2].isDigit()) two = one * 10 + repl[i + 2].digitValue();
      if (two >= 1 && two <= groupCount) {
        out += m.group(two);
        i += 2;
      } else if (one >= 1 && one <= groupCount) {
        out += m.group(one);
        i += 1;
      } else {
        out += c;
      }
    } else if (n == '<') {
      const qsizetype close = repl.indexOf('>', i + 2);
      if (close < 0) {
        out += c;
      } else {
        out += m.named(repl.mid(i + 2, close - i - 2));
        i = close;
      }
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

Regex::Regex(const QString& pattern, int flags) : _source(pattern) {
  QRegularExpression::PatternOptions opts = QRegularExpression::NoPatternOption;
  if (flags & CaseInsensitive) opts |= QRegularExpression::CaseInsensitiveOption;
  _re = QRegularExpression(translate(pattern, flags), opts);
  _re.optimize();
}

bool Regex::test(const QString& subject) const {
  return firstMatch(subject).has_value();
}

std::optional<RegexMatch> Regex::firstMatch(const QString& subject, qsizetype from) const {
  const QString clean = replaceLoneSurrogates(subject);
  auto m = _re.match(clean, from);
  if (!m.hasMatch()) return std::nullopt;
  return toMatch(m);
}

std::vector<RegexMatch> Regex::allMatches(const QString& subject) const {
  std::vector<RegexMatch> out;
  const QString clean = replaceLoneSurrogates(subject);
  auto it = _re.globalMatch(clean);
  while (it.hasNext()) out.push_back(toMatch(it.next()));
  return out;
}

QString Regex::replace(const QString& subject, const std::function<QString(const RegexMatch&)>& fn,
                       bool all) const {
  return replaceClean(replaceLoneSurrogates(subject), fn, all);
}

QString Regex::replaceClean(const QString& clean, const std::function<QString(const RegexMatch&)>& fn,
                            bool all) const {
  QString out;
  qsizetype last = 0;
  auto it = _re.globalMatch(clean);
  while (it.hasNext()) {
    const RegexMatch m = toMatch(it.next());
    out += QStringView(clean).mid(last, m.start - last);
    out += fn(m);
    last = m.end;
    if (!all) break;
  }
  out += QStringView(clean).mid(last);
  return out;
}

QString Regex::replaceAll(const QString& subject, const QString& replacement) const {
  const QString clean = replaceLoneSurrogates(subject);
  return replaceClean(
      clean, [&](const RegexMatch& m) { return expand(replacement, m, clean); }, true);
}

QString Regex::replaceFirst(const QString& subject, const QString& replacement) const {
  const QString clean = replaceLoneSurrogates(subject);
  return replaceClean(
      clean, [&](const RegexMatch& m) { return expand(replacement, m, clean); }, false);
}

QString Regex::replaceAll(const QString& subject, const std::function<QString(const RegexMatch&)>& fn) const {
  return replace(subject, fn, true);
}

QString Regex::replaceFirst(const QString& subject,
                            const std::function<QString(const RegexMatch&)>& fn) const {
  return replace(subject, fn, false);
}

}  // namespace zorv
