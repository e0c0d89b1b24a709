/*
 * Keeps two process-wide singletons, the bytes the app's probes expect back and the tunnel's
 * latest counters, and judges from them whether a failed probe's traffic ever entered the tunnel.
 * note() overwrites the sample on each statistics tick and latches sawLiveUplink once sent bytes
 * appear; only forgetLiveUplink clears it. probeNeverEnteredTunnel compares readings taken before
 * and after a probe and returns an explanation whenever the probe cannot be held against the
 * transport.
 */
#include "app/connection/probe_meter.h"

#include "platform/core/clock.h"

namespace zorv {

// Created on first use and lives for the process.
ProbeRxMeter& ProbeRxMeter::instance() {
  static ProbeRxMeter meter;
  return meter;
}

// Assigns a default-constructed object into the existing instance, so references already held stay
// valid.
void ProbeRxMeter::resetForTesting() {
  instance() = ProbeRxMeter();
}

// Zero and negative amounts are ignored, so the total never drops.
void ProbeRxMeter::charge(std::int64_t n) {
  if (n > 0) _bytes += n;
}

TunnelCounters& TunnelCounters::instance() {
  static TunnelCounters counters;
  return counters;
}

void TunnelCounters::resetForTesting() {
  instance() = TunnelCounters();
}

// Sent bytes are total minus rx: total 1000 with rx 900 latches the flag; total below rx means
// inconsistent counters and never latches.
void TunnelCounters::note(std::int64_t rx, std::int64_t total) {
  _rx = rx;
  _total = total;
  _lastTick = clock().nowMs();
  if (total >= rx && total - rx > 0) _sawLiveUplink = true;
}

// Checks in order: an unusable reading, an uplink never seen, then an uplink that did not grow.
// Example: uplink 200 before and after, with ticks 5000 then 6000 and a live uplink seen, gives
// the third message; an after-tick of 5000 gives the first.
std::optional<QString> probeNeverEnteredTunnel(std::optional<std::int64_t> tickAfter,
                                               std::optional<std::int64_t> tickBefore,
                                               std::int64_t uplinkAfter, std::int64_t uplinkBefore,
                                               bool sawLiveUplink) {
  if (!tickAfter || (tickBefore && *tickAfter <= *tickBefore) || uplinkAfter < uplinkBefore) {
    return QStringLiteral(
        "probe: the tunnel stats did not produce a usable reading across this probe (no tick, a stale tick, "
        "or a "
        "counter that went backwards under a reconnect). Nothing about our own uplink was measured here, so "
        "the "
        "failover stands but the transport is not scored.");
  }
  if (!sawLiveUplink) {
    return QStringLiteral(
        "probe: this device cannot see its own tunnel uplink — the counter has read zero since the tunnel "
        "came "
        "up, which on macOS is what an unresolvable tun address looks like, not a tunnel that carried "
        "nothing. "
        "So this probe cannot say whether our requests entered the tunnel: the failover still stands, but "
        "nothing is held against the transport.");
  }
  if (uplinkAfter == uplinkBefore) {
    return QStringLiteral(
        "probe: this tunnel sent NOTHING while the probe ran — our own requests never entered it, so "
        "whatever "
        "they failed on is not this tunnel. Something else owns the route for this traffic; the transport "
        "was "
        "not tested and must not be blamed.");
  }
  return std::nullopt;
}

}  // namespace zorv
