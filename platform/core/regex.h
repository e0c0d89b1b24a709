#pragma once

#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <vector>

namespace zorv {

// One match: the whole text, numbered and named groups, and where it stood.
struct RegexMatch {
  QString text;
  qsizetype start = 0;
  qsizetype end = 0;
  QStringList groups;  // groups[0] is the whole match; an unmatched group is a null QString
  QRegularExpressionMatch raw;

  QString group(int i) const { return i >= 0 && i < groups.size() ? groups[i] : QString(); }
  QString named(const QString& name) const { return raw.captured(name); }
};

// Regular expressions in the ECMAScript dialect, on top of QRegularExpression. The pattern is
// translated and compiled once: \s and \S use ECMAScript's white-space set (no-break space and
// the other Unicode spaces included), "." stops at every line terminator, "$" without the
// multi-line flag matches only at the very end, and ^/$ with it at every line terminator.
// Lookbehind works. Lone surrogates in a subject are read as U+FFFD so nothing is skipped.
class Regex {
 public:
  enum Flag { None = 0, CaseInsensitive = 1, Multiline = 2, DotAll = 4 };

  explicit Regex(const QString& pattern, int flags = None);

  bool isValid() const { return _re.isValid(); }
  QString errorString() const { return _re.errorString(); }
  const QString& pattern() const { return _source; }

  bool test(const QString& subject) const;
  std::optional<RegexMatch> firstMatch(const QString& subject, qsizetype from = 0) const;
  std::vector<RegexMatch> allMatches(const QString& subject) const;

  // Replacement text understands $1..$99, $<name>, $&, $`, $' and $$.
  QString replaceAll(const QString& subject, const QString& replacement) const;
  QString replaceFirst(const QString& subject, const QString& replacement) const;
  QString replaceAll(const QString& subject, const std::function<QString(const RegexMatch&)>& fn) const;
  QString replaceFirst(const QString& subject, const std::function<QString(const RegexMatch&)>& fn) const;

  // The PCRE pattern actually compiled (for diagnostics and tests).
  QString translated() const { return _re.pattern(); }

 private:
  QString replace(const QString& subject, const std::function<QString(const RegexMatch&)>& fn,
                  bool all) const;
  // The same on a subject already free of lone surrogates.
  QString replaceClean(const QString& clean, const std::function<QString(const RegexMatch&)>& fn,
                       bool all) const;
  QString _source;
  QRegularExpression _re;
};

}  // namespace zorv
