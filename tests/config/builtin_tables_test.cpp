#include "app/config/builtin_tables.h"
#include "app/config/service_constants.h"
#include "app/config/service_links.h"

#include <gtest/gtest.h>

#include "support/qt_printers.h"

namespace zorv {
namespace {

TEST(LocalizedCity, TableServerNamesAndSuffixes) {
  const QMap<QString, QString> none;
  struct Case {
    const char* city;
    const char* lang;
    QMap<QString, QString> names;
    QString expected;
  };
  const Case cases[] = {
      {"Tokyo", "tr", none, "Tokyo"},                              // the table has no Turkish Tokyo
      {"Tokyo", "ru", none, "Токио"},                              //
      {"Tokyo", "ru", {{"ru", "Токио-сервер"}}, "Токио-сервер"},   // the server's name wins
      {"Tokyo", "ru", {{"ru", ""}}, "Токио"},                      // an empty server name does not
      {"Tokyo", "ru", {{"tr", "Tokyo TR"}}, "Токио"},              // another language's name does not
      {"Singapore (2)", "id", none, "Singapura (2)"},              //
      {"Frankfurt (2)", "ru", none, "Франкфурт (2)"},              //
      {"Frankfurt (2)", "tr", none, "Frankfurt (2)"},              // no entry: unchanged, suffix and all
      {"Frankfurt(2)", "ru", none, "Frankfurt(2)"},                // no " (": the whole name is the base
      {"New York (East) (2)", "ru", none, "Нью-Йорк (East) (2)"},  // split at the first " ("
      {"Atlantis", "ru", none, "Atlantis"},                        // not in the table
      {"Moscow", "en", {{"en", "Moskva"}}, "Moscow"},              // English is always the name as given
      {"", "ru", {{"ru", "Москва"}}, ""},                          //
      {"Moscow", "id", none, "Moskow"},                            //
      {"Moscow", "ms", none, "Moscow"},                            //
      {"Istanbul", "tr", none, "İstanbul"},                        //
      {"moscow", "ru", none, "moscow"},                            // keys are matched exactly
  };
  for (const Case& c : cases) {
    EXPECT_EQ(localizedCity(QString::fromUtf8(c.city), c.lang, c.names), c.expected)
        << c.city << " " << c.lang;
  }
}

TEST(LocalizedCity, PersianHongKongHasTheNonJoiner) {
  const QString name = localizedCity("Hong Kong", "fa");
  const QList<char16_t> expected = {0x0647, 0x0646, 0x06AF, 0x200C, 0x06A9, 0x0646, 0x06AF};
  ASSERT_EQ(name.size(), expected.size());
  for (qsizetype i = 0; i < name.size(); ++i) EXPECT_EQ(name[i].unicode(), expected[i]) << i;
}

QList<LocaleTag> tags(std::initializer_list<const char*> list) {
  QList<LocaleTag> out;
  for (const char* t : list) out << LocaleTag::parse(QString::fromUtf8(t));
  return out;
}

TEST(ResolveAppLocale, RegionThenLanguageThenEnglish) {
  const QList<LocaleTag> nine = tags({"ar", "en", "fa", "hi", "id", "ms", "ru", "th", "tr"});
  struct Case {
    const char* name;
    std::optional<QList<LocaleTag>> device;
    QList<LocaleTag> supported;
    QString expected;
  };
  const Case cases[] = {
      {"region wins over language", tags({"uk-RU", "en"}), nine, "ru"},
      {"Belarus region", tags({"en-BY"}), nine, "ru"},
      {"no match falls to English", tags({"de-DE", "fr"}), nine, "en"},
      {"absent list", std::nullopt, nine, "en"},
      {"empty list", QList<LocaleTag>{}, nine, "en"},
      {"first supported wins", tags({"de", "tr-TR", "ru"}), nine, "tr"},
      {"deprecated code", tags({"in-ID"}), nine, "id"},
      {"script and region", tags({"zh-Hant-TW", "fa-Arab-IR"}), nine, "fa"},
      {"no English supported", tags({"de"}), tags({"ru", "tr"}), "en"},
      {"Russian region without Russian", tags({"uk-RU", "tr"}), tags({"en", "tr"}), "tr"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolveAppLocale(c.device, c.supported).name(), c.expected) << c.name;
  }
  // The supported locale itself comes back, region included, and a later one of a language
  // replaces an earlier one.
  EXPECT_EQ(resolveAppLocale(tags({"ru"}), tags({"en-US", "ru-RU"})), LocaleTag::parse("ru-RU"));
  EXPECT_EQ(resolveAppLocale(tags({"en-BY"}), tags({"ru-RU", "en", "ru-UA"})), LocaleTag::parse("ru-UA"));
  EXPECT_EQ(resolveAppLocale(tags({"de"}), tags({"en-GB", "en-US"})), LocaleTag::parse("en-US"));
}

TEST(LocaleTag, ReadsLanguageScriptAndRegion) {
  struct Case {
    const char* tag;
    LocaleTag expected;
  };
  const Case cases[] = {
      {"ru", {"ru", "", ""}},        {"ru_RU", {"ru", "", "RU"}},
      {"EN-by", {"en", "", "BY"}},   {"zh-hant-tw", {"zh", "Hant", "TW"}},
      {"es-419", {"es", "", "419"}}, {"iw-IL", {"he", "", "IL"}},
      {"ji", {"yi", "", ""}},        {"jw", {"jv", "", ""}},
      {"mo-MD", {"ro", "", "MD"}},   {"sr-Latn", {"sr", "Latn", ""}},
      {"de-1996", {"de", "", ""}},   {"", {"", "", ""}},
      {"--", {"", "", ""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LocaleTag::parse(QString::fromUtf8(c.tag)), c.expected) << c.tag;
  }
  EXPECT_EQ(LocaleTag::parse("zh-Hant-TW").name(), "zh-Hant-TW");
}

TEST(ServiceLinks, PrivacyPagesAndChannels) {
  const QString origin = service::siteOrigin();
  ASSERT_TRUE(origin.startsWith(u"https://") && !origin.endsWith(u'/'));
  EXPECT_EQ(privacyPolicyUrl("fa"), origin + "/privacy/");
  EXPECT_EQ(privacyPolicyUrl("en"), origin + "/privacy/");
  EXPECT_EQ(privacyPolicyUrl("th"), origin + "/th/privacy/");
  EXPECT_EQ(_base("ru"), origin + "/ru");
  EXPECT_EQ(_base("de"), origin);

  EXPECT_EQ(telegramChannelUrl("fa"), telegramChannelUrl("en"));
  EXPECT_EQ(telegramChannelUrl("xx"), telegramChannelUrl("en"));
  QSet<QString> distinct;
  for (const char* lang : {"ru", "en", "tr", "ar", "id", "hi", "th", "ms"}) {
    const QString url = telegramChannelUrl(lang);
    EXPECT_TRUE(url.startsWith(u"https://")) << lang;
    distinct.insert(url);
  }
  EXPECT_EQ(distinct.size(), 8);
  EXPECT_TRUE(service::telegramSupportBotLink().startsWith(u"https://"));
}

}  // namespace
}  // namespace zorv
