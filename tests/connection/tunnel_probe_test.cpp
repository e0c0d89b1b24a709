#include "app/config/remote_config_service.h"
#include "app/connection/planner/planner_collaborators.h"
#include "app/connection/planner/planner_state.h"
#include "app/connection/probe_meter.h"
#include "app/connection/tunnel_probe.h"
#include "platform/core/preference_store.h"
#include "platform/core/virtual_clock.h"
#include "support/backend_mapping.h"
#include "support/fake_http_server.h"
#include "support/io_settle.h"
#include "support/fake_tcp_listener.h"
#include "support/net_test_util.h"
#include "support/remote_config_reset.h"
#include "support/test_certs.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <random>

namespace zorv {
namespace {

using test::FakeHttpServer;
using test::FakeResponse;
using test::pumpUntil;

// The three pins are the addresses the probe falls back to, in order, when the payload host does
// not resolve.
const QString kPayloadHost = QStringLiteral("cdn.zorv.example");
const QStringList kPins = {QStringLiteral("104.16.0.1"), QStringLiteral("104.16.0.2"),
                           QStringLiteral("104.16.0.3")};

// A plain 200 whose body is `bytes` 'p' characters, the shape the download check reads.
FakeResponse payload(int bytes) {
  return FakeResponse{.body = QByteArray(bytes, 'p')};
}
// The upload check reads these two headers. "16384" matches the 16,384-byte body the probe posts
// and passes, while "16000" or "16k" fails.
FakeResponse uploadAnswer(QByteArray protocol, QByteArray bytes, int status = 200) {
  return FakeResponse{.status = status,
                      .headers = {{"x-upload-protocol", protocol}, {"x-upload-bytes", bytes}}};
}

// What the probe's collaborators were asked to do.
struct ProbeRecord {
  // Every line the probe logs, in order, through the `log` collaborator.
  QStringList lines;
  // Returned by `chainHasUntriedMember`. When false, a slow tunnel is kept instead of escalated.
  bool untried = true;
  int remembered = 0, chainResets = 0, relayResets = 0, successes = 0, engineReads = 0;
  // `deadIps` and `pool` feed `liveEngineDeadIps` and `entryPool`, which decide whether the
  // cold-start grace is cut short.
  QSet<QString> deadIps;
  QStringList pool;
  // Each argument passed to `udpPathCheckOnce`: nullopt after the 204 checks passed, and true or
  // false after they failed and the payload decided.
  QList<std::optional<bool>> udpChecks;
  QStringList egress;
  int ipv6Checks = 0, foreignTunnelChecks = 0, foreignRouteChecks = 0;
  int fetches = 0;
  // Holds the deferred of the latest config fetch, so a test decides when and how that fetch ends.
  std::optional<Deferred<bool>> pendingFetch;
  // Runs inside `learnDeadEntryIpsFromEngine`, which lets a test simulate a stats tick arriving
  // during the probe.
  std::function<void()> onEngineRead;
};

class TunnelProbeTest : public ::testing::Test {
 public:
  // Singletons are reset before the config is written, and the network is isolated before the
  // three mappings are added. `dialAgo(20'000)` puts every probe 6 s past the 14 s cold-start
  // grace, which is why the condemnation lines read "20s after dial".
  void SetUp() override {
    test::resetRemoteConfig(prefs, true);
    DialState::resetForTesting();
    FailureMemory::resetForTesting();
    TunnelProbeState::resetForTesting();
    ProbeRxMeter::resetForTesting();
    TunnelCounters::resetForTesting();
    registerTunnelProbePerDialReset();
    test::isolateNetwork();
    auto& cfg = RemoteConfigService::instance();
    cfg.healthProbeUrl = QStringLiteral("https://1.1.1.1/generate_204");
    cfg.payloadProbeHost = kPayloadHost;
    cfg._cdnProbeAddresses = kPins;
    cfg.cc = QStringLiteral("de");
    cfg.configSource = QStringLiteral("aws");
    cfg.transportChain = {QStringLiteral("reality"), QStringLiteral("cdn")};
    // Redirects a host and port to the loopback port of one fake server.
    mapTo(QStringLiteral("1.1.1.1"), 443, address.port());
    mapTo(QStringLiteral("check.zorv.example"), 80, name.port());
    mapTo(kPayloadHost, 443, cdn.port());
    address.route("/generate_204", FakeResponse{.status = 204});
    name.route("/generate_204", FakeResponse{.status = 204});
    cdn.route("/speed/down", payload(65536));
    cdn.route("/speed/up", uploadAnswer("2", "16384"));
    // Installed after the routes, so the first probe already records into `rec`.
    setTunnelProbeCollaborators(doubles());
    dialAgo(20'000);
  }
  // Releasing stalled responses first lets their handlers end before the state they would write is
  // wiped.
  void TearDown() override {
    address.releaseStalls();
    cdn.releaseStalls();
    name.releaseStalls();
    // Late completions of this test write nothing into the next one.
    TunnelProbeState::resetForTesting();
    // Clearing the collaborators stops lambdas capturing this fixture from running after it is
    // gone.
    setTunnelProbeCollaborators({});
    test::isolateNetwork();
    DialState::resetForTesting();
    RemoteConfigService::resetForTesting();
  }
  static void mapTo(const QString& host, quint16 port, quint16 target) {
    networkPolicy().addMapping(host, port, QHostAddress(QHostAddress::LocalHost), target);
  }
  // Sets the dial start to `ms` before the virtual wall time, which is what the "Ns after dial"
  // text and the grace checks measure.
  void dialAgo(std::int64_t ms) { dialState()._dialStartedAt = time.clock.nowMs() - ms; }
  TunnelProbeCollaborators doubles() {
    TunnelProbeCollaborators c;
    c.chainHasUntriedMember = [this] { return rec.untried; };
    c.rememberGoodTransport = [this] { ++rec.remembered; };
    c.resetTransportChain = [this] { ++rec.chainResets; };
    c.resetRelayFailures = [this] { ++rec.relayResets; };
    c.reportTransportSuccess = [this] { ++rec.successes; };
    c.learnDeadEntryIpsFromEngine = [this]() -> QCoro::Task<void> {
      ++rec.engineReads;
      if (rec.onEngineRead) rec.onEngineRead();
      co_return;
    };
    c.liveEngineDeadIps = [this] { return rec.deadIps; };
    c.entryPool = [this](const QString&) { return rec.pool; };
    // Asserts the 12 s budget the probe grants a refresh, then suspends on a deferred that the
    // test resolves. While it is pending, the probe treats the refresh as in flight.
    c.fetchConfig = [this](std::int64_t budget) -> QCoro::Task<bool> {
      EXPECT_EQ(budget, 12'000);
      ++rec.fetches;
      Deferred<bool> d;
      rec.pendingFetch = d;
      co_return co_await d;
    };
    // The three report hooks only count calls. `reportForeignTunnelIfAny` also asserts it is
    // always told the tunnel is up.
    c.reportIpv6EscapeIfAny = [this](std::shared_ptr<TunIpv6Aware>) -> QCoro::Task<void> {
      ++rec.ipv6Checks;
      co_return;
    };
    c.reportForeignTunnelIfAny = [this](bool up) -> QCoro::Task<void> {
      EXPECT_TRUE(up);
      ++rec.foreignTunnelChecks;
      co_return;
    };
    c.reportForeignRouteIfAny = [this]() -> QCoro::Task<void> {
      ++rec.foreignRouteChecks;
      co_return;
    };
    c.noteEgress = [this](const QString& ip) { rec.egress << ip; };
    c.udpPathCheckOnce = [this](std::optional<bool> tcp) { rec.udpChecks << tcp; };
    c.log = [this](const QString& line) { rec.lines << line; };
    return c;
  }
  // Runs a task to its end, letting loopback I/O happen between steps of virtual time.
  template <typename T>
  // A task that needs no virtual time gets `realWaitMs` to end before time moves at all.
  T drive(QCoro::Task<T> task, std::int64_t limitMs = 60'000, std::int64_t stepMs = 100, int realWaitMs = 0) {
    // Errors and unfinished tasks fail the test. The return value falls back to `T{}`, which is
    // false for a bool verdict.
    auto s = test::start(std::move(task));
    if (realWaitMs > 0) pumpUntil([&] { return s->done; }, realWaitMs);
    EXPECT_TRUE(test::stepUntil(
        time.clock, [&] { return s->done; }, limitMs, stepMs));
    EXPECT_FALSE(s->error);
    return s->value.value_or(T{});
  }
  // One full probe run with the default 60 s virtual limit.
  bool probe() { return drive(_tunnelProbe()); }
  // Matches by prefix, because many lines end with timings that vary.
  bool logged(const QString& start) const {
    return std::any_of(rec.lines.begin(), rec.lines.end(),
                       [&](const QString& l) { return l.startsWith(start); });
  }
  // Downloads are the /speed/down requests, and every other cdn request is counted as an upload.
  int downloads() const {
    return static_cast<int>(std::count_if(cdn.requests().begin(), cdn.requests().end(),
                                          [](const auto& r) { return r.path() == "/speed/down"; }));
  }
  int uploads() const { return static_cast<int>(cdn.requests().size()) - downloads(); }
  // A 503 on the address check and a 200 on the name check both count as failures, so only a 204
  // passes.
  void both204Fail() {
    address.route("/generate_204", FakeResponse{.status = 503});
    name.route("/generate_204", FakeResponse{.status = 200});
  }
  TunnelProbeState& st() { return tunnelProbeState(); }

  ScopedVirtualClock time;
  MemoryPreferenceStore prefs;
  test::ScopedTrustTestCa trust;
  // Only the address and cdn servers speak TLS. They trust the test CA installed by `trust`, which
  // is declared first so it is in place before either starts.
  FakeHttpServer address{FakeHttpServer::Options{.tls = true}};
  FakeHttpServer name;
  FakeHttpServer cdn{FakeHttpServer::Options{.tls = true}};
  ProbeRecord rec;
};

// On a fresh 20 s dial with both 204 checks passing, one payload download runs, the pass is
// stamped, and the success, remember, chain reset and IPv6 hooks each run once.
TEST_F(TunnelProbeTest, HealthyTunnelVerifiesPayloadAndSettlesItsBookkeeping) {
  const std::int64_t meterBefore = ProbeRxMeter::instance().bytes();
  EXPECT_TRUE(probe());
  EXPECT_EQ(downloads(), 1);
  EXPECT_EQ(uploads(), 0);  // no CDN front on this dial
  // The meter adds 350 bytes for each of the two 204 checks and 66,560 for the 64 KiB download.
  EXPECT_EQ(ProbeRxMeter::instance().bytes() - meterBefore, 2 * 350 + 66'560);
  ASSERT_TRUE(st()._payloadVerifiedAt);
  EXPECT_EQ(st()._payloadPasses, 1);
  EXPECT_EQ(st()._payloadNote, QString());
  EXPECT_EQ(rec.udpChecks, (QList<std::optional<bool>>{std::nullopt}));
  EXPECT_EQ(rec.successes, 1);
  EXPECT_EQ(rec.remembered, 1);
  EXPECT_EQ(rec.chainResets, 1);
  EXPECT_EQ(rec.ipv6Checks, 1);
  // Every check went out on its own host: TLS names, plain name check, no redirect followed.
  EXPECT_EQ(cdn.serverNames(), QStringList{kPayloadHost});
  ASSERT_EQ(name.requests().size(), 1);
  EXPECT_EQ(name.requests()[0].header("host"), QByteArray("check.zorv.example"));
  // The download asks for exactly 65,536 bytes through the query string.
  EXPECT_EQ(cdn.requests()[0].target, "/speed/down?bytes=65536");
  EXPECT_TRUE(rec.lines.isEmpty()) << rec.lines.join('\n').toStdString();
}

// Each case arranges one condition on a fresh fixture and pins the verdict, a logged prefix and
// the number of downloads the probe made.
TEST_F(TunnelProbeTest, VerdictTable) {
  struct Case {
    const char* name;
    std::function<void(TunnelProbeTest&)> arrange;
    bool verdict;
    QString line;  // a logged line starts with this; empty: nothing is logged
    int downloads;
  };
  const Case cases[] = {
      {"both pass within 15 s of verified payload",
       [](TunnelProbeTest& t) { t.st()._payloadVerifiedAt = t.time.clock.nowMs() - 14'000; },
       true,
       {},
       0},
      {"both fail 10 s after the dial",
       [](TunnelProbeTest& t) {
         t.both204Fail();
         t.dialAgo(10'000);
       },
       true,
       QStringLiteral(
           "probe: not live yet 10s after dial — inside the 14s cold-start grace, not failing over"),
       0},
      {"58981 bytes then the end", [](TunnelProbeTest& t) { t.cdn.route("/speed/down", payload(58'981)); },
       false, QStringLiteral("probe: CONDEMNED 20s after dial — stream ended early at 58981/58982 B in "), 1},
      {"exactly 58982 bytes then the end is enough",
       [](TunnelProbeTest& t) { t.cdn.route("/speed/down", payload(58'982)); },
       true,
       {},
       1},
      {"a 403 counts as arrived",
       [](TunnelProbeTest& t) { t.cdn.route("/speed/down", FakeResponse{.status = 403, .body = "no"}); },
       true,
       {},
       1},
      {"dead-tunnel failover off keeps without a download",
       [](TunnelProbeTest&) { RemoteConfigService::instance().deadTunnelFailover = false; },
       true,
       {},
       0},
      {"upload 405 passes on a CDN dial",
       [](TunnelProbeTest& t) {
         dialState()._dialedCdnHost = QStringLiteral("front.cdn.zorv.example");
         t.cdn.route("/speed/up", FakeResponse{.status = 405});
       },
       true,
       QStringLiteral(
           "probe: the upload check did not run — cdn.zorv.example does not implement /speed/up (HTTP "
           "405)."),
       1},
      {"upload reporting 16000 bytes fails",
       [](TunnelProbeTest& t) {
         dialState()._dialedCdnHost = QStringLiteral("front.cdn.zorv.example");
         t.cdn.route("/speed/up", uploadAnswer("2", "16000"));
       },
       false, QStringLiteral("probe: CONDEMNED 20s after dial — upload check failed (x-upload-bytes: 16000)"),
       1},
      {"a non-numeric x-upload-bytes fails",
       [](TunnelProbeTest& t) {
         dialState()._dialedCdnHost = QStringLiteral("front.cdn.zorv.example");
         t.cdn.route("/speed/up", uploadAnswer("2", "16k"));
       },
       false, QStringLiteral("probe: CONDEMNED 20s after dial — upload check failed (x-upload-bytes: 16k)"),
       1},
      {"upload answering 500",
       [](TunnelProbeTest& t) {
         dialState()._dialedCdnHost = QStringLiteral("front.cdn.zorv.example");
         t.cdn.route("/speed/up", uploadAnswer("2", "16384", 500));
       },
       false, QStringLiteral("probe: CONDEMNED 20s after dial — upload check failed (HTTP 500)"), 1},
      {"the download refused, outside the grace",
       [](TunnelProbeTest&) { mapTo(kPayloadHost, 443, test::closedLoopbackPort()); }, false,
       QStringLiteral("probe: CONDEMNED 20s after dial — connect after "), 0},
      {"the download refused, inside the grace",
       [](TunnelProbeTest& t) {
         mapTo(kPayloadHost, 443, test::closedLoopbackPort());
         t.dialAgo(5'000);
       },
       true, QStringLiteral("probe: no payload yet 5s after dial (connect after "), 0},
      {"grace cut when every pool address is dead",
       [](TunnelProbeTest& t) {
         mapTo(kPayloadHost, 443, test::closedLoopbackPort());
         t.dialAgo(5'000);
         t.rec.pool = {QStringLiteral("198.51.100.1"), QStringLiteral("198.51.100.2"),
                       QStringLiteral("198.51.100.1")};
         t.rec.deadIps = {QStringLiteral("198.51.100.1"), QStringLiteral("198.51.100.2")};
       },
       false,
       QStringLiteral(
           "probe: cutting the 14s grace short — the engine has already failed every live endpoint of "
           "this node (2/2); waiting cannot help"),
       0},
      {"a redirect on the download is an answer, not followed",
       [](TunnelProbeTest& t) {
         t.cdn.route("/speed/down", FakeResponse{.status = 302, .headers = {{"Location", "/elsewhere"}}});
       },
       true,
       {},
       1},
      {"a redirect on the 204 checks is no pass",
       [](TunnelProbeTest& t) {
         t.address.route("/generate_204", FakeResponse{.status = 301, .headers = {{"Location", "/ok"}}});
         t.name.route("/generate_204", FakeResponse{.status = 302, .headers = {{"Location", "/ok"}}});
         t.address.route("/ok", FakeResponse{.status = 204});
         t.name.route("/ok", FakeResponse{.status = 204});
       },
       true,
       QStringLiteral("probe: the 204 endpoints are unreachable but this tunnel is carrying real payload — "
                      "keeping it"),
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // TearDown then SetUp gives every case the same starting state inside a single gtest run.
    TearDown();
    SetUp();
    rec = ProbeRecord{};
    setTunnelProbeCollaborators(doubles());
    // Counted before `arrange` because some arrangements change which server the download reaches.
    const int before = downloads();
    c.arrange(*this);
    EXPECT_EQ(probe(), c.verdict);
    // Cases without a line only forbid a condemnation, since passing probes may still log.
    if (c.line.isEmpty()) {
      EXPECT_FALSE(logged(QStringLiteral("probe: CONDEMNED")));
    } else {
      EXPECT_TRUE(logged(c.line)) << rec.lines.join('\n').toStdString();
    }
    EXPECT_EQ(downloads() - before, c.downloads);
  }
}

// A 403 ends the check as arrived even with a 200,000-byte body. The rate is recorded as 0 and the
// note names the answering host.
TEST_F(TunnelProbeTest, A403AnswerIsARateOfZeroAndNamesTheHost) {
  cdn.route("/speed/down", FakeResponse{.status = 403, .body = QByteArray(200'000, 'x')});
  EXPECT_TRUE(drive(_payloadArrivesVia(std::nullopt)));
  EXPECT_EQ(st()._payloadNote, QStringLiteral("HTTP 403 from cdn.zorv.example"));
  EXPECT_EQ(st()._payloadRate, 0);
}

// Each case fails the download in a different way and pins the start of the note and the virtual
// time spent. The self-signed server makes the TLS handshake fail against the test CA.
TEST_F(TunnelProbeTest, DownloadNotesByHowItFailed) {
  FakeHttpServer untrusted(FakeHttpServer::Options{
      .tls = true, .certificate = test::selfSignedCertificate(), .key = test::selfSignedKey()});
  struct Case {
    const char* name;
    std::function<void(TunnelProbeTest&)> arrange;
    QString note;  // the note starts with this
    std::int64_t tookMs;
  };
  // "the body breaks off" expects an empty prefix, which any note matches, so only the non-empty
  // check below applies to it.
  const Case cases[] = {
      {"lookup", [](TunnelProbeTest&) { networkPolicy().clearMappings(); },
       QStringLiteral("name lookup failed after 0ms"), 0},
      {"tls", [&](TunnelProbeTest&) { mapTo(kPayloadHost, 443, untrusted.port()); },
       QStringLiteral("TLS handshake failed after "), 0},
      {"head never comes",
       [](TunnelProbeTest& t) { t.cdn.route("/speed/down", FakeResponse{.stallBeforeHead = true}); },
       QStringLiteral("timed out after 6000ms"), 6'000},
      {"the body stalls",
       [](TunnelProbeTest& t) {
         t.cdn.route("/speed/down",
                     FakeResponse{.body = QByteArray(65536, 'p'), .stallAfterBodyBytes = 1000});
       },
       // The body's 6 s run from the head, which a busy machine may deliver a clock step late.
       QStringLiteral("out of budget after 1000/58982 B in 6"), 6'000},
      {"the body breaks off",
       [](TunnelProbeTest& t) {
         t.cdn.route("/speed/down", FakeResponse{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 65536\r\n\r\n" +
                                                        QByteArray(100, 'p')});
       },
       QStringLiteral(""), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.arrange(*this);
    const std::int64_t t0 = time.clock.monotonicMs();
    // Failures that need no virtual time get a long real wait, so a slow TLS handshake on a busy
    // machine still lands before the clock moves.
    EXPECT_FALSE(drive(_payloadArrivesVia(std::nullopt), 60'000, 100, c.tookMs ? 0 : 3'000));
    EXPECT_TRUE(st()._payloadNote.startsWith(c.note)) << st()._payloadNote.toStdString();
    EXPECT_FALSE(st()._payloadNote.isEmpty());
    // The 300 ms slack is three clock steps of 100 ms.
    EXPECT_LE(time.clock.monotonicMs() - t0, c.tookMs + 300);
    if (c.tookMs) {
      EXPECT_GE(time.clock.monotonicMs() - t0, c.tookMs);
    }
  }
}

// The 204 checks fail and the payload host has no mapping, so the name lookup fails. The first pin
// is refused and the second reaches cdn, yet the TLS name and Host header stay on the payload
// host. The rescued payload keeps the tunnel and reports true to the UDP check.
TEST_F(TunnelProbeTest, LookupFailureIsRescuedByAPinKeepingTheTlsNameOnThePayloadHost) {
  both204Fail();
  networkPolicy().clearMappings();
  mapTo(QStringLiteral("1.1.1.1"), 443, address.port());
  mapTo(QStringLiteral("check.zorv.example"), 80, name.port());
  mapTo(kPins[0], 443, test::closedLoopbackPort());
  mapTo(kPins[1], 443, cdn.port());
  EXPECT_TRUE(probe());
  EXPECT_TRUE(logged(QStringLiteral(
      "probe: the 204 endpoints are unreachable but this tunnel is carrying real payload — keeping it")));
  EXPECT_TRUE(
      logged(QStringLiteral("probe: the payload host would not resolve — retrying it pinned to 104.16.0.1, "
                            "which needs no resolver")));
  EXPECT_TRUE(
      logged(QStringLiteral("probe: the payload host would not resolve — retrying it pinned to 104.16.0.2")));
  EXPECT_EQ(cdn.serverNames(), QStringList{kPayloadHost});
  ASSERT_EQ(cdn.requests().size(), 1);
  EXPECT_EQ(cdn.requests()[0].header("host"), kPayloadHost.toLatin1());
  EXPECT_EQ(rec.udpChecks, (QList<std::optional<bool>>{true}));
}

// With every pin stalling before the head, two pinned attempts use their full 6 s each (12 s), and
// the third is cut when the 13 s rescue budget ends. That makes three "retrying it pinned" lines
// and one "ran out" line.
TEST_F(TunnelProbeTest, PinnedRescueStopsAtThirteenSecondsAndTheCutDownloadWritesNothing) {
  networkPolicy().clearMappings();
  cdn.route("/speed/down", FakeResponse{.stallBeforeHead = true});
  for (const QString& pin : kPins) mapTo(pin, 443, cdn.port());
  const std::int64_t t0 = time.clock.monotonicMs();
  EXPECT_FALSE(drive(_payloadArrives()));
  EXPECT_EQ(time.clock.monotonicMs() - t0, 13'000);
  EXPECT_EQ(rec.lines.filter(QStringLiteral("retrying it pinned")).size(), 3);
  EXPECT_EQ(rec.lines.last(),
            QStringLiteral("probe: the pinned retry to 104.16.0.3 ran out the rescue budget"));
  // The two full attempts timed out on their own 6 s budget; the cut one left the note it began with.
  EXPECT_EQ(rec.lines.filter(QStringLiteral("ran out")).size(), 1);
  EXPECT_EQ(st()._payloadNote, QString());
  EXPECT_EQ(cdn.requests().size(), 3);

  // The third download was cut at 13 s: releasing its server now must not reach the state.
  st()._payloadNote = QStringLiteral("next probe");
  st()._payloadRate = 1234;
  cdn.route("/speed/down", payload(65536));
  cdn.releaseStalls();
  test::settleIo();
  time.clock.advance(10'000);
  test::settleIo();
  EXPECT_EQ(st()._payloadNote, QStringLiteral("next probe"));
  EXPECT_EQ(st()._payloadRate, 1234);
}

// A name check whose head never arrives fails within 4 s of virtual time.
TEST_F(TunnelProbeTest, SilentNameCheckFailsByFourSeconds) {
  name.route("/generate_204", FakeResponse{.stallBeforeHead = true});
  const std::int64_t t0 = time.clock.monotonicMs();
  EXPECT_FALSE(drive(hit(nameCheckUrl())));
  EXPECT_LE(time.clock.monotonicMs() - t0, 4'000);
}

// Regression: the 204 drain is bounded in time and bytes, and the status decides.
TEST_F(TunnelProbeTest, EndlessTwoOhFourBodyIsDrainedWithinItsBounds) {
  struct Case {
    const char* name;
    FakeResponse reply;
  };
  const Case cases[] = {
      {"a body that never ends",
       FakeResponse{.body = QByteArray(1'000'000, 'x'), .stallAfterBodyBytes = 100}},
      {"a body far over the cap", FakeResponse{.body = QByteArray(4'000'000, 'x'), .chunked = true}},
  };
  // Both bodies keep the check busy, one by stalling and one by size, yet each ends within 4 s as
  // a failure because the status is 200.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    name.route("/generate_204", c.reply);
    const std::int64_t t0 = time.clock.monotonicMs();
    EXPECT_FALSE(drive(hit(nameCheckUrl())));
    EXPECT_LE(time.clock.monotonicMs() - t0, 4'000);
  }
  // A passing check next to an endless one: the probe still goes on to its verdict.
  address.route("/generate_204",
                FakeResponse{.status = 200, .body = QByteArray(100'000, 'x'), .stallAfterBodyBytes = 10});
  EXPECT_TRUE(probe());
  EXPECT_EQ(downloads(), 1);
}

// Regression: an upload that fails outright is a condemnation of its own, never a speed one.
TEST_F(TunnelProbeTest, FailedUploadClearsTheSpeedMarkAndSaysWhy) {
  dialState()._dialedCdnHost = QStringLiteral("front.cdn.zorv.example");
  st()._lastCondemnWasSpeed = true;
  cdn.route("/speed/up", FakeResponse{.stallBeforeHead = true});
  const std::int64_t meterBefore = ProbeRxMeter::instance().bytes();
  EXPECT_FALSE(probe());
  EXPECT_FALSE(st()._lastCondemnWasSpeed);
  EXPECT_EQ(
      rec.lines.last(),
      QStringLiteral("probe: CONDEMNED 26s after dial — upload check failed (timeout-head after 6000ms)"));
  // The same meter total as the healthy probe, plus 512 bytes for the upload.
  EXPECT_EQ(ProbeRxMeter::instance().bytes() - meterBefore, 2 * 350 + 66'560 + 512);
  ASSERT_EQ(uploads(), 1);
  const auto& up = cdn.requests().last();
  // The upload is a POST of 16,384 'A' bytes, declared as octet-stream and uncacheable.
  EXPECT_EQ(up.method, "POST");
  EXPECT_EQ(up.body, QByteArray(16'384, 'A'));
  EXPECT_EQ(up.header("content-type"), QByteArray("application/octet-stream"));
  EXPECT_EQ(up.header("content-length"), QByteArray("16384"));
  EXPECT_EQ(up.header("cache-control"), QByteArray("no-store"));
}

// Regression: a payload failure after an earlier low-rate escalation is no longer a speed verdict.
TEST_F(TunnelProbeTest, PayloadCondemnationAfterAnEscalationClearsTheSpeedMark) {
  // The earlier speed mark must not survive a refused download.
  st()._lastCondemnWasSpeed = true;
  both204Fail();
  mapTo(kPayloadHost, 443, test::closedLoopbackPort());
  EXPECT_FALSE(probe());
  EXPECT_FALSE(st()._lastCondemnWasSpeed);
  EXPECT_TRUE(logged(QStringLiteral("probe: CONDEMNED 20s after dial — connect after")));
}

// Six probes in a row on a slow tunnel with untried members. Even probes log noise and keep the
// tunnel, odd ones escalate and condemn, and after two escalations the sixth probe keeps and
// verifies silently.
TEST_F(TunnelProbeTest, SlowDripIsNoiseOnceThenEscalatesAtMostTwicePerBudget) {
  // 4 KiB every 100 ms: 40 KiB/s against the 64 KiB/s floor.
  cdn.route("/speed/down",
            FakeResponse{.body = QByteArray(65'536, 'p'), .dripBytes = 4096, .dripIntervalMs = 100});
  // A head seen a loopback step late reads a little faster; the rate stays near 40.
  const QRegularExpression noise(
      QStringLiteral("^probe: (3[89]|4[0-4]) KB/s is below the 64 KB/s floor — one sample is noise, watching "
                     "the next one before "
                     "escalating$"));
  const QRegularExpression escalate(QStringLiteral(
      "^probe: DEGRADED (3[89]|4[0-4]) KB/s \\(<64 KB/s\\) — escalating, chain has untried members$"));
  // noise, escalate, noise, escalate, noise, then the budget is spent: kept.
  const bool expected[] = {true, false, true, false, true, true};
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    rec.lines.clear();
    EXPECT_EQ(probe(), expected[i]);
    // `value(0)` gives an empty string when nothing was logged, which the last probe expects.
    const QString line = rec.lines.value(0);
    if (i == 5) {
      EXPECT_TRUE(st()._payloadVerifiedAt);
      EXPECT_TRUE(rec.lines.isEmpty());
    } else {
      EXPECT_TRUE(((i % 2 == 0) ? noise : escalate).match(line).hasMatch()) << line.toStdString();
    }
    if (!expected[i]) {
      EXPECT_TRUE(st()._lastCondemnWasSpeed);
    }
  }
  // Two escalations spent the budget, which is what let the sixth probe keep the tunnel.
  EXPECT_EQ(st()._degradedEscalations, 2);
}

// Without untried members, a slow sample is kept on both probes and spends no escalation.
TEST_F(TunnelProbeTest, SlowDripWithNothingUntriedIsKept) {
  rec.untried = false;
  cdn.route("/speed/down",
            FakeResponse{.body = QByteArray(65'536, 'p'), .dripBytes = 4096, .dripIntervalMs = 100});
  EXPECT_TRUE(probe());
  EXPECT_TRUE(probe());
  EXPECT_TRUE(st()._payloadVerifiedAt);
  EXPECT_EQ(st()._degradedEscalations, 0);
}

// The 204 checks fail and the payload download is refused, while the stats tick during each probe
// shows the same uplink as before. The probe reads this as requests that never entered the tunnel.
// It keeps the tunnel on the first two probes, saying failover would not help, and condemns on the
// third.
TEST_F(TunnelProbeTest, RequestsThatNeverEnteredTheTunnelAreKeptTwiceThenCondemned) {
  both204Fail();
  mapTo(kPayloadHost, 443, test::closedLoopbackPort());
  TunnelCounters::instance().note(1000, 1500);  // a live uplink of 500 bytes
  // A fresh stats tick during the probe that shows no new uplink.
  rec.onEngineRead = [this] {
    // The 1 ms advance makes the repeated note a new tick rather than the same reading.
    time.clock.advance(1);
    TunnelCounters::instance().note(1000, 1500);
  };
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    rec.lines.clear();
    const bool kept = probe();
    // Each probe stamps the time a foreign route was seen.
    EXPECT_TRUE(failureMemory()._foreignRouteSeenAt);
    if (n < 3) {
      EXPECT_TRUE(kept);
      EXPECT_TRUE(logged(QStringLiteral("probe: connect after ")));
      EXPECT_TRUE(
          rec.lines.last().endsWith(QStringLiteral("Keeping the tunnel (%1/2): failing over would hand the "
                                                   "next one the same route.")
                                        .arg(n)));
    } else {
      EXPECT_FALSE(kept);
      EXPECT_TRUE(logged(
          QStringLiteral("probe: …and that is the 3th probe in a row that never entered the tunnel.")));
      EXPECT_TRUE(rec.lines.last().startsWith(QStringLiteral("probe: CONDEMNED 2")));
    }
  }
  EXPECT_EQ(rec.foreignTunnelChecks, 3);
  EXPECT_EQ(rec.foreignRouteChecks, 3);
  // The payload never arrived, so each probe reports false to the UDP check.
  EXPECT_EQ(rec.udpChecks, (QList<std::optional<bool>>{false, false, false}));
  EXPECT_EQ(rec.lines.filter(QStringLiteral("the 204 endpoints did not answer")).size(),
            0);  // once per connect
}

// Same failures but no stats tick at all. The probe stamps an unmeasured reading, clears the
// foreign-route stamp and condemns.
TEST_F(TunnelProbeTest, ProbeWithoutAStatsTickIsUnmeasuredAndCondemned) {
  both204Fail();
  mapTo(kPayloadHost, 443, test::closedLoopbackPort());
  failureMemory()._foreignRouteSeenAt.reset();
  EXPECT_FALSE(probe());
  EXPECT_TRUE(failureMemory()._unmeasuredProbeAt);  // no stats tick at all
  EXPECT_FALSE(failureMemory()._foreignRouteSeenAt);
  EXPECT_TRUE(logged(QStringLiteral("probe: the 204 endpoints did not answer — checking real payload")));
  EXPECT_TRUE(logged(QStringLiteral("probe: the tunnel stats did not produce a usable reading")));
  EXPECT_TRUE(rec.lines.last().startsWith(QStringLiteral("probe: CONDEMNED 20s after dial — connect after")));

  // A tick with new uplink: the requests entered, so the stamp is cleared and the streak too.
  st()._neverEnteredStreak = 1;
  TunnelCounters::instance().note(0, 100);
  rec.onEngineRead = [this] {
    time.clock.advance(1);
    TunnelCounters::instance().note(0, 900);
  };
  EXPECT_FALSE(probe());
  EXPECT_FALSE(failureMemory()._unmeasuredProbeAt);
  EXPECT_EQ(st()._neverEnteredStreak, 0);
}

// When the two 204 checks disagree, one line names the side that answered. A second split on the
// same connect logs nothing new, until the planner's `clearConnectMarkers` starts a new connect.
TEST_F(TunnelProbeTest, SplitVerdictIsLoggedOncePerConnect) {
  name.route("/generate_204", FakeResponse{.status = 500});
  EXPECT_TRUE(probe());
  // Fresh verification means the second probe skips the download and rests on the 204 checks.
  st()._payloadVerifiedAt = time.clock.nowMs();
  address.route("/generate_204", FakeResponse{.status = 500});
  name.route("/generate_204", FakeResponse{.status = 204});
  EXPECT_TRUE(probe());
  EXPECT_EQ(rec.lines.filter(QStringLiteral("probe: this sample")).size(), 1);
  EXPECT_TRUE(rec.lines[0].startsWith(QStringLiteral("probe: this sample — the address target answered")));
  PlannerCollaborators planner;
  bindTunnelProbeIntoPlanner(planner);
  planner.clearConnectMarkers();
  EXPECT_TRUE(probe());
  EXPECT_TRUE(rec.lines.last().startsWith(QStringLiteral("probe: this sample — the named target answered")));
}

// The first passing probe starts one config refresh through the tunnel. Another probe during the
// flight or after a success starts none.
TEST_F(TunnelProbeTest, RefreshThroughTheTunnelRunsOncePerConnectOneAtATime) {
  auto& cfg = RemoteConfigService::instance();
  EXPECT_TRUE(probe());
  ASSERT_EQ(rec.fetches, 1);
  st()._payloadVerifiedAt.reset();
  EXPECT_TRUE(probe());
  EXPECT_EQ(rec.fetches, 1);  // still in flight
  // A successful refresh logs source, country and chain, resets relay failures and passes the
  // egress, empty here, to `noteEgress`.
  rec.pendingFetch->resolve(true);
  test::settleIo();
  EXPECT_EQ(rec.lines.last(),
            QStringLiteral("config: refreshed THROUGH the tunnel via aws (cc=de chain=reality>cdn)"));
  EXPECT_EQ(rec.relayResets, 1);
  EXPECT_EQ(rec.egress, QStringList{QString()});
  st()._payloadVerifiedAt.reset();
  EXPECT_TRUE(probe());
  EXPECT_EQ(rec.fetches, 1);  // refreshed already

  // A user connect clears the mark; a failed refresh only ends the flight.
  PlannerCollaborators planner;
  bindTunnelProbeIntoPlanner(planner);
  // A cleared mark and a failed fetch end the flight without marking it refreshed, so the next
  // probe fetches again. An unset country is shown as "?", and a known egress is appended to the
  // line.
  planner.clearConfigRefreshedThroughTunnel();
  cfg.egressIp = QStringLiteral("203.0.113.9");
  cfg.cc.clear();
  st()._payloadVerifiedAt.reset();
  EXPECT_TRUE(probe());
  ASSERT_EQ(rec.fetches, 2);
  rec.pendingFetch->resolve(false);
  test::settleIo();
  EXPECT_FALSE(st()._tunnelRefreshInFlight);
  EXPECT_FALSE(st()._configRefreshedThroughTunnel);
  st()._payloadVerifiedAt.reset();
  EXPECT_TRUE(probe());
  ASSERT_EQ(rec.fetches, 3);
  rec.pendingFetch->resolve(true);
  test::settleIo();
  EXPECT_EQ(rec.lines.last(),
            QStringLiteral(
                "config: refreshed THROUGH the tunnel via aws (cc=? chain=reality>cdn egress=203.0.113.9)"));
  EXPECT_EQ(rec.egress.last(), QStringLiteral("203.0.113.9"));
}

// One probe every 3 s for 600 s from a fresh dial. Downloads land at 0, 15, …, 75 s (six), then
// every 60 s, at 135, …, 555 s (eight), for 14 in all. One late loopback verification may shift
// that to 13.
TEST_F(TunnelProbeTest, TenMinutesOnAHealthyTunnelCostOneDownloadPer15sThenPer60s) {
  dialAgo(0);
  std::vector<std::int64_t> at;
  const std::int64_t t0 = time.clock.monotonicMs();
  for (std::int64_t t = 0; t < 600'000; t += 3'000) {
    // Advances only to the next 3 s mark, never backwards when a probe itself moved the clock.
    time.clock.advance(std::max<std::int64_t>(t0 + t - time.clock.monotonicMs(), 0));
    const int before = downloads();
    // Nothing here waits on the clock: let loopback I/O finish before time moves.
    EXPECT_TRUE(drive(_tunnelProbe(), 1'000, 100, 1'000));
    if (downloads() > before) at.push_back(t);
  }
  // Every 15 s up to 75 s; the 60 s throttle takes over when the tunnel turns 90 s old (with
  // six passes by then), counted from the last verification. A slow loopback step may push a
  // verification one probe later, never earlier.
  ASSERT_GE(at.size(), 13u);
  ASSERT_LE(at.size(), 14u);
  for (std::size_t i = 1; i < at.size(); ++i) {
    const std::int64_t gap = at[i] - at[i - 1];
    if (i <= 5) {
      EXPECT_TRUE(gap == 15'000 || gap == 18'000) << i << ": " << gap;
    } else {
      EXPECT_TRUE(gap == 60'000 || gap == 63'000) << i << ": " << gap;
    }
  }
  EXPECT_EQ(at[5], 75'000);
}

// The per-dial reset clears verification, passes, the never-entered streak, the speed mark and the
// rate, but keeps `_degradedEscalations`, so the escalation budget spans dials.
TEST_F(TunnelProbeTest, PerDialResetAndPureRules) {
  st()._payloadVerifiedAt = 1;
  st()._payloadPasses = 4;
  st()._neverEnteredStreak = 2;
  st()._degradedEscalations = 1;
  st()._lastCondemnWasSpeed = true;  // the previous dial was moved off for being slow
  st()._payloadRate = 40'000.0;
  PlannerCollaborators planner;
  planner.forgetLiveUplink = [] {};
  planner.cancelLastGoodDetection = [] {};
  setPlannerCollaborators(planner);
  resetPerDialState();
  EXPECT_FALSE(st()._payloadVerifiedAt);
  EXPECT_EQ(st()._payloadPasses, 0);
  EXPECT_EQ(st()._neverEnteredStreak, 0);
  EXPECT_FALSE(st()._lastCondemnWasSpeed);
  EXPECT_EQ(st()._payloadRate, 0.0);
  EXPECT_EQ(st()._degradedEscalations, 1);

  // The bound is a quarter of the given Mbit/s in bytes per second, raised to at least 65,536 and
  // capped at 229,376. For example, 4.0 gives 4,000,000 / 8 / 4 = 125,000.
  EXPECT_EQ(_degradedBytesPerSec(), 65'536);
  EXPECT_EQ(_degradedBytesPerSec(1.0), 65'536);     // 31,250 raised to the minimum
  EXPECT_EQ(_degradedBytesPerSec(4.0), 125'000);    // a quarter of 4 Mbit/s
  EXPECT_EQ(_degradedBytesPerSec(100.0), 229'376);  // capped

  // A zero dial start means the tunnel was not dialed by this process. Its age is reported as
  // unknown, there is no grace, and the throttle stays at 15 s.
  dialState()._dialStartedAt = 0;
  EXPECT_EQ(_sinceDial(),
            QStringLiteral("age unknown (tunnel adopted at launch, not dialed by this process)"));
  EXPECT_FALSE(_withinColdStartGrace());
  EXPECT_EQ(_payloadThrottle(), 15'000);
  // The grace covers less than 14,000 ms, so 13,999 ms is inside and 14,000 ms is outside.
  dialAgo(13'999);
  EXPECT_TRUE(_withinColdStartGrace());
  dialAgo(14'000);
  EXPECT_FALSE(_withinColdStartGrace());
  EXPECT_EQ(_sinceDial(), QStringLiteral("14s after dial"));
  // At 91 s old, two passes keep the 15 s throttle and three switch it to 60 s.
  dialAgo(91'000);
  st()._payloadPasses = 2;
  EXPECT_EQ(_payloadThrottle(), 15'000);
  st()._payloadPasses = 3;
  EXPECT_EQ(_payloadThrottle(), 60'000);

  // The grace is cut only when every distinct pool address is dead. An empty pool, or a pool
  // missing a dead address, keeps it.
  const QStringList pool = {QStringLiteral("a"), QStringLiteral("b")};
  EXPECT_FALSE(cutColdStartGrace({}, {}));
  EXPECT_FALSE(cutColdStartGrace({QStringLiteral("a")}, pool));
  EXPECT_TRUE(cutColdStartGrace({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}, pool));
  setPlannerCollaborators({});
}

// Outside bytes: whatever the CDN sends, the probe answers with a note and a verdict.
TEST_F(TunnelProbeTest, RandomAnswersNeverThrow) {
  // A fixed seed makes the twelve random answers the same on every run.
  std::mt19937 rng(23);
  const QByteArray heads[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n\r\n", "HTTP/1.1 204 No Content\r\n\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "HTTP/1.0 999 ?\r\n", ""};
  dialState()._dialedCdnHost = QStringLiteral("front.cdn.zorv.example");
  for (int i = 0; i < 12; ++i) {
    QByteArray junk(static_cast<int>(rng() % 3000), '\0');
    for (auto& b : junk) b = static_cast<char>(rng());
    // A random head, or none, followed by up to 2,999 random bytes, used for the download.
    const QByteArray raw = heads[rng() % std::size(heads)] + junk;
    cdn.route("/speed/down", FakeResponse{.raw = raw});
    // The upload gets a random prefix of the same bytes, anywhere from empty to the full response.
    cdn.route("/speed/up", FakeResponse{.raw = raw.left(static_cast<int>(rng() % (raw.size() + 1)))});
    st()._payloadVerifiedAt.reset();
    // The verdict is ignored. `drive` fails the test if the probe throws or never ends.
    drive(_tunnelProbe());
  }
}

}  // namespace
}  // namespace zorv
