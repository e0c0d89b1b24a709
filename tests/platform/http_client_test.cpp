/*
 * Tests HttpClient end to end against FakeHttpServer on loopback and against a few raw servers.
 * The checks cover the headers and bodies it sends, statuses, redirects, byte and character caps,
 * UTF-8 decoding, streaming, connection reuse and redialling, aborts on close or destruction,
 * stage deadlines on the virtual clock, TLS checks with pinned addresses and name mappings, the
 * loopback-only policy, and limits on head size and on bytes read per turn of the loop. The
 * fixture and each standalone test reset the process-wide networkPolicy and set loopback only.
 * Calls go through start(), whose state the tests read for done, value, error and errorKind after
 * pumping the event loop.
 */
#include "platform/core/http_client.h"
#include "platform/core/virtual_clock.h"
#include "support/fake_http_server.h"
#include "support/fake_tcp_listener.h"
#include "support/net_test_util.h"
#include "support/task_runner.h"
#include "support/test_certs.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zorv {
namespace {

using test::FakeHttpServer;
using test::FakeResponse;
using test::pumpUntil;
using test::start;

class HttpClientTest : public ::testing::Test {
 protected:
  // Drops mappings earlier tests added; loopback only keeps every call on this machine.
  void SetUp() override {
    networkPolicy().resetForTesting();
    networkPolicy().clearMappings();
    networkPolicy().setLoopbackOnly(true);
  }
  void TearDown() override { networkPolicy().resetForTesting(); }

  // Runs a request to its end on real time (no deadlines involved).
  HttpResponse run(HttpClient& client, HttpRequest request) {
    // Waits on real time; a failed call rethrows its exception, so the test fails with the
    // client's own error.
    auto s = start(client.send(std::move(request)));
    EXPECT_TRUE(pumpUntil([&] { return s->done; }));
    if (s->error) std::rethrow_exception(s->error);
    return *s->value;
  }
  NetErrorKind failure(HttpClient& client, HttpRequest request) {
    auto s = start(client.send(std::move(request)));
    EXPECT_TRUE(pumpUntil([&] { return s->done; }));
    EXPECT_TRUE(s->errorKind().has_value()) << "expected a NetError";
    // Protocol is only a fallback that lets the function return when no NetError came; the check
    // above has already failed then.
    return s->errorKind().value_or(NetErrorKind::Protocol);
  }

  FakeHttpServer server;
  HttpClient client;
};

HttpRequest getOf(const QUrl& url) {
  HttpRequest r;
  r.url = url;
  return r;
}

// Every header name that arrived, in lower case and sorted.
QList<QByteArray> headerNames(const test::CapturedRequest& seen) {
  QList<QByteArray> out;
  // Lower-casing makes the comparison ignore case and sorting makes it ignore order; a name that
  // arrived twice appears twice.
  for (const auto& [name, value] : seen.headers) out << name.toLower();
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(HttpClientTest, SendsTheCallersHeadersAndNothingOfItsOwn) {
  server.route("/hello", FakeResponse{.status = 200, .headers = {{"X-Reply", "yes"}}, .body = "hi there"});
  HttpRequest r = getOf(server.url("/hello?a=1"));
  r.headers = {{"X-One", "1"}, {"x-two", "two words"}, {"Accept-Language", "de"}};
  const HttpResponse response = run(client, r);

  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "hi there");
  EXPECT_EQ(response.header("x-reply"), QByteArray("yes"));
  ASSERT_EQ(server.requests().size(), 1);
  const test::CapturedRequest seen = server.requests().first();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/hello?a=1");
  EXPECT_EQ(seen.header("X-One"), QByteArray("1"));
  EXPECT_EQ(seen.header("X-Two"), QByteArray("two words"));
  // The caller's "de" replaces the client's default, which the bare request below shows to be "*".
  EXPECT_EQ(seen.header("Accept-Language"), QByteArray("de")) << "the caller's value wins";
  // Beyond the caller's: what HTTP/1.1 needs, and neutral values where the caller set none.
  EXPECT_EQ(headerNames(seen), (QList<QByteArray>{"accept-encoding", "accept-language", "connection", "host",
                                                  "user-agent", "x-one", "x-two"}));
  // Beyond the caller's headers, only these neutral defaults and what HTTP/1.1 itself needs may go
  // out.
  EXPECT_EQ(seen.header("Accept-Encoding"), QByteArray("identity"));
  EXPECT_EQ(seen.header("User-Agent"), QByteArray("Mozilla/5.0"));

  // With no headers at all, only the neutral values and what HTTP/1.1 needs go out.
  r.headers.clear();
  // The same request without headers shows the client's defaults on their own.
  run(client, r);
  const test::CapturedRequest plain = server.requests().last();
  EXPECT_EQ(headerNames(plain),
            (QList<QByteArray>{"accept-encoding", "accept-language", "connection", "host", "user-agent"}));
  EXPECT_EQ(plain.header("Accept-Language"), QByteArray("*"));
  // Neither request may carry a cookie, a body type or length, credentials or a proxy header.
  for (const auto& seenNow : {seen, plain})
    for (const char* absent :
         {"Cookie", "Content-Type", "Content-Length", "Authorization", "Proxy-Connection"})
      EXPECT_FALSE(seenNow.header(absent).has_value()) << absent;
}

TEST_F(HttpClientTest, PostSendsTheBodyWithoutAnInventedContentType) {
  server.route("/up", FakeResponse{.status = 201, .body = "made"});
  HttpRequest r = getOf(server.url("/up"));
  r.method = "POST";
  // Content-Length must be set from the 5000-byte body, while no Content-Type is added.
  r.body = QByteArray(5000, 'x');
  const HttpResponse response = run(client, r);
  EXPECT_EQ(response.status, 201);
  const auto& seen = server.requests().first();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.body, r.body);
  EXPECT_EQ(seen.header("Content-Length"), QByteArray("5000"));
  EXPECT_FALSE(seen.header("Content-Type").has_value());

  // A body many times the client's buffers arrives whole and in order.
  QByteArray large(3 * 1024 * 1024 + 7, '\0');
  // The fixed seed makes the random bytes the same on every run, so a failure repeats.
  std::mt19937 rng(5);
  for (char& c : large) c = static_cast<char>(rng());
  r.body = large;
  EXPECT_EQ(run(client, r).status, 201);
  EXPECT_EQ(server.requests().last().body, large);
}

TEST_F(HttpClientTest, StatusOutsideSuccessIsAResponse) {
  struct Case {
    int status;
    QByteArray body;
  };
  // Every status, 204 through 503, must come back as a response with its body, never as an error.
  for (const Case& c :
       {Case{204, ""}, Case{404, "missing"}, Case{403, "no"}, Case{500, "boom"}, Case{503, ""}}) {
    server.route("/s", FakeResponse{.status = c.status, .body = c.body});
    const HttpResponse response = run(client, getOf(server.url("/s")));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body) << c.status;
  }
}

TEST_F(HttpClientTest, HeadRequestGetsStatusAndHeadersOnly) {
  server.route("/h", FakeResponse{.status = 200, .body = "ignored body"});
  HttpRequest r = getOf(server.url("/h"));
  // A HEAD answer has no body even though the route has one.
  r.method = "HEAD";
  const HttpResponse response = run(client, r);
  EXPECT_EQ(response.status, 200);
  EXPECT_TRUE(response.body.isEmpty());
  EXPECT_EQ(server.requests().first().method, "HEAD");
}

TEST_F(HttpClientTest, RedirectsAreNotFollowedUnlessAsked) {
  server.route("/old", FakeResponse{.status = 302, .headers = {{"Location", "/new"}}});
  server.route("/new", FakeResponse{.status = 200, .body = "new place"});

  // Without followRedirects the 302 itself is the answer and only one request reaches the server.
  const HttpResponse plain = run(client, getOf(server.url("/old")));
  EXPECT_EQ(plain.status, 302);
  EXPECT_EQ(server.requests().size(), 1);

  HttpRequest follow = getOf(server.url("/old"));
  follow.followRedirects = true;
  const HttpResponse followed = run(client, follow);
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.body, "new place");
  EXPECT_EQ(followed.url.path(), QStringLiteral("/new"));
  // Three requests in all: /old for the first call, then /old and /new for the followed one.
  EXPECT_EQ(server.requests().size(), 3);
}

TEST_F(HttpClientTest, RedirectLoopStopsAtTheLimit) {
  server.route("/loop", FakeResponse{.status = 307, .headers = {{"Location", "/loop"}}});
  HttpRequest r = getOf(server.url("/loop"));
  r.followRedirects = true;
  // With a limit of 3 the server sees the first request plus three followed redirects, 4 in all,
  // and the last 307 is returned as it is.
  r.maxRedirects = 3;
  EXPECT_EQ(run(client, r).status, 307);
  EXPECT_EQ(server.requests().size(), 4);
}

TEST_F(HttpClientTest, RedirectFromHttpsToHttpIsNotFollowed) {
  test::ScopedTrustTestCa trust;
  FakeHttpServer tls(FakeHttpServer::Options{.tls = true});
  // The Location points at the plain-http server, so the 301 is returned unfollowed and that
  // server sees nothing.
  tls.route("/x", FakeResponse{.status = 301, .headers = {{"Location", server.url("/plain").toEncoded()}}});
  HttpRequest r = getOf(tls.url("/x"));
  r.followRedirects = true;
  EXPECT_EQ(run(client, r).status, 301);
  EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(HttpClientTest, BodyCapAbortsAsSoonAsItIsPassed) {
  // The server holds the rest of the body back: only an early abort can end the request.
  server.route("/big", FakeResponse{.body = QByteArray(100000, 'a'), .stallAfterBodyBytes = 5000});
  HttpRequest r = getOf(server.url("/big"));
  // The 1000-byte cap is passed inside the 5000 bytes sent before the stall, so only an early
  // abort can end the call with Cap.
  r.maxBodyBytes = 1000;
  EXPECT_EQ(failure(client, r), NetErrorKind::Cap);

  HttpRequest chars = getOf(server.url("/big"));
  // A character cap ends the same call, here without decodeUtf8 set.
  chars.maxBodyChars = 1000;
  EXPECT_EQ(failure(client, chars), NetErrorKind::Cap);
}

TEST_F(HttpClientTest, CharacterCapCountsDecodedText) {
  // "é" is two bytes and one character; "😀" is four bytes and two UTF-16 code units.
  const QByteArray text = QString(QStringLiteral("é")).repeated(50).toUtf8() + QStringLiteral("😀").toUtf8();
  server.route("/t", FakeResponse{.body = text});
  struct Case {
    std::int64_t cap;
    bool passes;
  };
  // A cap of 52 equals the length and passes, 51 fails by one unit, so a cap equal to the length
  // is allowed.
  for (const Case& c : {Case{52, true}, Case{51, false}, Case{200, true}}) {
    HttpRequest r = getOf(server.url("/t"));
    r.maxBodyChars = c.cap;
    r.decodeUtf8 = true;
    if (c.passes) {
      EXPECT_EQ(run(client, r).text.size(), 52) << c.cap;
    } else {
      EXPECT_EQ(failure(client, r), NetErrorKind::Cap) << c.cap;
    }
  }
  // The helper gives the same 52 units the cap counts.
  EXPECT_EQ(utf16LengthOfUtf8(text), 52);
}

TEST_F(HttpClientTest, InvalidUtf8IsAnError) {
  struct Case {
    QByteArray body;
    bool valid;
  };
  // Both valid cases must decode to what QString::fromUtf8 gives; each invalid one must fail with
  // Decode.
  const Case cases[] = {{"plain", true},         {"\xC3\xA9t\xC3\xA9", true}, {"bad \xFF byte", false},
                        {"cut \xE2\x82", false}, {"\xC0\xAF", false},         {"\xED\xA0\x80", false}};
  for (const Case& c : cases) {
    server.route("/u", FakeResponse{.body = c.body});
    HttpRequest r = getOf(server.url("/u"));
    r.decodeUtf8 = true;
    if (c.valid) {
      EXPECT_EQ(run(client, r).text, QString::fromUtf8(c.body));
    } else {
      EXPECT_EQ(failure(client, r), NetErrorKind::Decode) << c.body.toHex().toStdString();
    }
  }
}

TEST_F(HttpClientTest, StreamingHandsOutChunksAndKeepsNothing) {
  // The 200000 bytes arrive with chunked transfer encoding.
  server.route("/stream", FakeResponse{.body = QByteArray(200000, 'z'), .chunked = true});
  std::int64_t seen = 0;
  HttpRequest r = getOf(server.url("/stream"));
  r.onChunk = [&](const QByteArray& chunk) {
    seen += chunk.size();
    return true;
  };
  const HttpResponse response = run(client, r);
  EXPECT_EQ(seen, 200000);
  EXPECT_EQ(response.bodyBytes, 200000);
  // With onChunk set, bytes go only to the callback: body stays empty while bodyBytes still counts
  // all 200000.
  EXPECT_TRUE(response.body.isEmpty());
  EXPECT_FALSE(response.stopped);
}

TEST_F(HttpClientTest, StreamingCallerCanStopEarly) {
  server.route("/stream", FakeResponse{.body = QByteArray(100000, 'z'), .stallAfterBodyBytes = 3000});
  HttpRequest r = getOf(server.url("/stream"));
  // Returning false on the first chunk stops the read; since the server stalls after 3000 bytes,
  // at most 3000 were counted and the call ends without waiting.
  r.onChunk = [](const QByteArray&) { return false; };
  const HttpResponse response = run(client, r);
  EXPECT_TRUE(response.stopped);
  EXPECT_GT(response.bodyBytes, 0);
  EXPECT_LE(response.bodyBytes, 3000);
}

TEST_F(HttpClientTest, MalformedOrBrokenAnswersAreErrors) {
  // Bytes that are not a status line fail with Protocol.
  server.route("/garbage", FakeResponse{.raw = "this is not http\r\n\r\n"});
  EXPECT_EQ(failure(client, getOf(server.url("/garbage"))), NetErrorKind::Protocol);
  server.route("/hangup", FakeResponse{.closeWithoutAnswer = true});
  const NetErrorKind hangup = failure(client, getOf(server.url("/hangup")));
  // A close without any answer is accepted as either Protocol or Connect.
  EXPECT_TRUE(hangup == NetErrorKind::Protocol || hangup == NetErrorKind::Connect)
      << netErrorKindName(hangup).toStdString();
  // A closed loopback port, and a scheme other than http or https, both fail with Connect.
  EXPECT_EQ(
      failure(client, getOf(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(test::closedLoopbackPort())))),
      NetErrorKind::Connect);
  EXPECT_EQ(failure(client, getOf(QUrl(QStringLiteral("ftp://127.0.0.1/x")))), NetErrorKind::Connect);
}

TEST_F(HttpClientTest, RandomAndTruncatedAnswersNeverCrashOrHang) {
  // The 1000 ms deadlines below can only run out when the loop advances this clock.
  ScopedVirtualClock time;
  const QByteArray good =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: "
      "chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
  // 120 seeded rounds in groups of 40: cut prefixes of a good chunked answer, the good answer with
  // 1 to 5 bytes overwritten, and 1 to 300 random bytes.
  std::mt19937 rng(17);
  for (int i = 0; i < 120; ++i) {
    QByteArray raw;
    if (i < 40) {
      raw = good.left(static_cast<int>(rng() % good.size()));
    } else if (i < 80) {
      raw = good;
      for (int k = 0; k < 1 + static_cast<int>(rng() % 5); ++k)
        raw[static_cast<int>(rng() % raw.size())] = static_cast<char>(rng());
    } else {
      raw = QByteArray(1 + static_cast<int>(rng() % 300), '\0');
      for (auto& c : raw) c = static_cast<char>(rng());
    }
    // The server closes after the bytes. An answer the client keeps waiting on (a cut
    // trailer, say) is ended by the deadlines, as it would be in use.
    server.route("/f", FakeResponse{.raw = raw});
    HttpRequest r = getOf(server.url("/f"));
    r.decodeUtf8 = true;
    r.maxBodyBytes = 1000;
    r.connectTimeoutMs = r.headTimeoutMs = r.bodyTimeoutMs = 1000;
    auto s = start(client.send(r));
    // Up to 300 ms of real time first; then up to three 1000 ms advances end a call still waiting,
    // one stage deadline at a time.
    pumpUntil([&] { return s->done; }, 300);
    for (int step = 0; step < 3 && !s->done; ++step) time.clock.advance(1000);
    ASSERT_TRUE(s->done) << i;
    if (s->error) {
      // A failure must be a NetError with a kind, not another exception.
      EXPECT_TRUE(s->errorKind().has_value()) << i;
    }
    // Drops what the server kept open so the next round starts on its own connection.
    server.closeConnections();
  }
}

TEST_F(HttpClientTest, FreshConnectionPerCallWhenAsked) {
  server.route("/k", FakeResponse{.body = "ok"});
  run(client, getOf(server.url("/k")));
  run(client, getOf(server.url("/k")));
  // Two calls on a plain client share one connection.
  EXPECT_EQ(server.connectionCount(), 1) << "a plain client keeps its connection alive";

  HttpClient fresh({.freshConnectionPerCall = true});
  run(fresh, getOf(server.url("/k")));
  run(fresh, getOf(server.url("/k")));
  // Three connections: the plain client's one, plus one for each call of the fresh client.
  EXPECT_EQ(server.connectionCount(), 3);
}

TEST_F(HttpClientTest, AKeptAliveConnectionTheServerDroppedIsRedialled) {
  server.route("/k", FakeResponse{.body = "ok"});
  HttpRequest post = getOf(server.url("/k"));
  post.method = "POST";
  post.body = "data";
  EXPECT_EQ(run(client, post).body, "ok");
  // The server drops the kept-alive connection; 20 ms of real time let the close reach the client.
  server.closeConnections();
  test::pumpFor(20);
  // The POST goes out again on a new connection with its body: two connections, three requests,
  // and the last body is still "data".
  EXPECT_EQ(run(client, post).body, "ok");
  EXPECT_EQ(run(client, post).body, "ok");
  EXPECT_EQ(server.connectionCount(), 2);
  ASSERT_EQ(server.requests().size(), 3);
  EXPECT_EQ(server.requests().last().body, "data");
}

TEST_F(HttpClientTest, RepeatedAnswerHeadersArriveJoined) {
  server.route("/r", FakeResponse{.headers = {{"X-Upload-Bytes", "5"}, {"X-Upload-Bytes", "5"}}});
  // Two fields of one name come back joined with ", " into "5, 5".
  EXPECT_EQ(run(client, getOf(server.url("/r"))).header("x-upload-bytes"), QByteArray("5, 5"));
}

TEST_F(HttpClientTest, CloseAbortsWhatIsInFlightAndLaterCalls) {
  server.route("/wait", FakeResponse{.stallBeforeHead = true});
  auto s = start(client.send(getOf(server.url("/wait"))));
  ASSERT_TRUE(pumpUntil([&] { return !server.requests().isEmpty(); }));
  EXPECT_FALSE(s->done);
  // close aborts synchronously: right after it the call is done with Aborted and nothing is in
  // flight.
  client.close();
  EXPECT_TRUE(s->done);
  EXPECT_EQ(s->errorKind(), NetErrorKind::Aborted);
  EXPECT_EQ(client.inFlight(), 0);

  // After close, a new send fails at once with Aborted.
  auto later = start(client.send(getOf(server.url("/wait"))));
  EXPECT_TRUE(later->done);
  EXPECT_EQ(later->errorKind(), NetErrorKind::Aborted);
}

TEST_F(HttpClientTest, DestroyingTheClientAbortsItsCalls) {
  server.route("/wait", FakeResponse{.stallBeforeHead = true});
  auto owned = std::make_unique<HttpClient>();
  auto s = start(owned->send(getOf(server.url("/wait"))));
  ASSERT_TRUE(pumpUntil([&] { return !server.requests().isEmpty(); }));
  // Destroying the client aborts its pending call; releaseStalls and the pump let the server
  // finish its side.
  owned.reset();
  EXPECT_EQ(s->errorKind(), NetErrorKind::Aborted);
  server.releaseStalls();
  test::pumpFor(50);
}

// --- deadlines, on the virtual clock; the sockets are real ---

class HttpDeadlineTest : public HttpClientTest {
 protected:
  // Adds the virtual clock to the parent's policy setup; deadlines move only when a test advances
  // it.
  ScopedVirtualClock time;
};

TEST_F(HttpDeadlineTest, ConnectStageTimesOut) {
  test::TcpBlackhole hole;
  HttpRequest r = getOf(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(hole.port())));
  r.connectTimeoutMs = 1000;
  r.headTimeoutMs = 50;  // must not apply: the connection never stands
  auto s = start(client.send(r));
  // Real time lets the connection attempt start before the clock moves.
  test::pumpFor(100);
  // 999 and then 1: the connect deadline fires exactly at 1000 ms.
  time.clock.advance(999);
  EXPECT_FALSE(s->done);
  time.clock.advance(1);
  ASSERT_TRUE(s->done);
  EXPECT_EQ(s->errorKind(), NetErrorKind::TimeoutConnect);
}

TEST_F(HttpDeadlineTest, HeadStageTimesOutOnItsOwnDeadline) {
  server.route("/slow", FakeResponse{.stallBeforeHead = true});
  bool connected = false;
  HttpRequest r = getOf(server.url("/slow"));
  r.connectTimeoutMs = 500;
  r.headTimeoutMs = 2000;
  r.bodyTimeoutMs = 100;
  r.onStage = [&](HttpStage stage) { connected |= stage == HttpStage::Connected; };
  auto s = start(client.send(r));
  // Once Connected is seen the connect stage is over; from then only the 2000 ms head deadline
  // counts.
  ASSERT_TRUE(pumpUntil([&] { return connected; }));
  time.clock.advance(1999);  // far past the connect deadline, which no longer applies
  EXPECT_FALSE(s->done);
  time.clock.advance(1);
  ASSERT_TRUE(s->done);
  EXPECT_EQ(s->errorKind(), NetErrorKind::TimeoutHead);
}

TEST_F(HttpDeadlineTest, BodyStageTimesOutMidBody) {
  server.route("/half", FakeResponse{.body = QByteArray(10000, 'b'), .stallAfterBodyBytes = 100});
  std::int64_t got = 0;
  HttpRequest r = getOf(server.url("/half"));
  r.connectTimeoutMs = 100;
  r.headTimeoutMs = 100;
  r.bodyTimeoutMs = 3000;
  r.onChunk = [&](const QByteArray& chunk) {
    got += chunk.size();
    return true;
  };
  auto s = start(client.send(r));
  // Waits until the 100 bytes before the stall are handed out, so the body stage is running.
  ASSERT_TRUE(pumpUntil([&] { return got == 100; }));
  // The 3000 ms body deadline must hold at 2999 ms and fire on the last millisecond.
  time.clock.advance(2999);
  EXPECT_FALSE(s->done);
  time.clock.advance(1);
  ASSERT_TRUE(s->done);
  EXPECT_EQ(s->errorKind(), NetErrorKind::TimeoutBody);
}

TEST_F(HttpDeadlineTest, BodyDeadlineCoversTheWholeBodyNotEachPiece) {
  // 10 pieces, one every 100 ms: a body that keeps moving still has to finish in time.
  server.route("/drip", FakeResponse{.body = QByteArray(1000, 'd'), .dripBytes = 100, .dripIntervalMs = 100});
  // A 450 ms deadline cannot cover a drip of about 1000 ms, while 1500 ms can.
  for (const auto& [deadline, finishes] : {std::pair{450, false}, std::pair{1500, true}}) {
    std::int64_t got = 0;
    HttpRequest r = getOf(server.url("/drip"));
    r.bodyTimeoutMs = deadline;
    r.onChunk = [&](const QByteArray& chunk) {
      got += chunk.size();
      return true;
    };
    bool head = false;
    r.onStage = [&](HttpStage stage) { head |= stage == HttpStage::HeadReceived; };
    auto s = start(client.send(r));
    ASSERT_TRUE(pumpUntil([&] { return head; }));
    // Up to 12 steps of 100 ms, each followed by real-time pumping until a new piece arrives,
    // leave room for the drip's ten intervals.
    for (int step = 0; step < 12 && !s->done; ++step) {
      const std::int64_t before = got;
      time.clock.advance(100);
      pumpUntil([&] { return s->done || got > before; }, 1000);
    }
    ASSERT_TRUE(s->done) << deadline;
    if (finishes) {
      EXPECT_FALSE(s->error) << deadline;
      EXPECT_EQ(got, 1000);
    } else {
      EXPECT_EQ(s->errorKind(), NetErrorKind::TimeoutBody) << deadline;
      // A timed-out drain has handed out fewer than 1000 bytes.
      EXPECT_LT(got, 1000);
    }
  }
}

TEST_F(HttpDeadlineTest, DeadlineAlreadyRunOutFailsAtOnceWithoutConnecting) {
  server.route("/x", FakeResponse{.body = "never"});
  // A connect timeout of 0 or less fails synchronously with TimeoutConnect before any socket is
  // opened, so the server sees no connection.
  for (std::int64_t t : {0, -250}) {
    HttpRequest r = getOf(server.url("/x"));
    r.connectTimeoutMs = t;
    auto s = start(client.send(r));
    EXPECT_TRUE(s->done);
    EXPECT_EQ(s->errorKind(), NetErrorKind::TimeoutConnect);
  }
  test::pumpFor(50);
  EXPECT_EQ(server.connectionCount(), 0);
}

TEST_F(HttpDeadlineTest, ClientDefaultConnectDeadlineApplies) {
  test::TcpBlackhole hole;
  // A client-wide connect timeout of 300 ms applies to a request that sets none.
  HttpClient withDefault({.connectTimeoutMs = 300});
  auto s = start(withDefault.send(getOf(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(hole.port())))));
  test::pumpFor(50);
  // Advancing the full 300 ms ends the call with no further pumping.
  time.clock.advance(300);
  ASSERT_TRUE(s->done);
  EXPECT_EQ(s->errorKind(), NetErrorKind::TimeoutConnect);
}

// --- TLS, pinning and the policy ---

class HttpsTest : public HttpClientTest {
 protected:
  // Members are built in declaration order, so trust in the test CA is in place before the TLS
  // server is built and ends only after it is destroyed.
  test::ScopedTrustTestCa trust;
  FakeHttpServer tls{FakeHttpServer::Options{.tls = true}};
  // Builds an https URL on the TLS server's port under a chosen host name, for requests whose name
  // must differ from the address they reach.
  QUrl named(const QString& host, const QString& path = QStringLiteral("/p")) const {
    return QUrl(QStringLiteral("https://%1:%2%3").arg(host).arg(tls.port()).arg(path));
  }
};

TEST_F(HttpsTest, TrustedCertificateOnLoopback) {
  tls.route("/p", FakeResponse{.body = "secure"});
  EXPECT_EQ(run(client, getOf(tls.url("/p"))).body, "secure");

  // Bodies many times the client's buffers, both ways, over the one kept-alive connection.
  QByteArray large(3 * 1024 * 1024 + 11, '\0');
  // The fixed seed makes the random bytes repeat on every run.
  std::mt19937 rng(7);
  for (char& c : large) c = static_cast<char>(rng());
  tls.route("/big", FakeResponse{.body = large});
  HttpRequest post = getOf(tls.url("/big"));
  post.method = "POST";
  post.body = large;
  EXPECT_EQ(run(client, post).body, large);
  EXPECT_EQ(tls.requests().last().body, large);
  // A single connection shows both calls used the one kept-alive connection.
  EXPECT_EQ(tls.connectionCount(), 1);
}

// A body without a length ends at the close, but only at an orderly one: a reset cuts it. What
// a streaming caller was handed stays handed; only the outcome turns into an error.
TEST_F(HttpsTest, ABodyThatRunsToTheCloseIsCutByAReset) {
  // The answer has neither Content-Length nor chunked encoding, so its body runs until the server
  // closes.
  const QByteArray raw = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\npart of the body";
  // Eight combinations: plain or TLS server, orderly close or reset, buffered or streaming.
  for (FakeHttpServer* at : {&server, &tls}) {
    for (const bool reset : {false, true}) {
      for (const bool streaming : {false, true}) {
        SCOPED_TRACE(::testing::Message()
                     << (at == &tls ? "https, " : "http, ") << (reset ? "reset" : "orderly close")
                     << (streaming ? ", streaming" : ""));
        at->route("/until-close", FakeResponse{.raw = raw, .resetAfterRaw = reset});
        HttpRequest r = getOf(at->url("/until-close"));
        QByteArray handed;
        if (streaming)
          r.onChunk = [&](const QByteArray& chunk) {
            handed += chunk;
            return true;
          };
        auto s = start(client.send(r));
        ASSERT_TRUE(pumpUntil([&] { return s->done; }));
        if (streaming) {
          // Streamed bytes stay handed out even when a reset follows.
          EXPECT_EQ(handed, "part of the body");
        }
        if (reset) {
          // After a reset only the error matters, so the status checks are skipped.
          EXPECT_EQ(s->errorKind(), NetErrorKind::Protocol) << "a cut body came back as a complete answer";
          continue;
        }
        ASSERT_FALSE(s->error);
        EXPECT_EQ(s->value->status, 200);
        EXPECT_EQ(streaming ? handed : s->value->body, "part of the body");
      }
    }
  }
}

// A server that answers in full and then resets the connection: the reset is already waiting
// when the next request, sent the moment the answer is in, finds the connection kept alive. That
// request goes out again on a fresh connection, whether or not it has a deadline of its own.
TEST_F(HttpsTest, AResetRightAfterACompleteAnswerDoesNotStallTheNextRequest) {
  ScopedVirtualClock time;  // no deadline runs out unless the test moves the clock
  struct Case {
    bool tls;
    bool streaming;
    std::optional<std::int64_t> headTimeoutMs;
  };
  // Every combination of TLS, streaming, and a head deadline set or not.
  const Case cases[] = {{false, false, 10'000}, {false, false, {}}, {false, true, 10'000}, {false, true, {}},
                        {true, false, 10'000},  {true, false, {}},  {true, true, 10'000},  {true, true, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.tls ? "https" : "http") << (c.streaming ? ", streaming" : "")
                                      << (c.headTimeoutMs ? ", head deadline" : ", no deadline"));
    FakeHttpServer& at = c.tls ? tls : server;
    at.route("/first",
             FakeResponse{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst", .resetAfterRaw = true});
    at.route("/second", FakeResponse{.body = "second"});
    const int connectionsBefore = at.connectionCount();
    const qsizetype requestsBefore = at.requests().size();
    // Shared so the onChunk copies in both requests append to the same buffer.
    auto handed = std::make_shared<QByteArray>();
    auto requestOf = [&](const char* path) {
      HttpRequest r = getOf(at.url(QString::fromLatin1(path)));
      r.headTimeoutMs = c.headTimeoutMs;
      if (c.streaming)
        r.onChunk = [handed](const QByteArray& chunk) {
          *handed += chunk;
          return true;
        };
      return r;
    };
    // A fresh client per case makes the reused connection the one /first used.
    HttpClient fresh;
    using Two = std::pair<HttpResponse, HttpResponse>;
    // /second is sent only once /first's answer is in, so the reset is already waiting when the
    // connection is reused.
    auto both = start([](HttpClient& client, HttpRequest first, HttpRequest second) -> QCoro::Task<Two> {
      HttpResponse answer = co_await client.send(std::move(first));
      co_return Two{std::move(answer), co_await client.send(std::move(second))};
    }(fresh, requestOf("/first"), requestOf("/second")));
    // The clock never moves, so a head deadline cannot end a stalled second request; the 20 000 ms
    // real-time wait fails instead.
    if (!pumpUntil([&] { return both->done; }, 20'000)) {
      ADD_FAILURE() << "the second request stalled";
      continue;
    }
    ASSERT_FALSE(both->error)
        << netErrorKindName(both->errorKind().value_or(NetErrorKind::Aborted)).toStdString();
    EXPECT_EQ(both->value->second.status, 200);
    EXPECT_EQ(c.streaming ? *handed : both->value->first.body + both->value->second.body, "firstsecond");
    // Two connections and two requests: /second went out once, on a new connection.
    EXPECT_EQ(at.connectionCount() - connectionsBefore, 2);
    ASSERT_EQ(at.requests().size() - requestsBefore, 2);
    EXPECT_EQ(at.requests().last().path(), "/second");
  }
}

TEST_F(HttpsTest, PinnedAddressKeepsTheHostNameForServerNameCertificateAndHost) {
  tls.route("/p", FakeResponse{.body = "pinned"});
  HttpRequest r = getOf(named(QStringLiteral("api.zorv.example")));
  // The call connects to localhost while the URL's name stays the TLS server name and the Host
  // header, with its port.
  r.pinnedAddress = QHostAddress(QHostAddress::LocalHost);
  const HttpResponse response = run(client, r);
  EXPECT_EQ(response.body, "pinned");
  ASSERT_EQ(tls.requests().size(), 1);
  EXPECT_EQ(tls.requests().first().serverName, QStringLiteral("api.zorv.example"));
  EXPECT_EQ(tls.requests().first().header("Host"),
            QStringLiteral("api.zorv.example:%1").arg(tls.port()).toUtf8());
}

TEST_F(HttpsTest, PinnedToAHostTheCertificateDoesNotNameFailsTheCheck) {
  tls.route("/p", FakeResponse{.body = "pinned"});
  HttpRequest r = getOf(named(QStringLiteral("other.zorv.test")));
  r.pinnedAddress = QHostAddress(QHostAddress::LocalHost);
  // The certificate does not name this host, so the call fails with Tls: the server saw the name
  // during the handshake but received no request.
  EXPECT_EQ(failure(client, r), NetErrorKind::Tls);
  ASSERT_FALSE(tls.serverNames().isEmpty());
  EXPECT_EQ(tls.serverNames().last(), QStringLiteral("other.zorv.test"));
  EXPECT_TRUE(tls.requests().isEmpty());

  r.acceptAnyCertificate = true;  // only for this request
  EXPECT_EQ(run(client, r).body, "pinned");
  r.acceptAnyCertificate = false;
  // The option holds only while it is set on the request; the client keeps none of it.
  EXPECT_EQ(failure(client, r), NetErrorKind::Tls);
}

TEST_F(HttpsTest, UntrustedCertificateNeedsTheExplicitOption) {
  FakeHttpServer selfSigned(FakeHttpServer::Options{
      .tls = true, .certificate = test::selfSignedCertificate(), .key = test::selfSignedKey()});
  selfSigned.route("/p", FakeResponse{.body = "self"});
  HttpRequest r = getOf(selfSigned.url("/p"));
  // A self-signed certificate fails with Tls unless the request sets acceptAnyCertificate.
  EXPECT_EQ(failure(client, r), NetErrorKind::Tls);
  r.acceptAnyCertificate = true;
  EXPECT_EQ(run(client, r).body, "self");
}

// The code that awaits a call may turn the event loop, deferred deletions included, the way
// the test clock does; the socket that carried the answer must not be deleted under its own
// signal then.
TEST_F(HttpsTest, CodeThatResumesAfterTheCallMayTurnTheEventLoop) {
  // Even rounds fetch 100 000 bytes, odd rounds hit a closed port, so both success and failure
  // paths resume the coroutine.
  ScopedVirtualClock time;
  tls.route("/p", FakeResponse{.body = QByteArray(100'000, 'b')});
  const QUrl urls[] = {tls.url("/p"),
                       QUrl(QStringLiteral("https://127.0.0.1:%1/p").arg(test::closedLoopbackPort()))};
  for (int i = 0; i < 4; ++i) {
    HttpClient fresh({.freshConnectionPerCall = true});
    bool resumed = false;
    // The NetError is swallowed so both paths reach the clock advance that turns the event loop.
    [](HttpClient& c, QUrl url, VirtualClock& clock, bool& resumed) -> QCoro::Task<void> {
      try {
        co_await c.get(url);
      } catch (const NetError&) {
      }
      clock.advance(1);
      resumed = true;
    }(fresh, urls[i % 2], time.clock, resumed);
    ASSERT_TRUE(pumpUntil([&] { return resumed; })) << i;
  }
}

TEST_F(HttpsTest, MappedNameGoesToItsLoopbackTarget) {
  tls.route("/p", FakeResponse{.body = "mapped"});
  // The name on port 443 goes to localhost at the TLS server's port; the name is kept for the
  // handshake and in Host, without a port since 443 is the https default.
  networkPolicy().addMapping(QStringLiteral("api.zorv.example"), 443, QHostAddress(QHostAddress::LocalHost),
                             tls.port());
  const HttpResponse response = run(client, getOf(QUrl(QStringLiteral("https://api.zorv.example/p"))));
  EXPECT_EQ(response.body, "mapped");
  EXPECT_EQ(tls.requests().first().serverName, QStringLiteral("api.zorv.example"));
  EXPECT_EQ(tls.requests().first().header("Host"), QByteArray("api.zorv.example"));
}

TEST_F(HttpClientTest, LoopbackOnlyRefusesUnmappedDestinationsWithoutTraffic) {
  struct Case {
    QString url;
    NetErrorKind kind;
  };
  // Names are refused as Lookup and literal addresses that are not loopback as Connect.
  const Case cases[] = {
      {QStringLiteral("https://api.zorv.example/v1/config"), NetErrorKind::Lookup},
      {QStringLiteral("http://example.com:8080/"), NetErrorKind::Lookup},
      {QStringLiteral("http://192.0.2.10:8080/v1/config"), NetErrorKind::Connect},
      {QStringLiteral("https://[2001:db8::1]/"), NetErrorKind::Connect},
  };
  for (const Case& c : cases) {
    auto s = start(client.send(getOf(QUrl(c.url))));
    // Decided before the event loop ever ran: no lookup and no packet could have happened.
    ASSERT_TRUE(s->done) << c.url.toStdString();
    EXPECT_EQ(s->errorKind(), c.kind) << c.url.toStdString();
  }
  // A pin to a public address is refused the same way.
  HttpRequest pinned = getOf(server.url("/"));
  pinned.pinnedAddress = QHostAddress(QStringLiteral("198.51.100.7"));
  auto s = start(client.send(pinned));
  ASSERT_TRUE(s->done);
  EXPECT_EQ(s->errorKind(), NetErrorKind::Connect);
}

TEST_F(HttpClientTest, MappedPlainHttpAddressKeepsItsHostHeader) {
  server.route("/v1/config", FakeResponse{.body = "{}"});
  // The mapped address keeps its Host header with port 8080 and its target unchanged.
  networkPolicy().addMapping(QStringLiteral("203.0.113.5"), 8080, QHostAddress(QHostAddress::LocalHost),
                             server.port());
  const HttpResponse response =
      run(client, getOf(QUrl(QStringLiteral("http://203.0.113.5:8080/v1/config?p=macos"))));
  EXPECT_EQ(response.body, "{}");
  EXPECT_EQ(server.requests().first().header("Host"), QByteArray("203.0.113.5:8080"));
  EXPECT_EQ(server.requests().first().target, "/v1/config?p=macos");
}

TEST(HttpConnectionTest, AHeaderThatWouldAddALineIsRefusedBeforeAnythingIsSent) {
  // No fixture here, so the test sets and resets the policy itself.
  networkPolicy().resetForTesting();
  networkPolicy().setLoopbackOnly(true);
  FakeHttpServer server;
  server.route("/x", FakeResponse{.body = "ok"});
  HttpClient client;
  HttpRequest r = getOf(server.url("/x"));
  // CR LF in the value would start a new header line; the call fails synchronously with Protocol
  // and no connection is opened.
  r.headers = {{"X-Note", "a\r\nX-Admin: 1"}};
  auto s = start(client.send(r));
  ASSERT_TRUE(s->done);
  EXPECT_EQ(s->errorKind(), NetErrorKind::Protocol);
  test::pumpFor(20);
  EXPECT_EQ(server.connectionCount(), 0);
  networkPolicy().resetForTesting();
}

TEST(HttpConnectionTest, IdleConnectionsCloseAfterTheIdleTime) {
  networkPolicy().resetForTesting();
  networkPolicy().setLoopbackOnly(true);
  ScopedVirtualClock time;
  FakeHttpServer server;
  server.route("/x", FakeResponse{.body = "ok"});
  // With a 10 000 ms idle time the connection is reused after 9 999 ms of idleness but dropped
  // after 10 000, so the third call dials again: two connections in all.
  HttpClient client({.idleTimeoutMs = 10'000});
  for (int i = 0; i < 2; ++i) {
    auto s = start(client.get(server.url("/x")));
    ASSERT_TRUE(pumpUntil([&] { return s->done; }));
    ASSERT_FALSE(s->error);
    time.clock.advance(i == 0 ? 9'999 : 10'000);
  }
  auto s = start(client.get(server.url("/x")));
  ASSERT_TRUE(pumpUntil([&] { return s->done; }));
  EXPECT_EQ(server.connectionCount(), 2) << "kept for 9,999 ms, dropped at 10,000 ms";
  networkPolicy().resetForTesting();
}

TEST(HttpConnectionTest, AnAnswerBeforeTheWholeBodyLeavesTheConnectionUnused) {
  networkPolicy().resetForTesting();
  networkPolicy().setLoopbackOnly(true);
  // Answers 413 as soon as a request's head is in, then drops whatever else the connection says.
  QTcpServer server;
  // A raw Qt server, so the 413 can be written before the body is read.
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
  int connections = 0;
  QObject::connect(&server, &QTcpServer::newConnection, [&] {
    QTcpSocket* socket = server.nextPendingConnection();
    ++connections;
    auto seen = std::make_shared<QByteArray>();
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, seen] {
      // answered is taken before appending, so the 413 is written once, on the read that completes
      // the head.
      const bool answered = seen->contains("\r\n\r\n");
      *seen += socket->readAll();
      if (!answered && seen->contains("\r\n\r\n"))
        socket->write("HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\n\r\n");
    });
  });
  HttpClient client;
  HttpRequest post;
  post.method = "POST";
  post.url = QUrl(QStringLiteral("http://127.0.0.1:%1/up").arg(server.serverPort()));
  // The 32 MiB body means the 413 arrives while most of the body is still unsent.
  post.body = QByteArray(32 * 1024 * 1024, 'b');
  for (int i = 0; i < 2; ++i) {
    auto s = start(client.send(post));
    ASSERT_TRUE(pumpUntil([&] { return s->done; }, 10'000)) << i;
    ASSERT_FALSE(s->error) << i;
    EXPECT_EQ(s->value->status, 413);
  }
  // Two connections: after an early answer the connection is not used again.
  EXPECT_EQ(connections, 2);
  networkPolicy().resetForTesting();
}

// An endless header section must not grow memory until the head deadline. The client ends the
// request the moment the head passes 64 KiB, with the error of any broken head; a head below that
// is read as usual.
TEST(HttpHeadCap, AHeadPastTheCapFailsAtOnceAndOneBelowItPasses) {
  networkPolicy().resetForTesting();
  networkPolicy().setLoopbackOnly(true);
  ScopedVirtualClock time;  // never advanced: the head deadline cannot be what ends a request
  FakeHttpServer server;
  const struct {
    int kib;
    bool fails;
  } cases[] = {{60, false}, {70, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kib);
    QByteArray head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n";
    // Header lines of about 4 KB are added until the head is within 4 KiB of its target, so 60 KiB
    // stays below the 64 KiB cap and 70 KiB passes it.
    for (int n = 0; head.size() < c.kib * 1024 - 4 * 1024; ++n)
      head += "X-Pad-" + QByteArray::number(n) + ": " + QByteArray(4000, 'p') + "\r\n";
    head += "\r\nok";
    // The two checks bracket the head between kib minus 4 and kib KiB.
    ASSERT_LT(head.size(), c.kib * 1024);
    ASSERT_GT(head.size(), (c.kib - 4) * 1024);
    server.route("/h", FakeResponse{.raw = head});
    HttpClient client;
    HttpRequest r = getOf(server.url("/h"));
    r.headTimeoutMs = 12'000;
    auto s = start(client.send(r));
    ASSERT_TRUE(pumpUntil([&] { return s->done; }));
    if (!c.fails) {
      ASSERT_FALSE(s->error);
      EXPECT_EQ(s->value->body, "ok");
      continue;
    }
    ASSERT_EQ(s->errorKind(), NetErrorKind::Protocol);
    try {
      std::rethrow_exception(s->error);
    } catch (const NetError& e) {
      // The message must say the head was too large.
      EXPECT_TRUE(e.message().contains(QStringLiteral("too large"))) << e.message().toStdString();
    }
  }
  networkPolicy().resetForTesting();
}

// A body that arrives faster than the loop reads it reaches the caller in bounded pieces, one
// turn of the event loop at a time, however much the kernel holds: a busy moment of the UI
// thread must not turn into one long read of everything queued meanwhile.
TEST(HttpConnectionTest, AFastBodyIsReadInBoundedPiecesPerTurnOfTheLoop) {
  networkPolicy().resetForTesting();
  networkPolicy().setLoopbackOnly(true);
  // 96 MiB gives the kernel far more than one turn of the loop should read.
  constexpr std::int64_t kBody = 96ll * 1024 * 1024;
  // A server on its own thread that writes as fast as the connection takes it.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  // The thread reads until the request head is in, then sends the head and 96 MiB in 1 MiB pieces;
  // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
  std::thread server([listener] {
    const int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) return;
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
    (void)!::write(c, head.data(), head.size());
    const std::vector<char> piece(1 << 20, 'z');
    for (std::int64_t sent = 0; sent < kBody;) {
      const ssize_t n =
          ::send(c, piece.data(), std::min<std::int64_t>(piece.size(), kBody - sent), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += n;
    }
    ::close(c);
  });

  // Counts the turns of the loop: a queued call that queues itself again runs once per turn.
  int turn = 0;
  bool ticking = true;
  // Each run queues itself again, so turn goes up once per turn of the loop until ticking is
  // cleared.
  std::function<void()> tick = [&] {
    ++turn;
    if (ticking) QMetaObject::invokeMethod(QCoreApplication::instance(), tick, Qt::QueuedConnection);
  };
  tick();
  std::int64_t received = 0, inThisTurn = 0, mostInOneTurn = 0;
  int lastTurn = -1;
  bool paused = false;
  HttpClient client;
  HttpRequest r = getOf(QUrl(QStringLiteral("http://127.0.0.1:%1/down").arg(ntohs(address.sin_port))));
  r.onChunk = [&](const QByteArray& chunk) {
    // The per-turn count restarts whenever the turn has moved on since the last chunk.
    if (turn != lastTurn) inThisTurn = 0;
    lastTurn = turn;
    inThisTurn += chunk.size();
    mostInOneTurn = std::max(mostInOneTurn, inThisTurn);
    received += chunk.size();
    // Once the connection is up to speed, the thread is busy for a moment and the kernel
    // fills with what the server keeps sending.
    if (!paused && received > 16 * 1024 * 1024) {
      // Sleeping 150 ms once, after 16 MiB, lets the kernel fill while the thread is busy.
      paused = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    return true;
  };
  auto s = start(client.send(r));
  const bool done = pumpUntil([&] { return s->done; }, 30'000);
  // Ticking stops before the join so no queued tick outlives the test's locals.
  ticking = false;
  server.join();
  ::close(listener);
  ASSERT_TRUE(done);
  ASSERT_FALSE(s->error);
  EXPECT_EQ(received, kBody);
  // However much the kernel held, no turn of the loop may hand out more than 512 KiB.
  EXPECT_LE(mostInOneTurn, 512 * 1024) << "bytes handed over in a single turn of the loop";
  test::pumpFor(20);
  networkPolicy().resetForTesting();
}

}  // namespace
}  // namespace zorv
