/*
 * Tests the Telegram links. connectTelegramSupport asks the gateway for a personal link for this
 * device and opens it through the desktop URL opener, falling back to the support bot link. The
 * fixture wires preferences, a TLS fake gateway and a recording opener into the global services,
 * and TearDown puts them back. Cases cover accepted schemes, rejected or malformed replies, a head
 * timeout on the virtual clock, a failing store or opener, the link staying out of every log,
 * fuzzed replies, and openTelegram's per-language channel.
 */
#include "app/config/connect_log.h"
#include "app/config/service_constants.h"
#include "app/config/service_links.h"
#include "app/config/user_api.h"
#include "platform/core/network_policy.h"
#include "platform/core/preference_store.h"
#include "platform/core/virtual_clock.h"
#include "platform/desktop/desktop_services.h"
#include "platform/desktop/unified_log.h"
#include "support/backend_mapping.h"
#include "support/fake_http_server.h"
#include "support/net_test_util.h"
#include "support/remote_config_reset.h"
#include "support/test_certs.h"

#include <gtest/gtest.h>

#include <random>

#include "support/qt_printers.h"

namespace zorv {
namespace {

using test::FakeHttpServer;
using test::FakeResponse;

const QString kDevice = QStringLiteral("6ba7b810-9dad-41d1-80b4-00c04fd430c8");

// Qt messages of the whole process while alive, so a test can show a link never reached one.
class MessageCapture {
 public:
  // The handler must be a plain function, so the static _self is how the captureless lambda
  // reaches this object; a second capture alive at once would take over _self.
  MessageCapture() {
    _self = this;
    _previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& text) { _self->lines << text; });
  }
  ~MessageCapture() {
    // Reinstalls whatever handler was active when this capture was made.
    qInstallMessageHandler(_previous);
    _self = nullptr;
  }
  QStringList lines;

 private:
  static inline MessageCapture* _self = nullptr;
  QtMessageHandler _previous;
};

class TelegramSupportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::resetRemoteConfig(prefs, true);
    setPreferencesForTesting(&prefs);
    test::isolateNetwork();
    test::mapGateway(gateway.port());
    // Opens go to the recording opener instead of the desktop.
    desktop::services().urls = &opener;
    ConnectLog::resetForTesting();
  }
  void TearDown() override {
    desktop::services().resetForTesting();
    setPreferencesForTesting(nullptr);
    networkPolicy().resetForTesting();
    RemoteConfigService::resetForTesting();
    ConnectLog::resetForTesting();
  }
  // Runs connectTelegramSupport to its end; false when it raised.
  bool connect() {
    auto s = test::start(test::completed(connectTelegramSupport()));
    EXPECT_TRUE(test::pumpUntil([&] { return s->done; }));
    return s->done && !s->error;
  }
  // URLs the opener was asked for, including any it failed to open, as strings for comparison.
  QStringList opened() const {
    QStringList out;
    for (const QUrl& url : opener.attempted) out << url.toString();
    return out;
  }

  ScopedVirtualClock time;
  MemoryPreferenceStore prefs;
  test::ScopedTrustTestCa trust;
  FakeHttpServer gateway{FakeHttpServer::Options{.tls = true}};
  desktop::RecordingUrlOpener opener;
};

TEST_F(TelegramSupportTest, OpensThePersonalHttpsOrTgLink) {
  const QString links[] = {"https://t.zorv.example/zorv_support_bot?start=tok123",
                           "tg://resolve?domain=zorv_bot&start=tok"};
  for (const QString& link : links) {
    opener.attempted.clear();
    gateway.route("/v1/tg/link-token", FakeResponse{.body = (R"({"url": ")" + link + R"("})").toUtf8()});
    ASSERT_TRUE(connect());
    EXPECT_EQ(opened(), QStringList{link});
  }
  // It asked for this device's link, with the device id created on the way.
  ASSERT_FALSE(gateway.requests().empty());
  EXPECT_EQ(gateway.requests().back().method, "POST");
  EXPECT_EQ(gateway.requests().back().target, "/v1/tg/link-token");
  // The device id was created and stored during the call, so the request body is checked against
  // the stored value.
  const QString id = prefs.getString(UserApi::kDeviceIdKey).value_or(QString());
  EXPECT_FALSE(id.isEmpty());
  EXPECT_TRUE(gateway.requests().back().body.contains(id.toUtf8()));
}

TEST_F(TelegramSupportTest, AnythingButAnHttpsOrTgLinkOpensTheBot) {
  struct Case {
    const char* name;
    FakeResponse reply;
  };
  // Anything other than an https URL with a host or a tg URL opens the bot link instead, including
  // a 503 whose body holds a valid link.
  const Case cases[] = {
      {"file", FakeResponse{.body = R"({"url": "file:///etc/passwd"})"}},
      {"plain http", FakeResponse{.body = R"({"url": "http://t.zorv.example/bot?start=x"})"}},
      {"other scheme", FakeResponse{.body = R"({"url": "smb://share/x"})"}},
      {"javascript", FakeResponse{.body = R"({"url": "javascript:void 0"})"}},
      {"https without host", FakeResponse{.body = R"({"url": "https:///path"})"}},
      {"not a url", FakeResponse{.body = R"({"url": "https://exa mple.com/%zz"})"}},
      {"empty", FakeResponse{.body = R"({"url": ""})"}},
      {"no url", FakeResponse{.body = R"({"token": "x"})"}},
      {"number", FakeResponse{.body = R"({"url": 5})"}},
      {"503", FakeResponse{.status = 503, .body = R"({"url": "https://t.zorv.example/x"})"}},
      {"non-JSON", FakeResponse{.body = "<html>hello</html>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    opener.attempted.clear();
    gateway.route("/v1/tg/link-token", c.reply);
    ASSERT_TRUE(connect());
    EXPECT_EQ(opened(), QStringList{service::telegramSupportBotLink()});
  }
}

TEST_F(TelegramSupportTest, ATimeOutOnTheClockOpensTheBot) {
  // The gateway accepts but never sends a head; one millisecond before kHeadTimeoutMs nothing has
  // opened, and at the limit the bot link opens without an error.
  gateway.route("/v1/tg/link-token", FakeResponse{.body = "{}", .stallBeforeHead = true});
  auto s = test::start(test::completed(connectTelegramSupport()));
  ASSERT_TRUE(test::pumpUntil([&] { return !gateway.requests().empty(); }));
  test::pumpFor(20);
  time.clock.advance(UserApi::kHeadTimeoutMs - 1);
  test::pumpFor(10);
  EXPECT_FALSE(s->done);
  EXPECT_TRUE(opener.attempted.empty());
  time.clock.advance(1);
  ASSERT_TRUE(test::pumpUntil([&] { return s->done; }));
  EXPECT_FALSE(s->error);
  EXPECT_EQ(opened(), QStringList{service::telegramSupportBotLink()});
  gateway.releaseStalls();
}

TEST_F(TelegramSupportTest, AFailingStoreOrOpenerRaisesNothing) {
  const QString link = "https://t.zorv.example/zorv_support_bot?start=tok";
  gateway.route("/v1/tg/link-token", FakeResponse{.body = (R"({"url": ")" + link + R"("})").toUtf8()});
  // No device id can be stored: no request, and the bot still opens.
  prefs.failNextWrites(1);
  EXPECT_TRUE(connect());
  EXPECT_TRUE(gateway.requests().empty());
  EXPECT_EQ(opened(), QStringList{service::telegramSupportBotLink()});

  opener.attempted.clear();
  // The failing link is still attempted once, and connect returns without raising.
  opener.failing.insert(link);
  EXPECT_TRUE(connect());
  EXPECT_EQ(opened(), QStringList{link});
}

TEST_F(TelegramSupportTest, ThePersonalLinkIsNeverLogged) {
  const QString token = "one-time-token-5f2e9a";
  const QString link = "https://t.zorv.example/zorv_support_bot?start=" + token;
  gateway.route("/v1/tg/link-token", FakeResponse{.body = (R"({"url": ")" + link + R"("})").toUtf8()});
  desktop::LogCapture unified;
  MessageCapture messages;
  ASSERT_TRUE(connect());
  EXPECT_EQ(opened(), QStringList{link});
  // The token is searched for in ConnectLog, the unified log and every Qt message sent while the
  // capture was alive.
  EXPECT_FALSE(ConnectLog::dump().contains(token));
  for (const QString& line : unified.lines() + messages.lines)
    EXPECT_FALSE(line.contains(token)) << line.toStdString();
}

TEST_F(TelegramSupportTest, RandomRepliesNeverRaiseAndOpenOnlySafeLinks) {
  std::mt19937 rng(26);
  const QByteArray seeds[] = {R"({"url": "https://t.zorv.example/b?start=1"})",
                              R"({"url": "tg://resolve?domain=b"})", R"({"url": "file:///x"})"};
  for (int i = 0; i < 40; ++i) {
    // Each round truncates one of three seed bodies at a random length and overwrites up to three
    // random bytes, so replies range from empty to broken JSON. Exactly one URL must open, and its
    // scheme must be https or tg.
    QByteArray body = seeds[i % 3];
    body.truncate(std::uniform_int_distribution<int>(0, body.size())(rng));
    for (int k = 0; k < 3 && !body.isEmpty(); ++k) {
      body[std::uniform_int_distribution<int>(0, body.size() - 1)(rng)] = char(rng() % 256);
    }
    opener.attempted.clear();
    gateway.route("/v1/tg/link-token", FakeResponse{.body = body});
    ASSERT_TRUE(connect());
    ASSERT_EQ(opener.attempted.size(), 1u);
    const QString scheme = opener.attempted.front().scheme();
    EXPECT_TRUE(scheme == u"https" || scheme == u"tg") << body.toStdString();
  }
}

TEST(OpenTelegram, OpensTheLanguagesChannelAndIgnoresFailure) {
  desktop::RecordingUrlOpener opener;
  desktop::services().urls = &opener;
  bool done = false;
  // The coroutine runs to its end without any pumping, so done is already true after the call;
  // "fa" opens the "en" channel.
  [](bool& d) -> QCoro::Task<void> {
    co_await openTelegram("ar");
    co_await openTelegram("fa");
    d = true;
  }(done);
  EXPECT_TRUE(done);
  ASSERT_EQ(opener.attempted.size(), 2u);
  EXPECT_EQ(opener.attempted[0].toString(), telegramChannelUrl("ar"));
  EXPECT_EQ(opener.attempted[1].toString(), telegramChannelUrl("en"));
  opener.failing.insert(telegramChannelUrl("ru"));
  // With the ru channel failing, the coroutine still reaches d = false, so the failure is
  // swallowed.
  [](bool& d) -> QCoro::Task<void> {
    co_await openTelegram("ru");
    d = false;
  }(done);
  EXPECT_FALSE(done);
  desktop::services().resetForTesting();
}

}  // namespace
}  // namespace zorv
