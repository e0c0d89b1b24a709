/*
 * Tests the two process-wide meters and the verdict on whether a probe's traffic entered the
 * tunnel. ProbeRxMeter sums the bytes that probes charge. TunnelCounters takes rx and total
 * samples, derives uplink as their difference, and latches whether any sample showed uplink.
 * probeNeverEnteredTunnel compares tick times and uplink before and after a probe and picks one of
 * three explanations, or none. Both meters are reset before each test and read the virtual clock
 * for tick times.
 */
#include "app/connection/probe_meter.h"
#include "platform/core/virtual_clock.h"

#include <gtest/gtest.h>

namespace zorv {
namespace {

class ProbeMeterTest : public testing::Test {
 protected:
  void SetUp() override {
    ProbeRxMeter::resetForTesting();
    TunnelCounters::resetForTesting();
  }
  ScopedVirtualClock vclock;
};

TEST_F(ProbeMeterTest, ChargeAddsOnlyPositiveAmounts) {
  ProbeRxMeter& m = ProbeRxMeter::instance();
  m.charge(ProbeRxMeter::kHttp204Check);
  m.charge(0);
  m.charge(-1);
  m.charge(ProbeRxMeter::kDownload64KiB);
  // Zero and negative charges are ignored, so only the two constants add up.
  EXPECT_EQ(m.bytes(), 350 + 66'560);
  ProbeRxMeter::resetForTesting();
  EXPECT_EQ(ProbeRxMeter::instance().bytes(), 0);
}

TEST_F(ProbeMeterTest, CountersTakeEverySampleAndLatchTheUplink) {
  TunnelCounters& c = TunnelCounters::instance();
  EXPECT_FALSE(c.lastTick());
  c.note(100, 100);
  EXPECT_EQ(c.lastTick(), vclock.clock.nowMs());
  EXPECT_FALSE(c.sawLiveUplink()) << "no sent bytes yet";
  c.note(200, 150);
  // Uplink is total minus rx, floored at zero: 150 − 200 reads as 0, and later 420 − 300 reads as
  // 120.
  EXPECT_EQ(c.uplink(), 0) << "a total below rx reads as no uplink";
  EXPECT_FALSE(c.sawLiveUplink());
  vclock.clock.advance(1000);
  c.note(300, 420);
  EXPECT_EQ(c.rx(), 300);
  EXPECT_EQ(c.total(), 420);
  EXPECT_EQ(c.uplink(), 120);
  EXPECT_EQ(c.lastTick(), vclock.clock.nowMs());
  // This sample has no uplink, yet the latch set by the earlier 120 holds until forgetLiveUplink.
  c.note(400, 400);
  EXPECT_TRUE(c.sawLiveUplink()) << "latched for the dial";
  c.forgetLiveUplink();
  EXPECT_FALSE(c.sawLiveUplink());
}

TEST(ProbeNeverEnteredTunnel, ReadingsGiveTheThreeTextsOrNone) {
  const QString noReading = QStringLiteral(
      "probe: the tunnel stats did not produce a usable reading across this probe (no tick, a stale tick, or "
      "a "
      "counter that went backwards under a reconnect). Nothing about our own uplink was measured here, so "
      "the "
      "failover stands but the transport is not scored.");
  const QString blind = QStringLiteral(
      "probe: this device cannot see its own tunnel uplink — the counter has read zero since the tunnel came "
      "up, "
      "which on macOS is what an unresolvable tun address looks like, not a tunnel that carried nothing. So "
      "this "
      "probe cannot say whether our requests entered the tunnel: the failover still stands, but nothing is "
      "held "
      "against the transport.");
  const QString nothingSent = QStringLiteral(
      "probe: this tunnel sent NOTHING while the probe ran — our own requests never entered it, so whatever "
      "they "
      "failed on is not this tunnel. Something else owns the route for this traffic; the transport was not "
      "tested "
      "and must not be blamed.");
  // The no-reading text comes first: a missing after tick, an after tick that is not newer than
  // before, or a falling uplink. Next, a tunnel never seen with live uplink is blind, even when
  // the uplink is unchanged. A new tick with unchanged uplink means nothing was sent, and growth
  // of even one byte gives no text.
  const struct {
    const char* what;
    std::optional<std::int64_t> after, before;
    std::int64_t upAfter, upBefore;
    bool live;
    std::optional<QString> text;
  } cases[] = {
      {"no tick after", std::nullopt, 1000, 50, 40, true, noReading},
      {"a stale tick, counters unchanged", 1000, 1000, 40, 40, true, noReading},
      {"a tick older than before", 900, 1000, 50, 40, true, noReading},
      {"uplink went backwards", 2000, 1000, 30, 40, true, noReading},
      {"first tick of the dial, never a live uplink", 2000, std::nullopt, 0, 0, false, blind},
      {"never a live uplink beats unchanged", 2000, 1000, 40, 40, false, blind},
      {"new sample, unchanged uplink", 2000, 1000, 40, 40, true, nothingSent},
      {"new sample, grown uplink", 2000, 1000, 41, 40, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(probeNeverEnteredTunnel(c.after, c.before, c.upAfter, c.upBefore, c.live), c.text);
  }
}

}  // namespace
}  // namespace zorv
