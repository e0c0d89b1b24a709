#include "app/config/settings_tables.h"

namespace zorv {

const std::array<const char*, 104> kRuBypassDomains = {
    "sberbank.ru",
    "sber.ru",
    "vtb.ru",
    "tbank.ru",
    "tinkoff.ru",
    "alfabank.ru",
    "gazprombank.ru",
    "raiffeisen.ru",
    "open.ru",
    "psbank.ru",
    "sovcombank.ru",
    "rshb.ru",
    "pochtabank.ru",
    "mkb.ru",
    "rosbank.ru",
    "uralsib.ru",
    "akbars.ru",
    "nspk.ru",
    "yoomoney.ru",
    "qiwi.com",
    "gosuslugi.ru",
    "nalog.gov.ru",
    "sfr.gov.ru",
    "mos.ru",
    "gov.ru",
    "cbr.ru",
    "mvd.ru",
    "rosreestr.gov.ru",
    "pochta.ru",
    "mts.ru",
    "megafon.ru",
    "beeline.ru",
    "tele2.ru",
    "rt.ru",
    "yota.ru",
    "yandex.ru",
    "ya.ru",
    "yandex.net",
    "yastatic.net",
    "dzen.ru",
    "rambler.ru",
    "mail.ru",
    "vk.com",
    "vk.ru",
    "userapi.com",
    "vkuser.net",
    "ok.ru",
    "mycdn.me",
    "ozon.ru",
    "wildberries.ru",
    "wb.ru",
    "avito.ru",
    "megamarket.ru",
    "lamoda.ru",
    "dns-shop.ru",
    "mvideo.ru",
    "eldorado.ru",
    "citilink.ru",
    "vkusvill.ru",
    "perekrestok.ru",
    "magnit.ru",
    "5ka.ru",
    "lenta.com",
    "samokat.ru",
    "kuper.ru",
    "dodopizza.ru",
    "auchan.ru",
    "kinopoisk.ru",
    "ivi.ru",
    "okko.tv",
    "wink.ru",
    "more.tv",
    "start.ru",
    "premier.one",
    "kion.ru",
    "rutube.ru",
    "rzd.ru",
    "tutu.ru",
    "aeroflot.ru",
    "s7.ru",
    "pobeda.aero",
    "utair.ru",
    "uralairlines.ru",
    "rossiya-airlines.com",
    "nordwindairlines.ru",
    "azurair.ru",
    "aviasales.ru",
    "ostrovok.ru",
    "onetwotrip.com",
    "sutochno.ru",
    "mosmetro.ru",
    "mosgortrans.ru",
    "strelkacard.ru",
    "metro.spb.ru",
    "citymobil.ru",
    "delimobil.ru",
    "belkacar.ru",
    "emias.info",
    "gorzdrav.spb.ru",
    "apteka.ru",
    "eapteka.ru",
    "zdravcity.ru",
    "invitro.ru",
    "gemotest.ru",
};

namespace {

// Car sharing
constexpr RuApp kCarSharingApps[] = {
    {"ru.delimobil.android", "Delimobil"}, {"ru.belkacar.belkacar", "BelkaCar"},
    {"ru.youdrive.android", "YouDrive"},   {"ru.yandex.mobile.drive", "Yandex Drive"},
    {"ru.citydrive.app", "Citydrive"},     {"ru.rentmee.app", "Rentmee"},
};

// Banks
constexpr RuApp kBankApps[] = {
    {"ru.sberbankmobile", "SberBank Online"},
    {"ru.vtb24.mobilebanking.android", "VTB Online"},
    {"com.idamob.tinkoff.android", "T-Bank"},
    {"ru.alfabank.mobile.android", "Alfa-Bank"},
    {"ru.gazprombank.android.mobilebank.app", "Gazprombank"},
    {"ru.raiffeisennews", "Raiffeisenbank"},
    {"com.openbank", "Otkritie"},
    {"logo.com.mbanking", "PSB"},
    {"ru.sovcombank.halvacard", "Halva"},
    {"ru.rshb.dbo", "Rosselkhozbank"},
    {"ru.pochtabank.pochtaapp", "Pochta Bank"},
    {"ru.mkb.mobile", "MKB Online"},
    {"ru.rosbank.android", "Rosbank"},
    {"ru.bankuralsib.mb.android", "Uralsib"},
    {"ru.akbars.mobile", "Ak Bars Online"},
    {"ru.mts.money", "MTS Bank"},
    {"ru.bspb", "Bank Saint Petersburg"},
    {"ru.ftc.faktura.sovkombank", "Sovcombank"},
    {"ru.homecredit.mycredit", "Home Bank"},
    {"ru.vbrr.mobile", "VBRR"},
    {"ru.rencredit.android", "Renaissance Bank"},
    {"ru.unicredit.android", "UniCredit Bank"},
    {"ru.zenit.zenitonline", "Zenit Online"},
    {"ru.absolutbank.mobile", "Absolut Bank"},
    {"ru.novikom.mobile", "Novikombank"},
    {"ru.tochka.app", "Tochka"},
    {"ru.modulbank.app", "Modulbank"},
    {"ru.yoomoney.android", "YooMoney"},
    {"ru.nspk.mirpay", "Mir Pay"},
};

// Airlines
constexpr RuApp kAirlineApps[] = {
    {"ru.aeroflot", "Aeroflot"},
    {"ru.s7.android", "S7 Airlines"},
    {"ru.pobeda.android", "Pobeda"},
    {"ru.utair.android", "UTair"},
    {"ru.uralairlines.app", "Ural Airlines"},
    {"ru.rossiya.airlines", "Rossiya"},
    {"ru.nordwind.app", "Nordwind"},
    {"ru.azurair.app", "Azur Air"},
    {"ru.redwings.app", "Red Wings"},
    {"ru.smartavia.app", "Smartavia"},
    {"ru.yakutia.app", "Yakutia"},
    {"ru.nordstar.app", "NordStar"},
    {"ru.izhavia.app", "Izhavia"},
    {"ru.aurora.app", "Aurora"},
};

// Travel and tickets
constexpr RuApp kTravelApps[] = {
    {"ru.aviasales", "Aviasales"},        {"ru.tutu.tutu_emp", "Tutu"},
    {"ru.ostrovok.android", "Ostrovok"},  {"com.onetwotrip", "OneTwoTrip"},
    {"ru.sutochno.app", "Sutochno"},      {"ru.rzd.pass", "RZD Passengers"},
    {"travel.level.app", "Level.Travel"},
};

// Government services
constexpr RuApp kGovernmentApps[] = {
    {"ru.rostel", "Gosuslugi"},
    {"ru.fns.lkfl", "FNS Personal Account"},
    {"ru.mos.app", "Moscow"},
    {"ru.mos.polls", "Active Citizen"},
    {"ru.gosuslugi.culture", "Gosuslugi Culture"},
    {"ru.gosuslugi.auto", "Gosuslugi Auto"},
    {"ru.gosuslugi.dom", "Gosuslugi Dom"},
    {"ru.sfr.app", "Social Fund"},
    {"ru.gibdd.fines", "Traffic Fines"},
    {"ru.mvd.app", "MVD"},
    {"ru.pochta.app", "Russian Post"},
};

// Mobile operators
constexpr RuApp kOperatorApps[] = {
    {"ru.mts.mymts", "My MTS"},       {"ru.megafon.mlk", "MegaFon"}, {"ru.beeline.services", "My Beeline"},
    {"ru.tele2.mytele2", "My Tele2"}, {"ru.rt.lk", "Rostelecom"},
};

// Web portal
constexpr RuApp kPortalApps[] = {
    {"ru.yandex.searchplugin", "Yandex"},
    {"ru.yandex.taxi", "Yandex Go"},
    {"ru.yandex.yandexmaps", "Yandex Maps"},
    {"ru.yandex.yandexnavi", "Yandex Navigator"},
    {"ru.yandex.music", "Yandex Music"},
    {"ru.kinopoisk", "Kinopoisk"},
    {"ru.beru.android", "Yandex Market"},
    {"com.yandex.browser", "Yandex Browser"},
    {"ru.yandex.mail", "Yandex Mail"},
    {"ru.yandex.disk", "Yandex Disk"},
    {"ru.yandex.translate", "Yandex Translate"},
    {"ru.yandex.weatherplugin", "Yandex Weather"},
    {"com.yandex.eda", "Yandex Eats"},
    {"ru.yandex.lavka", "Yandex Lavka"},
    {"ru.yandex.telemost", "Telemost"},
    {"ru.yandex.messenger", "Yandex Messenger"},
    {"ru.yandex.metro", "Yandex Metro"},
    {"ru.yandex.rasp", "Yandex Schedules"},
    {"ru.yandex.zen", "Dzen"},
};

// Messengers
constexpr RuApp kMessengerApps[] = {
    {"ru.oneme.app", "MAX"},
    {"com.icq.mobile.client", "ICQ"},
};

// Social network and mail
constexpr RuApp kSocialApps[] = {
    {"com.vkontakte.android", "VK"},
    {"ru.ok.android", "Odnoklassniki"},
    {"ru.mail.mailapp", "Mail"},
    {"ru.mail.cloud", "Cloud Mail"},
    {"com.vk.vkvideo", "VK Video"},
    {"ru.vk.store", "RuStore"},
    {"com.vk.im", "VK Messenger"},
    {"ru.mail.calendar", "Mail Calendar"},
    {"com.uma.musicvk", "VK Music"},
    {"ru.vk.clips", "VK Clips"},
    {"ru.mail.search.electroscope", "Marusia"},
    {"ru.mail.myteam", "VK Teams"},
};

// Marketplaces and shops
constexpr RuApp kShopApps[] = {
    {"ru.ozon.app.android", "Ozon"}, {"com.wildberries.ru", "Wildberries"},
    {"com.avito.android", "Avito"},  {"ru.megamarket.marketplace", "Megamarket"},
    {"com.lamoda.lite", "Lamoda"},   {"ru.dns.shop.android", "DNS"},
};

// Food and groceries
constexpr RuApp kFoodApps[] = {
    {"ru.vkusvill", "VkusVill"},
    {"ru.perekrestok.app", "Perekrestok"},
    {"ru.magnit.express", "Magnit"},
    {"ru.pyaterochka.app", "Pyaterochka"},
    {"com.icemobile.lenta.prod", "Lenta"},
    {"ru.samokat.mobile", "Samokat"},
    {"ru.instamart", "Kuper"},
    {"ru.dodopizza.app", "Dodo Pizza"},
};

// Streaming and media
constexpr RuApp kStreamingApps[] = {
    {"ru.ivi.client", "ivi"},
    {"ru.more.play", "Okko"},
    {"ru.rutube.app", "Rutube"},
    {"ru.start.androidmobile", "Start"},
};

// Transport, health and other
constexpr RuApp kOtherApps[] = {
    {"ru.emias.app", "EMIAS"},
    {"ru.apteka.app", "Apteka.ru"},
    {"ru.gismeteo.gismeteo", "Gismeteo"},
};

// City transport
constexpr RuApp kCityTransportApps[] = {
    {"ru.mosmetro.metro", "Moscow Metro"},
    {"ru.troika.app", "Troika"},
    {"ru.strelkacard.app", "Strelka"},
    {"ru.mosgortrans.app", "Mosgortrans"},
};

}  // namespace

const std::array<RuAppCategory, 14> kRuAppCategories = {{
    {"Car sharing", kCarSharingApps},
    {"Banks", kBankApps},
    {"Airlines", kAirlineApps},
    {"Travel and tickets", kTravelApps},
    {"Government services", kGovernmentApps},
    {"Mobile operators", kOperatorApps},
    {"Web portal company", kPortalApps},
    {"Messengers", kMessengerApps},
    {"Social network and mail", kSocialApps},
    {"Marketplaces and shops", kShopApps},
    {"Food and groceries", kFoodApps},
    {"Streaming and media", kStreamingApps},
    {"Transport, health and other", kOtherApps},
    {"City transport", kCityTransportApps},
}};

QStringList kRuAppPackages() {
  QStringList out;
  for (const RuAppCategory& category : kRuAppCategories) {
    for (const RuApp& app : category.apps) {
      const QString id = QString::fromLatin1(app.id);
      if (!out.contains(id)) out << id;
    }
  }
  return out;
}

}  // namespace zorv
