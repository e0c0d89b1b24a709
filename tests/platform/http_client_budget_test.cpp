/*
 * Tests how HttpClient bounds a call in time: stage timeouts for connect, head and body, plus an
 * overall stagesEndByMonotonicMs deadline that cuts each stage to what is left of it. The fixture
 * builds draining requests whose onChunk counts bytes and whose onStage latches the Connected and
 * HeadReceived stages. Tests wait for real socket events with pumpUntil but move only the virtual
 * clock, so each deadline is hit to the millisecond. With bodyDeadlineStops, a body deadline ends
 * the call as a stopped response that keeps its status instead of as an error.
 */
#include "platform/core/http_client.h"
#include "platform/core/virtual_clock.h"
#include "support/backend_mapping.h"
#include "support/fake_http_server.h"
#include "support/fake_tcp_listener.h"
#include "support/net_test_util.h"

#include <gtest/gtest.h>

namespace zorv {
namespace {

using test::FakeHttpServer;
using test::FakeResponse;
using test::pumpUntil;
using test::start;

// A call with one budget and a body that only drains: on the virtual clock, real sockets.
class HttpBudgetTest : public ::testing::Test {
 protected:
  // The network is isolated in setup and the process-wide policy reset in teardown, so neither
  // leaks into other tests.
  void SetUp() override { test::isolateNetwork(); }
  void TearDown() override { networkPolicy().resetForTesting(); }

  HttpRequest drainOf(const QString& path) {
    HttpRequest r;
    r.url = server.url(path);
    // Returning true keeps the drain going; only the running byte count is kept.
    r.onChunk = [this](const QByteArray& chunk) {
      drained += chunk.size();
      return true;
    };
    r.onStage = [this](HttpStage stage) {
      // The |= latches each flag once its stage has been seen, even after later stages.
      connected |= stage == HttpStage::Connected;
      head |= stage == HttpStage::HeadReceived;
    };
    return r;
  }
  // Advances in steps so dripping bytes arrive between them; stops when the call is done.
  template <typename S>
  void advance(const S& s, std::int64_t totalMs, std::int64_t stepMs = 100) {
    // Each step moves the clock by at most stepMs, then waits up to 300 ms of real time for the
    // call to end or for more bytes; with totalMs 449 and stepMs 449 there is one 449 ms step.
    for (std::int64_t spent = 0; spent < totalMs && !s->done; spent += stepMs) {
      const std::int64_t before = drained;
      time.clock.advance(std::min(stepMs, totalMs - spent));
      pumpUntil([&] { return s->done || drained > before; }, 300);
    }
  }

  ScopedVirtualClock time;
  FakeHttpServer server;
  HttpClient client;
  std::int64_t drained = 0;
  bool connected = false, head = false;
};

TEST_F(HttpBudgetTest, BodyDeadlineEndsADrainAsStoppedWithItsStatus) {
  server.route(
      "/drip",
      FakeResponse{.status = 404, .body = QByteArray(1000, 'd'), .dripBytes = 100, .dripIntervalMs = 100});
  HttpRequest r = drainOf(QStringLiteral("/drip"));
  r.bodyTimeoutMs = 450;
  r.bodyDeadlineStops = true;
  auto s = start(client.send(r));
  ASSERT_TRUE(pumpUntil([&] { return head; }));
  // After 449 ms the call is 1 ms short of its body deadline.
  advance(s, 449, 449);
  EXPECT_FALSE(s->done);
  time.clock.advance(1);
  ASSERT_TRUE(pumpUntil([&] { return s->done; }));
  ASSERT_FALSE(s->error);
  EXPECT_EQ(s->value->status, 404);
  // The deadline stopped the drain: no error, status 404 kept, and fewer than the 1000 bytes
  // drained.
  EXPECT_TRUE(s->value->stopped);
  EXPECT_LT(drained, 1000);
  // The stopped call no longer counts as in flight.
  EXPECT_EQ(client.inFlight(), 0);
}

TEST_F(HttpBudgetTest, BodyInTimeIsNotStopped) {
  server.route("/quick", FakeResponse{.body = "done"});
  HttpRequest r = drainOf(QStringLiteral("/quick"));
  // The clock is never advanced, so the 50 ms deadline cannot run out and all four bytes of "done"
  // are read.
  r.bodyTimeoutMs = 50;
  r.bodyDeadlineStops = true;
  auto s = start(client.send(r));
  ASSERT_TRUE(pumpUntil([&] { return s->done; }));
  ASSERT_FALSE(s->error);
  EXPECT_FALSE(s->value->stopped);
  EXPECT_EQ(drained, 4);
}

TEST_F(HttpBudgetTest, StagesAreCutToWhatIsLeftOfTheBudget) {
  struct Case {
    const char* name;
    FakeResponse reply;
    std::int64_t budgetMs;     // from the start of the call
    std::int64_t endsAfterMs;  // the call ends this long after the request is in
    std::optional<NetErrorKind> error;
  };
  // In both cases the budget is shorter than the stage's own timeout, so the call must end when
  // the budget does.
  const Case cases[] = {
      // The head stage has 6 s of its own but only 2 s are left.
      {"head", FakeResponse{.stallBeforeHead = true}, 2000, 2000, NetErrorKind::TimeoutHead},
      // The 3 s drain is cut to the 2.5 s left, and stops with the status.
      {"drain", FakeResponse{.status = 404, .body = QByteArray(100, 'x'), .stallAfterBodyBytes = 10}, 2500,
       2500, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connected = head = false;
    const int before = static_cast<int>(server.requests().size());
    server.route("/b", c.reply);
    HttpRequest r = drainOf(QStringLiteral("/b"));
    r.connectTimeoutMs = 5000;
    r.headTimeoutMs = 6000;
    r.bodyTimeoutMs = 3000;
    r.bodyDeadlineStops = true;
    // The budget is counted from the clock's current monotonic time, so budgetMs is measured from
    // the start of the call.
    r.stagesEndByMonotonicMs = time.clock.monotonicMs() + c.budgetMs;
    auto s = start(client.send(r));
    // Requests are compared with the count before the case because the server keeps those of
    // earlier cases.
    ASSERT_TRUE(pumpUntil([&] { return server.requests().size() > before && connected; }));
    // Real time lets the bytes already sent arrive before the clock moves.
    test::pumpFor(30);
    // One millisecond before the budget ends the call must still run; the last millisecond ends
    // it.
    time.clock.advance(c.endsAfterMs - 1);
    test::pumpFor(10);
    EXPECT_FALSE(s->done);
    time.clock.advance(1);
    ASSERT_TRUE(pumpUntil([&] { return s->done; }));
    EXPECT_EQ(s->errorKind(), c.error);
    if (!c.error) {
      EXPECT_EQ(s->value->status, 404);
      EXPECT_TRUE(s->value->stopped);
    }
    // Frees the stalled reply so the next case does not share its connection state.
    server.releaseStalls();
  }
}

TEST_F(HttpBudgetTest, ConnectStageIsCutToo) {
  test::TcpBlackhole hole;
  HttpRequest r;
  r.url = QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(hole.port()));
  r.connectTimeoutMs = 5000;
  // The 1200 ms budget cuts the 5000 ms connect stage, so TimeoutConnect comes at 1200 ms.
  r.stagesEndByMonotonicMs = time.clock.monotonicMs() + 1200;
  auto s = start(client.send(r));
  test::pumpFor(50);
  time.clock.advance(1199);
  EXPECT_FALSE(s->done);
  time.clock.advance(1);
  // No pumping after the advance: the deadline ends the call from within advance itself.
  ASSERT_TRUE(s->done);
  EXPECT_EQ(s->errorKind(), NetErrorKind::TimeoutConnect);
}

}  // namespace
}  // namespace zorv
