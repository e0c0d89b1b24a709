#include "app/engine/link_uri.h"
#include "app/engine/share_link.h"
#include "platform/core/errors.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <random>

namespace zorv {
namespace {

// Expected fields of a parsed link; a field left unset is not compared.
struct Fields {
  std::optional<QString> uuid{}, host{};
  std::optional<int> port{};
  std::optional<QString> flow{}, sni{}, fp{}, pbk{}, sid{}, security{}, type{}, path{}, hostHeader{};
};

struct LinkCase {
  const char* name;
  const char* link;
  Fields want;
  const char* error = nullptr;  // expected FormatError message instead of fields
};

std::ostream& operator<<(std::ostream& os, const LinkCase& c) {
  return os << c.name;
}

const LinkCase kCases[] = {
    {"capital scheme, REALITY defaults",
     "VLESS://id-1@Node.Example.COM?pbk=KEY",
     {.uuid = "id-1",
      .host = "node.example.com",
      .port = 443,
      .flow = "xtls-rprx-vision",
      .sni = "node.example.com",
      .fp = "chrome",
      .pbk = "KEY",
      .sid = "",
      .security = "reality",
      .type = "tcp",
      .path = "",
      .hostHeader = ""}},
    {"port 0 reads as 443", "vless://id@1.2.3.4:0?pbk=K", {.host = "1.2.3.4", .port = 443}},
    {"explicit port", "vless://id@1.2.3.4:8443?pbk=K", {.port = 8443}},
    {"no security and no pbk", "vless://id@1.2.3.4:443", {}, "Missing Reality public_key (pbk)"},
    {"security in capitals, flow ignored for TLS",
     "vless://id@h.example:443?security=TLS&flow=xtls-rprx-vision",
     {.flow = "", .pbk = "", .security = "tls"}},
    {"flow read for REALITY", "vless://id@h:1?pbk=K&flow=other", {.flow = "other"}},
    {"empty flow stays empty", "vless://id@h:1?pbk=K&flow=", {.flow = ""}},
    {"fp padded with blanks and capitals", "vless://id@h:1?pbk=K&fp=%20Safari+", {.fp = "safari"}},
    {"unknown fp", "vless://id@h:1?pbk=K&fp=opera", {.fp = "chrome"}},
    {"empty fp", "vless://id@h:1?pbk=K&fp=", {.fp = "chrome"}},
    {"fp randomized", "vless://id@h:1?pbk=K&fp=RANDOMIZED", {.fp = "randomized"}},
    {"peer stands in for sni", "vless://id@h:1?pbk=K&peer=p.example", {.sni = "p.example"}},
    {"empty sni: no fallback", "vless://id@h:1?pbk=K&sni=&peer=p.example", {.sni = ""}},
    {"other scheme", "https://id@h.example/", {}, "Unsupported scheme \"https\""},
    {"scheme before user id", "https://@h.example/", {}, "Unsupported scheme \"https\""},
    {"relative reference", "h.example:443", {}, "Unsupported scheme \"h.example\""},
    {"user id before public key", "vless://@h:443", {}, "Missing VLESS uuid"},
    {"no authority at all", "vless:h", {}, "Missing VLESS uuid"},
    {"percent-escaped user info", "vless://a%2Db%3Ac@h:1?pbk=K", {.uuid = "a-b:c"}},
    {"plus in user info is a plus", "vless://a+b@h:1?pbk=K", {.uuid = "a+b"}},
    {"plus in a value is a blank", "vless://id@h:1?pbk=K&path=%2Fa+b%2Bc", {.path = "/a b+c"}},
    {"repeated key: last wins", "vless://id@h:1?sni=a.example&pbk=K&sni=b.example", {.sni = "b.example"}},
    {"key without =", "vless://id@h:1?pbk=K&sid&sid", {.sid = ""}},
    {"%FF in user info", "vless://%FF@h:1?pbk=K", {}, "Invalid percent-encoding in user info"},
    {"overlong UTF-8 in user info", "vless://%C0%AF@h:1?pbk=K", {}, "Invalid percent-encoding in user info"},
    {"bad escape in query", "vless://id@h:1?pbk=K&path=%zz", {}, "Invalid percent-encoding in query"},
    {"UTF-8 in user info", "vless://%D0%B8%D0%B4@h:1?pbk=K", {.uuid = QString::fromUtf8("ид")}},
    {"WebSocket TLS link",
     "vless://id@cdn.example:443?security=tls&type=WS&path=%2Fzorv%2Fhk&host=front.example&sni=s.example",
     {.sni = "s.example",
      .security = "tls",
      .type = "ws",
      .path = "/zorv/hk",
      .hostHeader = "front.example"}},
    {"IPv6 literal loses brackets",
     "vless://id@[2001:DB8::1]:8443?pbk=K",
     {.host = "2001:db8::1", .port = 8443, .sni = "2001:db8::1"}},
    {"empty host parses", "vless://id@:443?pbk=K", {.host = "", .sni = ""}},
    {"label ignored, blanks allowed there",
     "vless://id@h:1?pbk=K#\xF0\x9F\x87\xAD\xF0\x9F\x87\xB0 Hong Kong",
     {.pbk = "K"}},
    {"other keys ignored", "vless://id@h:1?pbk=K&encryption=none&sid=ab12", {.sid = "ab12"}},
    {"port out of range", "vless://id@h:65536?pbk=K", {}, "Invalid URI: port out of range"},
    {"letters in port", "vless://id@h:44x?pbk=K", {}, "Invalid URI: bad port"},
    {"blank in authority", "vless://id@h ost:1?pbk=K", {}, "Invalid URI: blank or control character"},
    {"raw @ in user info", "vless://a@b@h:1?pbk=K", {}, "Invalid URI: bad character in user info"},
    {"bad IPv6 literal", "vless://id@[zz::1]:1?pbk=K", {}, "Invalid URI: bad IPv6 literal"},
};

class ShareLinkTable : public ::testing::TestWithParam<LinkCase> {};

TEST_P(ShareLinkTable, ParsesOrFails) {
  const LinkCase& c = GetParam();
  const QString link = QString::fromUtf8(c.link);
  if (c.error) {
    try {
      parseShareLink(link);
      FAIL() << "expected FormatError " << c.error;
    } catch (const FormatError& e) {
      EXPECT_EQ(e.message(), QString::fromUtf8(c.error));
      EXPECT_EQ(e.source(), link) << "the error carries the whole link";
    }
    return;
  }
  const ParsedShareLink p = parseShareLink(link);
  const Fields& w = c.want;
  if (w.uuid) {
    EXPECT_EQ(p.uuid, *w.uuid);
  }
  if (w.host) {
    EXPECT_EQ(p.host, *w.host);
  }
  if (w.port) {
    EXPECT_EQ(p.port, *w.port);
  }
  if (w.flow) {
    EXPECT_EQ(p.flow, *w.flow);
  }
  if (w.sni) {
    EXPECT_EQ(p.sni, *w.sni);
  }
  if (w.fp) {
    EXPECT_EQ(p.fp, *w.fp);
  }
  if (w.pbk) {
    EXPECT_EQ(p.pbk, *w.pbk);
  }
  if (w.sid) {
    EXPECT_EQ(p.sid, *w.sid);
  }
  if (w.security) {
    EXPECT_EQ(p.security, *w.security);
  }
  if (w.type) {
    EXPECT_EQ(p.type, *w.type);
  }
  if (w.path) {
    EXPECT_EQ(p.path, *w.path);
  }
  if (w.hostHeader) {
    EXPECT_EQ(p.hostHeader, *w.hostHeader);
  }
}

INSTANTIATE_TEST_SUITE_P(Links, ShareLinkTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<LinkCase>& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c; ++c)
                             name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           return name + "_" + std::to_string(info.index);
                         });

TEST(FormQuery, KeepsFirstPlaceAndLastValue) {
  const auto q = decodeFormQuery(u"sni=a&fp=chrome&sni=b&&x");
  ASSERT_TRUE(q);
  std::vector<QString> keys = q->keys();
  EXPECT_EQ(keys, (std::vector<QString>{"sni", "fp", "x"}));
  EXPECT_EQ(q->value("sni"), "b");
  EXPECT_EQ(q->value("x"), "");
  EXPECT_FALSE(decodeFormQuery(u"a=%E2%82"));  // truncated UTF-8 sequence
  EXPECT_FALSE(decodeFormQuery(u"a=%4"));
}

// Random and truncated text never crashes the parser: it returns a link whose fields keep
// their promises, or it raises FormatError.
TEST(ShareLinkFuzz, RandomAndTruncatedTextNeverCrashes) {
  const QString seeds[] = {
      "vless://"
      "0f6c1e4a-8d2b-4c1e-9a7d-3b2e1f0a9c8d@203.0.113.10:443?security=reality&pbk=AbCdEf&sid=1a2b&fp=safari&"
      "sni=www.example.com#HK",
      "vless://id@[2001:db8::1]:8443?security=tls&type=ws&path=%2Fzorv%2Fhk&host=cdn.example&flow=x",
      "vless://a%2Db@h.example?pbk=K&fp=%20Firefox+&sni=&peer=p&sid&sid=9",
  };
  const QString alphabet =
      QString::fromUtf8("vless:/@?#&=%+[]:.-_~!$'()*,;0123456789abcdefABCDEF xyz\xC3\xA9\xE2\x82\xAC");
  std::mt19937 rng(20261212);
  int parsed = 0, rejected = 0;
  auto run = [&](const QString& text) {
    try {
      const ParsedShareLink p = parseShareLink(text);
      ++parsed;
      EXPECT_FALSE(p.uuid.isEmpty()) << text.toStdString();
      EXPECT_TRUE(p.port >= 1 && p.port <= 65535) << text.toStdString();
      EXPECT_TRUE(isAllowedFingerprint(p.fp)) << text.toStdString();
      if (!p.isReality()) {
        EXPECT_TRUE(p.flow.isEmpty()) << text.toStdString();
      }
      if (p.isReality()) {
        EXPECT_FALSE(p.pbk.isEmpty()) << text.toStdString();
      }
    } catch (const FormatError&) {
      ++rejected;
    }
  };
  for (const QString& seed : seeds) {
    for (qsizetype n = 0; n <= seed.size(); ++n) run(seed.left(n));
    for (int round = 0; round < 2000; ++round) {
      QString text = seed;
      const int edits = 1 + int(rng() % 4);
      for (int e = 0; e < edits && !text.isEmpty(); ++e) {
        const qsizetype at = qsizetype(rng() % quint32(text.size()));
        switch (rng() % 3) {
          case 0:
            text[at] = alphabet[qsizetype(rng() % quint32(alphabet.size()))];
            break;
          case 1:
            text.remove(at, 1 + qsizetype(rng() % 5));
            break;
          default:
            text.insert(at, alphabet[qsizetype(rng() % quint32(alphabet.size()))]);
            break;
        }
      }
      run(text);
    }
  }
  for (int round = 0; round < 3000; ++round) {
    QString text;
    const int len = int(rng() % 64);
    for (int i = 0; i < len; ++i) {
      // Raw UTF-16 units too, lone surrogates included.
      text += (rng() % 8 == 0) ? QChar(char16_t(rng() % 0x10000))
                               : alphabet[qsizetype(rng() % quint32(alphabet.size()))];
    }
    if (rng() % 2) text.prepend("vless://");
    run(text);
  }
  EXPECT_GT(parsed, 0);
  EXPECT_GT(rejected, 0);
}

}  // namespace
}  // namespace zorv
