#include "app/config/service_constants.h"
#include "app/ui/speed_test_service.h"
#include "platform/core/http_client.h"
#include "platform/core/virtual_clock.h"
#include "support/fake_http_server.h"
#include "support/io_settle.h"
#include "support/net_test_util.h"
#include "support/test_certs.h"

#include <gtest/gtest.h>

#include <random>

namespace zorv {
namespace {

using test::CapturedRequest;
using test::FakeHttpServer;
using test::FakeResponse;
using test::pumpUntil;
using test::start;

using Service = HttpSpeedTestService;

// ---- pure steps -------------------------------------------------------------------------------

TEST(SpeedTestMath, MbpsAndSteadyRate) {
  EXPECT_DOUBLE_EQ(Service::mbps(10'000'000, 4'000'000), 20.0);
  EXPECT_EQ(Service::mbps(10'000'000, 0), 0.0);
  EXPECT_EQ(Service::mbps(10'000'000, -5), 0.0);

  struct Case {
    std::int64_t bytes, elapsedUs, warmBytes, warmUs;
    double want;
  };
  const Case cases[] = {
      {12'000'000, 5'000'000, 2'000'000, 1'000'000, 20.0},  // after the warm mark only
      {10'000'000, 5'000'000, -1, 0, 16.0},                 // no warm mark: the whole phase
      {2'000'000, 5'000'000, 2'000'000, 1'000'000, 3.2},    // nothing after the mark: the whole phase
      {3'000'000, 1'000'000, 2'000'000, 1'000'000, 24.0},   // no time after the mark: the whole phase
      {0, 5'000'000, -1, 0, 0.0},
  };
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(Service::_steady(c.bytes, c.elapsedUs, c.warmBytes, c.warmUs), c.want) << c.bytes;
}

TEST(SpeedTestMath, NextUploadBodySize) {
  struct Case {
    std::int64_t size, ms, want;
  };
  const Case cases[] = {
      {16'384, 200, 65'536},   {16'384, 250, 65'536},   {16'384, 251, 32'768},   {16'384, 800, 32'768},
      {16'384, 801, 16'384},   {65'536, 1'999, 65'536}, {65'536, 2'000, 32'768}, {16'384, 2'500, 16'384},
      {524'288, 100, 524'288}, {262'144, 700, 524'288}, {131'072, 0, 524'288},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Service::nextUploadBodySize(c.size, c.ms), c.want) << c.size << " after " << c.ms << " ms";
}

TEST(SpeedTestMath, BackoffOnlyWhenThePauseFits) {
  EXPECT_EQ(Service::_backoffWithin(4'750, 5'000, 250), 250);
  EXPECT_EQ(Service::_backoffWithin(4'751, 5'000, 250), std::nullopt);
  EXPECT_EQ(Service::_backoffWithin(5'000, 5'000, 250), std::nullopt);
}

TEST(SpeedTestMath, RateWindowKeepsTheLastSecond) {
  RateWindow w;
  EXPECT_EQ(w.add(0, 0), 0.0);                       // one sample: no rate
  EXPECT_EQ(w.add(0, 1'000), 0.0);                   // no time between samples
  EXPECT_DOUBLE_EQ(w.add(500'000, 125'000), 2.0);    // (125,000 − 0) B over 0.5 s
  EXPECT_DOUBLE_EQ(w.add(1'000'000, 250'000), 2.0);  // exactly 1 s old: still held
  EXPECT_EQ(w.size(), 4u);
  // 1.2 s: the samples at 0 are older than a second and go; the oldest is now 0.5 s.
  EXPECT_DOUBLE_EQ(w.add(1'200'000, 300'000), (300'000 - 125'000) * 8.0 / 1e6 / 0.7);
  EXPECT_EQ(w.size(), 3u);
  // A long silence leaves only the newest sample (and the one before it, alone too old).
  EXPECT_EQ(w.add(5'000'000, 300'000), 0.0);
  EXPECT_EQ(w.size(), 1u);
}

HttpResponse answer(int status, HttpHeaders headers) {
  HttpResponse r;
  r.status = status;
  r.headers = std::move(headers);
  return r;
}

TEST(SpeedTestUploadAnswer, WhatEachAnswerEarns) {
  struct Case {
    int status;
    HttpHeaders headers;
    UploadVerdict want;
  };
  const Case cases[] = {
      {200, {{"x-upload-protocol", "2"}, {"x-upload-bytes", "16384"}}, UploadVerdict::credit},
      {204, {{"X-Upload-Protocol", "2"}, {"X-Upload-Bytes", "16384"}}, UploadVerdict::credit},
      {200, {{"x-upload-protocol", "2"}, {"x-upload-bytes", "16383"}}, UploadVerdict::retry},
      {200, {{"x-upload-protocol", "2"}}, UploadVerdict::retry},
      {200, {{"x-upload-protocol", "2"}, {"x-upload-bytes", "+16384"}}, UploadVerdict::retry},
      {200, {{"x-upload-protocol", "2"}, {"x-upload-bytes", "16384 bytes"}}, UploadVerdict::retry},
      {200,
       {{"x-upload-protocol", "2"}, {"x-upload-bytes", "99999999999999999999999"}},
       UploadVerdict::retry},
      {404, {}, UploadVerdict::retry},
      {405, {{"x-upload-protocol", "2"}, {"x-upload-bytes", "16384"}}, UploadVerdict::retry},
      {500, {}, UploadVerdict::retry},
      {200, {{"x-upload-protocol", "1"}, {"x-upload-bytes", "16384"}}, UploadVerdict::stop},
      {200, {{"x-upload-protocol", "2.0"}, {"x-upload-bytes", "16384"}}, UploadVerdict::stop},
      {200, {{"x-upload-bytes", "16384"}}, UploadVerdict::stop},
      // Repeated headers arrive joined.
      {200, {{"x-upload-protocol", "2, 2"}, {"x-upload-bytes", "16384"}}, UploadVerdict::stop},
      {200, {{"x-upload-protocol", "2"}, {"x-upload-bytes", "16384, 16384"}}, UploadVerdict::stop},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Service::uploadVerdict(answer(c.status, c.headers), 16'384), c.want)
        << c.status << " " << (c.headers.isEmpty() ? "" : c.headers.last().second.toStdString());
  }
}

TEST(SpeedTestUploadAnswer, RandomAnswersAreNeverCreditedByAccident) {
  std::mt19937 rng(20261212);
  const QByteArray alphabet = "0123456789 ,+-2xX\t\r";
  auto noise = [&] {
    QByteArray v;
    for (int n = std::uniform_int_distribution<int>(0, 8)(rng); n > 0; --n)
      v += alphabet[std::uniform_int_distribution<int>(0, alphabet.size() - 1)(rng)];
    return v;
  };
  for (int i = 0; i < 5'000; ++i) {
    const QByteArray protocol = noise();
    const QByteArray bytes = i % 3 == 0 ? QByteArray("16384") : noise();
    const auto verdict = Service::uploadVerdict(
        answer(i % 7 == 0 ? 500 : 200, {{"x-upload-protocol", protocol}, {"x-upload-bytes", bytes}}), 16'384);
    const bool exact = i % 7 != 0 && protocol.trimmed() == "2" && bytes.trimmed() == "16384";
    EXPECT_EQ(verdict == UploadVerdict::credit, exact)
        << protocol.toStdString() << " / " << bytes.toStdString();
  }
}

TEST(SpeedTestService, DefaultsAndPingTargets) {
  const Service plain;
  EXPECT_EQ(plain.downloadUri().toString(),
            QStringLiteral("https://%1/speed/down?bytes=10000000").arg(service::payloadHost()));
  EXPECT_EQ(plain.uploadUri().toString(), QStringLiteral("https://%1/speed/up").arg(service::payloadHost()));
  ASSERT_EQ(plain.pingUris().size(), 2);
  EXPECT_EQ(plain.pingUris()[0].toString(), QStringLiteral("https://%1/").arg(service::payloadHost()));
  EXPECT_EQ(plain.pingUris()[1].toString(),
            QStringLiteral("https://%1/generate_204").arg(service::connectivityCheckHost()));
  const SpeedTestTimings t = plain.timings();
  EXPECT_EQ(t.connectTimeoutMs, 8'000);
  EXPECT_EQ(t.downloadStreams, 4);
  EXPECT_EQ(t.uploadStreams, 3);
  EXPECT_EQ(t.downloadDurationMs, 5'000);
  EXPECT_EQ(t.uploadDurationMs, 6'000);
  EXPECT_EQ(t.warmupMs, 1'000);
  EXPECT_EQ(t.backoffMs, 250);

  const Service withNode(QUrl(QStringLiteral("https://43.198.120.21/ping")));
  ASSERT_EQ(withNode.pingUris().size(), 3);
  EXPECT_EQ(withNode.pingUris()[0].toString(), QStringLiteral("https://43.198.120.21/ping"));
}

// ---- transfers against the fake CDN on the virtual clock ------------------------------------

class SpeedTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    networkPolicy().resetForTesting();
    networkPolicy().clearMappings();
    networkPolicy().setLoopbackOnly(true);
    networkPolicy().addMapping(service::payloadHost(), 443, QHostAddress(QHostAddress::LocalHost),
                               cdn.port());
    cdn.setFallback([this](const CapturedRequest& r) {
      arrivals.push_back(time.clock.monotonicMs());
      return handler(r);
    });
  }
  void TearDown() override {
    cdn.closeConnections();
    networkPolicy().resetForTesting();
  }

  // Moves virtual time 1 ms at a time until `done` or `limitMs`. After each step, loopback I/O
  // gets a moment of real time, so answers are read at about the virtual moment they were sent;
  // on a busy machine a read can still lag a few virtual ms, which the bounds below allow for.
  // After each of the first `settleFirst` requests, I/O settles instead, so its answer is read
  // before time moves on (not for all: a body that refetches at once keeps I/O from resting).
  static void drive(VirtualClock& clock, const FakeHttpServer& server, const std::function<bool()>& done,
                    std::int64_t limitMs, qsizetype settleFirst = 0) {
    const auto afterRequest = [&] {
      if (server.requests().size() <= settleFirst)
        test::settleIo(done, 2);
      else
        test::pumpFor(5);
    };
    if (pumpUntil([&] { return server.requests().size() > 0 || done(); }, 5000)) afterRequest();
    for (std::int64_t t = 0; t < limitMs && !done(); ++t) {
      clock.advance(1);
      const auto before = server.requests().size();
      // A request that arrived is answered at once; give the client a moment to read it.
      if (pumpUntil([&] { return done() || server.requests().size() > before; }, 1)) afterRequest();
    }
    pumpUntil(done, 5000);
  }
  void drive(const std::function<bool()>& done, std::int64_t limitMs, qsizetype settleFirst = 0) {
    drive(time.clock, cdn, done, limitMs, settleFirst);
  }

  ScopedVirtualClock time;
  test::ScopedTrustTestCa trust;
  FakeHttpServer cdn{FakeHttpServer::Options{.tls = true}};
  std::function<FakeResponse(const CapturedRequest&)> handler;
  std::vector<std::int64_t> arrivals;
};

TEST_F(SpeedTransferTest, FourDrippedStreamsReadExactlyTheDripRate) {
  // Each stream gets 1,000 B every 100 ms, its ticks offset so that only one stream's chunk
  // sets the warm mark: 4 × 1,000 B / 0.1 s = 0.32 Mbps.
  const std::int64_t offsets[] = {25, 50, 75, 99};
  handler = [&](const CapturedRequest& r) {
    EXPECT_EQ(r.target, "/speed/down?bytes=10000000");
    return FakeResponse{.body = QByteArray(100'000, 'd'),
                        .headDelayMs = offsets[(r.connection - 1) % 4],
                        .dripBytes = 1'000,
                        .dripIntervalMs = 100};
  };
  int chunks = 0;
  std::vector<double> live;
  Service service({}, SpeedTestTimings{});
  auto s = start(service.download([&](double v) {
    ++chunks;
    live.push_back(v);
  }));
  ASSERT_TRUE(pumpUntil([&] { return cdn.requests().size() == 4; }));
  auto expectedBy = [&](std::int64_t t) {
    int n = 0;
    for (auto o : offsets) n += t > o ? static_cast<int>((t - o) / 100) : 0;
    return n;
  };
  for (std::int64_t t = 1; t <= 5'000 && !s->done; ++t) {
    time.clock.advance(1);
    if (t < 5'000) {
      ASSERT_TRUE(pumpUntil([&] { return chunks >= expectedBy(t); })) << t;
    }
  }
  ASSERT_TRUE(pumpUntil([&] { return s->done; }));
  ASSERT_FALSE(s->error);
  EXPECT_EQ(chunks, expectedBy(4'999));
  EXPECT_DOUBLE_EQ(*s->value, 0.32);
  // Once a full second of samples is held, the live rate is the drip rate too.
  ASSERT_GT(live.size(), 100u);
  EXPECT_NEAR(live.back(), 0.32, 0.01);
  EXPECT_EQ(cdn.requests().size(), 4);  // the bodies outlast the phase: one fetch per stream
}

TEST_F(SpeedTransferTest, RefusedFetchPausesThenEndsWhenTooLittleIsLeft) {
  // Every fetch is refused 60 ms after it arrives. With 1,100 ms in the phase the stream pauses
  // 250 ms after each refusal while that fits, and ends at once when it does not.
  handler = [](const CapturedRequest&) {
    return FakeResponse{.status = 503, .body = QByteArray(3'000, 'x'), .headDelayMs = 60};
  };
  bool progressed = false;
  Service service({}, SpeedTestTimings{.downloadStreams = 1, .downloadDurationMs = 1'100});
  auto s = start(service.download([&](double) { progressed = true; }));
  drive([&] { return s->done; }, 2'000);
  ASSERT_TRUE(s->done);
  EXPECT_EQ(*s->value, 0.0);
  EXPECT_FALSE(progressed);  // refused bodies are never counted
  // Fetches at 0, ~310, ~620, ~930; the fourth refusal (~990) leaves under 250 ms: no pause.
  // (A busy machine can delay reads enough that only three fit.)
  ASSERT_GE(arrivals.size(), 3u);
  ASSERT_LE(arrivals.size(), 4u);
  for (std::size_t i = 1; i < arrivals.size(); ++i) {
    EXPECT_GE(arrivals[i] - arrivals[i - 1], 310) << i;
    EXPECT_LT(arrivals[i] - arrivals[i - 1], 450) << i;  // not two pauses
  }
  EXPECT_LE(time.clock.monotonicMs(), 1'100);  // a pause would have run to ~1,240
}

TEST_F(SpeedTransferTest, BodyCutOffMidwayIsFetchedAgain) {
  int served = 0;
  handler = [&](const CapturedRequest&) {
    ++served;
    if (served == 1) {
      // Promises 50,000 bytes, sends 20,000 and hangs up.
      QByteArray raw = "HTTP/1.1 200 OK\r\nContent-Length: 50000\r\n\r\n";
      return FakeResponse{.raw = raw + QByteArray(20'000, 'c')};
    }
    return FakeResponse{.body = QByteArray(30'000, 'd')};
  };
  Service service({}, SpeedTestTimings{.downloadStreams = 1, .downloadDurationMs = 400, .warmupMs = 0});
  auto s = start(service.download([](double) {}));
  drive([&] { return s->done; }, 1'000, 1);
  ASSERT_TRUE(s->done);
  // The cut fetch is followed by a fetch 250 ms later, which completes.
  ASSERT_GE(arrivals.size(), 2u);
  EXPECT_GE(arrivals[1] - arrivals[0], 250);
  EXPECT_GT(*s->value, 0.0);
}

TEST_F(SpeedTransferTest, NothingArrivingGivesZero) {
  handler = [](const CapturedRequest&) { return FakeResponse{.stallBeforeHead = true}; };
  Service service({}, SpeedTestTimings{.downloadStreams = 2, .downloadDurationMs = 800});
  auto s = start(service.download([](double) {}));
  drive([&] { return s->done; }, 1'000);
  ASSERT_TRUE(s->done);
  EXPECT_EQ(*s->value, 0.0);
  EXPECT_EQ(time.clock.monotonicMs(), 800);  // the phase's limit ends the stalled fetches
}

// Answers the upload headers from what arrived.
FakeResponse confirmUpload(const CapturedRequest& r) {
  return FakeResponse{
      .headers = {{"x-upload-protocol", "2"}, {"x-upload-bytes", QByteArray::number(r.body.size())}}};
}

TEST_F(SpeedTransferTest, UploadGrowsTheBodyAndCountsConfirmedBytes) {
  handler = [](const CapturedRequest& r) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/speed/up");
    EXPECT_EQ(r.header("content-type"), QByteArray("application/octet-stream"));
    EXPECT_EQ(r.header("cache-control"), QByteArray("no-store"));
    EXPECT_EQ(r.header("content-length"), QByteArray::number(r.body.size()));
    EXPECT_EQ(r.body, QByteArray(r.body.size(), 'A'));
    FakeResponse answer = confirmUpload(r);
    answer.headDelayMs = 100;
    return answer;
  };
  Service service({}, SpeedTestTimings{.uploadStreams = 1, .uploadDurationMs = 1'000, .warmupMs = 0});
  auto s = start(service.upload([](double) {}));
  drive([&] { return s->done; }, 2'000);
  ASSERT_TRUE(s->done);
  std::vector<qsizetype> sizes;
  for (const auto& r : cdn.requests()) sizes.push_back(r.body.size());
  ASSERT_GE(sizes.size(), 5u);
  EXPECT_EQ(sizes[0], 16'384);
  EXPECT_EQ(sizes[1], 65'536);
  EXPECT_EQ(sizes[2], 262'144);
  EXPECT_EQ(sizes[3], 524'288);
  EXPECT_EQ(sizes[4], 524'288);
  EXPECT_GT(*s->value, 0.0);
}

TEST_F(SpeedTransferTest, UploadAnswersThatAreNotCredited) {
  struct Case {
    const char* name;
    std::function<FakeResponse(const CapturedRequest&, int)> answer;  // int: 1-based request number
    bool streamGoesOn;  // a second request follows, 100 ms later, with the same size
  };
  const Case cases[] = {
      {"one byte short",
       [](const CapturedRequest& r, int) {
         return FakeResponse{.headers = {{"x-upload-protocol", "2"},
                                         {"x-upload-bytes", QByteArray::number(r.body.size() - 1)}}};
       },
       true},
      {"bytes header missing",
       [](const CapturedRequest&, int) {
         return FakeResponse{.headers = {{"x-upload-protocol", "2"}}};
       },
       true},
      {"not offered (404)", [](const CapturedRequest&, int) { return FakeResponse{.status = 404}; }, true},
      {"method not allowed (405)", [](const CapturedRequest&, int) { return FakeResponse{.status = 405}; },
       true},
      {"wrong protocol",
       [](const CapturedRequest& r, int) {
         return FakeResponse{
             .headers = {{"x-upload-protocol", "1"}, {"x-upload-bytes", QByteArray::number(r.body.size())}}};
       },
       false},
      {"protocol sent twice",
       [](const CapturedRequest& r, int) {
         return FakeResponse{.headers = {{"x-upload-protocol", "2"},
                                         {"x-upload-protocol", "2"},
                                         {"x-upload-bytes", QByteArray::number(r.body.size())}}};
       },
       false},
      {"bytes sent twice",
       [](const CapturedRequest& r, int) {
         return FakeResponse{.headers = {{"x-upload-protocol", "2"},
                                         {"x-upload-bytes", QByteArray::number(r.body.size())},
                                         {"x-upload-bytes", QByteArray::number(r.body.size())}}};
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    arrivals.clear();
    FakeHttpServer server{FakeHttpServer::Options{.tls = true}};
    networkPolicy().addMapping(service::payloadHost(), 443, QHostAddress(QHostAddress::LocalHost),
                               server.port());
    int n = 0;
    server.setFallback([&](const CapturedRequest& r) {
      arrivals.push_back(time.clock.monotonicMs());
      return c.answer(r, ++n);
    });
    bool credited = false;
    Service service({}, SpeedTestTimings{.uploadStreams = 1, .uploadDurationMs = 350, .warmupMs = 0});
    auto s = start(service.upload([&](double) { credited = true; }));
    drive(
        time.clock, server, [&] { return s->done; }, 400, 8);
    ASSERT_TRUE(s->done);
    EXPECT_EQ(*s->value, 0.0);
    EXPECT_FALSE(credited);
    if (c.streamGoesOn) {
      ASSERT_GE(server.requests().size(), 2);
      EXPECT_EQ(server.requests()[1].body.size(), 16'384);
      EXPECT_GE(arrivals[1] - arrivals[0], 100);
      EXPECT_LT(arrivals[1] - arrivals[0], 200);  // 100 ms, not the download's 250
    } else {
      EXPECT_EQ(server.requests().size(), 1);
    }
  }
}

TEST_F(SpeedTransferTest, LateUploadAnswerEarnsNothing) {
  // The first answer comes in time; the second only after the phase is over.
  int n = 0;
  handler = [&](const CapturedRequest& r) {
    FakeResponse answer = confirmUpload(r);
    answer.headDelayMs = ++n == 1 ? 50 : 500;
    return answer;
  };
  std::vector<double> live;
  Service service({}, SpeedTestTimings{.uploadStreams = 1, .uploadDurationMs = 300, .warmupMs = 0});
  auto s = start(service.upload([&](double v) { live.push_back(v); }));
  drive([&] { return s->done; }, 1'000);
  ASSERT_TRUE(s->done);
  EXPECT_EQ(live.size(), 1u);  // only the first 16 KiB counted
  // 16,384 B over the whole 300 ms phase (no warm-up).
  EXPECT_NEAR(*s->value, Service::mbps(16'384, 300'000), 0.02);
}

// ---- ping --------------------------------------------------------------------------------------

TEST_F(SpeedTransferTest, PingFirstFinisherWinsOverASmallerLaterValue) {
  // The CDN root answers every request after 40 ms and finishes at ~160 ms with 40; the other
  // target is slow to warm up (700 ms) and then answers in 10 ms: smaller, but later.
  FakeHttpServer other{FakeHttpServer::Options{.tls = true}};
  networkPolicy().addMapping(service::connectivityCheckHost(), 443, QHostAddress(QHostAddress::LocalHost),
                             other.port());
  handler = [](const CapturedRequest&) { return FakeResponse{.body = "ok", .headDelayMs = 40}; };
  int otherCount = 0;
  other.setFallback([&](const CapturedRequest&) {
    return FakeResponse{.status = 204, .headDelayMs = ++otherCount == 1 ? 700 : 10};
  });
  Service service;
  auto s = start(service.ping());
  pumpUntil([&] { return cdn.requests().size() > 0 && other.requests().size() > 0; });
  for (int t = 0; t < 2'000 && !s->done; ++t) {
    time.clock.advance(1);
    const auto before = cdn.requests().size() + other.requests().size();
    if (pumpUntil([&] { return s->done || cdn.requests().size() + other.requests().size() > before; }, 1))
      test::settleIo([&] { return s->done; }, 2, 500);
  }
  ASSERT_TRUE(s->done);
  EXPECT_GE(*s->value, 40);
  EXPECT_LE(*s->value, 70);
  EXPECT_LT(time.clock.monotonicMs(), 700);
}

TEST_F(SpeedTransferTest, PingWithNoAnswerAnywhereIsMinusOne) {
  // The CDN hangs up unanswered, the 204 host has no mapping (lookup fails) and the extra
  // target refuses the connection.
  handler = [](const CapturedRequest&) { return FakeResponse{.closeWithoutAnswer = true}; };
  Service service(QUrl(QStringLiteral("https://127.0.0.1:1/")));
  auto s = start(service.ping());
  for (int t = 0; t < 12'000 && !s->done; t += 10) {
    time.clock.advance(10);
    test::pumpFor(1);
  }
  ASSERT_TRUE(pumpUntil([&] { return s->done; }));
  EXPECT_EQ(*s->value, -1);
}

TEST_F(SpeedTransferTest, PingTargetThatNeverAnswersCountsAfterItsLimit) {
  handler = [](const CapturedRequest&) { return FakeResponse{.stallBeforeHead = true}; };
  auto s = start(Service::_pingOne(QUrl(QStringLiteral("https://%1/").arg(service::payloadHost()))));
  pumpUntil([&] { return cdn.requests().size() == 1; });
  time.clock.advance(10'999);
  EXPECT_FALSE(s->done);
  time.clock.advance(1);
  ASSERT_TRUE(s->done);
  EXPECT_EQ(*s->value, -1);
}

}  // namespace
}  // namespace zorv
