#include "app/config/builtin_tables.h"

#include <QHash>

namespace zorv {

namespace {

struct CityNames {
  const char16_t* english;
  // ru, ar, fa, hi, th, tr, id, ms; null where the table has no entry.
  const char16_t* names[8];
};

constexpr const char16_t* kCityLanguages[8] = {u"ru", u"ar", u"fa", u"hi", u"th", u"tr", u"id", u"ms"};

// The Persian Hong Kong needs the non-joiner between its words, or they run together.
const CityNames kCities[] = {
    {u"Hong Kong",
     {u"Гонконг", u"هونغ كونغ", u"هنگ\u200cکنگ", u"हांगकांग", u"ฮ่องกง", nullptr, nullptr, nullptr}},
    {u"Marseille", {u"Марсель", u"مرسيليا", u"مارسی", u"मार्सिले", u"มาร์เซย์", u"Marsilya", nullptr, nullptr}},
    {u"Frankfurt",
     {u"Франкфурт", u"فرانكفورت", u"فرانکفورت", u"फ़्रैंकफ़र्ट", u"แฟรงก์เฟิร์ต", nullptr, nullptr, nullptr}},
    {u"Amsterdam",
     {u"Амстердам", u"أمستردام", u"آمستردام", u"एम्स्टर्डम", u"อัมสเตอร์ดัม", nullptr, nullptr, nullptr}},
    {u"Singapore",
     {u"Сингапур", u"سنغافورة", u"سنگاپور", u"सिंगापुर", u"สิงคโปร์", u"Singapur", u"Singapura", u"Singapura"}},
    {u"Tokyo", {u"Токио", u"طوكيو", u"توکیو", u"टोक्यो", u"โตเกียว", nullptr, nullptr, nullptr}},
    {u"London", {u"Лондон", u"لندن", u"لندن", u"लंदन", u"ลอนดอน", u"Londra", nullptr, nullptr}},
    {u"Moscow", {u"Москва", u"موسكو", u"مسکو", u"मॉस्को", u"มอสโก", u"Moskova", u"Moskow", nullptr}},
    {u"Istanbul", {u"Стамбул", u"إسطنبول", u"استانبول", u"इस्तांबुल", u"อิสตันบูล", u"İstanbul", nullptr, nullptr}},
    {u"New York", {u"Нью-Йорк", u"نيويورك", u"نیویورک", u"न्यूयॉर्क", u"นิวยอร์ก", nullptr, nullptr, nullptr}},
    {u"Paris", {u"Париж", u"باريس", u"پاریس", u"पेरिस", u"ปารีส", u"Paris", nullptr, nullptr}},
};

// English name -> language -> localised name.
const QHash<QString, QHash<QString, QString>>& cityTable() {
  static const QHash<QString, QHash<QString, QString>> table = [] {
    QHash<QString, QHash<QString, QString>> out;
    for (const CityNames& city : kCities) {
      auto& names = out[QString::fromUtf16(city.english)];
      for (int i = 0; i < 8; ++i) {
        if (city.names[i])
          names.insert(QString::fromUtf16(kCityLanguages[i]), QString::fromUtf16(city.names[i]));
      }
    }
    return out;
  }();
  return table;
}

}  // namespace

QString localizedCity(const QString& city, const QString& lang, const QMap<QString, QString>& names) {
  if (lang == u"en" || city.isEmpty()) return city;
  const QString server = names.value(lang);
  if (!server.isEmpty()) return server;
  const qsizetype open = city.indexOf(u" (");
  const QString base = open < 0 ? city : city.left(open);
  const QString suffix = open < 0 ? QString() : city.mid(open);
  const auto entry = cityTable().constFind(base);
  if (entry == cityTable().constEnd()) return city;
  const auto name = entry->constFind(lang);
  return name == entry->constEnd() ? city : *name + suffix;
}

LocaleTag resolveAppLocale(const std::optional<QList<LocaleTag>>& deviceLocales,
                           const QList<LocaleTag>& supported) {
  QHash<QString, LocaleTag> byLanguage;
  for (const LocaleTag& locale : supported) byLanguage.insert(locale.language, locale);
  for (const LocaleTag& device : deviceLocales.value_or(QList<LocaleTag>())) {
    if ((device.region == u"RU" || device.region == u"BY") && byLanguage.contains(QStringLiteral("ru"))) {
      return byLanguage.value(QStringLiteral("ru"));
    }
    if (const auto it = byLanguage.constFind(device.language); it != byLanguage.constEnd()) return *it;
  }
  return byLanguage.value(QStringLiteral("en"), LocaleTag{QStringLiteral("en"), {}, {}});
}

}  // namespace zorv
