/*
 * Tests for the remote configuration fetcher: fetching from a TLS gateway, falling back to relays
 * built from node entry addresses, splitting a time budget between them, and loading the cached
 * answer from preferences. The fixture swaps the service's and fetcher's collaborators for a
 * virtual clock, an in-memory preference store, a counted package lookup and a settable locale. It
 * also maps the gateway host to a local fake server through the network policy. Tests start a
 * fetch coroutine, pump the event loop so connections open, then advance virtual time to cross
 * each timeout exactly.
 */
#include "app/config/remote_config_fetch.h"
#include "app/config/remote_config_service.h"
#include "platform/core/errors.h"
#include "platform/core/http_client.h"
#include "platform/core/network_policy.h"
#include "platform/core/preference_store.h"
#include "platform/core/virtual_clock.h"
#include "platform/desktop/package_info.h"
#include "support/fake_http_server.h"
#include "support/fake_tcp_listener.h"
#include "support/net_test_util.h"
#include "support/task_runner.h"
#include "support/test_certs.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace zorv {
namespace {

using test::FakeHttpServer;
using test::FakeResponse;
using test::pumpUntil;
using test::start;

// Milliseconds in one hour, used to age cache timestamps against the virtual clock.
constexpr std::int64_t kHour = 3'600'000;

class RemoteConfigFetchTest : public ::testing::Test {
 protected:
  // The lambdas capture this, so the returned collaborators are only usable while the fixture
  // lives; the clock reads virtual time so cache timestamps and timeouts follow clock.advance().
  RemoteConfigCollaborators collaborators() {
    return RemoteConfigCollaborators{.clock = [this] { return time.clock.nowMs(); },
                                     .log = [this](const QString& line) { logLines << line; },
                                     .registerSecrets = [](const QStringList&) {},
                                     .preferences = &prefs};
  }
  // Runs the preference write to completion before returning, so anything the test calls next
  // already sees the stored value.
  void store(const char* key, const QString& value) {
    test::runTask(prefs.setString(QString::fromLatin1(key), value));
  }
  void store(const char* key, std::int64_t value) {
    test::runTask(prefs.setInt(QString::fromLatin1(key), value));
  }

  // The service is reset before the fetcher so the fetcher's singleton sees the fresh service;
  // each network policy reset clears mappings left by a previous test before the gateway mapping
  // is added.
  void SetUp() override {
    RemoteConfigService::resetForTesting(collaborators());
    RemoteConfigFetch::resetForTesting(
        RemoteConfigFetchCollaborators{.packageInfo = [this]() -> QCoro::Task<PackageInfo> {
                                         // Counted on every call so a test can check that a failed
                                         // lookup is not repeated.
                                         ++packageLookups;
                                         // An empty package makes the lookup throw, which is how
                                         // tests simulate missing package information.
                                         if (!package)
                                           throw StateError(QStringLiteral("no package information"));
                                         co_return *package;
                                       },
                                       .localeName = [this] { return locale; }});
    networkPolicy().resetForTesting();
    networkPolicy().clearMappings();
    // Only loopback is reachable, so every host the fetcher dials must be mapped to a local fake
    // server.
    networkPolicy().setLoopbackOnly(true);
    // The fetcher keeps using the real host name and port 443, while the connection lands on the
    // local TLS server.
    networkPolicy().addMapping(QStringLiteral("api.zorv.example"), 443, QHostAddress(QHostAddress::LocalHost),
                               gateway.port());
    // No relays unless a test lists dialable entry addresses.
    service().entryIps.set(QStringLiteral("lan"), {QStringLiteral("10.0.0.1")});
  }
  // Both singletons and the policy are reset so no configuration, mapping or collaborator leaks
  // into the next test.
  void TearDown() override {
    networkPolicy().resetForTesting();
    RemoteConfigService::resetForTesting();
    RemoteConfigFetch::resetForTesting();
  }

  static RemoteConfigService& service() { return RemoteConfigService::instance(); }
  static RemoteConfigFetch& fetcher() { return RemoteConfigFetch::instance(); }

  // Relays are dialed at port 8080 of their address, as the expected relay URLs show; this
  // redirects one such address to a local port.
  void mapRelay(const QString& ip, quint16 port) {
    networkPolicy().addMapping(ip, 8080, QHostAddress(QHostAddress::LocalHost), port);
  }
  // Tests call this with a blackhole port so the gateway attempt hangs until its timeout fires.
  void gatewayTo(quint16 port) {
    networkPolicy().addMapping(QStringLiteral("api.zorv.example"), 443, QHostAddress(QHostAddress::LocalHost),
                               port);
  }
  // Reports a failure but does not abort if the fetch never completes, and then yields false
  // because no value was set.
  bool finish(const std::shared_ptr<test::Started<bool>>& s) {
    EXPECT_TRUE(pumpUntil([&] { return s->done; }));
    return s->value.value_or(false);
  }

  ScopedVirtualClock time;
  MemoryPreferenceStore prefs;
  QStringList logLines;
  // Version and build here produce b=57 in the query and the cached version "2.4.1+57".
  std::optional<PackageInfo> package = PackageInfo{QStringLiteral("2.4.1"), QStringLiteral("57")};
  int packageLookups = 0;
  // Yields the country "us" in the query unless the service already has a country.
  QString locale = QStringLiteral("en_US.UTF-8");
  // Installs the test CA so the TLS handshake with the fake gateway verifies.
  test::ScopedTrustTestCa trust;
  FakeHttpServer gateway{FakeHttpServer::Options{.tls = true}};
};

// The expected values pin the budget rules: without a budget every source gets 8000 ms; with
// relays the gateway gets half the budget, held between 600 and 8000; without relays it gets the
// whole remainder, even zero or negative. For example 3001 with one relay gives 3001 / 2 = 1500,
// and 1000 with two gives 500, raised to 600.
TEST(RemoteConfigBudget, Arithmetic) {
  struct Gateway {
    std::optional<std::int64_t> remaining;
    int relays;
    std::int64_t expected;
  };
  for (const Gateway& c :
       {Gateway{std::nullopt, 3, 8000}, Gateway{std::nullopt, 0, 8000}, Gateway{1000, 2, 600},
        Gateway{20000, 4, 8000}, Gateway{3001, 1, 1500}, Gateway{30000, 0, 30000}, Gateway{0, 0, 0},
        Gateway{-40, 0, -40}, Gateway{-40, 2, 600}}) {
    EXPECT_EQ(RemoteConfigFetch::gatewayTimeoutMs(c.remaining, c.relays), c.expected)
        << c.remaining.value_or(-1) << "/" << c.relays;
  }
  struct Relay {
    std::int64_t remaining;
    int relays;
    int index;
    std::int64_t expected;
  };
  // A relay gets the remainder divided by the relays still untried, held between 600 and 8000. For
  // example 9000 at index 1 of 4 gives 9000 / 3 = 3000, 1000 at index 0 of 4 gives 250, raised to
  // 600, and 100000 for one relay is cut to 8000.
  for (const Relay& c : {Relay{12000, 4, 0, 3000}, Relay{9000, 4, 1, 3000}, Relay{700, 2, 1, 700},
                         Relay{1000, 4, 0, 600}, Relay{100000, 1, 0, 8000}, Relay{6001, 3, 1, 3000}}) {
    EXPECT_EQ(RemoteConfigFetch::relayTimeoutMs(c.remaining, c.relays, c.index), c.expected) << c.remaining;
  }
}

// A gateway answer is marked with the source "aws", applied, and cached with the virtual time of
// the fetch.
TEST_F(RemoteConfigFetchTest, TrustedGatewayAnswerIsAppliedAndCachedAsReceived) {
  // The double space stays in the body, so an equal cache string shows it was stored byte for byte
  // and not re-serialized.
  const QByteArray body = R"({"tunnel_mtu": 1400,  "cc": "de"})";
  gateway.route("/v1/config", FakeResponse{.body = body});
  EXPECT_TRUE(finish(start(fetcher().fetch())));
  EXPECT_EQ(service().tunnelMtu, 1400);
  EXPECT_EQ(service().configSource, QStringLiteral("aws"));
  EXPECT_EQ(prefs.getString(QStringLiteral("remote_config_cache_v1")), QString::fromUtf8(body));
  EXPECT_EQ(prefs.getInt(QStringLiteral("remote_config_cache_at_v1")), time.clock.nowMs());
  ASSERT_EQ(gateway.requests().size(), 1);
  const auto& request = gateway.requests().first();
  // cc comes from the locale, b from the package build and p is the platform; the body's own "cc"
  // plays no part in the query.
  EXPECT_EQ(request.target, "/v1/config?cc=us&b=57&p=macos");
  // The TLS server name is the gateway host even though the connection goes to loopback.
  EXPECT_EQ(request.serverName, QStringLiteral("api.zorv.example"));
  // No headers are added: nothing beyond HTTP/1.1's own and the HTTP client's neutral values,
  // so neither the device's languages nor cache directives travel with it.
  QList<QByteArray> names;
  // Names are lowercased and sorted so the check ignores header case and order.
  for (const auto& [name, value] : request.headers) names << name.toLower();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (QList<QByteArray>{"accept-encoding", "accept-language", "connection", "host", "user-agent"}));
  for (const auto& [name, value] : kNeutralHeaders)
    EXPECT_EQ(request.header(name), value) << name.constData();
}

// Both hops reach the gateway, and the answer from the redirect target is the one applied.
TEST_F(RemoteConfigFetchTest, TheFetchFollowsRedirects) {
  gateway.route("/v1/config", FakeResponse{.status = 302, .headers = {{"Location", "/v2/config"}}});
  gateway.route("/v2/config", FakeResponse{.body = R"({"tunnel_mtu": 1380})"});
  EXPECT_TRUE(finish(start(fetcher().fetch())));
  EXPECT_EQ(service().tunnelMtu, 1380);
  ASSERT_EQ(gateway.requests().size(), 2);
  EXPECT_EQ(gateway.requests().last().path(), "/v2/config");
}

// Locale "C" yields no country and the empty package makes the build lookup throw, so only p is
// sent and the cached build stays 0.
TEST_F(RemoteConfigFetchTest, QueryWithoutCountryOrBuildIsThePlatformAlone) {
  locale = QStringLiteral("C");
  package.reset();
  gateway.route("/v1/config", FakeResponse{.body = "{}"});
  EXPECT_TRUE(finish(start(fetcher().fetch())));
  EXPECT_EQ(gateway.requests().first().target, "/v1/config?p=macos");
  EXPECT_EQ(RemoteConfigService::_cachedBuild, 0);
  // The failed lookup is not retried.
  EXPECT_TRUE(finish(start(fetcher().fetch())));
  EXPECT_EQ(packageLookups, 1);
}

// With a country already placed by IP, a gateway answer naming another country is expected to
// change neither the country nor the MTU and to stay out of the cache. The fetch still returns
// true with source "aws", so no relay is tried.
TEST_F(RemoteConfigFetchTest, AnswerIgnoredByTheCountryGuardStillCountsAndIsNotCached) {
  service().cc = QStringLiteral("ru");
  service()._placedByIp = true;
  const QString relay = QStringLiteral("203.0.113.1");
  service().entryIps.set(QStringLiteral("A"), {relay});
  FakeHttpServer relayServer;
  mapRelay(relay, relayServer.port());
  gateway.route("/v1/config", FakeResponse{.body = R"({"cc": "de", "tunnel_mtu": 1500})"});

  EXPECT_TRUE(finish(start(fetcher().fetch())));
  EXPECT_EQ(service().configSource, QStringLiteral("aws"));
  EXPECT_EQ(service().cc, QStringLiteral("ru"));
  EXPECT_NE(service().tunnelMtu, 1500);
  EXPECT_FALSE(prefs.contains(QStringLiteral("remote_config_cache_v1")));
  EXPECT_TRUE(relayServer.requests().isEmpty());
}

TEST_F(RemoteConfigFetchTest, OneSecondBudgetWithTwoRelaysStopsAfterTheGateway) {
  test::TcpBlackhole hole;
  gatewayTo(hole.port());
  FakeHttpServer relayServer;
  for (const char* ip : {"203.0.113.1", "203.0.113.2"}) mapRelay(QString::fromLatin1(ip), relayServer.port());
  service().entryIps.set(QStringLiteral("A"), {QStringLiteral("203.0.113.1")});
  service().entryIps.set(QStringLiteral("B"), {QStringLiteral("203.0.113.2")});

  // One second with two relays: the gateway gets 500 ms, raised to the 600 ms floor.
  auto s = start(fetcher().fetch(1000));
  // Real time lets the connection to the blackhole open before virtual time moves.
  test::pumpFor(50);
  time.clock.advance(599);
  EXPECT_FALSE(s->done);
  time.clock.advance(1);  // the gateway's 600 ms are over; 400 ms are left, under the 600 ms floor
  ASSERT_TRUE(s->done);
  EXPECT_FALSE(*s->value);
  test::pumpFor(30);
  // The extra pumping gives a late relay dial time to show up before the count is checked.
  EXPECT_EQ(relayServer.connectionCount(), 0);
}

// Twenty seconds: the gateway's half is 10 s, cut to 8 s, and the 12 s left are split over four
// relays.
TEST_F(RemoteConfigFetchTest, TwentySecondBudgetWithFourRelaysSplitsTheRest) {
  test::TcpBlackhole hole;
  gatewayTo(hole.port());
  FakeHttpServer good;
  good.route("/v1/config", FakeResponse{.body = R"({"tunnel_mtu": 1300})"});
  // Relay order: a1, b1, c1, a2. The first relay is dead, the second answers.
  service().entryIps.set(QStringLiteral("A"), {QStringLiteral("203.0.113.1"), QStringLiteral("203.0.113.4")});
  // SetUp's private "lan" address adds no relay, so A, B and C give exactly the four listed.
  service().entryIps.set(QStringLiteral("B"), {QStringLiteral("203.0.113.2")});
  service().entryIps.set(QStringLiteral("C"), {QStringLiteral("203.0.113.3")});
  mapRelay(QStringLiteral("203.0.113.1"), hole.port());
  mapRelay(QStringLiteral("203.0.113.2"), good.port());

  auto s = start(fetcher().fetch(20000));
  test::pumpFor(50);
  time.clock.advance(7999);
  EXPECT_FALSE(s->done);
  time.clock.advance(1);  // gateway: 8 s (10 s clamped)
  // The dead first relay times out at 3000 ms, after which the second relay is asked and answers.
  time.clock.advance(2999);
  EXPECT_FALSE(s->done);
  EXPECT_TRUE(good.requests().isEmpty());
  time.clock.advance(1);  // first relay: 12000 / 4 = 3 s
  EXPECT_TRUE(finish(s));
  // A relay answer is marked with the source "node" and applied like a gateway answer.
  EXPECT_EQ(service().configSource, QStringLiteral("node"));
  EXPECT_EQ(service().tunnelMtu, 1300);
  EXPECT_EQ(good.requests().first().target, "/v1/config?cc=us&b=57&p=macos");
  // Relays are asked over plain HTTP with the relay's own address and port as Host.
  EXPECT_EQ(good.requests().first().header("Host"), QByteArray("203.0.113.2:8080"));
  // Untrusted: never cached.
  EXPECT_FALSE(prefs.contains(QStringLiteral("remote_config_cache_v1")));
}

// With no dialable relay the gateway gets all 30 s instead of half.
TEST_F(RemoteConfigFetchTest, ThirtySecondBudgetWithoutRelaysGoesWhollyToTheGateway) {
  test::TcpBlackhole hole;
  gatewayTo(hole.port());
  auto s = start(fetcher().fetch(30000));
  test::pumpFor(50);
  time.clock.advance(29999);
  EXPECT_FALSE(s->done);
  time.clock.advance(1);
  ASSERT_TRUE(s->done);
  EXPECT_FALSE(*s->value);
}

// Six addresses across two nodes are cut to four relays, so with the gateway there are five
// sources at 8000 ms each, 40 s in all.
TEST_F(RemoteConfigFetchTest, NoBudgetTriesFiveSourcesEightSecondsEach) {
  test::TcpBlackhole hole;
  gatewayTo(hole.port());
  QStringList relays;
  for (int i = 1; i <= 6; ++i) relays << QStringLiteral("203.0.113.%1").arg(i);
  service().entryIps.set(QStringLiteral("A"), relays.mid(0, 3));
  service().entryIps.set(QStringLiteral("B"), relays.mid(3, 3));
  for (const QString& ip : relays) mapRelay(ip, hole.port());
  EXPECT_EQ(fetcher().verifyProxyBaseUrls().size(), 4);

  auto s = start(fetcher().fetch());
  // Each round pumps so the next source's connection opens, then crosses that source's 8000 ms by
  // its last millisecond.
  for (int source = 1; source <= 5; ++source) {
    test::pumpFor(20);
    time.clock.advance(7999);
    EXPECT_FALSE(s->done) << source;
    time.clock.advance(1);
  }
  ASSERT_TRUE(s->done);
  EXPECT_FALSE(*s->value);
}

// A zero budget with no relays gives the gateway 0 ms, so the fetch fails before any connection is
// made.
TEST_F(RemoteConfigFetchTest, TimeoutAlreadyRunOutFailsTheAttemptAtOnce) {
  gateway.route("/v1/config", FakeResponse{.body = "{}"});
  auto s = start(fetcher().fetch(0));
  ASSERT_TRUE(pumpUntil([&] { return s->done; }));
  EXPECT_FALSE(*s->value);
  test::pumpFor(30);
  EXPECT_EQ(gateway.connectionCount(), 0);
}

// A trusted MTU of 1300 and a cache stamped 42 are set first, so any change from a faulty gateway
// response would be visible.
TEST_F(RemoteConfigFetchTest, GatewayFaultsLeaveConfigurationAndCacheUntouched) {
  service()._apply(Json::parse(R"({"tunnel_mtu": 1300})"), true);
  store("remote_config_cache_v1", QStringLiteral("{\"tunnel_mtu\": 1300}"));
  store("remote_config_cache_at_v1", std::int64_t{42});

  // Far over the 262144-character cap tested below.
  const QByteArray oversize = R"({"tunnel_mtu": 1500, "pad": ")" + QByteArray(300000, 'x') + "\"}";
  struct Case {
    const char* name;
    FakeResponse response;
    std::int64_t advanceMs;  // virtual time to let pass once the request is in
  };
  const Case cases[] = {
      {"array", FakeResponse{.body = R"([{"tunnel_mtu": 1500}])"}, 0},
      {"500", FakeResponse{.status = 500, .body = R"({"tunnel_mtu": 1500})"}, 0},
      {"oversize", FakeResponse{.body = oversize}, 0},
      {"bad json", FakeResponse{.body = R"({"tunnel_mtu": 1500,)"}, 0},
      {"slow head", FakeResponse{.body = R"({"tunnel_mtu": 1500})", .stallBeforeHead = true}, 8000},
      {"slow body", FakeResponse{.body = R"({"tunnel_mtu": 1500})", .stallAfterBodyBytes = 5}, 8000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gateway.route("/v1/config", c.response);
    // Counting requests first lets a stall case wait for its own request, not an earlier case's,
    // before time is advanced.
    const int before = static_cast<int>(gateway.requests().size());
    auto s = start(fetcher().fetch());
    if (c.advanceMs) {
      ASSERT_TRUE(pumpUntil([&] { return gateway.requests().size() > before; }));
      test::pumpFor(30);
      time.clock.advance(c.advanceMs);
    }
    EXPECT_FALSE(finish(s));
    EXPECT_EQ(service().tunnelMtu, 1300);
    EXPECT_EQ(prefs.getString(QStringLiteral("remote_config_cache_v1")),
              QStringLiteral("{\"tunnel_mtu\": 1300}"));
    EXPECT_EQ(prefs.getInt(QStringLiteral("remote_config_cache_at_v1")), 42);
    // Stalled connections are freed so the next case starts on an idle server.
    gateway.releaseStalls();
  }
}

// The cap is 262144 characters: head, padding and the closing two characters add up to exactly
// chars. Since head is ASCII and each é is two UTF-8 bytes, the body is nearly twice as many
// bytes.
TEST_F(RemoteConfigFetchTest, BodyCapCountsDecodedCharacters) {
  // Two-byte characters: the byte count is far over the cap, the character count is what counts.
  auto bodyOf = [](int chars) {
    const QByteArray head = R"({"tunnel_mtu": 1450, "pad": ")";
    const int padding = chars - static_cast<int>(head.size()) - 2;
    return head + QString(QStringLiteral("é")).repeated(padding).toUtf8() + "\"}";
  };
  // Exactly at the cap passes; one character more fails.
  for (const auto& [chars, passes] : {std::pair{262144, true}, std::pair{262145, false}}) {
    gateway.route("/v1/config", FakeResponse{.body = bodyOf(chars)});
    EXPECT_EQ(finish(start(fetcher().fetch())), passes) << chars;
  }
}

TEST_F(RemoteConfigFetchTest, RelayOrderInterleavesNodes) {
  // Clears SetUp's "lan" entry so only the entries below count.
  service().entryIps = NodeIpMap();
  service().entryIps.set(QStringLiteral("A"), {QStringLiteral("203.0.113.1"), QStringLiteral(" 203.0.113.2 "),
                                               QStringLiteral("203.0.113.3")});
  service().entryIps.set(QStringLiteral("LAN"), {QStringLiteral("192.168.1.1")});
  service().entryIps.set(QStringLiteral("B"),
                         {QStringLiteral("198.51.100.1"), QStringLiteral("203.0.113.1")});
  EXPECT_EQ(
      fetcher().verifyProxyBaseUrls(),
      (QStringList{QStringLiteral("http://203.0.113.1:8080"), QStringLiteral("http://198.51.100.1:8080"),
                   QStringLiteral("http://203.0.113.2:8080"), QStringLiteral("http://203.0.113.3:8080")}));

  // Without entry lists the built-in table serves: three nodes, two addresses each, four kept.
  service().entryIps = NodeIpMap();
  const QStringList builtin = fetcher().verifyProxyBaseUrls();
  EXPECT_EQ(builtin.size(), 4);
  for (const QString& url : builtin)
    EXPECT_TRUE(url.startsWith(QStringLiteral("http://")) && url.endsWith(QStringLiteral(":8080")));
}

// Expectations: the country is the last region part after "_" or "-", lowercased, and "zh_Hant_TW"
// skips the script. "C", empty input, a bare language, a non-letter region and "de_DE@euro" all
// give none, while "sr_RS.UTF-8@latin" and the spaced "fa_IR . UTF-8" still give one.
TEST_F(RemoteConfigFetchTest, CountryOfTheDevice) {
  struct Case {
    const char* locale;
    const char* country;
  };
  for (const Case& c : {Case{"en_US.UTF-8", "us"}, Case{"pt-br", "br"}, Case{"zh_Hant_TW", "tw"},
                        Case{"C", ""}, Case{"", ""}, Case{"de_DE@euro", ""}, Case{"sr_RS.UTF-8@latin", "rs"},
                        Case{"x_1A", ""}, Case{"en", ""}, Case{"fa_IR . UTF-8", "ir"}}) {
    EXPECT_EQ(RemoteConfigFetch::countryOfLocale(QString::fromLatin1(c.locale)),
              QString::fromLatin1(c.country))
        << c.locale;
  }
  // Without a service country the locale's is reported; once the service has one, that one wins.
  EXPECT_EQ(fetcher().reportCountry(), QStringLiteral("us"));
  service().cc = QStringLiteral("tr");
  EXPECT_EQ(fetcher().reportCountry(), QStringLiteral("tr"));
}

TEST_F(RemoteConfigFetchTest, BuildNumberAndVersion) {
  package = PackageInfo{QStringLiteral(" 2.4.1 "), QStringLiteral(" 57 ")};
  auto s = start(fetcher()._buildNumber());
  // The fake lookup never suspends, so the task is complete without pumping.
  ASSERT_TRUE(s->done);
  EXPECT_EQ(*s->value, 57);
  EXPECT_EQ(RemoteConfigService::_cachedVersion, QStringLiteral("2.4.1+57"));

  // The service reset clears the version cached by the previous step.
  RemoteConfigService::resetForTesting(collaborators());
  package = PackageInfo{QStringLiteral("2.4.1"), QStringLiteral("nightly")};
  auto odd = start(fetcher()._buildNumber());
  // A non-numeric build gives build number 0 but is kept as text in the version.
  EXPECT_EQ(*odd->value, 0);
  EXPECT_EQ(RemoteConfigService::_cachedVersion, QStringLiteral("2.4.1+nightly"));

  // Without a lookup of its own the fetcher reads what the build recorded.
  RemoteConfigService::resetForTesting(collaborators());
  RemoteConfigFetch::resetForTesting(RemoteConfigFetchCollaborators{.localeName = [] { return QString(); }});
  auto built = start(fetcher()._buildNumber());
  ASSERT_TRUE(built->done);
  EXPECT_EQ(*built->value, desktop::packageInformation().buildNumber.toLongLong());
  EXPECT_GT(*built->value, 0);
  EXPECT_TRUE(RemoteConfigService::_cachedVersion.startsWith(desktop::packageInformation().version + '+'));
}

// cacheAt stores a cache body holding an MTU, a rotation flag, an entry pool and a live route,
// plus a timestamp when one is given.
class RemoteConfigCacheTest : public RemoteConfigFetchTest {
 protected:
  void cacheAt(std::optional<std::int64_t> savedAt) {
    store("remote_config_cache_v1", QStringLiteral(R"({"tunnel_mtu": 1400, "entry_rotate": true,
                                     "entry_pool": {"hk-1": ["5.9.10.11"]},
                                     "live_routes": [{"transport": "reality", "server_id": "hk-1", "ip": "5.9.10.11"}]})"));
    if (savedAt) store("remote_config_cache_at_v1", *savedAt);
  }
};

// Ages of 1 h either way count as fresh, 7 h either way or no timestamp as stale. A stale cache
// still sets the MTU but drops rotation, the pool and live routes.
TEST_F(RemoteConfigCacheTest, StaleCacheLosesRoutesAndPools) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> ageMs;  // none: no timestamp; a negative age is in the future
    bool fresh;
  };
  for (const Case& c : {Case{"1 h old", kHour, true}, Case{"7 h old", 7 * kHour, false},
                        Case{"no timestamp", std::nullopt, false}, Case{"7 h ahead", -7 * kHour, false},
                        Case{"1 h ahead", -kHour, true}}) {
    SCOPED_TRACE(c.name);
    RemoteConfigService::resetForTesting(collaborators());
    // Removed first so the no-timestamp case does not read the previous case's stamp.
    test::runTask(prefs.remove(QStringLiteral("remote_config_cache_at_v1")));
    cacheAt(c.ageMs ? std::optional<std::int64_t>(time.clock.nowMs() - *c.ageMs) : std::nullopt);
    test::runTask(fetcher().loadCache());
    EXPECT_EQ(service().tunnelMtu, 1400);
    EXPECT_EQ(service().entryRotate, c.fresh);
    EXPECT_EQ(service().hasEntryPool, c.fresh);
    EXPECT_EQ(service().liveRoutes.isEmpty(), !c.fresh);
  }
}

TEST_F(RemoteConfigCacheTest, TimestampZeroIsStale) {
  // A stamp of 0 is treated as stale, like a missing one.
  cacheAt(0);
  test::runTask(fetcher().loadCache());
  EXPECT_EQ(service().tunnelMtu, 1400);
  EXPECT_FALSE(service().entryRotate);
}

TEST_F(RemoteConfigCacheTest, PlacedCountryFillsAnEmptyCountry) {
  struct Case {
    const char* stored;
    const char* cc;
  };
  // A stored country is trimmed and lowercased; a three-letter or non-letter value is rejected,
  // and only an accepted one marks the country as placed by IP.
  for (const Case& c : {Case{" DE ", "de"}, Case{"deu", ""}, Case{"d1", ""}}) {
    RemoteConfigService::resetForTesting(collaborators());
    // A cache stamped now, so it is fresh.
    cacheAt(time.clock.nowMs());
    store("remote_config_placed_cc_v1", QString::fromLatin1(c.stored));
    test::runTask(fetcher().loadCache());
    EXPECT_EQ(service().cc, QString::fromLatin1(c.cc)) << c.stored;
    EXPECT_EQ(service()._placedByIp, *c.cc != 0);
  }
}

// Bodies that are not JSON, not an object or empty must not throw; the install key still comes
// from "device_id" and no trusted configuration is marked.
TEST_F(RemoteConfigCacheTest, UnusableCacheIsIgnoredButIdentityStillLoads) {
  store("device_id", QStringLiteral("dev-123"));
  for (const char* body : {"not json", "[1,2]", "\"text\"", ""}) {
    RemoteConfigService::resetForTesting(collaborators());
    store("remote_config_cache_v1", QString::fromLatin1(body));
    EXPECT_NO_THROW(test::runTask(fetcher().loadCache()));
    EXPECT_EQ(service()._installKey, QStringLiteral("dev-123"));
    EXPECT_FALSE(service().hasTrustedConfig) << body;
  }
}

}  // namespace
}  // namespace zorv
