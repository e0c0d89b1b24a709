#include <gtest/gtest.h>

#include "platform/core/regex.h"

namespace zorv {
namespace {

struct MatchCase {
  const char* name;
  QString pattern;
  int flags;
  QString subject;
  bool matches;
};

TEST(Regex, EcmaScriptMatchingTable) {
  const QString nbsp = QString(QChar(0x00A0));
  const QString lone = QString(QChar(0xD800));
  const MatchCase cases[] = {
      {"no-break space is white space", "a\\sb", 0, "a" + nbsp + "b", true},
      {"ideographic space is white space", "^\\s+$", 0, QString(QChar(0x3000)), true},
      {"\\S refuses no-break space", "^\\S$", 0, nbsp, false},
      {"lookbehind", "(?<=key=)\\d+", 0, "key=42", true},
      {"negative lookbehind", "(?<!x)y", 0, "xy", false},
      {"case-insensitive", "^token$", Regex::CaseInsensitive, "ToKeN", true},
      {"case-sensitive by default", "^token$", 0, "ToKeN", false},
      {"^ is start of text without multi-line", "^b", 0, "a\nb", false},
      {"^ at every line with multi-line", "^b", Regex::Multiline, "a\nb", true},
      {"multi-line ^ after a carriage return", "^b", Regex::Multiline, "a\rb", true},
      {"$ is the very end without multi-line", "a$", 0, "a\n", false},
      {"multi-line $ before a line terminator", "a$", Regex::Multiline, "a\u2028b", true},
      {"dot stops at line terminators", "a.b", 0, "a\u2029b", false},
      {"\\u escape", "\\u00e9", 0, QStringLiteral("caf\u00e9"), true},
      {"empty class matches nothing", "a[]", 0, "a]", false},
      {"[^] matches anything", "a[^]b", 0, "a\nb", true},
      {"lone surrogate does not hide a match", "secret=\\w+", 0, "x" + lone + " secret=abc", true},
  };
  for (const auto& c : cases) {
    Regex re(c.pattern, c.flags);
    ASSERT_TRUE(re.isValid()) << c.name << ": " << re.errorString().toStdString();
    EXPECT_EQ(re.test(c.subject), c.matches) << c.name;
  }
}

TEST(Regex, ReplacementPatterns) {
  struct Case {
    QString pattern, subject, replacement, expected;
  } const cases[] = {
      {"(\\w+)@(\\w+)", "me@host", "$2 at $1", "host at me"},
      {"b", "abc", "[$&|$`|$']", "a[b|a|c]c"},
      {"b", "abc", "$$", "a$c"},
      {"(?<user>\\w+)@", "me@x", "<$<user>>", "<me>x"},
      {"(a)", "a", "$2$1", "$2a"},  // a group that does not exist stays as written
      {"x", "xxx", "y", "yyy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Regex(c.pattern).replaceAll(c.subject, c.replacement), c.expected) << c.pattern.toStdString();
  }
  EXPECT_EQ(Regex("x").replaceFirst("xxx", "y"), "yxx");
}

TEST(Regex, CallbackReplacementAndLoneSurrogates) {
  Regex digits("\\d+");
  EXPECT_EQ(
      digits.replaceAll("a1b22c333", [](const RegexMatch& m) { return QString::number(m.text.size()); }),
      "a1b2c3");
  const QString subject = QString("k=1") + QChar(0xDC00) + "2";
  EXPECT_EQ(digits.replaceAll(subject, "#"), QString("k=#") + QChar(0xFFFD) + "#");
  auto all = Regex("(a)|(b)").allMatches("ab");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(all[0].group(2).isNull());
  EXPECT_EQ(all[1].group(2), "b");
}

}  // namespace
}  // namespace zorv
