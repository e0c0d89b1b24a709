// Checks the nine catalogue files as the library carries them, and the Qt-text supplement.

#include "app/l10n/app_localizations.h"
#include "app/l10n/qt_translations.h"
#include "platform/core/errors.h"

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/qt_printers.h"

namespace zorv {
namespace {

// The nine language codes, in the same order as Row::texts below.
const QStringList kLanguages = {"ar", "en", "fa", "hi", "id", "ms", "ru", "th", "tr"};

using Catalogue = std::vector<std::pair<QString, QString>>;

// Reads :/l10n/<code>.json in file order. Bad JSON gives an empty catalogue, and a non-string
// value gets an empty text so later entries keep their index.
Catalogue readFile(const QString& code) {
  QFile file(QStringLiteral(":/l10n/%1.json").arg(code));
  EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << code.toStdString();
  const QByteArray bytes = file.readAll();
  // With exceptions off, bad input gives a discarded value instead of throwing, and is_object then
  // fails.
  const auto doc = nlohmann::ordered_json::parse(bytes.begin(), bytes.end(), nullptr, false);
  Catalogue out;
  EXPECT_TRUE(doc.is_object()) << code.toStdString();
  if (!doc.is_object()) return out;
  for (const auto& [key, value] : doc.items()) {
    EXPECT_TRUE(value.is_string()) << code.toStdString() << " " << key;
    out.emplace_back(QString::fromStdString(key),
                     value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString());
  }
  return out;
}

// A set, so order and repeats do not matter: "%1 and %1" gives {"%1"}.
QSet<QString> placeholders(const QString& text) {
  // Qt's %1 and %n, named {braces}, and printf conversions.
  static const QRegularExpression pattern(QStringLiteral(
      R"(%L?\d+|%n|\{[A-Za-z_][A-Za-z0-9_]*\}|%[-+ #0]*\d*(?:\.\d+)?(?:hh|h|ll|l|z|j|t|L)?[diouxXeEfgGcsp@])"));
  QSet<QString> found;
  for (auto it = pattern.globalMatch(text); it.hasNext();) found.insert(it.next().captured());
  return found;
}

// Picks a code block per language, and any code other than ar, fa, hi and ru takes the last range.
// Only letters count, so digits and punctuation in that block do not.
bool hasScriptLetter(const QString& code, const QString& text) {
  struct Range {
    char16_t from, to;
  };
  const Range range = code == u"ar" || code == u"fa" ? Range{0x0600, 0x06FF}
                      : code == u"hi"                ? Range{0x0900, 0x097F}
                      : code == u"ru"                ? Range{0x0400, 0x04FF}
                                                     : Range{0x0E00, 0x0E7F};
  for (QChar c : text) {
    if (c.unicode() >= range.from && c.unicode() <= range.to && c.isLetter()) return true;
  }
  return false;
}

// Key names must match l10nKeyNames in count and order, and every text must be non-empty and
// trimmed.
TEST(CatalogueCheck, EveryFileHasExactlyTheKeysWithTrimmedTexts) {
  for (const QString& code : kLanguages) {
    SCOPED_TRACE(code.toStdString());
    const Catalogue catalogue = readFile(code);
    QStringList keys;
    for (const auto& [key, text] : catalogue) {
      keys << key;
      EXPECT_FALSE(text.isEmpty()) << key.toStdString();
      EXPECT_EQ(text, text.trimmed()) << key.toStdString();
    }
    EXPECT_EQ(keys, l10nKeyNames());
    // The library agrees with the file.
    const auto loaded = lookupAppLocalizations(LocaleTag::parse(code));
    // Bounded by both sizes, so a short or long file cannot index out of range.
    for (std::size_t i = 0; i < catalogue.size() && i < kL10nKeyCount; ++i) {
      EXPECT_EQ(loaded->text(L10nKey(i)), catalogue[i].second);
    }
  }
}

// Checks the pattern on a sample first, then matches each text's placeholders with the English
// text at the same index; this relies on the shared key order checked above.
TEST(CatalogueCheck, PlaceholdersDirectionMarksAndScripts) {
  EXPECT_EQ(placeholders("%1 of %n, {name} at %s %.2f %ld"),
            (QSet<QString>{"%1", "%n", "{name}", "%s", "%.2f", "%ld"}));
  const Catalogue english = readFile("en");
  const QSet<char16_t> directionMarks = {0x200E, 0x200F, 0x061C, 0x202A, 0x202B, 0x202C,
                                         0x202D, 0x202E, 0x2066, 0x2067, 0x2068, 0x2069};
  for (const QString& code : kLanguages) {
    SCOPED_TRACE(code.toStdString());
    const Catalogue catalogue = readFile(code);
    ASSERT_EQ(catalogue.size(), english.size());
    for (std::size_t i = 0; i < catalogue.size(); ++i) {
      const auto& [key, text] = catalogue[i];
      SCOPED_TRACE(key.toStdString());
      EXPECT_EQ(placeholders(text), placeholders(english[i].second));
      // Prints the offending code point in hex.
      for (QChar c : text) EXPECT_FALSE(directionMarks.contains(c.unicode())) << std::hex << int(c.unicode());
      if (code == u"fa") {
        EXPECT_FALSE(text.contains(QChar(0x064A))) << "Arabic yeh";
        EXPECT_FALSE(text.contains(QChar(0x0643))) << "Arabic kaf";
        // The verb prefix and the plural ending attach with a non-joiner, never with a space.
        static const QRegularExpression detached(
            QStringLiteral("(^|\\s)\u0645\u06CC\\s|\\s\u0647\u0627($|[\\s\u060C.])"));
        EXPECT_FALSE(detached.match(text).hasMatch()) << text.toStdString();
      }
      // Five languages write in their own script. navVpn and appTitle are exempt because they are
      // the same in every language.
      const bool ownScript =
          code == u"ar" || code == u"fa" || code == u"hi" || code == u"ru" || code == u"th";
      if (ownScript && key != u"navVpn" && key != u"appTitle") {
        EXPECT_TRUE(hasScriptLetter(code, text));
      }
    }
  }
}

// id, ms and tr use Latin script, so a text equal to English is caught only by string equality and
// must be listed as allowed.
TEST(CatalogueCheck, LatinScriptTextsEqualToEnglishAreJustified) {
  // Texts that stay as in English on purpose.
  const QHash<QString, QStringList> allowed = {
      {"navVpn", {"id", "ms", "tr"}},      // the abbreviation is the word in every language
      {"appTitle", {"id", "ms", "tr"}},    // the product name
      {"btnPing", {"id", "ms", "tr"}},     // "ping" is the loanword these languages use
      {"diagJitter", {"id", "ms", "tr"}},  // a networking term with no everyday native word
      {"navTest", {"tr"}},                 // "test" is a Turkish word
  };
  const Catalogue english = readFile("en");
  for (const QString& code : {QStringLiteral("id"), QStringLiteral("ms"), QStringLiteral("tr")}) {
    const Catalogue catalogue = readFile(code);
    ASSERT_EQ(catalogue.size(), english.size());
    for (std::size_t i = 0; i < catalogue.size(); ++i) {
      if (catalogue[i].second != english[i].second) continue;
      // value() gives an empty list for a key not listed, so any unlisted match fails.
      EXPECT_TRUE(allowed.value(catalogue[i].first).contains(code))
          << code.toStdString() << " " << catalogue[i].first.toStdString() << " is still English";
    }
  }
}

// Each row's texts follow the order of kLanguages, so index l picks the text for kLanguages[l].
TEST(CatalogueCheck, TellingRowsInEveryLanguage) {
  struct Row {
    const char* key;
    const char* texts[9];  // ar en fa hi id ms ru th tr
  };
  const Row rows[] = {
      {"btnConnect",
       {"اتصال", "Connect", "اتصال", "कनेक्ट करें", "Sambungkan", "Sambung", "Подключить", "เชื่อมต่อ", "Bağlan"}},
      {"btnDisconnect",
       {"قطع الاتصال", "Disconnect", "قطع اتصال", "डिस्कनेक्ट करें", "Putuskan", "Putuskan", "Отключить",
        "ตัดการเชื่อมต่อ", "Bağlantıyı kes"}},
      {"statusConnected",
       {"متصل", "Connected", "متصل", "कनेक्ट हो गया", "Tersambung", "Tersambung", "Подключено", "เชื่อมต่อแล้ว",
        "Bağlandı"}},
      {"statusDisconnected",
       {"غير متصل", "Disconnected", "قطع شده", "डिस्कनेक्ट", "Terputus", "Terputus", "Отключено", "ยังไม่ได้เชื่อมต่อ",
        "Bağlı değil"}},
      {"statusBypassingBlock",
       {"تجاوز الحجب…", "Bypassing censorship…", "دور زدن سانسور…", "सेंसरशिप बायपास हो रही है…",
        "Melewati pemblokiran…", "Memintas sekatan…", "Обходим блокировку…", "กำลังข้ามการปิดกั้น…",
        "Sansür aşılıyor…"}},
      {"nodeAuto",
       {"🌐 تلقائي (الأفضل)", "🌐 Auto (Best)", "🌐 خودکار (بهترین)", "🌐 ऑटो (सर्वोत्तम)", "🌐 Otomatis (Terbaik)",
        "🌐 Auto (Terbaik)", "🌐 Авто (Лучший)", "🌐 อัตโนมัติ (ดีที่สุด)", "🌐 Otomatik (En İyi)"}},
      {"navVpn", {"VPN", "VPN", "VPN", "VPN", "VPN", "VPN", "VPN", "VPN", "VPN"}},
      {"appTitle",
       {"Zorv VPN", "Zorv VPN", "Zorv VPN", "Zorv VPN", "Zorv VPN", "Zorv VPN", "Zorv VPN", "Zorv VPN",
        "Zorv VPN"}},
  };
  for (qsizetype l = 0; l < kLanguages.size(); ++l) {
    const auto catalogue = lookupAppLocalizations(LocaleTag::parse(kLanguages[l]));
    for (const Row& row : rows) {
      const L10nKey key = L10nKey(l10nKeyNames().indexOf(QString::fromUtf8(row.key)));
      EXPECT_EQ(catalogue->text(key), QString::fromUtf8(row.texts[l]))
          << kLanguages[l].toStdString() << " " << row.key;
    }
  }
  const auto ru = lookupAppLocalizations(LocaleTag::parse("ru"));
  EXPECT_EQ(ru->connGood(), "Хорошее");
  EXPECT_EQ(ru->rateGood(), "Хорошо");
}

TEST(CatalogueCheck, HintsKeepTheExamplesInEveryLanguage) {
  // Every language keeps the example domain and resolver of the English hints.
  for (const QString& code : kLanguages) {
    const auto c = lookupAppLocalizations(LocaleTag::parse(code));
    // Both hints and the invalid-domain message must keep example.com untranslated.
    for (const QString& text : {c->pingNodeHost(), c->settingsInvalidDomain(), c->settingsWebsiteHint()}) {
      EXPECT_TRUE(text.contains(u"example.com")) << code.toStdString() << " " << text.toStdString();
    }
    EXPECT_TRUE(c->settingsCustomDnsHint().contains(u"1.1.1.1")) << code.toStdString();
  }
}

// The supplement covers hi, id, ms and th. Each listed source must get a non-blank text that keeps
// its mnemonic. An unknown source gives an empty text, and "ru" does not load, leaving the
// supplement empty.
TEST(QtTextSupplement, CoversEveryListedTextInItsFourLanguages) {
  const std::pair<const char*, std::vector<const char*>> listed[] = {
      {"QPlatformTheme", {"OK", "Cancel", "Close", "&Yes", "&No"}},
      {"QLineEdit", {"&Undo", "&Redo", "Cu&t", "&Copy", "&Paste", "Delete", "Select All"}},
  };
  EXPECT_EQ(QtTextSupplement::languages(), (QStringList{"hi", "id", "ms", "th"}));
  for (const QString& code : QtTextSupplement::languages()) {
    SCOPED_TRACE(code.toStdString());
    QtTextSupplement supplement;
    ASSERT_TRUE(supplement.loadLanguage(code));
    for (const auto& [context, sources] : listed) {
      for (const char* source : sources) {
        const QString text = supplement.translate(context, source);
        EXPECT_FALSE(text.trimmed().isEmpty()) << context << " " << source;
        // A mnemonic stays a mnemonic.
        if (QByteArray(source).contains('&')) {
          EXPECT_TRUE(text.contains(u'&')) << source;
        }
      }
    }
    EXPECT_TRUE(supplement.translate("QLineEdit", "Not a Qt text").isEmpty());
  }
  QtTextSupplement none;
  EXPECT_FALSE(none.loadLanguage("ru"));
  EXPECT_TRUE(none.isEmpty());
}

// makeQtTranslator returns a translator for ru, ar, fa and tr as well, and none for "en". Each
// translator is removed after its check so the cases do not stack, and the last line shows
// "Cancel" untranslated again.
TEST(QtTextSupplement, InstalledTranslatorTranslatesCancel) {
  const std::pair<const char*, const char*> cases[] = {
      {"th", "ยกเลิก"}, {"id", "Batal"}, {"hi", "रद्द करें"}, {"ms", "Batal"}, {"ru", "Отмена"}};
  for (const auto& [code, cancel] : cases) {
    SCOPED_TRACE(code);
    std::unique_ptr<QTranslator> translator = makeQtTranslator(code);
    ASSERT_TRUE(translator);
    QCoreApplication::installTranslator(translator.get());
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QString::fromUtf8(cancel));
    QCoreApplication::removeTranslator(translator.get());
  }
  for (const char* code : {"ar", "fa", "tr"}) EXPECT_TRUE(makeQtTranslator(code)) << code;
  EXPECT_FALSE(makeQtTranslator("en"));
  EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), "Cancel");
}

}  // namespace
}  // namespace zorv
