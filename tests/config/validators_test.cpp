#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>
#include <random>

#include "app/config/remote_config_service.h"
#include "app/config/validators.h"
#include "platform/core/text.h"

namespace zorv {
namespace {

QString readFixture(const char* name) {
  QFile f(QStringLiteral(ZORV_TEST_DATA_DIR "/") + QLatin1String(name));
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(f.readAll());
}

// A PEM text around the given DER bytes, wrapped at 64 columns like openssl writes it.
QString pemOf(const QByteArray& der) {
  const QString b64 = base64Encode(der);
  QString out = QStringLiteral("-----BEGIN CERTIFICATE-----\n");
  for (qsizetype i = 0; i < b64.size(); i += 64) out += b64.mid(i, 64) + QLatin1Char('\n');
  return out + QStringLiteral("-----END CERTIFICATE-----");
}

struct Ipv4Case {
  const char* text;
  bool isPublic;
  bool dottedQuad;
};

TEST(Ipv4Predicates, PublicAndDottedQuadKeepTheirOwnRules) {
  const Ipv4Case cases[] = {
      {"8.8.4.4", true, true},
      {"1.2.3.4", true, true},
      {"100.63.255.1", true, true},
      {"192.1.0.1", true, true},
      {"172.15.0.1", true, true},
      {"172.32.0.1", true, true},
      {"198.51.99.1", true, true},
      {"203.0.112.1", true, true},
      {"223.255.255.255", true, true},
      {"198.17.0.1", true, true},
      {"198.20.0.1", true, true},
      // Rejected blocks.
      {"0.1.2.3", false, true},
      {"10.1.2.3", false, true},
      {"127.0.0.1", false, true},
      {"224.0.0.1", false, true},
      {"255.255.255.255", false, true},
      {"100.64.0.1", false, true},
      {"100.127.255.255", false, true},
      {"169.254.1.1", false, true},
      {"172.16.0.1", false, true},
      {"172.31.255.255", false, true},
      {"192.168.1.1", false, true},
      {"192.0.3.7", false, true},
      {"192.0.2.1", false, true},
      {"198.18.0.1", false, true},
      {"198.19.255.1", false, true},
      {"198.51.100.7", false, true},
      {"203.0.113.9", false, true},
      // Spelling: leading zeros pass only the dotted-quad test.
      {"01.2.3.4", false, true},
      {"010.001.002.003", false, true},
      {" 1.2.3.4", false, false},
      {"1.2.3.4 ", false, false},
      {"1.2.3", false, false},
      {"1.2.3.4.5", false, false},
      {"1.2.3.", false, false},
      {"1..3.4", false, false},
      {"+1.2.3.4", false, false},
      {"-1.2.3.4", false, false},
      {"1.2.3.256", false, false},
      {"1.2.3.0004", false, false},
      {"1.2.3.a", false, false},
      {"\u0661.2.3.4", false, false},  // Arabic-Indic digit one
      {"", false, false},
      {"::1", false, false},
  };
  for (const auto& c : cases) {
    const QString text = QString::fromUtf8(c.text);
    EXPECT_EQ(_isPublicIpv4(text), c.isPublic) << c.text;
    EXPECT_EQ(_isDottedQuad(text), c.dottedQuad) << c.text;
    EXPECT_EQ(RemoteConfigService::_isDottedQuad(text), c.dottedQuad) << c.text;
  }
}

TEST(PlausiblePem, RealCertificatePassesTrimmedAndWhole) {
  const QString cert = readFixture("remote_config_cert.pem");
  ASSERT_TRUE(cert.startsWith("-----BEGIN CERTIFICATE-----"));
  EXPECT_EQ(_plausiblePem(cert), cert.trimmed());
  EXPECT_EQ(_plausiblePem("\n  " + cert + "\n\n"), cert.trimmed());
  EXPECT_EQ(Hysteria2Config::_plausiblePem(cert), cert.trimmed());
  // Windows line ends are whitespace inside the body.
  QString crlf = cert.trimmed();
  crlf.replace("\n", "\r\n");
  EXPECT_EQ(_plausiblePem(crlf), crlf);
  // Two certificates: the first must be whole; everything after it is kept.
  const QString two = cert.trimmed() + "\n" + cert.trimmed();
  EXPECT_EQ(_plausiblePem(two), two);
  const QString trailer = cert.trimmed() + "\ntrailing text";
  EXPECT_EQ(_plausiblePem(trailer), trailer);
}

TEST(PlausiblePem, RejectsWhatIsNotOneDerObject) {
  const QString cert = readFixture("remote_config_cert.pem").trimmed();
  ASSERT_FALSE(cert.isEmpty());
  const QByteArray der =
      *base64DecodeStrict(cert.mid(27, cert.indexOf("-----END") - 27).remove(QRegularExpression("\\s")));

  QByteArray truncated = der.left(der.size() - 1);
  QByteArray extra = der + QByteArray(1, '\0');
  QByteArray notSequence = der;
  notSequence[0] = 0x31;
  struct Case {
    const char* name;
    QString text;
    QString expected;
  };
  const QByteArray shortForm = QByteArray::fromHex("30020500");
  const QByteArray longForm1 = QByteArray::fromHex("3081020500");
  const Case cases[] = {
      {"short form", pemOf(shortForm), pemOf(shortForm)},
      {"long form, one length byte", pemOf(longForm1), pemOf(longForm1)},
      {"truncated", pemOf(truncated), ""},
      {"trailing byte", pemOf(extra), ""},
      {"not a SEQUENCE", pemOf(notSequence), ""},
      {"three bytes", pemOf(QByteArray::fromHex("300100")), ""},
      {"zero length bytes", pemOf(QByteArray::fromHex("30800000")), ""},
      {"five length bytes", pemOf(QByteArray::fromHex("3085000000000400")), ""},
      // A length near 2^32 is read in 64 bits and simply does not match the size.
      {"huge length", pemOf(QByteArray::fromHex("3084fffffffa") + QByteArray(4, 'x')), ""},
      {"length bytes beyond the buffer", pemOf(QByteArray::fromHex("30840000")), ""},
      {"empty", "", ""},
      {"blanks", "   \n ", ""},
      {"no begin marker", cert.mid(27), ""},
      {"no end marker", cert.left(cert.indexOf("-----END")), ""},
      {"empty body", "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----", ""},
      {"bad base64", "-----BEGIN CERTIFICATE-----\nMII*BjTCC\n-----END CERTIFICATE-----", ""},
      {"text before begin", "x" + cert, ""},
      {"over 65536 characters", cert + QString(65536, QLatin1Char(' ')) + "x", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(_plausiblePem(c.text), c.expected) << c.name;
}

TEST(PlausiblePem, RandomAndTruncatedInputNeverCrashes) {
  const QString cert = readFixture("remote_config_cert.pem").trimmed();
  std::mt19937 rng(7);
  for (int i = 0; i <= cert.size(); ++i) {
    const QString cut = cert.left(i);
    const QString r = _plausiblePem(cut);
    EXPECT_TRUE(r.isEmpty() || r == cut.trimmed());
  }
  for (int i = 0; i < 2000; ++i) {
    QString t = cert;
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < flips; ++k)
      t[static_cast<qsizetype>(rng() % t.size())] = QChar(static_cast<ushort>(rng() % 128));
    const QString r = _plausiblePem(t);
    EXPECT_TRUE(r.isEmpty() || r == t.trimmed());
  }
}

TEST(HealthProbeUrl, HttpOnAnyIpLiteralHttpsOnlyOnTheResolvers) {
  const QString primary = healthProbeResolverPrimary();
  const QString secondary = healthProbeResolverSecondary();
  ASSERT_TRUE(_isPublicIpv4(primary));
  ASSERT_TRUE(_isPublicIpv4(secondary));
  ASSERT_NE(primary, secondary);
  EXPECT_TRUE(isValidHealthProbeUrl(defaultHealthProbeUrl()));
  EXPECT_TRUE(defaultHealthProbeUrl().endsWith("/generate_204"));

  struct Case {
    QString url;
    bool valid;
  };
  const Case cases[] = {
      {"http://10.0.0.1/generate_204", true},
      {"http://203.0.113.5:8080/x", true},
      {"  http://1.2.3.4/generate_204  ", true},
      {"http://[2001:db8::1]/generate_204", true},
      {"https://" + primary + "/generate_204", true},
      {"https://" + secondary + "/generate_204", true},
      {"https://" + secondary + ":443/generate_204", true},
      {"https://9.9.9.9/generate_204", false},
      {"https://[2001:db8::1]/generate_204", false},
      {"http://example.com/generate_204", false},
      {"https://example.com/generate_204", false},
      {"http://1.2.3/generate_204", false},
      {"http://01.2.3.4/", false},
      {"ftp://1.2.3.4/", false},
      {"//1.2.3.4/", false},
      {"1.2.3.4", false},
      {"", false},
      {"http://", false},
      {"http://1.2.3.4:99999/", false},
      {"http://[::1/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValidHealthProbeUrl(c.url), c.valid) << c.url.toStdString();
    EXPECT_EQ(RemoteConfigService::isValidHealthProbeUrl(c.url), c.valid) << c.url.toStdString();
  }
}

TEST(PayloadProbeHost, TwoOrMoreLabels) {
  struct Case {
    QString host;
    bool valid;
  };
  const Case cases[] = {
      {"cdn.zorv.example", true},
      {" CDN.Zorv.Example ", true},
      {"1.2.3.4", true},
      {"a-b.c", true},
      {"localhost", false},
      {"-a.com", false},
      {"a-.com", false},
      {"a..com", false},
      {"a.com.", false},
      {"a_b.com", false},
      {"", false},
      {QString(250, 'a') + ".com", false},
      {QString(249, 'a') + ".com", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RemoteConfigService::isValidPayloadProbeHost(c.host), c.valid) << c.host.toStdString();
}

TEST(HostNamePattern, LowerCaseLabelsAndAlphabeticTld) {
  struct Case {
    QString host;
    bool valid;
  };
  const QString label63(63, 'a');
  const Case cases[] = {
      {"front.cdn.example", true},
      {"a.bc", true},
      {"x1-y.example", true},
      {label63 + ".com", true},
      {QString(64, 'a') + ".com", false},
      {"Front.example", false},
      {"example", false},
      {"a.c", false},
      {"a.c0m", false},
      {"1.2.3.4", false},
      {"-a.com", false},
      {"a-.com", false},
      {"a..com", false},
      {"", false},
      // 4 x 63 + dots + "com" = 256 characters: over the 253 limit.
      {label63 + "." + label63 + "." + label63 + "." + label63 + ".com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidHostName(c.host), c.valid) << c.host.toStdString();
}

TEST(IpLiteral, FullQuadsAndIpv6) {
  EXPECT_TRUE(isIpLiteral("10.0.0.1"));
  EXPECT_TRUE(isIpLiteral("2001:db8::1"));
  EXPECT_TRUE(isIpLiteral("::"));
  EXPECT_FALSE(isIpLiteral("1.2.3"));
  EXPECT_FALSE(isIpLiteral("01.2.3.4"));
  EXPECT_FALSE(isIpLiteral("host.example"));
  EXPECT_FALSE(isIpLiteral("2001:db8::zz"));
}

// Random short texts over the characters that matter: nothing throws, and the IPv4 tests
// keep their ordering (every public address is a dotted quad and an IP literal).
TEST(ValidatorsFuzz, RandomTextsKeepTheInvariants) {
  std::mt19937 rng(1234);
  const QString alphabet = QStringLiteral("0123456789.:/[]@ -abcxyzHTPS\u00e9\n");
  const QStringList prefixes = {"", "http://", "https://", "-----BEGIN CERTIFICATE-----"};
  for (int i = 0; i < 20000; ++i) {
    QString t = prefixes[static_cast<qsizetype>(rng() % prefixes.size())];
    for (unsigned n = rng() % 18; n > 0; --n) t += alphabet[static_cast<qsizetype>(rng() % alphabet.size())];
    if (_isPublicIpv4(t)) {
      EXPECT_TRUE(_isDottedQuad(t)) << t.toStdString();
      EXPECT_TRUE(isIpLiteral(t)) << t.toStdString();
    }
    if (isValidHostName(t)) {
      EXPECT_TRUE(isValidPayloadProbeHost(t)) << t.toStdString();
    }
    (void)isValidHealthProbeUrl(t);
    (void)_plausiblePem(t);
  }
}

}  // namespace
}  // namespace zorv
