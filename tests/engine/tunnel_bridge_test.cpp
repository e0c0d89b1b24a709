/*
 * Drives IosTunnelBridge against a fake tunnel host over an in-process messenger, on a virtual
 * clock that moves only when a test advances or flushes it. A shared Script feeds canned answers
 * to the bridge's four resolvers and records the order they were asked in. The fixture collects
 * every emitted state, stats sample and log line into shared lists. Tests push status words and
 * stats answers through the fake host, then check the bridge's state, last error, poll timer,
 * staged sing-box config and the arguments it sends to start. A few tests call the bridge's static
 * helpers directly.
 */
#include "app/config/connect_log.h"
#include "app/config/remote_config_service.h"
#include "app/engine/group_trace.h"
#include "app/engine/singbox_config.h"
#include "app/engine/tunnel_bridge.h"
#include "platform/core/errors.h"
#include "platform/core/preference_store.h"
#include "platform/core/virtual_clock.h"
#include "platform/engine/in_process_messenger.h"

#include "support/fake_tunnel_host.h"
#include "support/singbox_format_checker.h"
#include "support/task_runner.h"
#include "support/remote_config_reset.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace zorv {
namespace {

using test::FakeAnswer;
using test::FakeTunnelHost;
using test::runTask;

const QString kLink = QStringLiteral(
    "vless://"
    "u-1@45.76.1.10:443?security=reality&pbk=Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw&sid=ab&sni=www."
    "example.com&fp=safari");
// A failover link on another host and port, so a staging that includes it can be spotted by
// searching the config text for 45.76.1.20.
const QString kFailoverLink = QStringLiteral(
    "vless://"
    "u-1@45.76.1.20:8443?security=reality&pbk=Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw&sid=ab&sni=www."
    "example.com");
// Set on UDP options to select the Hysteria2 path; UDP options without it stage the dial link's
// endpoint instead.
const QString kDeviceCredential = QStringLiteral("7d3f0c2e-1b4a-4e5f-9c8d-2a1b3c4d5e6f");

// A resolver's answer, optionally after a wait on the clock. Parameters only: the coroutine
// may outlive whoever called it.
template <typename T>
QCoro::Task<T> resolved(T value, bool fail, std::int64_t delayMs) {
  // A positive delay parks the coroutine on the virtual clock, so a test can destroy the bridge
  // while a resolver is still pending, as ABridgeGoneDuringAStagingIsLeftAlone does with 100 ms.
  if (delayMs > 0) co_await clock().sleep(delayMs);
  // The throw reaches whoever awaits the task, which lets a test make any one resolver fail; only
  // a failing link resolver is expected to fail the staging.
  if (fail) throw StateError(QString::fromLatin1("resolver down"));
  co_return value;
}

// What the fixture's resolvers answer, and the order they were asked in.
struct Script {
  QString link = kLink;
  bool linkFails = false;
  QStringList bypass;
  bool bypassFails = false;
  // Left empty, the options resolver answers nothing, which the bridge takes as its default
  // options without logging a complaint.
  std::optional<TunnelOptions> options;
  bool optionsFails = false;
  QStringList failover;
  bool failoverFails = false;
  // Applied to all four resolvers alike.
  std::int64_t delayMs = 0;
  // Each resolver appends its tag when it is called, not when it answers; link and failover append
  // the node id too, so tests can check both the order and which resolvers were skipped.
  QStringList asked;
};

// Each lambda captures the shared Script by value, so the resolvers keep it alive, and a test's
// later edits to *script change what the next staging gets without rebuilding the bridge.
TunnelResolvers resolversFor(const std::shared_ptr<Script>& s) {
  TunnelResolvers r;
  r.resolveLink = [s](QString node) {
    s->asked << QStringLiteral("link:") + node;
    // s->link is an lvalue passed to a by-value parameter, so the coroutine works on a copy of the
    // script's value as it was at call time.
    return resolved(s->link, s->linkFails, s->delayMs);
  };
  r.resolveBypassDomains = [s]() {
    s->asked << QStringLiteral("bypass");
    return resolved(s->bypass, s->bypassFails, s->delayMs);
  };
  r.resolveTunnelOptions = [s]() {
    s->asked << QStringLiteral("options");
    return resolved(s->options, s->optionsFails, s->delayMs);
  };
  r.resolveFailoverLinks = [s](QString node) {
    s->asked << QStringLiteral("failover:") + node;
    return resolved(s->failover, s->failoverFails, s->delayMs);
  };
  return r;
}

class TunnelBridgeTest : public testing::Test {
 protected:
  // The remote config, connect log and group trace are process-wide, so each test resets them
  // before the bridge is built; otherwise one test's switches and log lines would reach the next.
  void SetUp() override {
    test::resetRemoteConfig(prefs);
    ConnectLog::resetForTesting();
    GroupTrace::resetForTesting();
    makeBridge();
  }
  void TearDown() override {
    // The bridge is destroyed while the remote config it may read still holds this test's values,
    // and only then is the service reset.
    bridge.reset();
    RemoteConfigService::resetForTesting();
  }

  // Also called mid-test to replace the bridge; the new one is wired to the same shared lists, so
  // a test sees emits from whichever bridge is current.
  void makeBridge() {
    TunnelBridgeCollaborators c;
    // Captures a copy of the shared_ptr rather than this, so the sink list stays valid for as long
    // as the callback exists.
    c.log = [lines = logLines](const QString& line) { *lines << line; };
    bridge = std::make_unique<IosTunnelBridge>(messenger.app(), resolversFor(script), c);
    // receiver is the connection context, so these slots stop running once the fixture's receiver
    // is destroyed.
    QObject::connect(bridge->stateStream(), &VpnStateStream::emitted, &receiver,
                     [s = states](VpnState v) { s->push_back(v); });
    QObject::connect(bridge->statsStream(), &VpnStatsStream::emitted, &receiver,
                     [s = samples](const VpnStats& v) { s->push_back(v); });
  }

  RemoteConfigService& rc() { return RemoteConfigService::instance(); }
  // Lets queued deliveries run; stream emits and channel events only reach their slots after this,
  // as StatesArriveOnALaterTurnOnly shows.
  static void flush() { VirtualClock::flush(); }

  // Stages for `node` and checks the result against the engine's format.
  void stage(const QString& node = QStringLiteral("hk-1")) {
    // postSession runs the resolvers and builds the config; a throw here fails the test, so
    // failure cases call postSession directly instead.
    runTask(bridge->postSession(node));
    // An ASSERT in a helper only leaves the helper; the calling test keeps running.
    ASSERT_TRUE(bridge->stagedConfig());
    const auto doc = parseJson(*bridge->stagedConfig());
    ASSERT_TRUE(doc);
    EXPECT_TRUE(test::isValidSingBoxConfig(*doc));
  }
  // An absent or unparsable staging yields an empty Json instead of a throw.
  Json stagedJson() const { return parseJson(bridge->stagedConfig().value_or(QString())).value_or(Json()); }

  // Pushes a status event and lets it and what it caused arrive.
  void push(const QString& text) {
    // pushStatus reports false when no listener is attached, for instance before listen() has run.
    ASSERT_TRUE(host.pushStatus(text)) << "nobody listens";
    flush();
  }
  void listen() {
    // refreshStatus is what attaches the bridge to the host's event stream (listenCount becomes 1)
    // and applies the current status.
    runTask(bridge->refreshStatus());
    flush();
  }

  QStringList linesStartingWith(const QString& prefix) const {
    QStringList out;
    for (const QString& l : *logLines)
      if (l.startsWith(prefix)) out << l;
    return out;
  }

  // Declared first, so it is destroyed last, after every member that may hold timers on it; the
  // bridge, declared last, is destroyed first.
  ScopedVirtualClock vclock;
  MemoryPreferenceStore prefs;
  InProcessMessenger messenger;
  // The fake host sits at the other end of the same in-process messenger the bridge talks through.
  FakeTunnelHost host{messenger.host()};
  // All four sinks are shared with the lambdas, so the lists stay valid for callbacks from any
  // bridge the fixture builds.
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::shared_ptr<QStringList> logLines = std::make_shared<QStringList>();
  std::shared_ptr<std::vector<VpnState>> states = std::make_shared<std::vector<VpnState>>();
  std::shared_ptr<std::vector<VpnStats>> samples = std::make_shared<std::vector<VpnStats>>();
  QObject receiver;
  std::unique_ptr<IosTunnelBridge> bridge;
};

// ---- Status words and events -------------------------------------------------------------

TEST_F(TunnelBridgeTest, StatusWordsMapToStatesErrorsAndThePoll) {
  listen();
  // Rows are applied in order, and the error column depends on the rows before it. The word before
  // the first bar picks the state without regard to case. The text after the first bar becomes the
  // error, trimmed, and blanks clear it. Connecting and reasserting keep the previous error and
  // ignore their own text. Connected clears the error. An unknown or empty word reads as
  // disconnected.
  const struct {
    const char* event;
    VpnState state;
    std::optional<QString> lastError;
    bool polling;
  } steps[] = {
      {"disconnected|reinstall_required", VpnState::Disconnected, QStringLiteral("reinstall_required"),
       false},
      {"connecting", VpnState::Connecting, QStringLiteral("reinstall_required"), false},  // keeps the error
      {"connected", VpnState::Connected, std::nullopt, true},
      {"disconnected|a|b", VpnState::Disconnected, QStringLiteral("a|b"), false},
      {"reasserting", VpnState::Connecting, QStringLiteral("a|b"), false},
      {"disconnected|   ", VpnState::Disconnected, std::nullopt, false},  // blanks only: cleared
      {"disconnected|  text with | bars  ", VpnState::Disconnected, QStringLiteral("text with | bars"),
       false},
      {"Connected", VpnState::Connected, std::nullopt, true},
      {"CONNECTING", VpnState::Connecting, std::nullopt, false},
      {"invalid", VpnState::Disconnected, std::nullopt, false},
      {"connected|ignored", VpnState::Connected, std::nullopt, true},
      {"disconnecting", VpnState::Disconnected, std::nullopt, false},
      {"connecting|x", VpnState::Connecting, std::nullopt, false},
      {"", VpnState::Disconnected, std::nullopt, false},
      {"connected ", VpnState::Disconnected, std::nullopt, false},  // the word is not trimmed
      {"|boom", VpnState::Disconnected, QStringLiteral("boom"), false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.event);
    // Cleared per row so that each row checks exactly one emit.
    states->clear();
    push(QString::fromUtf8(step.event));
    EXPECT_EQ(bridge->state(), step.state);
    EXPECT_EQ(bridge->lastError(), step.lastError);
    // Only Connected leaves the stats poll running; every other state in the table stops it.
    EXPECT_EQ(bridge->statsPollRunning(), step.polling);
    // Every event is emitted, also when the state did not change.
    EXPECT_EQ(*states, std::vector<VpnState>{step.state});
  }
}

TEST_F(TunnelBridgeTest, ListensOnceAndAppliesTheInitialEvent) {
  // Sets what both the initial event on listen and the status answer report.
  host.setStatus(QStringLiteral("connecting"));
  listen();
  EXPECT_EQ(host.listenCount(), 1);
  EXPECT_EQ(bridge->state(), VpnState::Connecting);
  // The initial event and the status answer both arrive.
  EXPECT_EQ(*states, (std::vector<VpnState>{VpnState::Connecting, VpnState::Connecting}));

  // A staging, a start and another refresh must not attach a second listener.
  stage();
  runTask(bridge->start());
  runTask(bridge->refreshStatus());
  flush();
  EXPECT_EQ(host.listenCount(), 1);
  EXPECT_TRUE(bridge->isListening());
}

TEST_F(TunnelBridgeTest, StreamErrorsCountAsDisconnected) {
  listen();
  push(QStringLiteral("connected"));
  ASSERT_TRUE(bridge->statsPollRunning());
  states->clear();
  // A stream error is applied like a disconnect: the state drops and the poll timer stops.
  ASSERT_TRUE(host.pushError(QStringLiteral("boom"), QStringLiteral("stream broke")));
  flush();
  EXPECT_EQ(bridge->state(), VpnState::Disconnected);
  EXPECT_FALSE(bridge->statsPollRunning());
  EXPECT_EQ(*states, std::vector<VpnState>{VpnState::Disconnected});
  // An event that is not text applies the empty text.
  ASSERT_TRUE(host.pushEvent(ChannelValue(nullptr)));
  flush();
  // Two emits: the null event is still emitted although the state stays Disconnected.
  EXPECT_EQ(states->size(), 2u);
  EXPECT_EQ(bridge->state(), VpnState::Disconnected);
}

TEST_F(TunnelBridgeTest, StatesArriveOnALaterTurnOnly) {
  VpnStateStream stream;
  std::vector<VpnState> seen;
  QObject::connect(&stream, &VpnStateStream::emitted, [&seen](VpnState s) { seen.push_back(s); });
  bool closed = false;
  QObject::connect(&stream, &VpnStateStream::closed, [&closed] { closed = true; });
  // add only queues the value; it is delivered on a later turn, not inside add.
  stream.add(VpnState::Connected);
  EXPECT_TRUE(seen.empty());
  stream.close();
  stream.add(VpnState::Connecting);  // after close: dropped
  flush();
  // Closing keeps values already queued: Connected still arrives at the flush, while the add after
  // close is dropped.
  EXPECT_EQ(seen, std::vector<VpnState>{VpnState::Connected});
  EXPECT_TRUE(closed);
}

TEST_F(TunnelBridgeTest, TwoConnectedEventsEmitTwiceButPollOnce) {
  // Each stats call answers counters grown by 1000 rx and 500 tx bytes and a duration one second
  // longer, as the expected samples show.
  host.serveGrowingCounters(1000, 500);
  listen();
  states->clear();
  host.pushStatus(QStringLiteral("connected"));
  host.pushStatus(QStringLiteral("connected"));
  // Both pushes are delivered in one flush; the second connected must not start a second poll.
  flush();
  EXPECT_EQ(*states, (std::vector<VpnState>{VpnState::Connected, VpnState::Connected}));
  EXPECT_EQ(host.callCount(QStringLiteral("stats")), 1);
  // The one timer pending is the poll's, which fires every 1000 ms.
  EXPECT_EQ(vclock.clock.pendingTimers(), 1u);
  vclock.clock.advance(1000);
  EXPECT_EQ(host.callCount(QStringLiteral("stats")), 2);
  ASSERT_EQ(samples->size(), 2u);
  // The braces list tx rate, rx rate, total bytes, rx bytes and duration. The first sample has no
  // previous one, so both rates are 0 and the total is 1000 + 500 = 1500. The second gives (2000 -
  // 1000) / 1 s = 1000 rx and 500 tx.
  EXPECT_EQ((*samples)[0], (VpnStats{0, 0, 1500, 1000, QStringLiteral("00:00:01")}));
  EXPECT_EQ((*samples)[1], (VpnStats{500, 1000, 3000, 2000, QStringLiteral("00:00:02")}));
}

TEST_F(TunnelBridgeTest, ReassertingStopsThePollAndTheNextConnectStartsAfresh) {
  host.serveGrowingCounters(1000, 0);
  listen();
  push(QStringLiteral("connected"));
  // Connect polls at once and then every 1000 ms, so 2000 ms gives three samples, the last with
  // rate (3000 - 2000) / 1 = 1000.
  vclock.clock.advance(2000);
  ASSERT_EQ(samples->size(), 3u);
  EXPECT_EQ(samples->back().rxRate, 1000);

  push(QStringLiteral("reasserting"));
  EXPECT_FALSE(bridge->statsPollRunning());
  // No poll runs while reasserting, so the call count stays at the three from before.
  vclock.clock.advance(5000);
  EXPECT_EQ(host.callCount(QStringLiteral("stats")), 3);

  push(QStringLiteral("connected"));
  // The fourth call reads 4000 rx, but with the earlier sample forgotten its rate is 0; the fifth
  // gives 5000 - 4000 = 1000.
  vclock.clock.advance(1000);
  ASSERT_EQ(samples->size(), 5u);
  EXPECT_EQ((*samples)[3].rxRate, 0);  // the previous sample was forgotten
  EXPECT_EQ((*samples)[3].rxBytes, 4000);
  EXPECT_EQ((*samples)[4].rxRate, 1000);
}

// ---- Statistics ----------------------------------------------------------------------------

TEST_F(TunnelBridgeTest, CountersThatAreNotNumbersOrGoDown) {
  const QString stats = QStringLiteral("stats");
  // Builds a stats answer whose three values are all text.
  auto answer = [](const char* rx, const char* tx, const char* dur) {
    ChannelMap m;
    m.set("rx", rx);
    m.set("tx", tx);
    m.set("dur", dur);
    return FakeAnswer::ok(m);
  };
  // "abc" reads as 0 rx, so the first sample's total is 0 + 10 = 10.
  host.queueAnswer(stats, answer("abc", "10", "1"));
  host.queueAnswer(stats, answer("4000", "10", "2"));
  host.queueAnswer(stats, answer("100", "30", "3"));  // the extension restarted: rx went down
  host.queueAnswer(stats, answer("1100", " 50 ", "x"));
  {
    ChannelMap m;  // an integer is read by its text; a missing key reads 0
    m.set("rx", 2100);
    host.queueAnswer(stats, FakeAnswer::ok(m));
  }
  host.queueAnswer(stats, FakeAnswer::ok());  // no answer: no sample
  host.queueAnswer(stats, FakeAnswer::ok(ChannelValue("not a map")));
  host.queueAnswer(stats, FakeAnswer::error(QStringLiteral("x")));
  listen();
  push(QStringLiteral("connected"));
  // Eight answers are queued: the connect poll plus seven one-second polls use them all, and the
  // last three give no sample.
  vclock.clock.advance(7000);
  ASSERT_EQ(samples->size(), 5u);
  // Tracing the rows: 4000 - 0 gives rx rate 4000. rx dropping to 100 gives rx rate 0, while tx 30
  // - 10 gives 20. " 50 " reads as 50 (rate 20, total 1150) and dur "x" as 00:00:00. The integer
  // rx 2100 with no tx reads tx 0, below 50, so the tx rate is 0.
  EXPECT_EQ((*samples)[0], (VpnStats{0, 0, 10, 0, QStringLiteral("00:00:01")}));
  EXPECT_EQ((*samples)[1], (VpnStats{0, 4000, 4010, 4000, QStringLiteral("00:00:02")}));
  EXPECT_EQ((*samples)[2], (VpnStats{20, 0, 130, 100, QStringLiteral("00:00:03")}));
  EXPECT_EQ((*samples)[3], (VpnStats{20, 1000, 1150, 1100, QStringLiteral("00:00:00")}));
  EXPECT_EQ((*samples)[4], (VpnStats{0, 1000, 2100, 2100, QStringLiteral("00:00:00")}));
  EXPECT_TRUE(bridge->statsPollRunning());  // failures end one poll, not the timer
}

TEST(TunnelBridgeStats, ComputeVpnStats) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kCap = std::int64_t{1} << 62;
  // A rate is (current - previous) / elapsed, rounded half away from zero: 3 / 2 gives 2, 5 / 2
  // gives 3 and 4 / 3 gives 1. With no previous sample, or elapsed absent, zero or negative, both
  // rates are 0. A negative difference gives 0. A rate is capped at 2^62 even when the difference
  // overflows int64, and the total is rx + tx saturating at the int64 maximum.
  const struct {
    const char* name;
    std::optional<std::int64_t> prevRx, prevTx;
    std::optional<double> elapsed;
    std::int64_t rx, tx;
    std::int64_t rxRate, txRate, total;
  } cases[] = {
      {"no previous sample", std::nullopt, std::nullopt, 1.0, 500, 300, 0, 0, 800},
      {"no elapsed time", 0, 0, std::nullopt, 500, 300, 0, 0, 800},
      {"zero elapsed", 0, 0, 0.0, 500, 300, 0, 0, 800},
      {"negative elapsed", 0, 0, -1.0, 500, 300, 0, 0, 800},
      {"one second", 100, 100, 1.0, 600, 400, 500, 300, 1000},
      {"half a second doubles", 0, 0, 0.5, 500, 300, 1000, 600, 800},
      {"halves round away from zero", 0, 0, 2.0, 3, 5, 2, 3, 8},
      {"below half rounds down", 0, 0, 3.0, 4, 1, 1, 0, 5},
      {"a counter that went down gives 0", 900, 100, 1.0, 100, 200, 0, 100, 300},
      {"clamped to 2^62", 0, 0, 0.001, kMax, 0, kCap, 0, kMax},
      {"total saturates", kMax, kMax, 1.0, kMax, kMax, 0, 0, kMax},
      {"from the lowest counter", std::numeric_limits<std::int64_t>::min(), 0, 1.0, kMax, 0, kCap, 0, kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Arguments: previous rx and tx (absent before a first sample), seconds elapsed, current rx
    // and tx, and the duration in seconds; 61 seconds reads 00:01:01.
    const VpnStats s = IosTunnelBridge::computeVpnStats(c.prevRx, c.prevTx, c.elapsed, c.rx, c.tx, 61);
    EXPECT_EQ(s.rxRate, c.rxRate);
    EXPECT_EQ(s.txRate, c.txRate);
    EXPECT_EQ(s.totalBytes, c.total);
    EXPECT_EQ(s.rxBytes, c.rx);
    EXPECT_EQ(s.duration, "00:01:01");
  }
}

TEST(TunnelBridgeStats, FormatDuration) {
  // Hours are neither wrapped at 24 nor limited to two digits; minutes and seconds always take two
  // digits.
  const struct {
    std::int64_t seconds;
    const char* text;
  } cases[] = {
      {0, "00:00:00"},
      {59, "00:00:59"},
      {60, "00:01:00"},
      {3599, "00:59:59"},
      {3661, "01:01:01"},
      {86399, "23:59:59"},
      {86400, "24:00:00"},
      {360000, "100:00:00"},
      {std::numeric_limits<std::int64_t>::max(), "2562047788015215:30:07"},
  };
  for (const auto& c : cases) EXPECT_EQ(IosTunnelBridge::_formatDuration(c.seconds), c.text) << c.seconds;
}

TEST_F(TunnelBridgeTest, AnswersOfAnEarlierRunAreDropped) {
  const QString stats = QStringLiteral("stats");
  // Each stats call adds 1000 to both counters, so call n reads n * 1000 for each and a duration
  // of n seconds.
  host.serveGrowingCounters(1000, 1000);
  host.holdAnswers(stats);
  listen();
  push(QStringLiteral("connected"));
  vclock.clock.advance(1000);  // two polls waiting on a slow host
  ASSERT_EQ(host.heldCount(stats), 2);

  push(QStringLiteral("disconnected"));  // a stop...
  push(QStringLiteral("connected"));     // ...and a restart with its own first poll
  ASSERT_EQ(host.heldCount(stats), 3);
  // Releases all three held polls; the two from the stopped run must be dropped, not applied.
  host.releaseHeld(stats);
  flush();
  // Only the new run's poll counts, and it is that run's first sample.
  ASSERT_EQ(samples->size(), 1u);
  // The new run's poll was the host's third call: rx 3000, tx 3000, total 6000, and rates 0
  // because the new run has no previous sample.
  EXPECT_EQ((*samples)[0], (VpnStats{0, 0, 6000, 3000, QStringLiteral("00:00:03")}));

  // From here the host answers at once again.
  host.holdAnswers(stats, false);
  vclock.clock.advance(1000);
  ASSERT_EQ(samples->size(), 2u);
  EXPECT_EQ((*samples)[1].rxRate, 1000);

  // After a plain stop the late answer emits nothing either.
  host.holdAnswers(stats);
  // This poll is held, and the disconnecting stop comes before its answer.
  vclock.clock.advance(1000);
  push(QStringLiteral("disconnecting"));
  host.releaseHeld(stats);
  flush();
  EXPECT_EQ(samples->size(), 2u);
}

// An older poll answered after a newer one read as a counter that went down, and the next
// sample counted the bytes between the two again.
TEST_F(TunnelBridgeTest, AnAnswerOlderThanTheLastOneAppliedIsDropped) {
  const QString stats = QStringLiteral("stats");
  listen();
  // Poll 1 answers at once: rx 1000, tx 100 at one second.
  host.queueAnswer(stats, FakeAnswer::ok(FakeTunnelHost::statsAnswer(1000, 100, 1)));
  push(QStringLiteral("connected"));
  host.holdAnswers(stats);
  vclock.clock.advance(2000);  // polls 2 and 3 wait on a slow host
  ASSERT_EQ(host.heldCount(stats), 2);
  // Answers go out in the order the held polls are released, as the expected samples bear out:
  // poll 3 gets the first queued one (dur 3), poll 2 the second (dur 2), and poll 4 the third.
  host.queueAnswer(stats, FakeAnswer::ok(FakeTunnelHost::statsAnswer(2000, 200, 3)));
  host.queueAnswer(stats, FakeAnswer::ok(FakeTunnelHost::statsAnswer(1500, 150, 2)));
  host.queueAnswer(stats, FakeAnswer::ok(FakeTunnelHost::statsAnswer(3000, 300, 4)));
  host.releaseHeldAt(stats, 1);  // poll 3 first...
  flush();
  host.releaseHeld(stats);  // ...then poll 2
  flush();
  host.holdAnswers(stats, false);
  vclock.clock.advance(1000);
  ASSERT_EQ(samples->size(), 3u);
  EXPECT_EQ((*samples)[0], (VpnStats{0, 0, 1100, 1000, QStringLiteral("00:00:01")}));
  // Poll 3's sample: (2000 - 1000) / 2 = 500 rx and (200 - 100) / 2 = 50 tx. Poll 2's answer
  // yields nothing. Poll 4 compares against poll 3: (3000 - 2000) / 1 = 1000.
  EXPECT_EQ((*samples)[1], (VpnStats{50, 500, 2200, 2000, QStringLiteral("00:00:03")}));
  EXPECT_EQ((*samples)[2], (VpnStats{100, 1000, 3300, 3000, QStringLiteral("00:00:04")}));
}

TEST_F(TunnelBridgeTest, APollThatResumesAfterDisposeTouchesNothing) {
  const QString stats = QStringLiteral("stats");
  host.serveGrowingCounters(1000, 1000);
  host.holdAnswers(stats);
  listen();
  push(QStringLiteral("connected"));
  // The connect poll is held at the host, so its answer can arrive after dispose.
  ASSERT_EQ(host.heldCount(stats), 1);

  bool statsClosed = false;
  bool stateClosed = false;
  QObject::connect(bridge->statsStream(), &VpnStatsStream::closed, [&statsClosed] { statsClosed = true; });
  QObject::connect(bridge->stateStream(), &VpnStateStream::closed, [&stateClosed] { stateClosed = true; });
  // dispose closes both streams, cancels the host subscription and stops the poll timer.
  bridge->dispose();
  flush();
  EXPECT_TRUE(statsClosed);
  EXPECT_TRUE(stateClosed);
  EXPECT_EQ(host.cancelCount(), 1);
  EXPECT_FALSE(bridge->statsPollRunning());
  EXPECT_EQ(vclock.clock.pendingTimers(), 0u);

  // The held poll's answer comes back after dispose and must not produce a sample.
  host.releaseHeld(stats);
  flush();
  EXPECT_TRUE(samples->empty());
  // A status word after dispose starts nothing.
  host.setStatus(QStringLiteral("connected"));
  runTask(bridge->refreshStatus());
  flush();
  EXPECT_FALSE(bridge->statsPollRunning());

  // The same with the bridge gone altogether (ASan watches this one).
  makeBridge();
  listen();
  ASSERT_EQ(bridge->state(), VpnState::Connected);
  ASSERT_EQ(host.heldCount(stats), 1);
  bridge.reset();
  host.releaseHeld(stats);
  // 3000 ms would have been three more polls had any timer survived.
  vclock.clock.advance(3000);
  EXPECT_TRUE(samples->empty());
  EXPECT_EQ(vclock.clock.pendingTimers(), 0u);
}

// ---- Start and stop ------------------------------------------------------------------------

TEST_F(TunnelBridgeTest, StartNeedsAStaging) {
  try {
    runTask(bridge->start());
    FAIL() << "start without a staging";
  } catch (const StateError& e) {
    EXPECT_EQ(e.message(), "postSession() must be called before start()");
  }
  // The throw comes before any call reaches the host.
  EXPECT_EQ(host.callCount(QStringLiteral("start")), 0);

  stage();
  runTask(bridge->start());
  runTask(bridge->start());  // starting does not consume the staging
  EXPECT_EQ(host.callCount(QStringLiteral("start")), 2);
  // stop clears the staged config, so a later start fails as it did at first.
  runTask(bridge->stop());
  EXPECT_FALSE(bridge->stagedConfig());
  EXPECT_THROW(runTask(bridge->start()), StateError);
  EXPECT_EQ(host.callCount(QStringLiteral("start")), 2);
}

TEST_F(TunnelBridgeTest, StartSendsTheStagingInOrder) {
  TunnelOptions o;
  o.killSwitch = true;
  o.reconnectOnDrop = false;
  script->options = o;
  rc().neSelfHeal = true;
  stage();
  runTask(bridge->start());
  const ChannelValue args = host.lastCall(QStringLiteral("start")).arguments;
  ASSERT_TRUE(args.isMap());
  QStringList keys;
  // The map's keys are compared in iteration order, not only as a set.
  for (const auto& [k, v] : *args.asMap()) keys << *k.asString();
  EXPECT_EQ(keys, (QStringList{"serverAddress", "config", "killSwitch", "reconnectOnDrop", "selfHeal",
                               "keepEngineAwake"}));
  EXPECT_EQ(*args.find("serverAddress"), ChannelValue("45.76.1.10:443"));
  EXPECT_EQ(*args.find("config"), ChannelValue(*bridge->stagedConfig()));
  EXPECT_EQ(*args.find("killSwitch"), ChannelValue(true));
  EXPECT_EQ(*args.find("reconnectOnDrop"), ChannelValue(false));
  EXPECT_EQ(*args.find("selfHeal"), ChannelValue(true));
  EXPECT_EQ(*args.find("keepEngineAwake"), ChannelValue(false));  // unset reads false

  // Set after staging with no new postSession; the second start still sends true, so start reads
  // this switch when called.
  rc().neKeepEngineAwake = true;
  runTask(bridge->start());
  EXPECT_EQ(*host.lastCall(QStringLiteral("start")).arguments.find("keepEngineAwake"), ChannelValue(true));
}

TEST_F(TunnelBridgeTest, AHostErrorEmitsDisconnectedAndKeepsStateAndStaging) {
  listen();
  push(QStringLiteral("connected"));
  stage();
  states->clear();
  // A host error on start: the bridge emits Disconnected, leaves its state as the host last
  // reported it, keeps the staging and rethrows.
  host.queueAnswer(QStringLiteral("start"), FakeAnswer::error(QStringLiteral("start_failed"), "refused"));
  try {
    runTask(bridge->start());
    FAIL() << "the host's error must reach the caller";
  } catch (const PlatformException& e) {
    EXPECT_EQ(e.code(), "start_failed");
    EXPECT_EQ(e.message(), "refused");
  }
  flush();
  EXPECT_EQ(*states, std::vector<VpnState>{VpnState::Disconnected});
  EXPECT_EQ(bridge->state(), VpnState::Connected);  // only the host's events move it
  EXPECT_TRUE(bridge->stagedConfig());

  // A failure that is not a host answer passes through without the emit.
  states->clear();
  // A not-implemented answer propagates as NotImplementedException, and no Disconnected is
  // emitted.
  host.queueAnswer(QStringLiteral("start"), FakeAnswer::notImplemented());
  EXPECT_THROW(runTask(bridge->start()), NotImplementedException);
  flush();
  EXPECT_TRUE(states->empty());
  // Both queued answers are used up, so this start succeeds on the kept staging.
  runTask(bridge->start());
}

TEST_F(TunnelBridgeTest, AFailedStopStillClearsTheStaging) {
  stage();
  // The stop fails at the host, yet the staging and its server address are cleared anyway, and
  // stop is sent with no arguments.
  host.queueAnswer(QStringLiteral("stop"), FakeAnswer::error(QStringLiteral("load_failed"), "no prefs"));
  EXPECT_THROW(runTask(bridge->stop()), PlatformException);
  EXPECT_FALSE(bridge->stagedConfig());
  EXPECT_FALSE(bridge->stagedServerAddress());
  EXPECT_TRUE(host.lastCall(QStringLiteral("stop")).arguments.isNull());
}

TEST_F(TunnelBridgeTest, StartLogLines) {
  rc().neHealthFailover = true;
  script->failover = {kFailoverLink};
  stage();
  // configDigest of the staged text is the name the log lines use for the config.
  const QString digest = configDigest(*bridge->stagedConfig());
  EXPECT_EQ(linesStartingWith("config staged #"), QStringList{"config staged #" + digest});

  runTask(bridge->start());
  EXPECT_EQ(linesStartingWith("starting on config #"), QStringList{"starting on config #" + digest});
  // A first start with no session up logs neither the comparison line nor a tunnel line.
  EXPECT_TRUE(linesStartingWith("config #").isEmpty());
  EXPECT_TRUE(linesStartingWith("tunnel:").isEmpty());

  // The same endpoints again, while the session is up.
  listen();
  push(QStringLiteral("connected"));
  logLines->clear();
  // Restaging the same node gives the same digest and endpoints. With the session connected, the
  // log then holds four lines in this order: staged, same endpoints, starting, and the warning
  // that the host will stop and restart the session.
  stage();
  runTask(bridge->start());
  const QString reach = nodeReachFingerprint(*bridge->stagedConfig());
  ASSERT_FALSE(reach.isEmpty());
  EXPECT_EQ(*logLines,
            (QStringList{
                "config staged #" + digest,
                "config #" + digest +
                    " reaches the SAME node endpoints as the one just torn down "
                    "(node-reach #" +
                    reach +
                    ") \u2014 the engine re-elects from zero over the same "
                    "set. What changed is chain order, and therefore which member is FIRST: urltest "
                    "routes the lowest-latency member that passes, and falls back to member 0 when "
                    "none does, so on a line where nothing passes this is the only thing that decides "
                    "where traffic goes.",
                "starting on config #" + digest,
                "tunnel: connect requested while the session is connected \u2014 the host will STOP "
                "it and raise it on the new config. The disconnect that follows is this call, not a "
                "drop.",
            }));
}

TEST_F(TunnelBridgeTest, ARotatedCdnMemberIsNamedInTheSameReachLine) {
  rc().neHealthFailover = true;
  rc().neFailoverTransports = true;
  script->failover = {kFailoverLink};
  TunnelOptions o;
  o.cdnGroupLink = QStringLiteral(
      "vless://u-1@cdn-a.example.com:443?security=tls&type=ws&sni=cdn-a.example.com&host=cdn-a.example.com"
      "&path=%2Fws");
  script->options = o;
  stage();
  runTask(bridge->start());
  const QString firstGroup = groupFingerprint(*bridge->stagedConfig());

  // Only the CDN member's host changes, so the dial and failover endpoints stay the same while the
  // group fingerprint differs.
  o.cdnGroupLink.replace(QStringLiteral("cdn-a"), QStringLiteral("cdn-b"));
  script->options = o;
  logLines->clear();
  stage();
  ASSERT_NE(groupFingerprint(*bridge->stagedConfig()), firstGroup) << "the CDN member is not in the group";
  runTask(bridge->start());
  const QStringList same = linesStartingWith("config #");
  ASSERT_EQ(same.size(), 1);
  // The same-endpoints line still appears once, with a note about the rotated CDN member appended.
  EXPECT_TRUE(same[0].endsWith(
      "this is the only thing that decides where traffic goes. (the CDN member rotated, which is why the "
      "config digest and the full group key both differ.)"))
      << same[0].toStdString();
}

// ---- Staging -------------------------------------------------------------------------------

TEST_F(TunnelBridgeTest, StagingAsksTheResolversInOrder) {
  rc().neHealthFailover = true;
  script->bypass = {QStringLiteral("bank.example")};
  script->failover = {kFailoverLink};
  stage(QStringLiteral("hk-1"));
  // Asked in this order, with the node id passed to the link and failover resolvers.
  EXPECT_EQ(script->asked, (QStringList{"link:hk-1", "bypass", "options", "failover:hk-1"}));
  EXPECT_EQ(bridge->stagedServerAddress(), "45.76.1.10:443");
  EXPECT_TRUE(bridge->stagedConfig()->contains("bank.example"));
  EXPECT_TRUE(bridge->stagedConfig()->contains("45.76.1.20"));

  // Without the failover switch the failover resolver is not asked.
  rc().neHealthFailover = false;
  script->asked.clear();
  // With failover off, neither the failover resolver nor its address shows up; "auto" is passed to
  // the link resolver as it is.
  stage(QStringLiteral("auto"));
  EXPECT_EQ(script->asked, (QStringList{"link:auto", "bypass", "options"}));
  EXPECT_FALSE(bridge->stagedConfig()->contains("45.76.1.20"));
}

TEST_F(TunnelBridgeTest, Hysteria2StagingSkipsTheFailoverResolver) {
  rc().neHealthFailover = true;
  Hysteria2Config hy2;
  hy2.server = QStringLiteral("45.76.1.30");
  hy2.port = 36712;
  hy2.premiumPort = 8443;  // dialled, but the staged address names the block's own port
  hy2.password = QStringLiteral("hy2-password");
  hy2.sni = QStringLiteral("hy.example.com");
  rc().hysteria2 = hy2;
  TunnelOptions o;
  // UDP with a device credential and no transport selects the Hysteria2 block from the remote
  // config. Failover is not asked, and the staged address is the block's server and port, while
  // the config dials the premium port.
  o.protocol = QStringLiteral("udp");
  o.deviceCredential = kDeviceCredential;
  script->options = o;
  script->failover = {kFailoverLink};
  stage();
  EXPECT_EQ(script->asked, (QStringList{"link:hk-1", "bypass", "options"}));
  EXPECT_EQ(bridge->stagedServerAddress(), "45.76.1.30:36712");
  EXPECT_TRUE(bridge->stagedConfig()->contains("\"server_port\":8443"));

  // A transport that carries its own endpoint stages the link's and asks for failover links.
  const struct {
    const char* transport;
    const char* protocol;
    bool credential;
  } others[] = {{"tuic", "udp", true}, {"shadowsocks", "udp", true}, {"", "tcp", true}, {"", "udp", false}};
  // Each row drops one condition: it has a transport of its own, uses TCP, or has no credential.
  // Each stages the dial link's endpoint and asks for failover links.
  for (const auto& c : others) {
    SCOPED_TRACE(c.transport + std::string("/") + c.protocol);
    TunnelOptions p;
    p.protocol = QString::fromUtf8(c.protocol);
    p.transport = QString::fromUtf8(c.transport);
    p.deviceCredential = c.credential ? kDeviceCredential : QString();
    script->options = p;
    script->asked.clear();
    stage();
    EXPECT_EQ(bridge->stagedServerAddress(), "45.76.1.10:443");
    EXPECT_TRUE(script->asked.contains("failover:hk-1"));
  }
}

// "auto" and a region group are no node: the Hysteria2 block is the one of the node the planner
// dialled, as the dial state recorded it, and a dial by node id keeps its own.
TEST_F(TunnelBridgeTest, AUdpDialOnAutoOrAGroupStagesTheDialledNodesHysteria2Block) {
  Hysteria2Config global;
  global.server = QStringLiteral("198.51.100.50");
  global.port = 443;
  global.password = QStringLiteral("hy2-global");
  rc().hysteria2 = global;
  // Gives hk-1 a Hysteria2 block of its own alongside the global one.
  rc()._apply(Json{{"node_transports",
                    {{"hk-1", {{"hysteria2", {{"server", "45.76.9.9"}, {"port", 36712}, {"password", "hy2-hk"}}}}}}}},
              true);
  // For "auto" or a group, the dialled node's block is used, or the global one when nothing was
  // dialled. A post by node id uses that node's block (hk-1), or the global one for jp-1, which
  // has none, whatever dialedNode says.
  const struct {
    const char* posted;
    const char* dialedNode;
    const char* staged;
  } cases[] = {
      {"auto", "hk-1", "45.76.9.9:36712"},     {"grp:hong-kong", "hk-1", "45.76.9.9:36712"},
      {"auto", "", "198.51.100.50:443"},       {"hk-1", "", "45.76.9.9:36712"},
      {"jp-1", "hk-1", "198.51.100.50:443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.posted) + " dialling " + c.dialedNode);
    TunnelOptions o;
    o.protocol = QStringLiteral("udp");
    o.deviceCredential = kDeviceCredential;
    o.dialedNode = QString::fromUtf8(c.dialedNode);
    script->options = o;
    stage(QString::fromUtf8(c.posted));
    EXPECT_EQ(bridge->stagedServerAddress(), QString::fromUtf8(c.staged));
  }
}

TEST_F(TunnelBridgeTest, TunIpv6OnlyWhenTheConfigurationAsks) {
  stage();
  EXPECT_FALSE(bridge->tunCarriesIpv6());
  // Without the switch the first inbound carries only the IPv4 address.
  EXPECT_EQ(stagedJson()["inbounds"][0]["address"], Json::array({"172.19.0.1/30"}));

  // rc().tunIpv6 is read at each staging, so flipping it and restaging adds or drops the IPv6
  // address.
  rc().tunIpv6 = true;
  stage();
  EXPECT_TRUE(bridge->tunCarriesIpv6());
  EXPECT_EQ(stagedJson()["inbounds"][0]["address"], Json::array({"172.19.0.1/30", "fdfe:dcba:9876::1/126"}));

  rc().tunIpv6 = false;
  stage();
  EXPECT_FALSE(bridge->tunCarriesIpv6());
}

TEST_F(TunnelBridgeTest, TunIpv6StepLeavesOddShapesAlone) {
  rc().tunIpv6 = true;
  // Only the address list of the first inbound is touched, and its entries are turned into text.
  // tunCarriesIpv6 is true only when the address was appended. Any other shape, or a list that
  // already holds an IPv6 entry, is left as it was.
  const struct {
    const char* name;
    const char* doc;
    bool carries;
    const char* after;
  } cases[] = {
      {"adds", R"({"inbounds":[{"address":["10.0.0.1/30"]}]})", true,
       R"({"inbounds":[{"address":["10.0.0.1/30","fdfe:dcba:9876::1/126"]}]})"},
      {"entries become text", R"({"inbounds":[{"address":[1,null]}]})", true,
       R"({"inbounds":[{"address":["1","null","fdfe:dcba:9876::1/126"]}]})"},
      {"empty address list", R"({"inbounds":[{"address":[]}]})", true,
       R"({"inbounds":[{"address":["fdfe:dcba:9876::1/126"]}]})"},
      {"already IPv6", R"({"inbounds":[{"address":["10.0.0.1/30","fd00::1/64"]}]})", false, nullptr},
      {"no inbounds", R"({"outbounds":[]})", false, nullptr},
      {"inbounds not a list", R"({"inbounds":{}})", false, nullptr},
      {"empty inbounds", R"({"inbounds":[]})", false, nullptr},
      {"first inbound not an object", R"({"inbounds":[[],{"address":[]}]})", false, nullptr},
      {"address not a list", R"({"inbounds":[{"address":"10.0.0.1/30"}]})", false, nullptr},
      {"not an object", R"([1,2])", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json doc = Json::parse(c.doc);
    bridge->_applyTunIpv6(doc);
    EXPECT_EQ(bridge->tunCarriesIpv6(), c.carries);
    // Unchanged rows compare against their own input.
    EXPECT_EQ(doc, Json::parse(c.after ? c.after : c.doc));
  }
}

TEST_F(TunnelBridgeTest, AMalformedFailoverLinkCostsOnlyItself) {
  rc().neHealthFailover = true;
  // Two links the parser cannot use, next to one good failover link.
  script->failover = {kFailoverLink, QStringLiteral("https://not-a-share-link"),
                      QStringLiteral("vless://@x")};
  stage();
  const Json doc = stagedJson();
  ASSERT_EQ(doc["outbounds"][0]["type"], "urltest");
  EXPECT_EQ(doc["outbounds"][0]["outbounds"].size(), 2u);  // the dial link and the one good failover link

  // A failing failover resolver gives a staging without a group.
  script->failoverFails = true;
  stage();
  EXPECT_NE(stagedJson()["outbounds"][0]["type"], "urltest");
}

// The engine would refuse the whole document for one value: a failover link with such a value
// is left out, and a dial link with one fails the staging, naming the field.
TEST_F(TunnelBridgeTest, ValuesTheEngineCannotLoad) {
  rc().neHealthFailover = true;
  QString badSid = kFailoverLink;
  // Gives the failover link a sid the engine cannot load, in place of sid=ab.
  badSid.replace(QStringLiteral("sid=ab"), QStringLiteral("sid=0123456789abcdef0123"));
  script->failover = {badSid, kFailoverLink};
  stage();
  // The two failover links share an endpoint key but for the short id, so one member is left.
  EXPECT_EQ(stagedJson()["outbounds"][0]["outbounds"].size(), 2u);
  // The left-out note appears once in the shared connect log, and the offending value itself is
  // not written there.
  const QString shared = ConnectLog::dump();
  EXPECT_EQ(shared.count(QStringLiteral("group: member proxy-1 left out: the engine cannot load its sid")),
            1);
  EXPECT_FALSE(shared.contains(QStringLiteral("0123456789abcdef0123")));

  const QString before = *bridge->stagedConfig();
  // The same kind of value on the dial link makes postSession throw FormatError naming sid, and
  // the previous staging is kept unchanged.
  script->link = QString(kLink).replace(QStringLiteral("sid=ab"), QStringLiteral("sid=abc"));
  try {
    runTask(bridge->postSession(QStringLiteral("hk-1")));
    ADD_FAILURE() << "staged";
  } catch (const FormatError& e) {
    EXPECT_TRUE(e.message().contains("sid")) << e.message().toStdString();
  }
  EXPECT_EQ(bridge->stagedConfig(), before);
}

TEST_F(TunnelBridgeTest, OnlyTheLinkCanFailAStaging) {
  stage();
  const QString before = *bridge->stagedConfig();

  script->linkFails = true;
  // The link resolver's own StateError passes through to the caller.
  EXPECT_THROW(runTask(bridge->postSession(QStringLiteral("hk-1"))), StateError);
  script->linkFails = false;
  // A link that is not a share link fails with FormatError.
  script->link = QStringLiteral("https://example.com/");
  EXPECT_THROW(runTask(bridge->postSession(QStringLiteral("hk-1"))), FormatError);
  EXPECT_EQ(bridge->stagedConfig(), before);  // the earlier staging stays
  EXPECT_EQ(bridge->stagedServerAddress(), "45.76.1.10:443");

  // The other three fail quietly; a failed options resolver leaves a trace.
  script->link = kLink;
  // The other three resolvers all fail; staging still succeeds with default options (kill switch
  // off, reconnect on drop on), and one log line says the defaults were used.
  script->bypassFails = script->optionsFails = script->failoverFails = true;
  rc().neHealthFailover = true;
  logLines->clear();
  stage();
  EXPECT_FALSE(bridge->killSwitch());
  EXPECT_TRUE(bridge->reconnectOnDrop());
  ASSERT_EQ(linesStartingWith("tunnel: options resolver failed").size(), 1);
  EXPECT_TRUE(linesStartingWith("tunnel: options resolver failed")[0].contains("default options"));

  // Options given as nothing are the default record too, without the complaint.
  script->optionsFails = false;
  script->options.reset();
  logLines->clear();
  stage();
  EXPECT_TRUE(linesStartingWith("tunnel: options").isEmpty());
}

TEST_F(TunnelBridgeTest, ABridgeGoneDuringAStagingIsLeftAlone) {
  // Every resolver waits 100 ms on the virtual clock.
  script->delayMs = 100;
  auto task = bridge->postSession(QStringLiteral("hk-1"));
  bool done = false;
  // The wrapper coroutine marks completion, so the test can see the staging task finish after the
  // bridge is gone.
  [](QCoro::Task<void> t, bool* d) -> QCoro::Task<void> {
    co_await std::move(t);
    *d = true;
  }(std::move(task), &done);
  vclock.clock.advance(50);
  // Destroyed at 50 ms, while the link resolver is still waiting.
  bridge.reset();
  vclock.clock.advance(500);
  // The staging still completes without throwing, and no resolver after the link one is asked.
  EXPECT_TRUE(done);
  EXPECT_EQ(script->asked, QStringList{"link:hk-1"});
}

// ---- Other methods -------------------------------------------------------------------------

TEST_F(TunnelBridgeTest, LogsAndSelfHealTrail) {
  const QString logs = QStringLiteral("logs");
  const QString selfheal = QStringLiteral("selfheal");
  EXPECT_EQ(runTask(bridge->fetchTunnelLogs()), std::nullopt);  // the host has none
  host.setAnswer(logs, FakeAnswer::ok("engine line 1\nengine line 2"));
  host.setAnswer(selfheal, FakeAnswer::ok("healed at +3s"));
  EXPECT_EQ(runTask(bridge->fetchTunnelLogs()), "engine line 1\nengine line 2");
  EXPECT_EQ(runTask(bridge->fetchSelfHealTrail()), "healed at +3s");
  // A non-text answer, a host error and a not-implemented answer all read as no text rather than
  // throwing.
  for (const FakeAnswer& odd :
       {FakeAnswer::ok(42), FakeAnswer::error(QStringLiteral("x")), FakeAnswer::notImplemented()}) {
    host.setAnswer(logs, odd);
    host.setAnswer(selfheal, odd);
    EXPECT_EQ(runTask(bridge->fetchTunnelLogs()), std::nullopt);
    EXPECT_EQ(runTask(bridge->fetchSelfHealTrail()), std::nullopt);
  }
}

TEST_F(TunnelBridgeTest, RefreshStatusNeverFails) {
  // No initial event on listen, so the status answer alone sets the state.
  host.setInitialEventOnListen(false);
  host.setAnswer(QStringLiteral("status"), FakeAnswer::ok("connected"));
  listen();
  EXPECT_EQ(bridge->state(), VpnState::Connected);
  EXPECT_TRUE(bridge->statsPollRunning());

  states->clear();
  // Empty text, a number, no value, an error and not-implemented: none throws, emits or moves the
  // state, unlike an empty stream event, which is applied as disconnected.
  for (const FakeAnswer& odd : {FakeAnswer::ok(""), FakeAnswer::ok(3), FakeAnswer::ok(),
                                FakeAnswer::error(QStringLiteral("x")), FakeAnswer::notImplemented()}) {
    host.setAnswer(QStringLiteral("status"), odd);
    EXPECT_NO_THROW(runTask(bridge->refreshStatus()));
  }
  flush();
  EXPECT_TRUE(states->empty());
  EXPECT_EQ(bridge->state(), VpnState::Connected);
}

// Status texts and stats answers come from another process: nothing they hold may crash us.
TEST_F(TunnelBridgeTest, RandomStatusAndStatsDoNotCrash) {
  // A fixed seed, so a failure reproduces.
  std::mt19937 rng(20261212);
  auto randomText = [&rng] {
    // Mixes bars, letters of the status words in both cases, blanks, digits, signs, non-ASCII
    // characters and a lone surrogate.
    static const char16_t alphabet[] = u"|cdonetisagrCONE \t0123456789-+x\u00e9\u4e2d\xd800";
    QString s;
    const int n = static_cast<int>(rng() % 24);
    // size - 1 leaves out the terminating null.
    for (int i = 0; i < n; ++i) s += QChar(alphabet[rng() % (std::size(alphabet) - 1)]);
    return s;
  };
  listen();
  for (int i = 0; i < 300; ++i) {
    ChannelMap m;
    m.set("rx", randomText());
    // tx spans negative as well as positive values.
    m.set("tx", static_cast<std::int64_t>(rng()) - 1'000'000'000);
    // Half the answers carry a random dur; the rest carry a key the bridge does not read instead.
    m.set(rng() % 2 ? "dur" : "other", randomText());
    host.queueAnswer(QStringLiteral("stats"), FakeAnswer::ok(m));
    // Two in three pushes are random text; the rest are connected, so polls keep starting.
    host.pushStatus(rng() % 3 ? randomText() : QStringLiteral("connected"));
    vclock.clock.advance(static_cast<std::int64_t>(rng() % 1500));
  }
  host.pushStatus(QStringLiteral("disconnected"));
  flush();
  EXPECT_EQ(bridge->state(), VpnState::Disconnected);
  // Whatever the counters did, no rate may come out negative.
  for (const VpnStats& s : *samples) {
    EXPECT_GE(s.rxRate, 0);
    EXPECT_GE(s.txRate, 0);
  }
}

// ---- The fake host itself -------------------------------------------------------------------

TEST_F(TunnelBridgeTest, FakeHostAnswersAMalformedStartLikeTheHost) {
  // Calls the fake host directly on its channel, without the bridge.
  MethodChannel channel(messenger.app(), FakeTunnelHost::kMethodChannel);
  ChannelMap noServer;
  noServer.set("config", "{}");
  ChannelMap numberConfig;
  numberConfig.set("config", 1);
  numberConfig.set("serverAddress", "a:1");
  // No value, an empty map, a map without serverAddress, a numeric config and plain text are all
  // rejected.
  for (const ChannelValue& args : {ChannelValue(), ChannelValue(ChannelMap()), ChannelValue(noServer),
                                   ChannelValue(numberConfig), ChannelValue("text")}) {
    try {
      runTask(channel.invokeMethod(QStringLiteral("start"), args));
      ADD_FAILURE() << "accepted " << args.debugString().toStdString();
    } catch (const PlatformException& e) {
      // Every rejected shape gets the same code and message.
      EXPECT_EQ(e.code(), "bad_args");
      EXPECT_EQ(e.message(), "start requires serverAddress and config");
    }
  }
  // Method names are case-sensitive: Start is not start, so it is not counted among the five start
  // calls.
  EXPECT_THROW(runTask(channel.invokeMethod(QStringLiteral("Start"))), NotImplementedException);
  EXPECT_EQ(host.callCount(QStringLiteral("start")), 5);
}

TEST_F(TunnelBridgeTest, FakeHostStartsOneAtATime) {
  const QString start = QStringLiteral("start");
  stage();
  host.holdAnswers(start);
  bool firstDone = false;
  // The wrapper coroutine records when the first start's answer arrives.
  [](QCoro::Task<void> t, bool* done) -> QCoro::Task<void> {
    co_await std::move(t);
    *done = true;
  }(bridge->start(), &firstDone);
  flush();
  ASSERT_EQ(host.heldCount(start), 1);
  try {
    // The host refuses the second start while the first is still held.
    runTask(bridge->start());
    ADD_FAILURE() << "a second start while the first is under way was accepted";
  } catch (const PlatformException& e) {
    EXPECT_EQ(e.code(), "start_in_flight");
    EXPECT_EQ(e.message(), "A connection attempt is already in progress");
  }
  EXPECT_FALSE(firstDone);
  host.releaseHeld(start);
  flush();
  EXPECT_TRUE(firstDone);  // the first start still gets its one answer
  host.holdAnswers(start, false);
  // Once the first start has answered, a new start goes through.
  runTask(bridge->start());
}

}  // namespace
}  // namespace zorv
