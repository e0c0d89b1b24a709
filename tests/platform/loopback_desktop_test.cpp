#include "platform/core/extra_ca.h"
#include "platform/core/network_policy.h"
#include "platform/desktop/unified_log.h"
#include "platform/desktop/url_opener.h"

#include "support/test_certs.h"

#include <QSslConfiguration>
#include <gtest/gtest.h>

namespace zorv {
namespace {

// Restores the policy, the TLS defaults and ZORV_TRUST_CA after each case.
class LoopbackDesktopTest : public testing::Test {
 protected:
  void TearDown() override {
    QSslConfiguration::setDefaultConfiguration(tls);
    qunsetenv("ZORV_TRUST_CA");
    networkPolicy().resetForTesting();
  }
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
};

TEST_F(LoopbackDesktopTest, UrlOpenerOpensNothingInLoopbackOnlyModeAndLogsNoPath) {
  networkPolicy().setLoopbackOnly(true);
  desktop::LogCapture log;
  desktop::QtUrlOpener opener;
  EXPECT_FALSE(opener.open(QUrl(QStringLiteral("https://bot.zorv.example/start?token=secret-token-9"))));
  ASSERT_EQ(log.lines().size(), 1);
  EXPECT_TRUE(log.lines()[0].contains(QStringLiteral("https://bot.zorv.example")))
      << log.lines()[0].toStdString();
  EXPECT_FALSE(log.lines()[0].contains(QStringLiteral("secret-token-9")));
  EXPECT_FALSE(log.lines()[0].contains(QStringLiteral("/start")));
}

TEST_F(LoopbackDesktopTest, AnExtraCaIsTrustedOnlyWhenSetAndLoopbackOnly) {
  const auto hasTestCa = [] {
    return QSslConfiguration::defaultConfiguration().caCertificates().contains(test::testCaCertificate());
  };
  const struct {
    const char* name;
    bool loopbackOnly;
    const char* file;
    bool trusted;
  } cases[] = {
      {"set, loopback-only", true, "tls/ca.pem", true},
      {"set, open network", false, "tls/ca.pem", false},
      {"unset", true, nullptr, false},
      {"not a certificate", true, "engine/plain_reality.json", false},
  };
  for (const auto& c : cases) {
    QSslConfiguration::setDefaultConfiguration(tls);
    ASSERT_FALSE(hasTestCa()) << c.name;
    networkPolicy().setLoopbackOnly(c.loopbackOnly);
    if (c.file)
      qputenv("ZORV_TRUST_CA", test::testDataPath(QString::fromLatin1(c.file)).toUtf8());
    else
      qunsetenv("ZORV_TRUST_CA");
    EXPECT_EQ(trustExtraCaFromEnvironment(), c.trusted) << c.name;
    EXPECT_EQ(hasTestCa(), c.trusted) << c.name;
  }
}

}  // namespace
}  // namespace zorv
