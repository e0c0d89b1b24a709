/*
 * Tests the block-report queue. The queue holds pending reports as "kind|payload" strings under
 * per-kind and total caps, maps each reported address to the network it was seen on, persists both
 * lists to the preference store, and delivers them on flush. The fixture swaps delivery for
 * answer(), which records every request as a Sent, fails those whose address or host is in refuse,
 * and counts device-id reads. Address reports are sent only from the network they were stamped
 * with. Before the stored lists are restored nothing is written, and the restore merges.
 * TransportSuccessTest covers the success report filed for the current dial.
 */
#include <gtest/gtest.h>

#include <random>

#include "app/connection/report_queue.h"
#include "platform/core/crypto.h"
#include "support/backend_mapping.h"
#include "support/planner_doubles.h"

namespace zorv {
namespace {

constexpr std::int64_t kMinute = 60'000;

// One delivery the queue asked for.
struct Sent {
  // Set by the collaborator that was called, so a stored entry of an unknown kind shows up as
  // "ip".
  QString kind;  // "ip", "transport", "front"
  QString transport;
  QString deviceId;
  QString address;
  // Only transport reports carry an outcome; the other kinds leave it false.
  bool ok = false;
  // The server id, taken from the part after @ of a transport payload.
  QString server{};
  std::int64_t kbps = 0;
  bool operator==(const Sent&) const = default;
};

// Lets gtest print a Sent when an equality check fails.
std::ostream& operator<<(std::ostream& os, const Sent& s) {
  return os << s.kind.toStdString() << ' ' << s.deviceId.toStdString() << ' ' << s.transport.toStdString()
            << ' ' << s.address.toStdString() << ' ' << s.ok << ' ' << s.server.toStdString() << ' '
            << s.kbps;
}

class ReportQueueTest : public test::PlannerTest {
 protected:
  void SetUp() override {
    PlannerTest::SetUp();
    PlannerCollaborators c = test::plannerDoubles(rec, store);
    c.queueBlockReport = nullptr;  // the real queue
    // Counts reads so tests can check that empty or busy flushes never ask for the device id.
    c.deviceId = [this]() -> QCoro::Task<QString> {
      ++deviceIdReads;
      return [](QString id) -> QCoro::Task<QString> { co_return id; }(rec.deviceId);
    };
    setPlannerCollaborators(c);
    // Settled means the stored lists count as restored, so queuing writes to the store at once.
    resetQueue(true);
  }
  void TearDown() override {
    VirtualClock::flush();
    BlockReportQueue::resetForTesting();
    PlannerTest::TearDown();
  }

  // Rebuilds the queue with every delivery routed to answer(). With settled false, it behaves as
  // after a launch whose stored lists are not yet read, and it writes nothing until a restore.
  void resetQueue(bool settled) {
    ReportQueueCollaborators c;
    c.reportDeadEntryIp = [this](QString ip, QString id) { return answer({"ip", {}, id, ip}); };
    c.reportTransport = [this](QString t, QString id, QString ip, bool ok, QString server,
                               std::int64_t kbps) {
      return answer({"transport", t, id, ip, ok, server, kbps});
    };
    c.reportDeadFront = [this](QString host, QString id) { return answer({"front", {}, id, host}); };
    // Each dead-address sighting is recorded, so tests can check that the quarantine is renewed.
    c.noteEntryDead = [this](const QString& ip) { quarantined << ip; };
    BlockReportQueue::resetForTesting(c, settled);
  }
  QCoro::Task<bool> answer(Sent s) {
    sent.push_back(s);
    const bool ok = !refuse.contains(s.address);
    co_return ok;
  }

  BlockReportQueue& q() { return blockReportQueue(); }
  // The network key the queue stamps: the first 16 hex characters of the SHA-256 of the current
  // digest.
  QString netKey() const { return sha256Hex(rec.digest.toUtf8()).left(16); }
  QStringList storedPending() {
    return store.getStringList(kPendingBlockReportsKey).value_or(QStringList{"<none>"});
  }
  QStringList storedNets() { return store.getStringList(kIpReportNetKey).value_or(QStringList{"<none>"}); }
  QStringList netMap() {
    QStringList out;
    for (const auto& [a, k] : q()._ipReportNet) out << a + "|" + k;
    return out;
  }
  void queue(const QString& kind, const QString& payload) {
    _queueBlockReport(kind, payload);
    // Runs the due virtual-clock work, so the call's effects, such as its store write, are visible
    // to the checks.
    VirtualClock::flush();
  }
  void flush() {
    // The flush must finish within the flushed virtual time.
    auto run = test::start(test::completed(_flushBlockReports()));
    VirtualClock::flush();
    ASSERT_TRUE(run->done);
  }
  // Counts held-report notes, which should be logged once however many flushes hold reports.
  int heldNotes() const {
    int n = 0;
    for (const QString& l : rec.lines) n += l.startsWith("entry-IP verdicts held:") ? 1 : 0;
    return n;
  }

  std::vector<Sent> sent;
  QSet<QString> refuse;  // addresses (or front hosts) whose delivery fails
  QStringList quarantined;
  int deviceIdReads = 0;
};

TEST_F(ReportQueueTest, ARepeatKeepsItsPlaceAndAnAddressKeepsItsFirstNetwork) {
  queue("ip", "203.0.113.1");
  queue("front", "a.cdn.zorv.example");
  const QString first = netKey();
  // The network changes before the repeat, yet the address keeps both its first stamp and its
  // first place.
  rec.digest = "wlan0 10.9.9.9";
  queue("ip", "203.0.113.1");
  EXPECT_EQ(q()._pendingBlockReports, (QStringList{"ip|203.0.113.1", "front|a.cdn.zorv.example"}));
  // Each sighting renews the quarantine.
  EXPECT_EQ(quarantined, (QStringList{"203.0.113.1", "203.0.113.1"}));
  EXPECT_EQ(netMap(), QStringList{"203.0.113.1|" + first});
  EXPECT_EQ(storedNets(), QStringList{"203.0.113.1|" + first});
  EXPECT_EQ(storedPending(), q()._pendingBlockReports);
  // An empty payload queues nothing.
  queue("ip", "");
  EXPECT_EQ(q()._pendingBlockReports.size(), 2);
}

TEST_F(ReportQueueTest, EachKindHasItsCapAndTheTotalDropsCappedKindsFirst) {
  const struct {
    const char* kind;
    int cap;
  } cases[] = {{"transport", 8}, {"transportok", 4}, {"ip", 16}, {"front", 4}};
  // Each round queues cap + 1 entries, so the oldest, x0, is dropped. "front-runner" is not a
  // capped kind and survives every round.
  for (const auto& c : cases) {
    resetQueue(true);
    queue("front-runner", "kept");  // not a capped kind: never counted against a kind
    for (int i = 0; i <= c.cap; ++i) queue(c.kind, QStringLiteral("x%1@n|1").arg(i));
    QStringList expected{"front-runner|kept"};
    for (int i = 1; i <= c.cap; ++i) expected << QStringLiteral("%1|x%2@n|1").arg(c.kind).arg(i);
    EXPECT_EQ(q()._pendingBlockReports, expected) << c.kind;
  }
  // Total 32: the oldest entry of a known kind goes, not the older unknown one.
  resetQueue(true);
  // 1 + 8 + 16 + 4 + 4 makes 33 entries, one over the total of 32. The entry dropped is t0, the
  // oldest of a capped kind, while the older odd|1 stays.
  queue("odd", "1");
  for (int i = 0; i < 8; ++i) queue("transport", QStringLiteral("t%1@n").arg(i));
  for (int i = 0; i < 16; ++i) queue("ip", QStringLiteral("192.0.2.%1").arg(i));
  for (int i = 0; i < 4; ++i) queue("front", QStringLiteral("f%1").arg(i));
  for (int i = 0; i < 4; ++i) queue("transportok", QStringLiteral("k%1@n|1").arg(i));
  ASSERT_EQ(q()._pendingBlockReports.size(), 32);
  EXPECT_EQ(q()._pendingBlockReports.first(), "odd|1");
  EXPECT_EQ(q()._pendingBlockReports[1], "transport|t1@n");
  // The map follows the pending addresses at the next save.
  queue("ip", "192.0.2.200");
  EXPECT_FALSE(q()._ipReportNet.contains("192.0.2.0"));
  EXPECT_TRUE(q()._ipReportNet.contains("192.0.2.200"));
}

TEST_F(ReportQueueTest, FlushFollowsEachKindsParseRules) {
  const struct {
    const char* entry;
    std::optional<Sent> expected;  // nullopt: nothing sent
    // Entries with no bar or an empty kind stay queued and unsent. Malformed entries of a known
    // kind are dropped unsent.
    bool stays;
  } cases[] = {
      {"front|a.cdn.zorv.example", Sent{"front", {}, "device-1", "a.cdn.zorv.example"}, false},
      {"transportok|reality@hk-1|812|203.0.113.1",
       Sent{"transport", "reality", "device-1", "203.0.113.1", true, "hk-1", 812}, false},
      {"transportok|tuic@hk-1|x", Sent{"transport", "tuic", "device-1", "", true, "hk-1", 0}, false},
      {"transportok|tuic-hk-1|5", std::nullopt, false},
      {"transportok|@hk-1|5", std::nullopt, false},
      {"transportok|tuic@hk-1", std::nullopt, false},
      {"transport|xhttp@hk-1|203.0.113.2",
       Sent{"transport", "xhttp", "device-1", "203.0.113.2", false, "hk-1"}, false},
      {"transport|xhttp@hk-1", Sent{"transport", "xhttp", "device-1", "", false, "hk-1"}, false},
      {"transport|no-at-sign", std::nullopt, false},
      {"no-bar", std::nullopt, true},
      {"|203.0.113.3", std::nullopt, true},
      // Restored without a network, an address report goes out on any.
      {"ip|198.51.100.8", Sent{"ip", {}, "device-1", "198.51.100.8"}, false},
      // An unknown kind is an address report too.
      {"oldkind|198.51.100.7", Sent{"ip", {}, "device-1", "198.51.100.7"}, false},
  };
  // transportok reads transport@server|kbps with an optional address, and a kbps that is not a
  // number becomes 0. A missing kbps, a missing @ or an empty transport drops the entry. transport
  // reads transport@server with an optional address.
  for (const auto& c : cases) {
    resetQueue(true);
    sent.clear();
    // Set directly, with no network stamp, as a restored list would be.
    q()._pendingBlockReports = {c.entry};
    flush();
    if (c.expected) {
      ASSERT_EQ(sent.size(), 1u) << c.entry;
      EXPECT_EQ(sent[0], *c.expected) << c.entry;
    } else {
      EXPECT_TRUE(sent.empty()) << c.entry;
    }
    EXPECT_EQ(q()._pendingBlockReports, c.stays ? QStringList{c.entry} : QStringList{}) << c.entry;
    EXPECT_EQ(storedPending(), q()._pendingBlockReports) << c.entry;
    // The busy flag is cleared after every flush, including flushes that sent nothing.
    EXPECT_FALSE(q()._blockReportsFlushing);
  }
}

TEST_F(ReportQueueTest, AFailedDeliveryWaitsForTheNextFlushInItsPlace) {
  queue("front", "a.cdn.zorv.example");
  queue("front", "b.cdn.zorv.example");
  refuse = {"a.cdn.zorv.example"};
  // Delivery of a fails, so it keeps its place, while b is sent and removed. The next flush sends
  // a, for three deliveries in all.
  flush();
  EXPECT_EQ(q()._pendingBlockReports, QStringList{"front|a.cdn.zorv.example"});
  refuse.clear();
  flush();
  EXPECT_TRUE(q()._pendingBlockReports.isEmpty());
  EXPECT_EQ(sent.size(), 3u);
}

TEST_F(ReportQueueTest, AnAddressReportWaitsForTheNetworkItWasSeenOn) {
  const QString home = rec.digest;
  queue("ip", "203.0.113.1");
  queue("ip", "203.0.113.2");
  rec.digest = "wlan0 10.9.9.9";
  // Both flushes on the other network send nothing and log the note once, naming the first held
  // address.
  flush();
  flush();
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(heldNotes(), 1);
  EXPECT_TRUE(
      rec.logged("entry-IP verdicts held: 203.0.113.1 was seen dead on another network, and only the "
                 "network that carried a report can tell a blocked address from a broken uplink. Kept for "
                 "if this device is back on it."));
  rec.digest = home;
  // Back on the stamped network, both reports go out, and the map and its stored key empty along
  // with the queue.
  flush();
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_TRUE(q()._pendingBlockReports.isEmpty());
  EXPECT_TRUE(q()._ipReportNet.empty());
  EXPECT_EQ(storedNets(), QStringList{});
}

TEST_F(ReportQueueTest, AnUnnamedNetworkNeverMatchesEvenItself) {
  // "-" (this device could not name its network) and "" (never stamped) are held on every
  // network, "-" included; each has its own wording in the note.
  const struct {
    const char* stored;
    const char* digestNow;
    const char* where;
  } cases[] = {
      {"203.0.113.1|-", "", "a network this device could not name"},
      {"203.0.113.1|-", "en0 192.0.2.10", "a network this device could not name"},
      {"203.0.113.1|", "en0 192.0.2.10", "a network not yet identified"},
  };
  for (const auto& c : cases) {
    resetQueue(false);
    rec.lines.clear();
    sent.clear();
    test::runTask(store.setStringList(kPendingBlockReportsKey, {"ip|203.0.113.1"}));
    test::runTask(store.setStringList(kIpReportNetKey, {c.stored}));
    // The restore reads the seeded lists. The digest is set afterwards, so the flush sees it.
    restoreBlockReports(store);
    rec.digest = c.digestNow;
    flush();
    EXPECT_TRUE(sent.empty()) << c.stored << " on " << c.digestNow;
    EXPECT_EQ(q()._pendingBlockReports, QStringList{"ip|203.0.113.1"});
    EXPECT_TRUE(rec.logged(QStringLiteral("203.0.113.1 was seen dead on %1,").arg(c.where))) << c.stored;
  }
  // Queued while the network cannot be named: stamped "-" and held there too.
  resetQueue(true);
  rec.digest.clear();
  queue("ip", "198.51.100.9");
  EXPECT_EQ(netMap(), QStringList{"198.51.100.9|-"});
  sent.clear();
  flush();
  EXPECT_TRUE(sent.empty());
}

TEST_F(ReportQueueTest, AnEmptyFlushReadsNoDeviceIdAndAFlushRunsOnce) {
  flush();
  EXPECT_EQ(deviceIdReads, 0);
  queue("front", "a.cdn.zorv.example");
  // A flush started while one is marked running does nothing, and it does not even read the device
  // id.
  q()._blockReportsFlushing = true;
  flush();
  EXPECT_EQ(deviceIdReads, 0);
  q()._blockReportsFlushing = false;
  flush();
  // One device-id read serves the whole flush.
  EXPECT_EQ(deviceIdReads, 1);
  EXPECT_EQ(sent.size(), 1u);
}

class TransportSuccessTest : public ReportQueueTest {
 protected:
  void SetUp() override {
    ReportQueueTest::SetUp();
    apply(R"({"servers": [{"id": "hk-1"}], "entry_ips": {"hk-1": ["203.0.113.1"]}})");
    dialState()._dialedNodeId = "hk-1";
    dialState()._dialedTransport = "reality";
    dialState()._dialedEntryIp = "203.0.113.1";
    rec.payloadRate = 62'437.5;  // 499.5 kbit/s
  }
  void report() {
    _reportTransportSuccess();
    VirtualClock::flush();
  }
};

TEST_F(TransportSuccessTest, OncePerFiveMinutesPerKeyAndAgainAfterANewDial) {
  // Success reports go out once per five minutes per key. 4 minutes later nothing is sent, and at
  // 5 minutes a report is sent; 499.5 kbit/s is reported as 500.
  report();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (Sent{"transport", "reality", "device-1", "203.0.113.1", true, "hk-1", 500}));
  vc.clock.advance(4 * kMinute);
  report();
  EXPECT_EQ(sent.size(), 1u);
  vc.clock.advance(kMinute);
  report();
  EXPECT_EQ(sent.size(), 2u);
  // A new dial starts a new window, so the report is sent at once. Without a dialed node, nothing
  // is reported.
  resetPerDialState();
  dialState()._dialedNodeId = "hk-1";
  dialState()._dialedTransport = "reality";
  dialState()._dialedEntryIp = "203.0.113.1";
  report();
  EXPECT_EQ(sent.size(), 3u);
  dialState()._dialedNodeId.clear();
  report();
  EXPECT_EQ(sent.size(), 3u);
}

TEST_F(TransportSuccessTest, KbpsRoundsHalvesAwayFromZero) {
  const struct {
    double rate;
    std::int64_t kbps;
  } cases[] = {{62'437.5, 500}, {62'437.4, 499}, {0, 0}, {-62'437.5, -500}, {std::nan(""), 0}};
  // The rate is multiplied by 8, divided by 1000 and rounded half away from zero. So 62,437.4
  // gives 499.4992, reported as 499; −62,437.5 gives −500; NaN gives 0.
  for (const auto& c : cases) {
    sent.clear();
    // The reset starts a new window for each row, so every row reports.
    resetPerDialState();
    dialState()._dialedNodeId = "hk-1";
    dialState()._dialedTransport = "reality";
    dialState()._dialedEntryIp = "203.0.113.1";
    rec.payloadRate = c.rate;
    report();
    ASSERT_EQ(sent.size(), 1u) << c.rate;
    EXPECT_EQ(sent[0].kbps, c.kbps) << c.rate;
  }
}

TEST_F(TransportSuccessTest, AFailedDeliveryIsQueuedAsTransportOk) {
  refuse = {"203.0.113.1"};
  report();
  // A refused success report is queued with its kbps and address, so a later flush can repeat it.
  EXPECT_EQ(q()._pendingBlockReports, QStringList{"transportok|reality@hk-1|500|203.0.113.1"});
  refuse.clear();
  flush();
  EXPECT_EQ(sent.back(), (Sent{"transport", "reality", "device-1", "203.0.113.1", true, "hk-1", 500}));
  EXPECT_TRUE(q()._pendingBlockReports.isEmpty());
}

TEST_F(TransportSuccessTest, TheEngineGroupHidesTheTransportNotedOncePerConnect) {
  rec.group = true;
  // While the engine group owns the choice, no report is sent, and the note is logged only once
  // however many reports are attempted.
  report();
  report();
  EXPECT_TRUE(sent.empty());
  const auto notes = [&] {
    int n = 0;
    for (const QString& l : rec.lines)
      n += l == "transport success not reported: the engine group owns the choice, so which transport "
                "carried is "
                "not knowable from here. This device will file no success evidence for this country while "
                "that "
                "holds."
               ? 1
               : 0;
    return n;
  };
  EXPECT_EQ(notes(), 1);
  // A user connect resets the chain, and with it the note (bound as the planner's default).
  PlannerCollaborators c = plannerCollaborators();
  c.clearTransportOkGroupNoted = nullptr;
  setPlannerCollaborators(c);
  _resetTransportChain(true, false);
  report();
  EXPECT_EQ(notes(), 2);
}

// ---- Start-up and restart ------------------------------------------------------------------

TEST_F(ReportQueueTest, BothKeysSurviveARestart) {
  queue("ip", "203.0.113.1");
  queue("transport", "tuic@hk-1|203.0.113.1");
  // An empty digest stamps the next address "-".
  rec.digest = "";
  queue("ip", "203.0.113.2");
  const QStringList pending = q()._pendingBlockReports;
  const QStringList nets = netMap();
  ASSERT_EQ(nets, (QStringList{"203.0.113.1|" + sha256Hex(QByteArray("en0 192.0.2.10")).left(16),
                               "203.0.113.2|-"}));
  // A fresh unsettled queue followed by a restore mirrors a restart, and both lists come back as
  // they were.
  resetQueue(false);
  restoreBlockReports(store);
  EXPECT_EQ(q()._pendingBlockReports, pending);
  EXPECT_EQ(netMap(), nets);
}

TEST_F(ReportQueueTest, WhatIsQueuedBeforeTheRestoreIsMergedNotLost) {
  test::runTask(store.setStringList(kPendingBlockReportsKey, {"ip|203.0.113.1", "front|a.cdn.zorv.example"}));
  test::runTask(store.setStringList(kIpReportNetKey, {"203.0.113.1|net-a"}));
  resetQueue(false);
  // Entries queued from here on stay in memory only, because the restore has not happened yet.
  const int writes = store.writeCount();
  queue("front", "a.cdn.zorv.example");
  queue("ip", "198.51.100.1");
  queue("ip", "203.0.113.1");
  // Nothing written before the restore: the stored list stands.
  EXPECT_EQ(store.writeCount(), writes);
  EXPECT_EQ(storedPending(), (QStringList{"ip|203.0.113.1", "front|a.cdn.zorv.example"}));
  restoreBlockReports(store);
  VirtualClock::flush();
  const QStringList merged{"ip|203.0.113.1", "front|a.cdn.zorv.example", "ip|198.51.100.1"};
  EXPECT_EQ(q()._pendingBlockReports, merged);
  EXPECT_EQ(netMap(), (QStringList{"203.0.113.1|net-a", "198.51.100.1|" + netKey()}));
  EXPECT_EQ(storedPending(), merged);
  EXPECT_EQ(storedNets(), netMap());
}

TEST_F(ReportQueueTest, TheMergeKeepsTheCaps) {
  QStringList stored;
  for (int i = 0; i < 16; ++i) stored << QStringLiteral("ip|192.0.2.%1").arg(i);
  test::runTask(store.setStringList(kPendingBlockReportsKey, stored));
  resetQueue(false);
  queue("ip", "198.51.100.1");
  restoreBlockReports(store);
  ASSERT_EQ(q()._pendingBlockReports.size(), 16);
  EXPECT_EQ(q()._pendingBlockReports.first(), "ip|192.0.2.1");
  EXPECT_EQ(q()._pendingBlockReports.last(), "ip|198.51.100.1");
}

TEST_F(ReportQueueTest, TheSessionStartUpRestoresAndReleasesTheQueue) {
  test::runTask(store.setStringList(kPendingBlockReportsKey, {"front|a.cdn.zorv.example"}));
  test::runTask(store.setString("vpn_device_uuid", test::kTestUuid));
  resetQueue(false);
  queue("front", "b.cdn.zorv.example");
  CredentialState::resetForTesting(
      withReportQueue({.clock = [this] { return now(); },
                       .preferences = &store,
                       .log = [](const QString&) {},
                       .gatewayBase = [] { return QStringLiteral("https://api.zorv.example"); },
                       .fallbackBases = [] { return QStringList{}; }}));
  // The device-session start-up restores the stored list and merges in what this queue already
  // held.
  auto run = test::start(test::completed(_initDeviceSession()));
  VirtualClock::flush();
  EXPECT_EQ(storedPending(), (QStringList{"front|a.cdn.zorv.example", "front|b.cdn.zorv.example"}));
  // A start-up that never reached the restore still lets the queue write.
  resetQueue(false);
  queue("front", "c.cdn.zorv.example");
  EXPECT_EQ(storedPending(), (QStringList{"front|a.cdn.zorv.example", "front|b.cdn.zorv.example"}));
  // Ending start-up releases a queue that was never restored. It then writes only its own list,
  // replacing what was stored.
  blockReportsStartupEnded();
  VirtualClock::flush();
  EXPECT_EQ(storedPending(), QStringList{"front|c.cdn.zorv.example"});
  vc.clock.advance(60'000);
  CredentialState::resetForTesting();
}

TEST_F(ReportQueueTest, StoredLinesOfAnyShapeNeverCrash) {
  // A fixed seed makes the random lines the same on every run.
  std::mt19937 rng(22);
  const QString alphabet = QStringLiteral("|@-.:x1ip transportokfront\n");
  for (int round = 0; round < 300; ++round) {
    QStringList pending, nets;
    for (int i = 0; i < 6; ++i) {
      QString a, b;
      for (int j = 0; j < int(rng() % 24); ++j) a += alphabet[int(rng() % alphabet.size())];
      for (int j = 0; j < int(rng() % 24); ++j) b += alphabet[int(rng() % alphabet.size())];
      pending << a;
      nets << b;
    }
    test::runTask(store.setStringList(kPendingBlockReportsKey, pending));
    test::runTask(store.setStringList(kIpReportNetKey, nets));
    resetQueue(false);
    restoreBlockReports(store);
    // However malformed the stored lines, the restore keeps within the total cap, and flushing
    // them must not crash.
    EXPECT_LE(q()._pendingBlockReports.size(), 32);
    flush();
  }
}

}  // namespace
}  // namespace zorv
