#include "app/ui/ping_service.h"

#include "app/config/service_constants.h"
#include "platform/core/network_policy.h"
#include "platform/core/virtual_clock.h"
#include "support/fake_http_server.h"
#include "support/fake_tcp_listener.h"
#include "support/io_settle.h"
#include "support/net_test_util.h"
#include "support/test_certs.h"
#include "support/tls_listener.h"

#include <QScopeGuard>
#include <QSslConfiguration>
#include <gtest/gtest.h>

namespace zorv {
namespace {

using test::FakeHttpServer;
using test::FakeResponse;

// Maps a name under zorv.example onto a loopback server, so the engine dials names as it would
// in the field and the network policy keeps everything on this machine.
QUrl mapped(const QString& host, quint16 serverPort, const QString& path, bool tls = false) {
  networkPolicy().addMapping(host, tls ? 443 : 80, QHostAddress(QHostAddress::LocalHost), serverPort);
  return QUrl(QStringLiteral("%1://%2%3").arg(tls ? "https" : "http", host, path));
}

// Moves virtual time in steps, letting loopback I/O settle before each one, until the task
// is done. Time-outs fire exactly; an exchange lands before the next step.
template <typename T>
T drive(const std::shared_ptr<test::Started<T>>& s, VirtualClock& clock, std::int64_t budgetMs = 60'000,
        std::int64_t stepMs = 100) {
  EXPECT_TRUE(test::stepUntil(
      clock, [&] { return s->done; }, budgetMs, stepMs))
      << "task still running after " << budgetMs << " virtual ms";
  if (s->error) std::rethrow_exception(s->error);
  return s->value.value_or(T{});
}

class PingServiceTest : public ::testing::Test {
 protected:
  void TearDown() override { networkPolicy().resetForTesting(); }
  ScopedVirtualClock time;
  test::ScopedTrustTestCa trust;
  PingService svc;
};

TEST(DiagnosticsTest, FromSamplesTable) {
  struct Case {
    QList<int> samples;
    int sent, lost;
    Diagnostics want;
  };
  const Case cases[] = {
      {{100, 104, 98}, 20, 17, {98, 1, 85, 10}},
      {{100}, 1, 0, {100, 0, 0, 95}},
      {{64}, 1, 0, {64, 0, 0, 100}},  // 99.5 goes away from zero
      {{60}, 1, 0, {60, 0, 0, 100}},
      {{30}, 1, 0, {30, 0, 0, 100}},   // below 60 costs nothing
      {{420}, 1, 0, {420, 0, 0, 55}},  // the full 45
      {{900}, 1, 0, {900, 0, 0, 55}},
      // Jitter 340·(1 − (15/16)^8) = 137.1: past 120 it costs the full 15.
      {{60, 400, 60, 400, 60, 400, 60, 400, 60}, 9, 0, {60, 137, 0, 85}},
      {{100}, 8, 7, {100, 0, 88, 7}},  // loss 87.5 goes up
      {{500}, 20, 19, {500, 0, 95, 0}},
      {{}, 20, 20, Diagnostics::failure()},
      {{}, 0, 0, Diagnostics::failure()},
  };
  for (const auto& c : cases) {
    const Diagnostics got = Diagnostics::fromSamples(c.samples, c.sent, c.lost);
    EXPECT_EQ(got, c.want) << "samples " << c.samples.size() << " first "
                           << (c.samples.isEmpty() ? -1 : c.samples[0]) << ": got " << got.rttMs << '/'
                           << got.jitterMs << '/' << got.lossPct << '/' << got.score;
  }
}

TEST_F(PingServiceTest, PingUrlReadsTheHeldHeadOverOneConnection) {
  FakeHttpServer server({.tls = true});
  server.route("/ping", FakeResponse{.body = "pong", .headDelayMs = 30});
  auto run = test::start(svc.pingUrl(mapped("node.zorv.example", server.port(), "/ping", true)));
  for (int n = 1; n <= 4; ++n) {  // the warm-up, then three timed requests
    ASSERT_TRUE(test::pumpUntil([&] { return server.requests().size() >= n; })) << "request " << n;
    time.clock.advance(30);
  }
  ASSERT_TRUE(test::pumpUntil([&] { return run->done; }));
  EXPECT_EQ(run->value, 30);
  EXPECT_EQ(server.connectionCount(), 1);
  ASSERT_EQ(server.requests().size(), 4);
  for (const auto& r : server.requests()) EXPECT_EQ(r.method, "HEAD");
  EXPECT_EQ(server.serverNames(), QStringList{"node.zorv.example"});
}

TEST_F(PingServiceTest, AnyStatusCountsAndARefusedHeadIsMeasuredByGet) {
  FakeHttpServer server;
  server.setFallback([](const test::CapturedRequest& r) {
    if (r.path() == "/refuses-head" && r.method == "HEAD") return FakeResponse{.closeWithoutAnswer = true};
    return FakeResponse{.status = 405, .body = "no"};
  });
  EXPECT_GE(
      drive(test::start(svc.pingUrl(mapped("a.zorv.example", server.port(), "/any-status"))), time.clock), 0);
  for (const auto& r : server.requests()) EXPECT_EQ(r.method, "HEAD");

  const auto before = server.requests().size();
  EXPECT_GE(
      drive(test::start(svc.pingUrl(mapped("b.zorv.example", server.port(), "/refuses-head"))), time.clock),
      0);
  int gets = 0;
  for (auto i = before; i < server.requests().size(); ++i) gets += server.requests()[i].method == "GET";
  EXPECT_EQ(gets, 4);
}

// A body that stops after its first bytes fails at the request's time-out, counted from the
// head, instead of holding the measurement for good.
TEST_F(PingServiceTest, StalledBodyFailsInTime) {
  FakeHttpServer server;
  int gets = 0;
  server.setFallback([&gets](const test::CapturedRequest& r) {
    if (r.method == "HEAD") return FakeResponse{.closeWithoutAnswer = true};
    FakeResponse ok{.body = "0123456789"};
    if (++gets > 1) ok.stallAfterBodyBytes = 2;  // the warm-up gets all of it
    return ok;
  });
  const std::int64_t start = time.clock.monotonicMs();
  EXPECT_EQ(drive(test::start(svc.pingUrl(mapped("stall.zorv.example", server.port(), "/"))), time.clock),
            -1);
  const std::int64_t took = time.clock.monotonicMs() - start;
  EXPECT_GE(took, 3 * PingService::kPingTimeoutMs);
  EXPECT_LE(took, 3 * PingService::kPingTimeoutMs + 2000);
  EXPECT_EQ(gets, 4);
}

TEST_F(PingServiceTest, NoAnswerGivesMinusOne) {
  FakeHttpServer silent;
  silent.route("/", FakeResponse{.stallBeforeHead = true});
  struct Case {
    const char* what;
    QUrl url;
    std::int64_t minVirtualMs, maxVirtualMs;
  };
  const Case cases[] = {
      // Refusals plus two pauses (800 ms): under what one probe running into its 2 s cap would take.
      {"closed port", mapped("closed.zorv.example", test::closedLoopbackPort(), "/"), 800, 2000 + 800 - 100},
      // Three probes of 2 s (the warm-up cap) and two pauses.
      {"silent server", mapped("silent.zorv.example", silent.port(), "/"), 6800, 6800 + 1000},
  };
  for (const auto& c : cases) {
    const std::int64_t start = time.clock.monotonicMs();
    EXPECT_EQ(drive(test::start(svc.pingUrl(c.url)), time.clock), -1) << c.what;
    EXPECT_GE(time.clock.monotonicMs() - start, c.minVirtualMs) << c.what;
    EXPECT_LE(time.clock.monotonicMs() - start, c.maxVirtualMs) << c.what;
  }
}

TEST_F(PingServiceTest, HandshakeTimeAcceptsAnyCertificateAndSendsTheFixedName) {
  struct Case {
    const char* what;
    test::TlsListener::Options options;
    bool trustCa;
  };
  const Case cases[] = {
      {"self-signed for another host", {test::selfSignedCertificate(), test::selfSignedKey(), 40}, true},
      {"issuer not trusted", {std::nullopt, std::nullopt, 40}, false},
  };
  for (const auto& c : cases) {
    const QSslConfiguration trusting = QSslConfiguration::defaultConfiguration();
    if (!c.trustCa) {
      QSslConfiguration none = trusting;
      none.setCaCertificates({});
      QSslConfiguration::setDefaultConfiguration(none);
    }
    const auto restore = qScopeGuard([&] { QSslConfiguration::setDefaultConfiguration(trusting); });
    test::TlsListener listener(c.options);
    networkPolicy().addMapping("hk-1.zorv.example", 8443, QHostAddress(QHostAddress::LocalHost),
                               listener.port());
    auto run = test::start(svc.tlsHandshakeRtt(QStringLiteral("hk-1.zorv.example"), 8443));
    for (int n = 1; n <= 3; ++n) {
      ASSERT_TRUE(test::pumpUntil([&] { return listener.held() == 1; })) << c.what << " attempt " << n;
      time.clock.advance(40);
      ASSERT_TRUE(test::pumpUntil([&] { return listener.completed() == n; })) << c.what << " attempt " << n;
    }
    ASSERT_TRUE(test::pumpUntil([&] { return run->done; }));
    EXPECT_EQ(run->value, 40) << c.what;
    EXPECT_EQ(listener.serverNames(), QStringList(3, service::webPortalHost())) << c.what;
  }
}

TEST_F(PingServiceTest, HandshakeToAClosedPortGivesMinusOne) {
  EXPECT_EQ(drive(test::start(svc.tlsHandshakeRtt(QStringLiteral("127.0.0.1"), test::closedLoopbackPort())),
                  time.clock),
            -1);
}

TEST_F(PingServiceTest, FailedWarmUpCostsNoAttempts) {
  const RttRun run = drive(
      test::start(svc._httpRtts(mapped("dead.zorv.example", test::closedLoopbackPort(), "/"), 20, 2000)),
      time.clock);
  EXPECT_TRUE(run.samples.isEmpty());
  EXPECT_EQ(run.attempts, 0);
}

// A dead primary costs nothing: the figures and the loss are the fallback's own. Every fifth
// timed HEAD of the fallback stalls until its 2 s time-out, which leaves no time for the GET.
TEST_F(PingServiceTest, DiagnoseTakesTheFallbackFiguresWhenThePrimaryIsDead) {
  FakeHttpServer fallback;
  int heads = 0;
  fallback.setFallback([&heads](const test::CapturedRequest& r) {
    FakeResponse ok{.status = 204};
    if (r.method == "HEAD" && heads++ % 5 == 4) ok.stallBeforeHead = true;
    return ok;
  });
  const QUrl dead = mapped("primary.zorv.example", test::closedLoopbackPort(), "/ping");
  const QUrl live = mapped("fallback.zorv.example", fallback.port(), "/generate_204");
  const Diagnostics got = drive(test::start(svc.diagnose(dead, {live})), time.clock);
  EXPECT_EQ(got.lossPct, 20);  // 4 of the fallback's 20
  EXPECT_GE(got.rttMs, 0);
  EXPECT_LT(got.rttMs, 2000);
  EXPECT_LE(got.score, 80);
}

// The deadline stops a primary whose every timed request stalls; no fallback is tried after it.
TEST_F(PingServiceTest, DiagnosePastItsDeadlineGivesTheFailureValue) {
  FakeHttpServer primary;
  primary.setFallback([&primary](const test::CapturedRequest&) {
    return FakeResponse{.stallBeforeHead = primary.requests().size() > 1};
  });
  FakeHttpServer fallback;
  fallback.route("/generate_204", FakeResponse{.status = 204});
  const QUrl first = mapped("primary.zorv.example", primary.port(), "/");
  const QUrl second = mapped("fallback.zorv.example", fallback.port(), "/generate_204");
  const std::int64_t start = time.clock.monotonicMs();
  EXPECT_EQ(drive(test::start(svc.diagnose(first, {second})), time.clock), Diagnostics::failure());
  EXPECT_GE(time.clock.monotonicMs() - start, PingService::kDiagnoseBudgetMs);
  EXPECT_LE(time.clock.monotonicMs() - start, PingService::kDiagnoseBudgetMs + 2000 + 1000);
  EXPECT_TRUE(fallback.requests().isEmpty());
}

}  // namespace
}  // namespace zorv
