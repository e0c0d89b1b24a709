#include <gtest/gtest.h>

#include <QRandomGenerator>
#include <algorithm>
#include <string>
#include <vector>

#include "app/config/connect_log.h"
#include "platform/core/regex.h"
#include "platform/core/virtual_clock.h"

namespace zorv {
namespace {

std::string u8(const QString& s) {
  return s.toStdString();
}

// A distinct key per index: numbers fold, so the index is spelled in letters.
QString lettersOf(int i) {
  QString out;
  do {
    out.prepend(QChar(u'a' + i % 26));
    i /= 26;
  } while (i > 0);
  return out;
}

class ConnectLogTest : public ::testing::Test {
 protected:
  void SetUp() override { ConnectLog::resetForTesting(); }
  void TearDown() override { ConnectLog::resetForTesting(); }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const QString& l : ConnectLog::dump().split(u'\n', Qt::SkipEmptyParts)) out.push_back(u8(l));
    return out;
  }
  ScopedVirtualClock time;
};

struct RedactCase {
  const char* name;
  const char* input;
  const char* expected;
};

TEST_F(ConnectLogTest, RedactionRulesInOrder) {
  const RedactCase cases[] = {
      {"lookup verb, any case, trailing dot", "LOOKUP Api.Example.COM. failed", "LOOKUP <host> failed"},
      {"dns exchange", "dns exchange failed for cdn.zorv.example: timeout",
       "dns exchange failed for <host>: timeout"},
      {"no such host", "dial: no such host: edge-1.zorv.example", "dial: no such host: <host>"},
      {"resolve", "Resolve  a.b", "Resolve <host>"},
      {"single label is not a host", "lookup localhost", "lookup localhost"},
      {"mac", "iface aa:BB:cc:00:11:22 up", "iface <mac> up"},
      {"share link whole", "link vless://id@1.2.3.4:443?pbk=abc&sid=1#hk end", "link <link> end"},
      {"link before user info", "ss://user:pass@host:8388 next", "<link> next"},
      {"hysteria link", "hysteria2://pw@h:1/?obfs=x", "<link>"},
      {"user info in url", "GET https://user:pa55@api.zorv.example/v1",
       "GET https://<userinfo>@api.zorv.example/v1"},
      {"jwt", "session eyJhbGciOi.eyJzdWIiOjF9.sig_-x ok", "session <jwt> ok"},
      {"bearer", "authorization: bearer abc.DEF-gh ok", "authorization: Bearer <token> ok"},
      {"short bearer stays", "bearer abc", "bearer abc"},
      {"quoted name and value", "{\"password\": \"hunter 2\"}", "{password=<redacted>}"},
      {"quoted value with colon", "key: \"x y\"", "key=<redacted>"},
      {"quoted sid", "sid=\"abc\"", "sid=<redacted>"},
      {"unquoted name=value", "token=abc;next pwd = s3cret", "token=<redacted>;next pwd=<redacted>"},
      {"unquoted stops at bracket", "(auth=xyz) done", "(auth=<redacted>) done"},
      {"sid unquoted", "reality sid=ab12 ok", "reality sid=<redacted> ok"},
      {"short_id with colon", "short_id: 0a1b", "short_id=<redacted>"},
      {"PBK upper case", "PBK=Zm9v", "PBK=<redacted>"},
      {"uuid before hex", "user 123e4567-e89b-12d3-a456-426614174000 ok", "user <uuid> ok"},
      {"16 hex", "digest 0123456789abcdef end", "digest <hex> end"},
      {"15 hex stays", "digest 0123456789abcde end", "digest 0123456789abcde end"},
      {"hex before b64", "sha 0123456789abcdef0123456789abcdef01234567", "sha <hex>"},
      {"24 letters stay", "word abcdefghijklmnopqrstuvwx end", "word abcdefghijklmnopqrstuvwx end"},
      {"24 with a digit", "word abcdefghijk1mnopqrstuvwx end", "word <b64> end"},
      {"b64 with padding", "blob QUJDREVGR0hJSktMTU5PUFFSU1RVVldY1Q== end", "blob <b64> end"},
      {"b64 needs a clean left edge", "x-abcdefghijklmnopqrst9", "x-<b64>"},
      {"10/8", "route 10.1.2.3", "route <private-ip>"},
      {"192.168/16", "gw 192.168.0.1:53", "gw <private-ip>:53"},
      {"169.254/16", "ll 169.254.7.7", "ll <private-ip>"},
      {"172.16/12 low", "a 172.16.0.1", "a <private-ip>"},
      {"172.16/12 high", "a 172.31.255.255", "a <private-ip>"},
      {"172.32 stays", "a 172.32.0.1", "a 172.32.0.1"},
      {"100.64/10 low", "cgnat 100.64.0.1", "cgnat <private-ip>"},
      {"100.64/10 high", "cgnat 100.127.1.1", "cgnat <private-ip>"},
      {"100.128 stays", "public 100.128.0.1", "public 100.128.0.1"},
      {"public stays", "entry 203.0.113.9", "entry 203.0.113.9"},
  };
  for (const RedactCase& c : cases) {
    EXPECT_EQ(u8(ConnectLog::redact(QString::fromUtf8(c.input))), c.expected) << c.name;
  }
}

TEST_F(ConnectLogTest, RegisteredSecrets) {
  ConnectLog::registerSecrets({QStringLiteral("  longsecretvalue  "), QStringLiteral("seven77"),
                               QStringLiteral("longsecret"), QStringLiteral("longsecretvalue")});
  // Longest first: the longer value goes whole, not as "<secret>value".
  EXPECT_EQ(u8(ConnectLog::redact(QStringLiteral("a longsecretvalue b longsecret c"))),
            "a <secret> b <secret> c");
  EXPECT_EQ(u8(ConnectLog::redact(QStringLiteral("x seven77 y"))), "x seven77 y");
  EXPECT_EQ(u8(ConnectLog::redact(QStringLiteral("LONGSECRET"))), "LONGSECRET");

  ConnectLog::registerSecrets({QStringLiteral("othersecret")});
  EXPECT_EQ(u8(ConnectLog::redact(QStringLiteral("longsecret othersecret"))), "longsecret <secret>");
}

TEST_F(ConnectLogTest, SizeCapKeepsSurrogatePairsWhole) {
  const QString marker = QStringLiteral("\n\u2026 [truncated for sharing]");
  const qsizetype cap = 1'048'576;
  QString plain(cap + 10, u' ');
  EXPECT_EQ(ConnectLog::redact(plain), QString(cap, u' ') + marker);
  EXPECT_EQ(ConnectLog::redact(QString(cap, u' ')), QString(cap, u' '));

  // A pair that straddles the cap is left out entirely.
  QString straddling =
      QString(cap - 1, u' ') + QString::fromUtf8("\xF0\x9F\x98\x80") + QStringLiteral("tail");
  EXPECT_EQ(ConnectLog::redact(straddling), QString(cap - 1, u' ') + marker);

  // A registered secret cut in two by the cap must not leave its first half in the clear.
  ConnectLog::registerSecrets({QStringLiteral("hunter2-secret-value")});
  const QString cut = QString(cap - 5, u' ') + QStringLiteral("hunter2-secret-value tail");
  const QString redacted = ConnectLog::redact(cut);
  EXPECT_FALSE(redacted.contains(QStringLiteral("hunte")));
  EXPECT_TRUE(redacted.contains(QStringLiteral("<sec")));
}

TEST_F(ConnectLogTest, StampsRoundHalfUpAndNeverGoNegative) {
  ConnectLog::add(QStringLiteral("dial: first"));
  time.clock.advance(250);
  ConnectLog::add(QStringLiteral("dial: second"));
  time.clock.advance(12'345 - 250);
  ConnectLog::add(QStringLiteral("dial: third"));
  time.clock.advance(49);
  ConnectLog::add(QStringLiteral("dial: fourth"));
  time.clock.jumpWall(-60'000);
  ConnectLog::add(QStringLiteral("dial: fifth"));
  EXPECT_EQ(lines(),
            (std::vector<std::string>{"+0.0s dial: first", "+0.3s dial: second", "+12.3s dial: third",
                                      "+12.4s dial: fourth", "+0.0s dial: fifth"}));
}

TEST_F(ConnectLogTest, RepeatsFoldWithFirstNumbersAndBothStamps) {
  for (int i = 0; i < 3; ++i) {
    ConnectLog::add(QStringLiteral("probe: ok 41ms"));
    time.clock.advance(1000);
  }
  EXPECT_EQ(u8(ConnectLog::dump()), "+0.0s\u2192+2.0s probe: ok 41ms \u00D73");

  ConnectLog::resetForTesting();
  ConnectLog::add(QStringLiteral("chain: 212ms via 10.5"));
  time.clock.advance(1000);
  ConnectLog::add(QStringLiteral("chain: 87ms via 4"));
  EXPECT_EQ(u8(ConnectLog::dump()), "+0.0s\u2192+1.0s chain: 212ms via 10.5 \u00D72");
}

// Two lines fold exactly when they read the same with every number ("7", "10.5") as "#":
// random lines of digits, dots and other characters, folded or not as the pattern says.
TEST_F(ConnectLogTest, LinesFoldExactlyWhenOnlyTheirNumbersDiffer) {
  const Regex number(QStringLiteral("\\d+(?:\\.\\d+)?"));
  const QString alphabet = QStringLiteral("12.. x\u0663\u00B2");
  QRandomGenerator rng(20261213);
  const auto randomLine = [&] {
    QString line = QStringLiteral("fold: ");
    for (int i = 0, n = rng.bounded(12); i < n; ++i) line += alphabet[rng.bounded(alphabet.size())];
    return line;
  };
  int folded = 0;
  for (int round = 0; round < 2000; ++round) {
    const QString first = randomLine();
    QString second = first;
    // Mostly the same line with other digits, sometimes another line altogether.
    if (rng.bounded(4) == 0) {
      second = randomLine();
    } else {
      for (QChar& c : second)
        if (c.isDigit() && c.unicode() < 0x80 && rng.bounded(2)) c = QChar(u'0' + rng.bounded(10));
    }
    ConnectLog::resetForTesting();
    ConnectLog::add(first);
    ConnectLog::add(second);
    const bool expected = number.replaceAll(ConnectLog::redact(first), QStringLiteral("#")) ==
                          number.replaceAll(ConnectLog::redact(second), QStringLiteral("#"));
    EXPECT_EQ(lines().size(), expected ? 1u : 2u) << u8(first) << " / " << u8(second);
    folded += expected;
  }
  EXPECT_GT(folded, 500);
}

TEST_F(ConnectLogTest, RouteLinesKeepLatestAndChanged) {
  ConnectLog::add(QStringLiteral("route: via utun4"));
  time.clock.advance(1000);
  ConnectLog::add(QStringLiteral("route: via utun5"));
  EXPECT_EQ(u8(ConnectLog::dump()), "+0.0s route: via utun4 \u00D72 \u2192 by +1.0s: route: via utun5");
  time.clock.advance(1000);
  ConnectLog::add(QStringLiteral("route: via utun4"));
  EXPECT_EQ(u8(ConnectLog::dump()), "+0.0s\u2192+2.0s route: via utun4 \u00D73 (changed and came back)");
  // A line whose interface name differs in letters is a new line.
  ConnectLog::add(QStringLiteral("route: via en0"));
  EXPECT_EQ(lines().size(), 2u);
}

TEST_F(ConnectLogTest, RingsFoldIndependentlyAndExportInSequence) {
  ConnectLog::add(QStringLiteral("egress: 1.2.3.4"));
  ConnectLog::add(QStringLiteral("probe: ok 10ms"));
  ConnectLog::add(QStringLiteral("tunnel: native says up"));
  ConnectLog::add(QStringLiteral("egress: 1.2.3.4"));
  ConnectLog::add(QStringLiteral("tunnel: native says up"));
  ConnectLog::add(QStringLiteral("dial: x"));
  ConnectLog::add(QStringLiteral("tunnel: native says up"));
  EXPECT_EQ(lines(),
            (std::vector<std::string>{"+0.0s\u2192+0.0s egress: 1.2.3.4 \u00D72", "+0.0s probe: ok 10ms",
                                      "+0.0s\u2192+0.0s tunnel: native says up \u00D73", "+0.0s dial: x"}));
}

TEST_F(ConnectLogTest, FloodIsDecidedOnTheRawLine) {
  // "probe:" at the start marks a flood line; the same words later in a line do not.
  for (int i = 0; i < 130; ++i) ConnectLog::add(QStringLiteral("probe: ") + lettersOf(i));
  ConnectLog::add(QStringLiteral("dial: probe: x"));
  const auto all = lines();
  ASSERT_EQ(all.size(), 121u);
  EXPECT_EQ(all.front(), "+0.0s probe: k");
  EXPECT_EQ(all.back(), "+0.0s dial: probe: x");
}

TEST_F(ConnectLogTest, RingCapsDropOldestOfTheirOwnRingOnly) {
  for (int i = 0; i < 180; ++i) ConnectLog::add(QStringLiteral("dial: ") + lettersOf(i));
  for (int i = 0; i < 300; ++i) ConnectLog::add(QStringLiteral("probe: ") + lettersOf(i));
  auto all = lines();
  ASSERT_EQ(all.size(), 300u);
  EXPECT_EQ(all.front(), "+0.0s dial: a");

  ConnectLog::add(QStringLiteral("dial: the 181st"));
  all = lines();
  ASSERT_EQ(all.size(), 300u);
  EXPECT_EQ(all.front(), "+0.0s dial: b");
  EXPECT_EQ(all.back(), "+0.0s dial: the 181st");
  EXPECT_EQ(std::count_if(all.begin(), all.end(),
                          [](const std::string& l) { return l.find(" probe: ") != std::string::npos; }),
            120);
}

TEST_F(ConnectLogTest, SessionsAreFoldBarriers) {
  ConnectLog::add(QStringLiteral("config: refreshed"));
  time.clock.advance(1500);
  ConnectLog::newSession();
  ConnectLog::add(QStringLiteral("config: refreshed"));
  time.clock.advance(1000);
  ConnectLog::mark(QStringLiteral("user connect"));
  time.clock.advance(400);
  ConnectLog::add(QStringLiteral("config: refreshed"));
  ConnectLog::add(QStringLiteral("config: refreshed"));
  EXPECT_EQ(lines(), (std::vector<std::string>{"+0.0s config: refreshed", "+1.5s config: refreshed",
                                               "+0.0s \u2500\u2500 user connect \u2500\u2500",
                                               "+0.4s\u2192+0.4s config: refreshed \u00D72"}));
}

TEST_F(ConnectLogTest, TrailSectionAndEmptyLog) {
  EXPECT_EQ(ConnectLog::dump(), QString());
  EXPECT_EQ(u8(ConnectLog::trailSection(ConnectLog::dump())), "=== connect trail ===\n");

  const std::string note =
      "(this app process did NOT dial this tunnel \u2014 it was already up when the process started, so the "
      "dial-time lines are missing: which node and entry addresses the group was built from, which transport "
      "chain "
      "was in force, and what the config refresh said. For those, reconnect and export again.)";
  struct Flags {
    bool dialed;
    bool inherited;
    bool note;
  };
  for (const Flags f : {Flags{false, false, false}, Flags{false, true, true}, Flags{true, true, false},
                        Flags{true, false, false}}) {
    ConnectLog::dialedThisProcess = f.dialed;
    ConnectLog::inheritedTunnel = f.inherited;
    const std::string expected =
        "=== connect trail ===" + (f.note ? "\n" + note : std::string()) + "\n+0.0s x";
    EXPECT_EQ(u8(ConnectLog::trailSection(QStringLiteral("+0.0s x"))), expected) << f.dialed << f.inherited;
  }
}

TEST_F(ConnectLogTest, EngineSpan) {
  const std::string run =
      "this ring is the engine's own and can outlive a single session, so lines above may belong to an "
      "earlier run";
  const std::string crash =
      "log buffers SURVIVE app and service restarts, and logcat prints its `crash` buffer FIRST, so the "
      "oldest thing "
      "on the device is routinely the first thing here \u2014 including any \"beginning of crash\" block";
  const std::string unordered =
      " last \u2014 they cannot be put in TIME order here (no year on them, and the ring either crosses 1 "
      "January or "
      "mixes two stamp formats); ";
  struct Case {
    const char* name;
    std::string log;
    std::string expected;
  };
  const Case cases[] = {
      {"with year", "2025-03-02 10:00:00 INFO b\n2025-03-01 09:00:00 INFO a\n2025-03-02 10:00:00 again",
       "(engine ring spans 2025-03-01 09:00:00 \u2026 2025-03-02 10:00:00 \u2014 " + run + ")"},
      {"without year", "\t03-02 10:00:00 b\n  03-01 09:00:00 a",
       "(engine ring spans 03-01 09:00:00 \u2026 03-02 10:00:00 \u2014 " + run + ")"},
      {"crosses new year", "12-31 23:59:58 a\n01-01 00:00:01 b\n12-31 23:59:59 c",
       "(engine ring: 3 distinct timestamps, 12-31 23:59:58 first in the text and 12-31 23:59:59" +
           unordered + run + ")"},
      {"year crossing with years orders", "2024-12-31 23:59:58 a\n2025-01-01 00:00:01 b",
       "(engine ring spans 2024-12-31 23:59:58 \u2026 2025-01-01 00:00:01 \u2014 " + run + ")"},
      {"mixed formats", "2025-05-01 10:00:00 a\n05-01 11:00:00 b",
       "(engine ring: 2 distinct timestamps, 2025-05-01 10:00:00 first in the text and 05-01 11:00:00" +
           unordered + run + ")"},
      {"single stamp", "05-01 10:00:00 a\n05-01 10:00:00 b\nno stamp",
       "(engine ring: one timestamp, 05-01 10:00:00)"},
      {"crash buffer", "--------- beginning of crash\n05-01 10:00:00 a\n05-01 09:00:00 b",
       "(engine ring spans 05-01 09:00:00 \u2026 05-01 10:00:00 \u2014 " + crash + ")"},
      {"stamp not at line start", "x 05-01 10:00:00 a", ""},
      {"no stamp", "engine started\nno time here", ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(u8(ConnectLog::engineSpan(QString::fromStdString(c.log))), c.expected) << c.name;
  }
}

TEST_F(ConnectLogTest, EngineSectionRedactsAndSummarises) {
  EXPECT_EQ(u8(ConnectLog::engineSection(QStringLiteral("start to 10.0.0.1\nok"))),
            "=== engine ===\nstart to <private-ip>\nok");
  EXPECT_EQ(u8(ConnectLog::engineSection(QStringLiteral("05-01 10:00:00 up"))),
            "=== engine ===\n(engine ring: one timestamp, 05-01 10:00:00)\n05-01 10:00:00 up");
}

TEST_F(ConnectLogTest, SecretsNeverLeaveInClear) {
  const QString credential = QStringLiteral("d3v1ce-Cred3ntial-Value");
  ConnectLog::registerSecrets({credential, QStringLiteral("ss-password-of-node")});
  const QStringList clear = {
      credential,
      QStringLiteral("ss-password-of-node"),
      QStringLiteral("vless://0b6b1f9e"),
      QStringLiteral("c2VjcmV0LWtleS0xMjM0NTY3ODkw"),
      QStringLiteral("eyJhbGciOiJIUzI1NiJ9"),
      QStringLiteral("tok.En-123456"),
      QStringLiteral("192.168.1.20"),
      QStringLiteral("10.8.0.2"),
      QStringLiteral("hunter2"),
      QStringLiteral("admin:pw"),
      QStringLiteral("Jx3kQ"),
  };
  ConnectLog::add(QStringLiteral("config: device ") + credential + QStringLiteral(" accepted"));
  ConnectLog::add(QStringLiteral("dial: ss node password ss-password-of-node"));
  ConnectLog::add(
      QStringLiteral("dial: vless://0b6b1f9e-0000-4000-8000-000000000001@203.0.113.5:443?sid=Jx3kQ"));
  ConnectLog::add(QStringLiteral("config: pbk c2VjcmV0LWtleS0xMjM0NTY3ODkw"));
  ConnectLog::add(QStringLiteral("config: jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl"));
  ConnectLog::add(QStringLiteral("config: Authorization: Bearer tok.En-123456"));
  ConnectLog::add(QStringLiteral("route: gateway 192.168.1.20 dns 10.8.0.2"));
  ConnectLog::add(QStringLiteral("probe: {\"password\":\"hunter2\"} https://admin:pw@api.zorv.example/"));
  ConnectLog::mark(QStringLiteral("user connect ") + credential);
  const QString dump = ConnectLog::dump();
  for (const QString& s : clear) EXPECT_FALSE(dump.contains(s)) << u8(s) << "\n" << u8(dump);
  EXPECT_EQ(dump.split(u'\n').size(), 9);
}

TEST_F(ConnectLogTest, RandomAndTruncatedInputNeverCrashes) {
  QRandomGenerator rng(20261212);
  const QString sample = QStringLiteral(
      "2025-01-01 00:00:01 vless://a:b@10.0.0.1 sid=\"x\" eyJa.b.c bearer 123456789 \xD83D\xDE00 12-31 "
      "23:59:59\n");
  for (int round = 0; round < 300; ++round) {
    QString text;
    const int len = rng.bounded(200);
    for (int i = 0; i < len; ++i) text += QChar(static_cast<char16_t>(rng.bounded(0x10000)));
    const QString truncated = sample.left(rng.bounded(static_cast<int>(sample.size()) + 1)) + text;
    ConnectLog::add(truncated);
    ConnectLog::engineSection(truncated);
    ConnectLog::registerSecrets({text});
  }
  EXPECT_FALSE(ConnectLog::dump().isEmpty());
}

}  // namespace
}  // namespace zorv
