#include "platform/core/errors.h"
#include "platform/core/network_policy.h"
#include "support/net_test_util.h"

#include <gtest/gtest.h>

#include <random>

namespace zorv {
namespace {

using test::start;

const QHostAddress kLoop(QHostAddress::LocalHost);

class NetworkPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _savedOnly = qgetenv("ZORV_LOOPBACK_ONLY");
    _savedMap = qgetenv("ZORV_NET_MAP");
  }
  void TearDown() override {
    qputenv("ZORV_LOOPBACK_ONLY", _savedOnly);
    qputenv("ZORV_NET_MAP", _savedMap);
    networkPolicy().resetForTesting();
  }
  NetworkPolicy policy;

 private:
  QByteArray _savedOnly;
  QByteArray _savedMap;
};

TEST_F(NetworkPolicyTest, ParsesTheMapText) {
  const auto map = NetworkPolicy::parseMap(
      QStringLiteral(" API.Zorv.Example.:443=127.0.0.1:18443, 203.0.113.5:8080=127.0.0.2:18080;"
                     "[2001:db8::1]:443=[::1]:9443\nstun.zorv.example:19302=127.0.0.3:40000"));
  ASSERT_EQ(map.size(), 4u);
  EXPECT_EQ(map[0].host, QStringLiteral("api.zorv.example"));
  EXPECT_EQ(map[0].port, 443);
  EXPECT_EQ(map[0].target, kLoop);
  EXPECT_EQ(map[0].targetPort, 18443);
  EXPECT_EQ(map[1].host, QStringLiteral("203.0.113.5"));
  EXPECT_EQ(map[2].host, QStringLiteral("2001:db8::1"));
  EXPECT_EQ(map[2].target, QHostAddress(QHostAddress::LocalHostIPv6));
  EXPECT_EQ(map[3].targetPort, 40000);

  // A later entry for the same destination replaces the earlier one.
  const auto twice =
      NetworkPolicy::parseMap(QStringLiteral("a.example:80=127.0.0.1:1,a.example:80=127.0.0.1:2"));
  ASSERT_EQ(twice.size(), 1u);
  EXPECT_EQ(twice[0].targetPort, 2);
}

TEST_F(NetworkPolicyTest, RejectsBadMapEntries) {
  for (const char* bad :
       {"a.example:80", "a.example:80=10.0.0.1:80", "a.example:80=example.com:80", "a.example=127.0.0.1:80",
        "a.example:0=127.0.0.1:80", "a.example:70000=127.0.0.1:80", "a.example:80=127.0.0.1:",
        "2001:db8::1:443=127.0.0.1:80", ":80=127.0.0.1:80", "a.example:8x=127.0.0.1:80"}) {
    EXPECT_THROW(NetworkPolicy::parseMap(QString::fromLatin1(bad)), FormatError) << bad;
  }
  EXPECT_THROW(
      policy.addMapping(QStringLiteral("a.example"), 80, QHostAddress(QStringLiteral("192.0.2.1")), 80),
      ArgumentError);
}

TEST_F(NetworkPolicyTest, RoutesByTheTable) {
  policy.setLoopbackOnly(true);
  policy.addMapping(QStringLiteral("api.zorv.example"), 443, kLoop, 18443);
  policy.addMapping(QStringLiteral("203.0.113.5"), 8080, QHostAddress(QStringLiteral("127.0.0.2")), 18080);

  struct Case {
    const char* host;
    quint16 port;
    const char* toHost;  // nullptr: refused
    quint16 toPort;
    NetErrorKind refusal;
  };
  const Case cases[] = {
      {"api.zorv.example", 443, "127.0.0.1", 18443, {}},
      {"API.zorv.example.", 443, "127.0.0.1", 18443, {}},
      {"203.0.113.5", 8080, "127.0.0.2", 18080, {}},
      {"127.0.0.1", 5555, "127.0.0.1", 5555, {}},
      {"127.9.9.9", 80, "127.9.9.9", 80, {}},
      {"::1", 80, "::1", 80, {}},
      {"localhost", 80, "127.0.0.1", 80, {}},
      {"api.zorv.example", 80, nullptr, 0, NetErrorKind::Lookup},  // mapped only on 443
      {"example.com", 443, nullptr, 0, NetErrorKind::Lookup},
      {"203.0.113.5", 8081, nullptr, 0, NetErrorKind::Connect},
      {"8.8.8.8", 53, nullptr, 0, NetErrorKind::Connect},
      {"[2001:db8::5]", 443, nullptr, 0, NetErrorKind::Connect},
      {"", 80, nullptr, 0, NetErrorKind::Lookup},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    if (c.toHost) {
      const NetRoute r = policy.route(QString::fromLatin1(c.host), c.port);
      EXPECT_EQ(r.host, QString::fromLatin1(c.toHost));
      EXPECT_EQ(r.port, c.toPort);
    } else {
      try {
        policy.route(QString::fromLatin1(c.host), c.port);
        ADD_FAILURE() << "not refused";
      } catch (const NetError& e) {
        EXPECT_EQ(e.kind(), c.refusal);
      }
    }
  }
}

TEST_F(NetworkPolicyTest, WithoutLoopbackOnlyUnmappedDestinationsPassThrough) {
  policy.setLoopbackOnly(false);
  policy.addMapping(QStringLiteral("api.zorv.example"), 443, kLoop, 18443);
  EXPECT_EQ(policy.route(QStringLiteral("api.zorv.example"), 443).port, 18443);
  EXPECT_EQ(policy.route(QStringLiteral("example.com"), 443).host, QStringLiteral("example.com"));
  EXPECT_EQ(policy.route(QStringLiteral("192.0.2.1"), 80).host, QStringLiteral("192.0.2.1"));
}

TEST_F(NetworkPolicyTest, ResolvesFromTheTableAndTheAddressKeepsThePortMapping) {
  policy.setLoopbackOnly(true);
  policy.addMapping(QStringLiteral("stun.zorv.example"), 19302, QHostAddress(QStringLiteral("127.0.0.7")),
                    40000);

  auto resolved = start(policy.resolve(QStringLiteral("stun.zorv.example")));
  ASSERT_TRUE(resolved->done);
  ASSERT_EQ(resolved->value->size(), 1);
  const QHostAddress address = resolved->value->first();
  EXPECT_EQ(address, QHostAddress(QStringLiteral("127.0.0.7")));
  // The address the table gave out still reaches the mapped port.
  const NetRoute r = policy.route(address.toString(), 19302);
  EXPECT_EQ(r.port, 40000);

  auto literal = start(policy.resolve(QStringLiteral("192.0.2.44")));
  ASSERT_TRUE(literal->done);
  EXPECT_EQ(literal->value->first(), QHostAddress(QStringLiteral("192.0.2.44")));
}

TEST_F(NetworkPolicyTest, LoopbackOnlyRefusesAnUnmappedPublicNameWithoutAnyLookup) {
  policy.setLoopbackOnly(true);
  auto s = start(policy.resolve(QStringLiteral("stun.l.example.com")));
  // Answered before the event loop ran once: the system resolver (asynchronous) was never asked.
  ASSERT_TRUE(s->done);
  EXPECT_EQ(s->errorKind(), NetErrorKind::Lookup);
}

TEST_F(NetworkPolicyTest, ReadsTheEnvironment) {
  qputenv("ZORV_LOOPBACK_ONLY", "1");
  qputenv("ZORV_NET_MAP", "api.zorv.example:443=127.0.0.1:18443");
  NetworkPolicy fromEnv;
  EXPECT_TRUE(fromEnv.loopbackOnly());
  ASSERT_EQ(fromEnv.mappings().size(), 1u);
  EXPECT_EQ(fromEnv.route(QStringLiteral("api.zorv.example"), 443).port, 18443);

  qputenv("ZORV_LOOPBACK_ONLY", "0");
  qputenv("ZORV_NET_MAP", "not a map");
  fromEnv.resetForTesting();
  EXPECT_FALSE(fromEnv.loopbackOnly());
  EXPECT_TRUE(fromEnv.mappings().empty());
}

TEST_F(NetworkPolicyTest, TheTestSuiteRunsLoopbackOnly) {
  // CTest sets this for every test executable; the process-wide policy must have picked it up.
  if (qgetenv("ZORV_LOOPBACK_ONLY") != "1") GTEST_SKIP() << "run outside CTest";
  networkPolicy().resetForTesting();
  EXPECT_TRUE(networkPolicy().loopbackOnly());
}

TEST_F(NetworkPolicyTest, MapParserSurvivesRandomAndTruncatedText) {
  std::mt19937 rng(7);
  const QString alphabet = QStringLiteral("abc.:=[]0123456789,; \n-127.0.0.1:80=");
  const QString good = QStringLiteral("api.zorv.example:443=127.0.0.1:18443,[::1]:80=[::1]:81");
  for (int i = 0; i < 3000; ++i) {
    QString text;
    if (i < good.size()) {
      text = good.left(i);
    } else {
      const int len = static_cast<int>(rng() % 40);
      for (int k = 0; k < len; ++k) text += alphabet[static_cast<int>(rng() % alphabet.size())];
    }
    try {
      for (const auto& m : NetworkPolicy::parseMap(text))
        EXPECT_TRUE(m.target.isLoopback()) << text.toStdString();
    } catch (const FormatError&) {
    }
  }
}

}  // namespace
}  // namespace zorv
