#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/config/settings_store.h"
#include "app/config/settings_tables.h"
#include "platform/core/async.h"
#include "platform/core/errors.h"
#include "platform/core/virtual_clock.h"
#include "support/task_runner.h"

namespace zorv {
namespace {

std::string u8(const QString& s) {
  return s.toStdString();
}

// Records which keys each write brought in, to check the order of the first-run writes.
class RecordingStore : public MemoryPreferenceStore {
 public:
  QStringList newKeys;

 protected:
  QCoro::Task<void> persist() override {
    const QStringList now = keys();
    for (const QString& k : now) {
      if (!_seen.contains(k)) newKeys << k;
    }
    _seen = QSet<QString>(now.begin(), now.end());
    return MemoryPreferenceStore::persist();
  }

 private:
  QSet<QString> _seen;
};

QStringList sortedRuApps() {
  QStringList apps = kRuAppPackages();
  std::sort(apps.begin(), apps.end());
  return apps;
}

class SettingsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { SettingsStore::resetForTesting(); }
  void TearDown() override { SettingsStore::resetForTesting(); }

  SettingsStore& start(const QStringList& locales) {
    SettingsStore* s = test::runTask(SettingsStore::init(prefs, locales));
    QObject::connect(s, &SettingsStore::changed, [this] { ++notified; });
    return *s;
  }

  RecordingStore prefs;
  int notified = 0;
};

TEST_F(SettingsStoreTest, InstanceBeforeInitRaises) {
  EXPECT_EQ(SettingsStore::maybeInstance(), nullptr);
  try {
    SettingsStore::instance();
    FAIL() << "no error";
  } catch (const StateError& e) {
    EXPECT_EQ(u8(e.message()), "SettingsStore.init() not called");
  }
  SettingsStore& s = start({QStringLiteral("en-US")});
  EXPECT_EQ(&SettingsStore::instance(), &s);
  EXPECT_EQ(SettingsStore::maybeInstance(), &s);
}

TEST_F(SettingsStoreTest, DefaultsOnAFreshInstallation) {
  SettingsStore& s = start({QStringLiteral("en-US")});
  EXPECT_FALSE(s.killSwitch());
  EXPECT_TRUE(s.reconnectOnDrop());
  EXPECT_EQ(u8(s.protocol()), "auto");
  EXPECT_FALSE(s.adBlock());
  EXPECT_EQ(s.customDns(), QString());
  EXPECT_FALSE(s.autoConnect());
  EXPECT_FALSE(s.localeOverride().has_value());
  EXPECT_TRUE(s.excludedDomains().isEmpty());
  EXPECT_TRUE(s.activeBypassDomains().isEmpty());
  EXPECT_FALSE(s.connectIntent());
}

TEST_F(SettingsStoreTest, RuContextDetection) {
  struct Case {
    QStringList locales;
    bool ru;
  };
  const Case cases[] = {
      {{"ru"}, true},     {{"RU_ua"}, true},        {{"en-US", "ru-RU"}, true},
      {{"en-RU"}, true},  {{"be-BY"}, true},        {{"en-Latn-by"}, true},
      {{"en-US"}, false}, {{"de", "uk-UA"}, false}, {{"by"}, false},  // a language code, not a region
      {{}, false},
  };
  for (const Case& c : cases) {
    SettingsStore::resetForTesting();
    MemoryPreferenceStore store;
    SettingsStore* s = test::runTask(SettingsStore::init(store, c.locales));
    EXPECT_EQ(s->ruContext(), c.ru) << u8(c.locales.join(u','));
  }
}

TEST_F(SettingsStoreTest, FirstRunInRussianContext) {
  SettingsStore& s = start({QStringLiteral("ru-RU")});
  EXPECT_TRUE(s.ruContext());
  EXPECT_EQ(prefs.newKeys, (QStringList{"split_tunnel_enabled", "split_tunnel_excluded",
                                        "split_tunnel_initialized_v1", "split_tunnel_fill_all_v1"}));
  EXPECT_EQ(prefs.getBool(QStringLiteral("split_tunnel_enabled")), true);
  EXPECT_EQ(prefs.getStringList(QStringLiteral("split_tunnel_excluded")), sortedRuApps());
  EXPECT_EQ(prefs.getStringList(QStringLiteral("split_tunnel_excluded"))->size(), 130);
  EXPECT_EQ(prefs.getBool(QStringLiteral("split_tunnel_initialized_v1")), true);
  EXPECT_EQ(prefs.getBool(QStringLiteral("split_tunnel_fill_all_v1")), true);
}

TEST_F(SettingsStoreTest, FirstRunElsewhereSetsOnlyTheGuards) {
  start({QStringLiteral("en-GB")});
  EXPECT_EQ(prefs.newKeys,
            (QStringList{"split_tunnel_enabled", "split_tunnel_initialized_v1", "split_tunnel_fill_all_v1"}));
  EXPECT_FALSE(prefs.contains(QStringLiteral("split_tunnel_excluded")));

  // The fill guard holds even when the device later turns Russian.
  SettingsStore::resetForTesting();
  start({QStringLiteral("ru")});
  EXPECT_FALSE(prefs.contains(QStringLiteral("split_tunnel_excluded")));
}

TEST_F(SettingsStoreTest, FirstRunWaitsForEachWrite) {
  prefs.holdWrites(true);
  auto done = std::make_shared<bool>(false);
  [](PreferenceStore& p, std::shared_ptr<bool> flag) -> QCoro::Task<void> {
    const QStringList locales(QStringLiteral("ru"));
    co_await SettingsStore::init(p, locales);
    *flag = true;
  }(prefs, done);
  // Published before the first write completes, and only one write in flight at a time.
  EXPECT_NE(SettingsStore::maybeInstance(), nullptr);
  for (int expected = 1; expected <= 4; ++expected) {
    VirtualClock::flush();
    EXPECT_EQ(prefs.newKeys.size(), expected);
    EXPECT_EQ(prefs.pendingWrites(), 1);
    EXPECT_FALSE(*done);
    prefs.releaseWrites();
  }
  VirtualClock::flush();
  EXPECT_TRUE(*done);
}

TEST_F(SettingsStoreTest, UpgradeInRussianContextTakesTheUnion) {
  test::runTask(prefs.setBool(QStringLiteral("split_tunnel_initialized_v1"), true));
  test::runTask(prefs.setStringList(QStringLiteral("split_tunnel_excluded"),
                                    {QStringLiteral("ru.sberbankmobile"), QStringLiteral("com.user.kept")}));
  start({QStringLiteral("ru-RU")});
  QStringList expected = sortedRuApps();
  expected << QStringLiteral("com.user.kept");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(prefs.getStringList(QStringLiteral("split_tunnel_excluded")), expected);
  EXPECT_EQ(prefs.getBool(QStringLiteral("split_tunnel_fill_all_v1")), true);
  EXPECT_FALSE(prefs.contains(QStringLiteral("split_tunnel_enabled")));

  // Once filled, apps the user later removed stay removed.
  test::runTask(
      prefs.setStringList(QStringLiteral("split_tunnel_excluded"), {QStringLiteral("com.user.kept")}));
  SettingsStore::resetForTesting();
  start({QStringLiteral("ru-RU")});
  EXPECT_EQ(prefs.getStringList(QStringLiteral("split_tunnel_excluded")), QStringList{"com.user.kept"});
}

TEST_F(SettingsStoreTest, UpgradeElsewhereChangesNothing) {
  test::runTask(prefs.setBool(QStringLiteral("split_tunnel_initialized_v1"), false));
  test::runTask(prefs.setBool(QStringLiteral("split_tunnel_initialized_v1"), true));
  const int writes = prefs.writeCount();
  start({QStringLiteral("fr-FR")});
  EXPECT_EQ(prefs.writeCount(), writes);
  EXPECT_FALSE(prefs.contains(QStringLiteral("split_tunnel_fill_all_v1")));
}

TEST_F(SettingsStoreTest, NormalizeDomain) {
  const std::pair<const char*, const char*> cases[] = {
      {"  HTTPS://User:Pw@WWW.Example.CO.uk:8443/path/x?q=1#frag  ", "example.co.uk"},
      {"example.com", "example.com"},
      {"sub-1.my-site.travel", "sub-1.my-site.travel"},
      {"www.www.example.org", "www.example.org"},
      {"example.com#a/b", "example.com"},
      {"example.com?a=b/c", "example.com"},
      {"ftp://files.example.net", "files.example.net"},
      {"a@b@mail.example.com", "mail.example.com"},
      {"localhost", ""},
      {"example.c", ""},
      {"example.c0m", ""},
      {"exa_mple.com", ""},
      {"пример.рф", ""},
      {"192.168.1.1", ""},
      {"   ", ""},
      {"", ""},
      {"https://", ""},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(u8(SettingsStore::normalizeDomain(QString::fromUtf8(input))), expected) << input;
  }
}

TEST_F(SettingsStoreTest, DomainExclusion) {
  SettingsStore& s = start({QStringLiteral("en-US")});
  EXPECT_FALSE(s.setDomainExcluded(QStringLiteral("not a domain"), true));
  EXPECT_EQ(notified, 0);

  EXPECT_TRUE(s.setDomainExcluded(QStringLiteral("https://www.Zeta.example.com/"), true));
  EXPECT_TRUE(s.setDomainExcluded(QStringLiteral("zeta.example.com"), true));
  EXPECT_TRUE(s.setDomainExcluded(QStringLiteral("alpha.example.com"), true));
  EXPECT_EQ(prefs.getStringList(QStringLiteral("split_tunnel_excluded_domains")),
            (QStringList{"alpha.example.com", "zeta.example.com"}));
  EXPECT_EQ(notified, 3);

  EXPECT_TRUE(s.setDomainExcluded(QStringLiteral("absent.example.com"), false));
  EXPECT_EQ(notified, 4);
  EXPECT_TRUE(s.setDomainExcluded(QStringLiteral("alpha.example.com"), false));
  EXPECT_EQ(s.excludedDomains(), QSet<QString>{"zeta.example.com"});
  EXPECT_EQ(s.activeBypassDomains(), QStringList{"zeta.example.com"});
}

TEST_F(SettingsStoreTest, ActiveBypassInRussianContext) {
  SettingsStore& s = start({QStringLiteral("ru")});
  const QString builtIn = QString::fromLatin1(kRuBypassDomains[5]);
  s.setExcludedDomains({QStringLiteral("zzz.example.com"), builtIn, QStringLiteral("aaa.example.com")});
  const QStringList active = s.activeBypassDomains();
  ASSERT_EQ(active.size(), 106);
  for (std::size_t i = 0; i < kRuBypassDomains.size(); ++i) {
    EXPECT_EQ(u8(active[static_cast<qsizetype>(i)]), kRuBypassDomains[i]);
  }
  EXPECT_EQ(active.mid(104), (QStringList{"aaa.example.com", "zzz.example.com"}));
}

TEST_F(SettingsStoreTest, SettersWriteThroughAndNotify) {
  SettingsStore& s = start({QStringLiteral("en-US")});
  s.setKillSwitch(true);
  s.setReconnectOnDrop(false);
  s.setProtocol(QStringLiteral("udp"));
  s.setAdBlock(true);
  s.setCustomDns(QStringLiteral("  1.1.1.1 \n"));
  s.setAutoConnect(true);
  EXPECT_EQ(notified, 6);
  // Nothing is cached: the getters read what the store holds.
  EXPECT_EQ(prefs.getBool(QStringLiteral("kill_switch")), true);
  EXPECT_EQ(prefs.getBool(QStringLiteral("reconnect_on_drop_v1")), false);
  EXPECT_EQ(prefs.getString(QStringLiteral("protocol")), QStringLiteral("udp"));
  EXPECT_EQ(prefs.getBool(QStringLiteral("ad_block")), true);
  EXPECT_EQ(prefs.getString(QStringLiteral("custom_dns")), QStringLiteral("1.1.1.1"));
  EXPECT_EQ(prefs.getBool(QStringLiteral("auto_connect_on_launch")), true);
  test::runTask(prefs.setBool(QStringLiteral("kill_switch"), false));
  EXPECT_FALSE(s.killSwitch());
  EXPECT_EQ(u8(s.protocol()), "udp");
  EXPECT_EQ(u8(s.customDns()), "1.1.1.1");

  s.setConnectIntent(true);
  EXPECT_TRUE(s.connectIntent());
  EXPECT_EQ(prefs.getBool(QStringLiteral("connect_intent_v1")), true);
  EXPECT_EQ(notified, 6);
}

TEST_F(SettingsStoreTest, LocaleOverrideNotifiesAfterTheWrite) {
  SettingsStore& s = start({QStringLiteral("en-US")});
  prefs.holdWrites(true);
  detach(s.setLocaleOverride(LocaleTag::parse(QStringLiteral("de-AT"))));
  VirtualClock::flush();
  EXPECT_EQ(prefs.getString(QStringLiteral("locale_override")), QStringLiteral("de"));
  EXPECT_EQ(notified, 0);
  prefs.releaseWrites();
  VirtualClock::flush();
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(s.localeOverride(), (LocaleTag{"de", {}, {}})) << "the language alone, not its region";

  prefs.holdWrites(false);
  test::runTask(s.setLocaleOverride(std::nullopt));
  EXPECT_EQ(notified, 2);
  EXPECT_EQ(prefs.getString(QStringLiteral("locale_override")), QString());
  EXPECT_FALSE(s.localeOverride().has_value());
}

// The stored code is a language alone: no region is made up for it and an unknown one stays.
TEST_F(SettingsStoreTest, LocaleOverrideIsTheLanguageWithNoRegion) {
  SettingsStore& s = start({QStringLiteral("en-US")});
  struct Case {
    const char* stored;
    std::optional<const char*> name;
  } const cases[] = {{"pt", "pt"},   {"zh", "zh"}, {"ru", "ru"},       {"xx", "xx"},        {"pt_BR", "pt"},
                     {" fa ", "fa"}, {"in", "id"}, {"", std::nullopt}, {"  ", std::nullopt}};
  for (const Case& c : cases) {
    test::runTask(prefs.setString(QStringLiteral("locale_override"), QString::fromLatin1(c.stored)));
    const std::optional<LocaleTag> got = s.localeOverride();
    ASSERT_EQ(got.has_value(), c.name.has_value()) << c.stored;
    if (!got) continue;
    EXPECT_EQ(got->name(), QString::fromLatin1(*c.name)) << c.stored;
    EXPECT_TRUE(got->region.isEmpty() && got->script.isEmpty()) << c.stored;
  }
}

TEST_F(SettingsStoreTest, BuiltInTables) {
  std::set<std::string> domains;
  for (const char* d : kRuBypassDomains) {
    EXPECT_EQ(u8(SettingsStore::normalizeDomain(QString::fromLatin1(d))), d);
    domains.insert(d);
  }
  EXPECT_EQ(domains.size(), 104u);

  const std::vector<std::size_t> counts = {6, 29, 14, 7, 11, 5, 19, 2, 12, 6, 8, 4, 3, 4};
  ASSERT_EQ(kRuAppCategories.size(), counts.size());
  std::set<std::string> ids;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    EXPECT_EQ(kRuAppCategories[i].apps.size(), counts[i]) << kRuAppCategories[i].name;
    for (const RuApp& app : kRuAppCategories[i].apps) ids.insert(app.id);
  }
  EXPECT_EQ(ids.size(), 130u);
  const QStringList packages = kRuAppPackages();
  EXPECT_EQ(packages.size(), 130);
  EXPECT_EQ(u8(packages.first()), kRuAppCategories[0].apps[0].id);
}

}  // namespace
}  // namespace zorv
