#include "app/config/remote_config_service.h"
#include "app/config/user_api.h"
#include "platform/core/network_policy.h"
#include "platform/core/preference_store.h"
#include "platform/core/virtual_clock.h"
#include "support/backend_mapping.h"
#include "support/fake_http_server.h"
#include "support/fake_tcp_listener.h"
#include "support/net_test_util.h"
#include "support/remote_config_reset.h"
#include "support/task_runner.h"
#include "support/test_certs.h"

#include <gtest/gtest.h>

#include <random>

namespace zorv {
namespace {

using test::FakeHttpServer;
using test::FakeResponse;
using test::pumpUntil;
using test::start;

const QString kUuid = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");
const QString kRelayUuid = QStringLiteral("7C9E6679-7425-40DE-944B-E07FC1F90AE7");
const QString kDevice = QStringLiteral("6ba7b810-9dad-41d1-80b4-00c04fd430c8");

QByteArray sessionReply(const QByteArray& uuidJson) {
  return R"({"vpn_uuid": )" + uuidJson + R"(, "fresh": true, "ready": ["reality"]})";
}

class UserApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::resetRemoteConfig(prefs, true);
    test::isolateNetwork();
    test::mapGateway(gateway.port());
  }
  void TearDown() override {
    networkPolicy().resetForTesting();
    RemoteConfigService::_cachedVersion.clear();
    RemoteConfigService::resetForTesting();
  }
  template <typename T>
  T finish(const std::shared_ptr<test::Started<T>>& s) {
    EXPECT_TRUE(pumpUntil([&] { return s->done; }));
    if (s->error) ADD_FAILURE() << "the call raised";
    return s->value.value_or(T{});
  }
  std::optional<Json> sendTo(const QString& method, const QString& path, std::optional<Json> body) {
    return finish(start(UserApi::_sendTo(UserApi::gatewayBase(), method, path, std::move(body))));
  }
  std::optional<SessionMint> session(const QString& deviceId, const QStringList& fallbacks = {}) {
    return finish(start(UserApi(UserApi::gatewayBase()).sessionInfo(deviceId, fallbacks)));
  }

  ScopedVirtualClock time;
  MemoryPreferenceStore prefs;
  test::ScopedTrustTestCa trust;
  FakeHttpServer gateway{FakeHttpServer::Options{.tls = true}};
};

TEST_F(UserApiTest, BaseIsTheGatewayOverHttpsWithoutTrailingSlash) {
  EXPECT_EQ(UserApi::gatewayBase(), QStringLiteral("https://api.zorv.example"));
}

TEST_F(UserApiTest, RepliesBecomeMapsErrorMapsOrEmptyMaps) {
  const QByteArray atCap = [] {
    const QByteArray head = R"({"pad": ")";
    return head + QByteArray(64 * 1024 - head.size() - 2, 'x') + "\"}";
  }();
  struct Case {
    const char* name;
    FakeResponse reply;
    const char* expected;  // JSON text of the result
  };
  const Case cases[] = {
      {"204 empty", FakeResponse{.status = 204}, "{}"},
      {"500 json", FakeResponse{.status = 500, .body = R"({"reason": "down", "retry": 3})"},
       R"({"__error": 500, "reason": "down", "retry": 3})"},
      {"500 body error", FakeResponse{.status = 500, .body = R"({"a": 1, "__error": "maintenance"})"},
       R"({"__error": "maintenance", "a": 1})"},
      {"404 html", FakeResponse{.status = 404, .body = "<html><body>Not Found</body></html>"},
       R"({"__error": 404})"},
      {"200 array", FakeResponse{.body = R"([{"vpn_uuid": "x"}])"}, "{}"},
      {"200 object", FakeResponse{.body = R"({"z": 1, "a": [true]})"}, R"({"z": 1, "a": [true]})"},
      {"200 at the cap", FakeResponse{.body = atCap}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gateway.route("/v1/t", c.reply);
    const std::optional<Json> result = sendTo(QStringLiteral("POST"), QStringLiteral("/v1/t"), std::nullopt);
    ASSERT_TRUE(result.has_value());
    const Json expected = c.expected ? Json::parse(c.expected) : Json::parse(atCap.toStdString());
    EXPECT_EQ(result->dump(), expected.dump());
  }
}

TEST_F(UserApiTest, RedirectIsAnErrorAndItsTargetIsNeverFetched) {
  gateway.route("/v1/t", FakeResponse{.status = 302, .headers = {{"Location", "/v1/elsewhere"}}});
  gateway.route("/v1/elsewhere", FakeResponse{.body = R"({"moved": true})"});
  const std::optional<Json> result = sendTo(QStringLiteral("POST"), QStringLiteral("/v1/t"), Json::object());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->dump(), R"({"__error":302})");
  test::pumpFor(30);
  ASSERT_EQ(gateway.requests().size(), 1);
  EXPECT_EQ(gateway.requests().first().path(), "/v1/t");
}

TEST_F(UserApiTest, UnreadableRepliesAndDeadPeersGiveNull) {
  FakeHttpServer selfSigned(FakeHttpServer::Options{
      .tls = true, .certificate = test::selfSignedCertificate(), .key = test::selfSignedKey()});
  selfSigned.route("/v1/t", FakeResponse{.body = "{}"});
  struct Case {
    const char* name;
    FakeResponse reply;
    std::optional<quint16> port;  // another gateway
  };
  const Case cases[] = {
      {"invalid utf-8", FakeResponse{.body = "{\"a\": \"\xff\xfe\"}"}, {}},
      {"over 64 KiB", FakeResponse{.body = "{\"pad\": \"" + QByteArray(64 * 1024, 'x') + "\"}"}, {}},
      {"over 64 KiB, error status", FakeResponse{.status = 500, .body = QByteArray(64 * 1024 + 1, ' ')}, {}},
      {"cut off", FakeResponse{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"a\":"}, {}},
      {"refused", {}, test::closedLoopbackPort()},
      {"untrusted certificate", {}, selfSigned.port()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gateway.route("/v1/t", c.reply);
    test::mapGateway(c.port.value_or(gateway.port()));
    EXPECT_FALSE(sendTo(QStringLiteral("POST"), QStringLiteral("/v1/t"), std::nullopt).has_value());
  }
}

TEST_F(UserApiTest, DeadlinesRunOnTheClock) {
  test::TcpBlackhole hole;
  struct Case {
    const char* name;
    FakeResponse reply;
    bool blackhole;
    std::int64_t deadlineMs;  // from the moment the request is out (or the dial, for the blackhole)
  };
  const Case cases[] = {
      {"connect", {}, true, 8000},
      {"head stalled", FakeResponse{.body = "{}", .stallBeforeHead = true}, false, 12000},
      {"body stalled after the head",
       FakeResponse{.body = R"({"vpn_uuid": "abc"})", .stallAfterBodyBytes = 4}, false, 12000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::mapGateway(c.blackhole ? hole.port() : gateway.port());
    gateway.route("/v1/t", c.reply);
    const int before = static_cast<int>(gateway.requests().size());
    auto s = start(UserApi::_sendTo(UserApi::gatewayBase(), QStringLiteral("POST"), QStringLiteral("/v1/t"),
                                    Json::object()));
    if (!c.blackhole) {
      ASSERT_TRUE(pumpUntil([&] { return gateway.requests().size() > before; }));
    }
    test::pumpFor(50);  // lets the head (and the first body bytes) arrive
    time.clock.advance(c.deadlineMs - 1);
    test::pumpFor(10);
    EXPECT_FALSE(s->done);
    time.clock.advance(1);
    ASSERT_TRUE(pumpUntil([&] { return s->done; }));
    EXPECT_FALSE(s->error);
    EXPECT_FALSE(s->value->has_value());
    gateway.releaseStalls();
  }
}

TEST_F(UserApiTest, RequestsCarryJsonOnlyWithABodyInKeyOrder) {
  gateway.setFallback([](const test::CapturedRequest&) { return FakeResponse{.body = "{}"}; });
  RemoteConfigService::_cachedVersion = QStringLiteral("2.4.1+57");
  auto run = [&](QCoro::Task<void> t) { EXPECT_TRUE(finish(start(test::completed(std::move(t))))); };
  UserApi api(UserApi::gatewayBase());
  run(api.ping(kDevice, QStringLiteral("dmg"), QStringLiteral("3.0.0+1")));
  run(api.ping(kDevice, QStringLiteral("dmg")));
  RemoteConfigService::_cachedVersion.clear();
  run(api.ping(kDevice, QStringLiteral("dmg")));
  finish(start(api.telegramLinkUrl(kDevice)));
  session(kDevice);
  sendTo(QStringLiteral("GET"), QStringLiteral("/v1/plain"), std::nullopt);
  sendTo(QStringLiteral("PUT"), QStringLiteral("/v1/plain"), std::nullopt);

  struct Expected {
    QByteArray method;
    QByteArray path;
    QByteArray body;
  };
  const Expected expected[] = {
      {"POST", "/v1/user/ping",
       R"({"deviceId":")" + kDevice.toUtf8() +
           R"(","platform":"dmg","appVersion":"3.0.0+1","app":"ruzorur"})"},
      {"POST", "/v1/user/ping",
       R"({"deviceId":")" + kDevice.toUtf8() +
           R"(","platform":"dmg","appVersion":"2.4.1+57","app":"ruzorur"})"},
      {"POST", "/v1/user/ping",
       R"({"deviceId":")" + kDevice.toUtf8() +
           R"(","platform":"dmg","appVersion":"unknown","app":"ruzorur"})"},
      {"POST", "/v1/tg/link-token", R"({"deviceId":")" + kDevice.toUtf8() + R"("})"},
      {"POST", "/v1/session", R"({"device_id":")" + kDevice.toUtf8() + R"(","refetch":true})"},
      {"GET", "/v1/plain", ""},
      {"POST", "/v1/plain", ""},
  };
  ASSERT_EQ(gateway.requests().size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    const test::CapturedRequest& r = gateway.requests()[static_cast<int>(i)];
    EXPECT_EQ(r.method, expected[i].method);
    EXPECT_EQ(r.path(), expected[i].path);
    EXPECT_EQ(r.body, expected[i].body);
    EXPECT_EQ(r.header("Content-Type"), expected[i].body.isEmpty()
                                            ? std::nullopt
                                            : std::optional<QByteArray>("application/json; charset=utf-8"));
    EXPECT_EQ(r.serverName, QStringLiteral("api.zorv.example"));
  }
}

TEST_F(UserApiTest, TelegramLinkIsTheUrlOrNull) {
  struct Case {
    FakeResponse reply;
    std::optional<QString> expected;
  };
  const Case cases[] = {
      {FakeResponse{.body = R"({"url": "https://t.me/zorv_bot?start=abc"})"},
       QStringLiteral("https://t.me/zorv_bot?start=abc")},
      {FakeResponse{.body = R"({"url": ""})"}, std::nullopt},
      {FakeResponse{.body = R"({"token": "abc"})"}, std::nullopt},
      {FakeResponse{.status = 429, .body = R"({"url": "https://t.me/x"})"}, std::nullopt},
      {FakeResponse{.body = R"({"url": "https://t.me/x", "__error": 1})"}, std::nullopt},
  };
  for (const Case& c : cases) {
    gateway.route("/v1/tg/link-token", c.reply);
    EXPECT_EQ(finish(start(UserApi(UserApi::gatewayBase()).telegramLinkUrl(kDevice))), c.expected)
        << c.reply.body.toStdString();
  }
}

TEST_F(UserApiTest, ShortDeviceIdMakesNoRequest) {
  gateway.route("/v1/session", FakeResponse{.body = sessionReply('"' + kUuid.toUtf8() + '"')});
  EXPECT_FALSE(session(QStringLiteral("1234567")).has_value());
  test::pumpFor(30);
  EXPECT_EQ(gateway.connectionCount(), 0);
  EXPECT_TRUE(session(QStringLiteral("12345678")).has_value());
}

TEST_F(UserApiTest, ReadyListIsTrimmedLowerCasedTextsAndFreshOnlyTheLiteral) {
  struct Case {
    QByteArray body;
    bool fresh;
    QStringList ready;
  };
  const QByteArray uuid = '"' + kUuid.toUtf8() + '"';
  const Case cases[] = {
      {R"({"vpn_uuid": )" + uuid + R"(, "fresh": true, "ready": ["  ReAlity ", "", 7, "XHTTP", "xhttp"]})",
       true,
       {"reality", "xhttp", "xhttp"}},
      {R"({"vpn_uuid": )" + uuid + R"(, "fresh": "true", "ready": "reality"})", false, {}},
      {R"({"vpn_uuid": )" + uuid + R"(, "fresh": 1})", false, {}},
  };
  for (const Case& c : cases) {
    gateway.route("/v1/session", FakeResponse{.body = c.body});
    const std::optional<SessionMint> mint = session(kDevice);
    ASSERT_TRUE(mint.has_value()) << c.body.toStdString();
    EXPECT_EQ(mint->vpnUuid, kUuid);
    EXPECT_EQ(mint->fresh, c.fresh);
    EXPECT_EQ(mint->readyTransports, c.ready);
  }
}

TEST_F(UserApiTest, CandidatesWithoutAWellFormedCredentialAreSkipped) {
  FakeHttpServer first, second;
  const QStringList relays = {test::mapRelay(QStringLiteral("203.0.113.7"), first.port()),
                              test::mapRelay(QStringLiteral("198.51.100.9"), second.port())};
  second.route("/v1/session", FakeResponse{.body = sessionReply('"' + kRelayUuid.toUtf8() + '"')});
  struct Case {
    const char* name;
    FakeResponse gatewayReply;
    FakeResponse firstRelayReply;
  };
  const auto withUuid = [](const QByteArray& json) { return FakeResponse{.body = sessionReply(json)}; };
  const Case cases[] = {
      {"gateway 503", FakeResponse{.status = 503, .body = sessionReply('"' + kUuid.toUtf8() + '"')},
       withUuid("\"" + kRelayUuid.toUtf8() + "\"")},
      {"spliced host", withUuid(R"("0f8fad5b-d9cb-469f-a165-70867728950e@203.0.113.66:443")"),
       withUuid(R"("x@evil.example:443")")},
      {"numeric and empty", withUuid("12345678"), withUuid(R"("")")},
      {"absent and short", FakeResponse{.body = R"({"fresh": true})"},
       withUuid(R"("0f8fad5b-d9cb-469f-a165")")},
      {"not hex and padded", withUuid(R"("0f8fad5b-d9cb-469f-a165-70867728950g")"),
       withUuid(R"(" 0f8fad5b-d9cb-469f-a165-70867728950e")")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gateway.route("/v1/session", c.gatewayReply);
    first.route("/v1/session", c.firstRelayReply);
    const std::optional<SessionMint> mint = session(kDevice, relays);
    ASSERT_TRUE(mint.has_value());
    // The 503 case stops at the first relay, which has the credential; the others reach the second.
    EXPECT_EQ(mint->vpnUuid, kRelayUuid);
  }
  EXPECT_EQ(first.requests().last().body, R"({"device_id":")" + kDevice.toUtf8() + R"(","refetch":true})");
  EXPECT_EQ(first.requests().last().header("Content-Type"), QByteArray("application/json; charset=utf-8"));
  EXPECT_EQ(second.requests().size(), static_cast<int>(std::size(cases)) - 1);
}

TEST_F(UserApiTest, NoCandidateWithACredentialGivesNull) {
  FakeHttpServer relayServer;
  relayServer.route("/v1/session",
                    FakeResponse{.status = 500, .body = sessionReply('"' + kUuid.toUtf8() + '"')});
  const QStringList relays = {test::mapRelay(QStringLiteral("203.0.113.7"), relayServer.port()),
                              test::mapRelay(QStringLiteral("203.0.113.8"), test::closedLoopbackPort())};
  gateway.route("/v1/session", FakeResponse{.body = R"({"vpn_uuid": null})"});
  EXPECT_FALSE(session(kDevice, relays).has_value());
  EXPECT_EQ(gateway.requests().size(), 1);
  EXPECT_EQ(relayServer.requests().size(), 1);
}

TEST_F(UserApiTest, OverlappingFirstCallsShareOneIdAndOneWrite) {
  prefs.holdWrites(true);
  auto a = start(ensureDeviceId(prefs));
  auto b = start(ensureDeviceId(prefs));
  EXPECT_FALSE(a->done);  // its write is held
  ASSERT_TRUE(b->done);
  prefs.releaseWrites();
  ASSERT_TRUE(a->done);
  EXPECT_EQ(*a->value, *b->value);
  EXPECT_EQ(prefs.writeCount(), 1);
  EXPECT_EQ(prefs.getString(QStringLiteral("device_id")), *a->value);
  EXPECT_TRUE(UserApi::isUuidShaped(*a->value));
  // Known from then on: no further write.
  EXPECT_EQ(test::runTask(ensureDeviceId(prefs)), *a->value);
  EXPECT_EQ(prefs.writeCount(), 1);
}

TEST_F(UserApiTest, DeviceIdWriteFailureRaises) {
  prefs.failNextWrites(1);
  EXPECT_ANY_THROW(test::runTask(ensureDeviceId(prefs)));
}

TEST(UserApiFuzz, RandomAndTruncatedTextNeverCrashesTheParser) {
  std::mt19937 rng(1722);
  const std::string seed =
      R"({"vpn_uuid": "0f8fad5b-d9cb-469f-a165-70867728950e", "fresh": true, "ready": ["a", 1, {"b": [null]}]})";
  for (std::size_t cut = 0; cut <= seed.size(); ++cut) {
    const auto parsed = UserApi::_tryJson(QString::fromStdString(seed.substr(0, cut)));
    EXPECT_EQ(parsed.has_value(), cut == seed.size()) << cut;
  }
  const std::string alphabet = "{}[]\":,0123456789.eE+-truefalsn \\u\x01\xff";
  for (int i = 0; i < 20000; ++i) {
    std::string text(rng() % 64, ' ');
    for (char& ch : text) ch = alphabet[rng() % alphabet.size()];
    const auto parsed =
        UserApi::_tryJson(QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())));
    if (parsed) {
      EXPECT_TRUE(parsed->is_object());
    }
  }
  EXPECT_FALSE(UserApi::_tryJson(QString(QStringLiteral("[")).repeated(100000)).has_value());
}

TEST_F(UserApiTest, RandomAndTruncatedRepliesNeverCrashSessionInfo) {
  std::mt19937 rng(905);
  const QByteArray seed = sessionReply('"' + kUuid.toUtf8() + '"');
  for (int i = 0; i < 40; ++i) {
    QByteArray body = seed.left(static_cast<qsizetype>(rng() % (seed.size() + 1)));
    for (int flips = static_cast<int>(rng() % 4); flips > 0 && !body.isEmpty(); --flips)
      body[static_cast<qsizetype>(rng() % body.size())] = static_cast<char>(rng());
    gateway.route("/v1/session", FakeResponse{.body = body});
    const std::optional<SessionMint> mint = session(kDevice);
    if (mint) {
      EXPECT_TRUE(UserApi::isUuidShaped(mint->vpnUuid));
    }
  }
}

}  // namespace
}  // namespace zorv
