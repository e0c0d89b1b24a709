#include "app/config/remote_config_service.h"
#include "app/engine/tunnel_options.h"
#include "platform/core/preference_store.h"

#include "support/singbox_format_checker.h"
#include "support/remote_config_reset.h"

#include <gtest/gtest.h>

#include <random>

namespace zorv {
namespace {

TEST(TunnelOptions, DefaultRecord) {
  const TunnelOptions& d = kDefaultTunnelOptions;
  EXPECT_EQ(d.protocol, "auto");
  EXPECT_FALSE(d.adBlock);
  EXPECT_TRUE(d.customDns.isEmpty());
  EXPECT_FALSE(d.killSwitch);
  EXPECT_TRUE(d.reconnectOnDrop);
  EXPECT_TRUE(d.transport.isEmpty());
  EXPECT_TRUE(d.transportEndpoint.isEmpty());
  EXPECT_TRUE(d.deviceCredential.isEmpty());
  EXPECT_TRUE(d.cdnGroupLink.isEmpty());
  EXPECT_FALSE(d.pinned);
  EXPECT_TRUE(d.readyTransports.isEmpty());
  EXPECT_FALSE(d.realityStillCandidate);
  EXPECT_FALSE(d.singBoxDnsHost());
}

TEST(UsableDnsHost, Table) {
  const struct {
    const char* text;
    bool usable;
  } cases[] = {
      {"1.1.1.1", true},
      {"  8.8.4.4\t", true},
      {"255.255.255.255", true},
      {"010.1.1.1", true},  // one to three digits; leading zeros pass
      {"1.2.3.256", false},
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {"+1.2.3.4", false},
      {"1.2.3.4:53", false},
      {"1..2.3", false},
      {"2001:db8::1", true},
      {"[2001:db8::1]", true},
      {"::", true},
      {"fe80::1:2:3:4:5:6:7:8:9", true},  // loose: the group count is not checked
      {"1::2::3", false},
      {"2001:db8::12345", false},
      {"2001:db8::g", false},
      {"[2001:db8::1", false},
      {"dns.google", true},
      {"Dns.Example.COM", true},  // capitals are fine here
      {"a-b.example", true},
      {"-a.example", false},
      {"a-.example", false},
      {"dns", false},
      {"localhost", false},
      {"example.c0m", false},
      {"under_score.example", false},
      {"", false},
      {"   ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isUsableDnsHost(QString::fromUtf8(c.text)), c.usable) << c.text;

  const QString label63(63, u'a');
  EXPECT_TRUE(isUsableDnsHost(label63 + ".example"));
  EXPECT_FALSE(isUsableDnsHost(label63 + "a.example"));
  QString long254;
  while (long254.size() < 250) long254 += "abcdefghi.";
  long254 = long254.left(250) + "x.io";  // 254 characters
  ASSERT_EQ(long254.size(), 254);
  EXPECT_FALSE(isUsableDnsHost(long254));
  EXPECT_TRUE(isUsableDnsHost(long254.mid(1)));
}

TEST(SingBoxDnsHost, Table) {
  const struct {
    const char* customDns;
    const char* host;  // nullptr: nothing, the engine's built-in resolver is used
  } cases[] = {
      {"", nullptr},
      {"   ", nullptr},
      {" 9.9.9.9 ", "9.9.9.9"},
      {"dns.example.net", "dns.example.net"},
      {"https://dns.example.net:8443/dns-query", "dns.example.net"},
      {"https://Dns.Example.Net/q?x=1", "dns.example.net"},
      {"https://[2606:4700::1111]/dns-query", "2606:4700::1111"},
      {"[2606:4700::1111]", "[2606:4700::1111]"},
      {"https://1.1.1.1/dns-query", "1.1.1.1"},
      {"https://", nullptr},
      {"https:///dns-query", nullptr},
      {"https://bad host/", nullptr},
      {"https://dnsonly/", nullptr},
      {"1.1.1.1:53", nullptr},
      {"1.2.3.300", nullptr},
      {"resolver", nullptr},
      {"1::2::3", nullptr},
  };
  for (const auto& c : cases) {
    TunnelOptions o;
    o.customDns = QString::fromUtf8(c.customDns);
    const std::optional<QString> got = o.singBoxDnsHost();
    if (c.host)
      EXPECT_EQ(got.value_or("<nothing>"), QString::fromUtf8(c.host)) << c.customDns;
    else
      EXPECT_FALSE(got) << c.customDns << " gave " << got->toStdString();
  }
}

// The custom DNS setting is user text: random and truncated text never crashes the checks.
TEST(SingBoxDnsHost, RandomTextNeverCrashes) {
  const QString alphabet = QString::fromUtf8("htps:/[]0123456789abcdefABCDEF.-_: \t%@?#\xC3\xA9");
  std::mt19937 rng(7);
  int usable = 0;
  for (int round = 0; round < 5000; ++round) {
    TunnelOptions o;
    const int len = int(rng() % 40);
    if (rng() % 3 == 0) o.customDns = "https://";
    for (int i = 0; i < len; ++i) o.customDns += alphabet[qsizetype(rng() % quint32(alphabet.size()))];
    if (const std::optional<QString> host = o.singBoxDnsHost()) {
      ++usable;
      EXPECT_TRUE(isUsableDnsHost(*host)) << o.customDns.toStdString();
    }
  }
  EXPECT_GT(usable, 0);
  EXPECT_FALSE(isUsableDnsHost(QString(100000, u'a')));
  EXPECT_FALSE(isUsableDnsHost(QString(200, u'.') + "com"));
}

class TunInbound : public ::testing::Test {
 protected:
  void SetUp() override { test::resetRemoteConfig(store, true); }
  void TearDown() override { RemoteConfigService::resetForTesting(); }
  MemoryPreferenceStore store;
};

TEST_F(TunInbound, GoldenWithTheDefaultConfiguration) {
  const Json inbound = TunnelConfig(RemoteConfigService::instance()).toSingBoxInbound();
  EXPECT_EQ(inbound.dump(),
            R"({"type":"tun","tag":"tun-in","address":["172.19.0.1/30"],"mtu":1280,"auto_route":true,)"
            R"("strict_route":true,"stack":"gvisor"})");
  EXPECT_TRUE(test::isValidSingBoxInbound(inbound));
}

TEST_F(TunInbound, FollowsTheConfiguredMtu) {
  RemoteConfigService& service = RemoteConfigService::instance();
  const TunnelConfig config(service);
  service._apply(Json::parse(R"({"tunnel_mtu": 1400})"));
  EXPECT_EQ(config.toSingBoxInbound()["mtu"], 1400);
  service._apply(Json::parse(R"({"tunnel_mtu": 20000})"));
  EXPECT_EQ(config.toSingBoxInbound()["mtu"], 9000);
  EXPECT_TRUE(test::isValidSingBoxInbound(config.toSingBoxInbound()));
  EXPECT_EQ(TunnelConfig().toSingBoxInbound()["mtu"], 1280);
}

}  // namespace
}  // namespace zorv
