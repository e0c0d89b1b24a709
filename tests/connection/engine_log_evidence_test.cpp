/*
 * Drives the engine-log evidence module. _consumeEngineRing reads a text of engine log lines and
 * counts dial failures per known entry address, at most one per address per read. When a later
 * read brings new failures, it benches the address in the failure memory, logs why, and may report
 * it to the control plane and store it for the next launch. The planner fixture supplies the
 * config, store, recorder and virtual clock, and consume() flushes the clock so queued work
 * finishes before each assertion. Other tests cover the report rules by reason and protocol,
 * dedupe by ring signature and counted lines, failed log fetches, line caps, the parsers,
 * forgetting out-of-config evidence, the bridge path and random input.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <random>

#include "app/connection/planner/engine_log_evidence.h"
#include "app/engine/group_trace.h"
#include "app/engine/tunnel_bridge.h"
#include "platform/engine/in_process_messenger.h"
#include "support/fake_tunnel_host.h"
#include "support/planner_doubles.h"

namespace zorv {
namespace {

// One minute in virtual-clock milliseconds.
constexpr std::int64_t kMinute = 60'000;

// Three entry addresses over two servers; these are the only addresses whose failures are counted.
const char* kConfig = R"({
  "servers": [{"id": "hk-1"}, {"id": "mr-1"}],
  "entry_ips": {"hk-1": ["203.0.113.1", "203.0.113.2"], "mr-1": ["198.51.100.1"]}
})";

// Loads the shared log fixture. If the open fails, the expectation fails, and the test goes on
// with an empty text.
QString fixture() {
  QFile f(QStringLiteral(ZORV_TEST_DATA_DIR "/engine_log/dead_dials.log"));
  EXPECT_TRUE(f.open(QIODevice::ReadOnly));
  return QString::fromUtf8(f.readAll());
}

QString deadDial(int second, const QString& address, const QString& reason = "i/o timeout",
                 const QString& proto = "tcp") {
  return QStringLiteral(
             "+0000 2026-12-12 21:01:%1 ERROR [77 5.0s] connection: open outbound connection: dial %2 "
             "%3:443: %4\n")
      .arg(second, 2, 10, QLatin1Char('0'))
      .arg(proto, address, reason);
}

class EngineLogEvidenceTest : public test::PlannerTest {
 protected:
  void SetUp() override {
    PlannerTest::SetUp();
    apply(kConfig);
    GroupTrace::resetForTesting();
    EngineEvidence::resetForTesting();
    dialState()._dialedNodeId = "hk-1";
  }
  void TearDown() override {
    VirtualClock::flush();
    EngineEvidence::resetForTesting();
    GroupTrace::resetForTesting();
    PlannerTest::TearDown();
  }
  EngineEvidence& ev() { return engineEvidence(); }
  void consume(const QString& text) {
    _consumeEngineRing(text);
    VirtualClock::flush();
  }
  // Returns 0 for an address with no recorded failures.
  int failures(const QString& a) { return ev()._engineDialFailures.value(a); }
  const BenchEntry* bench(const QString& a) { return failureMemory()._penalizedIps.get(a); }
  // The benched entries persisted under kEndpointBenchKey, or an empty list when nothing is
  // stored.
  QStringList storedBench() { return store.getStringList(kEndpointBenchKey).value_or(QStringList()); }
};

TEST_F(EngineLogEvidenceTest, TheSecondReadWithNewFailuresBenchesAndReports) {
  const QString ring = fixture();
  // The first read counts one failure for each listed address in the fixture but benches and
  // reports nothing.
  consume(ring);
  EXPECT_EQ(failures("203.0.113.1"), 1);
  EXPECT_EQ(failures("198.51.100.1"), 1);  // written in capitals, matched all the same
  EXPECT_EQ(failures("192.0.2.77"), 0);    // no server lists it
  EXPECT_EQ(failures("203.0.113.9"), 0);
  EXPECT_TRUE(failureMemory()._penalizedIps.empty());
  EXPECT_TRUE(rec.reports.isEmpty());

  vc.clock.advance(1000);
  consume(ring + deadDial(1, "203.0.113.1"));
  EXPECT_EQ(failures("203.0.113.1"), 2);
  EXPECT_EQ(failures("198.51.100.1"), 1);  // nothing new for it
  ASSERT_TRUE(bench("203.0.113.1"));
  EXPECT_EQ(bench("203.0.113.1")->until, now() + 5 * kMinute);
  EXPECT_EQ(bench("203.0.113.1")->reason, "engine");
  EXPECT_TRUE(
      rec.logged("engine could not dial 203.0.113.1 — benching it for 5m (seen 2×, from the engine log)"));
  EXPECT_EQ(rec.reports, (QList<std::pair<QString, QString>>{{"ip", "203.0.113.1"}}));
  EXPECT_EQ(storedBench().size(), 1);
  EXPECT_EQ(_liveEngineDeadIps(), QSet<QString>{"203.0.113.1"});
  vc.clock.advance(5 * kMinute);
  EXPECT_EQ(_liveEngineDeadIps(), QSet<QString>{"203.0.113.1"});  // still dead at exactly its end
  // One ms past the bench end, the dead set empties, and the expired entry is purged from
  // _engineDeadIps too.
  vc.clock.advance(1);
  EXPECT_TRUE(_liveEngineDeadIps().isEmpty());
  EXPECT_TRUE(ev()._engineDeadIps.empty());
}

TEST_F(EngineLogEvidenceTest, OnlyNewLinesCount) {
  const QString ring = fixture();
  consume(ring);
  const auto counted = ev()._engineCountedDialLines;
  // The same text again stops at the signature, even with the counted lines forgotten.
  ev()._engineCountedDialLines.clear();
  consume(ring);
  EXPECT_EQ(failures("203.0.113.1"), 1);
  EXPECT_TRUE(ev()._engineCountedDialLines.empty());
  // A new text whose dead dials were all counted already adds nothing.
  ev()._engineCountedDialLines = counted;
  consume(ring + "+0000 2026-12-12 21:02:00 INFO [9 0ms] router: nothing failed\n");
  EXPECT_EQ(failures("203.0.113.1"), 1);
  EXPECT_EQ(failures("198.51.100.1"), 1);
  EXPECT_EQ(ev()._engineCountedDialLines.value("203.0.113.1").order.size(), 1);
}

TEST_F(EngineLogEvidenceTest, ReasonsAndProtocolsDecideWhatIsReported) {
  const struct {
    const char* name;
    QString reason;
    QString proto;
    bool hy2WithCert;
    QStringList group;
    const char* benchReason;
    bool reported;
    const char* line;
    // Lets the second read's new line use another protocol, so the "tcp and udp" case sees both.
    QString laterProto = {};  // of the second read's new line, when it differs
  } cases[] = {
      {"unreachable",
       "network is unreachable",
       "udp",
       false,
       {},
       "engine-own-network",
       false,
       "not reporting 203.0.113.2 to the control plane — \"network is unreachable\" is this device's "
       "network, not "
       "the endpoint"},
      {"no route",
       "No Route To Host",
       "tcp",
       false,
       {},
       "engine-own-network",
       false,
       "not reporting 203.0.113.2 to the control plane — \"no route to host\" is this device's network, not "
       "the "
       "endpoint"},
      {"refused", "connection refused", "udp", false, {}, "engine", true, nullptr},
      {"tcp only, udp in play",
       "i/o timeout",
       "tcp",
       true,
       {"hysteria2", "reality"},
       "engine",
       false,
       "not reporting 203.0.113.2 to the control plane — only its TCP members failed, and this device has "
       "UDP "
       "transports it can authenticate on that did not. A country-wide verdict would take those down with "
       "it."},
      {"tcp and udp, udp in play",
       "i/o timeout",
       "tcp",
       true,
       {"hysteria2", "reality"},
       "engine",
       true,
       nullptr,
       "udp"},
      {"tcp only, no certificate",
       "i/o timeout",
       "tcp",
       false,
       {"hysteria2", "reality"},
       "engine",
       true,
       nullptr},
  };
  // Each case starts clean but keeps the collaborators. It sets a Hysteria2 server with or without
  // a certificate and records the case's group trace. It then reads one dead dial, followed by a
  // text that adds a second dead dial at second 2, so the second read benches.
  for (const auto& c : cases) {
    EngineEvidenceCollaborators keep = ev().collaborators;
    EngineEvidence::resetForTesting(keep);
    FailureMemory::resetForTesting();
    rec.reports.clear();
    rec.lines.clear();
    test::runTask(store.remove(kEndpointBenchKey));
    Hysteria2Config hy2;
    hy2.server = "198.51.100.20";
    hy2.password = "p";
    // Only the header of a PEM block; a non-empty cert is the condition under test.
    hy2.cert = c.hy2WithCert ? "-----BEGIN CERTIFICATE-----" : "";
    config().hysteria2 = hy2;
    GroupTrace::record([&] {
      OrderedMap<QString, int> counts;
      for (const QString& k : c.group) counts.set(k, 1);
      return counts;
    }());
    consume(deadDial(1, "203.0.113.2", c.reason, c.proto));
    const QString later = c.laterProto.isEmpty() ? c.proto : c.laterProto;
    consume(deadDial(1, "203.0.113.2", c.reason, c.proto) + deadDial(2, "203.0.113.2", c.reason, later));
    ASSERT_TRUE(bench("203.0.113.2")) << c.name;
    EXPECT_EQ(bench("203.0.113.2")->reason, c.benchReason) << c.name;
    EXPECT_EQ(rec.reports.size(), c.reported ? 1 : 0) << c.name;
    // The TCP-only explanation appears exactly when an engine-reason bench goes unreported.
    EXPECT_EQ(rec.logged("only its TCP members failed"), !c.reported && c.benchReason == QString("engine"))
        << c.name;
    if (c.line) {
      EXPECT_TRUE(rec.logged(c.line)) << c.name << "\n" << rec.lines.join("\n").toStdString();
    }
    // The own-network bench stays on this run: it is never written for the next launch.
    EXPECT_EQ(storedBench().size(), QString(c.benchReason) == "engine" ? 1 : 0) << c.name;
  }
}

TEST_F(EngineLogEvidenceTest, AnErrorAnswerOrNoLogChangesNothing) {
  const QString ring = fixture();
  // An "Error: Failed to retrieve logs" line at the start of a line, after optional whitespace,
  // voids the whole text, whether it comes at the end or the start.
  for (const QString& text : {ring + "   Error: Failed to retrieve logs: the extension is gone\n",
                              "\tError: Failed to retrieve logs\n" + ring}) {
    consume(text);
    EXPECT_TRUE(ev()._engineDialFailures.empty());
  }
  // Not at the start of a line: an ordinary log.
  consume(ring + "x Error: Failed to retrieve logs\n");
  EXPECT_EQ(failures("203.0.113.1"), 1);

  EngineEvidence::resetForTesting();  // no fetch bound
  // With no fetch bound, learning from the engine does nothing.
  test::runTask(_learnDeadEntryIpsFromEngine());
  // A fetch that answers nullopt or an empty string leaves the ring signature empty.
  for (const std::optional<QString>& answer : {std::optional<QString>(), std::optional<QString>(QString())}) {
    EngineEvidence::resetForTesting({.fetchTunnelLogs = [answer] {
      return [](std::optional<QString> a) -> QCoro::Task<std::optional<QString>> { co_return a; }(answer);
    }});
    test::runTask(_learnDeadEntryIpsFromEngine());
    EXPECT_EQ(ev()._lastEngineRingSignature, "");
  }
  // A fetch that throws leaves the signature empty as well.
  EngineEvidence::resetForTesting({.fetchTunnelLogs = []() -> QCoro::Task<std::optional<QString>> {
    throw std::runtime_error("channel gone");
    co_return std::nullopt;
  }});
  test::runTask(_learnDeadEntryIpsFromEngine());
  EXPECT_EQ(ev()._lastEngineRingSignature, "");
}

TEST_F(EngineLogEvidenceTest, ANewestFirstWalkKeepsThirtyTwoLinesAndSixtyFourKeys) {
  QString ring;
  // Forty dead dials for one address. The walk goes newest first and keeps the counted lines for
  // seconds 8 through 39.
  for (int i = 0; i < 40; ++i) ring += deadDial(i, "203.0.113.1");
  consume(ring);
  ASSERT_EQ(ev()._engineCountedDialLines.value("203.0.113.1").order.size(), 32);
  // The newest 32 were counted: a ring of those alone is nothing new, the 33rd newest is.
  QString newest;
  for (int i = 8; i < 40; ++i) newest += deadDial(i, "203.0.113.1");
  // The newest 32 lines, behind a noise line, hold nothing uncounted, so the failure count stays
  // at 1.
  consume("+0000 noise\n" + newest);
  EXPECT_EQ(failures("203.0.113.1"), 1);
  // Second 7 was the 33rd newest and was never counted, so it is new and brings the count to 2.
  consume(deadDial(7, "203.0.113.1"));
  EXPECT_EQ(failures("203.0.113.1"), 2);
  ring += deadDial(59, "203.0.113.1");
  // Each of three reads appends 32 lines, alternating tcp and udp. Each read adds one failure (2 +
  // 3 = 5), and the counted lines for the address stop at 64 in both order and keys.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 32; ++i)
      ring += deadDial(i, QStringLiteral("203.0.113.1"), "i/o timeout", round % 2 ? "udp" : "tcp");
    consume(ring);
  }
  EXPECT_EQ(ev()._engineCountedDialLines.value("203.0.113.1").order.size(), 64);
  EXPECT_EQ(ev()._engineCountedDialLines.value("203.0.113.1").keys.size(), 64);
  EXPECT_EQ(failures("203.0.113.1"), 5);
}

TEST_F(EngineLogEvidenceTest, ParsersKeepOnlyTheAskedAddresses) {
  const QString text = deadDial(1, "203.0.113.1", "Connection Refused", "TCP") +
                       deadDial(2, "203.0.113.1", "i/o timeout", "udp") + deadDial(3, "198.51.100.1") +
                       "dial tcp 203.0.113.1:443: broken pipe\n";
  const auto protocols = parseEngineDeadEntryIpProtocols(text, {"203.0.113.1"});
  EXPECT_EQ(protocols.size(), 1u);
  EXPECT_EQ(protocols.value("203.0.113.1"), (QSet<QString>{"tcp", "udp"}));
  const auto reasons = parseEngineDeadEntryIpReasons(text, {"203.0.113.1", "198.51.100.1"});
  EXPECT_EQ(reasons.value("203.0.113.1"), "connection refused");
  EXPECT_EQ(reasons.value("198.51.100.1"), "i/o timeout");
  // The union of every server's entry addresses in kConfig.
  EXPECT_EQ(_allKnownEntryIps(), (QSet<QString>{"203.0.113.1", "203.0.113.2", "198.51.100.1"}));
}

TEST_F(EngineLogEvidenceTest, EvidenceOutsideTheConfigurationIsForgottenAndVoidingClearsAll) {
  consume(fixture());
  // After reconfiguring to one server with one address, the next read drops all evidence about
  // 198.51.100.1.
  apply(R"({"servers": [{"id": "hk-1"}], "entry_ips": {"hk-1": ["203.0.113.1"]}})");
  consume(fixture() + deadDial(1, "203.0.113.1"));
  EXPECT_FALSE(ev()._engineDialFailures.contains("198.51.100.1"));
  EXPECT_FALSE(ev()._engineCountedDialLines.contains("198.51.100.1"));
  // The failure memory's voiding reaches this module through the planner's defaults.
  PlannerCollaborators c = test::plannerDoubles(rec, store);
  c.voidEngineEvidence = nullptr;
  c.clearEngineDialFailures = nullptr;
  setPlannerCollaborators(c);
  _onNetworkChanged();
  EXPECT_TRUE(ev()._engineDeadIps.empty());
  EXPECT_TRUE(ev()._engineDialFailures.empty());
  EXPECT_TRUE(ev()._engineCountedDialLines.empty());
  EXPECT_EQ(ev()._lastEngineRingSignature, "");
}

// End to end: the bridge fetches logs from a fake tunnel host over an in-process messenger. Two
// fetches, with the second carrying one new dead dial, give two failures and a bench.
TEST_F(EngineLogEvidenceTest, TheBridgesLogAnswerReachesTheEvidence) {
  InProcessMessenger messenger;
  test::FakeTunnelHost host{messenger.host()};
  IosTunnelBridge bridge(messenger.app(), TunnelResolvers{});
  EngineEvidenceCollaborators c = ev().collaborators;
  c.fetchTunnelLogs = [&bridge] { return bridge.fetchTunnelLogs(); };
  setEngineEvidenceCollaborators(c);
  host.setAnswer("logs", test::FakeAnswer::ok(ChannelValue(fixture())));
  test::runTask(_learnDeadEntryIpsFromEngine());
  host.setAnswer("logs", test::FakeAnswer::ok(ChannelValue(fixture() + deadDial(1, "203.0.113.1"))));
  test::runTask(_learnDeadEntryIpsFromEngine());
  EXPECT_EQ(host.callCount("logs"), 2);
  EXPECT_EQ(failures("203.0.113.1"), 2);
  EXPECT_TRUE(bench("203.0.113.1"));
  bridge.dispose();
}

TEST_F(EngineLogEvidenceTest, RandomBytesNeverCrash) {
  std::mt19937 rng(125);
  const QString ring = fixture();
  // Odd rounds cut the fixture and insert twenty random code points below 0x110; even rounds
  // decode up to 599 random bytes as UTF-8.
  for (int round = 0; round < 400; ++round) {
    QString text;
    if (round % 2) {
      text = ring.left(int(rng() % ring.size()));
      for (int i = 0; i < 20; ++i) text.insert(int(rng() % (text.size() + 1)), QChar(ushort(rng() % 0x110)));
    } else {
      QByteArray bytes(int(rng() % 600), '\0');
      for (char& b : bytes) b = char(rng());
      text = QString::fromUtf8(bytes);
    }
    _consumeEngineRing(text);
  }
  VirtualClock::flush();
  // kConfig lists three entry addresses, so at most three addresses can have counted lines.
  EXPECT_LE(ev()._engineCountedDialLines.size(), 3u);
}

}  // namespace
}  // namespace zorv
