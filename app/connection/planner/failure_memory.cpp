/*
 * Keeps the planner's memory of what failed: benched entry addresses, benched CDN endpoints,
 * transports marked dead until a time, the last good transport, and leads that failed since the
 * last payload. After a failed dial, _penalizeLastDialedEndpoint files block reports, benches the
 * transport and the addresses, and starts a save. Resets, network changes and good dials clear or
 * rewrite parts of that state. The transport memory and the address bench are saved to preferences
 * by detached coroutines, and _loadLastGood reads both back. Bench lines carry a network key, so a
 * line comes back only on the network where it was taken, and _benchVoids stops a restore once
 * anything has voided the bench.
 */
#include "app/connection/planner/failure_memory.h"

#include "app/config/remote_config_service.h"
#include "app/connection/endpoints/endpoint_rotator.h"
#include "app/connection/planner/planner_collaborators.h"
#include "platform/core/async.h"
#include "platform/core/clock.h"
#include "platform/core/crypto.h"
#include "platform/core/preference_store.h"

#include <QSet>
#include <exception>

namespace zorv {

namespace {

// _rememberBadTransport never gives this transport a dead mark, though it still drops it as the
// last good transport.
const QString kReality = QStringLiteral("reality");
// Stamp for an address benched while the network key is empty; such lines are never written to
// preferences.
const QString kUnidentifiedNet = QStringLiteral("-");
// Bench entries with this reason stay in memory and are never written to preferences.
const QString kOwnNetworkReason = QStringLiteral("engine-own-network");

std::int64_t now() {
  return clock().nowMs();
}

QString shown(const std::optional<QString>& value) {
  if (!value) return QStringLiteral("<unset>");
  return value->isEmpty() ? QStringLiteral("<none>") : *value;
}

QString benchLine(const QString& address, const BenchEntry& e) {
  return QStringList{address, QString::number(e.until), e.reason, e.net}.join(QLatin1Char('|'));
}

// A stored bench line split into its parts, or nothing when it is malformed.
struct StoredBenchLine {
  QString address;
  std::int64_t until;
  QString reason;
  QString net;
};
// A line splitting into anything other than exactly four fields, or with a non-numeric until,
// yields nothing and is skipped by both readers.
std::optional<StoredBenchLine> parseBenchLine(const QString& line) {
  const QStringList parts = line.split(QLatin1Char('|'));
  if (parts.size() != 4) return std::nullopt;
  bool ok = false;
  const std::int64_t until = parts[1].toLongLong(&ok);
  if (!ok) return std::nullopt;
  return StoredBenchLine{parts[0], until, parts[2], parts[3]};
}

// Rebuilds the map with the unexpired entries in their old order; an entry whose until equals t is
// kept, matching _ipPenalized, which drops only once now passes until.
void removeExpired(OrderedMap<QString, BenchEntry>& bench, std::int64_t t) {
  OrderedMap<QString, BenchEntry> kept;
  for (const auto& [address, entry] : bench)
    if (entry.until >= t) kept.set(address, entry);
  bench = std::move(kept);
}

void removeExpired(OrderedMap<QString, std::int64_t>& bench, std::int64_t t) {
  OrderedMap<QString, std::int64_t> kept;
  for (const auto& [key, until] : bench)
    if (until >= t) kept.set(key, until);
  bench = std::move(kept);
}

// Fire and forget: the caller goes on at once, and the string only labels the detached task.
void startPersistTransportMemory() {
  detach(_persistTransportMemory(), QStringLiteral("transport memory save"));
}

void startPersistEndpointBench() {
  detach(_persistEndpointBench(), QStringLiteral("endpoint bench save"));
}

}  // namespace

// Checks the bench and expires lazily: a stale entry is erased here, so a later persist no longer
// writes it.
bool _ipPenalized(const QString& address) {
  FailureMemory& m = failureMemory();
  const BenchEntry* entry = m._penalizedIps.get(address);
  if (!entry) return false;
  if (now() > entry->until) {
    m._penalizedIps.remove(address);
    return false;
  }
  return true;
}

// Never shortens or replaces a live bench: it returns false and leaves the old entry. The new
// entry has an empty net, so the next persist stamps it with the current network.
bool _benchEntryIp(const QString& address, std::int64_t until, const QString& reason) {
  if (_ipPenalized(address)) return false;
  failureMemory()._penalizedIps.set(address, BenchEntry{QString(), until, reason});
  return true;
}

// With no timestamp the verdict stands; otherwise more than kUntrustedVerdictMs must have passed,
// so at exactly t - kUntrustedVerdictMs it is still untrusted.
bool transportVerdictIsTrustworthy(std::int64_t t, std::optional<std::int64_t> at) {
  return !at || t - *at > kUntrustedVerdictMs;
}

void _penalizeLastDialedEndpoint() {
  DialState& d = dialState();
  FailureMemory& m = failureMemory();
  const PlannerCollaborators& c = plannerCollaborators();
  plannerLog(QStringLiteral(
                 "failover: the dial that just failed was (node=%1 ip=%2 cdn=%3) — what is benched for it "
                 "is decided below")
                 .arg(shown(d._dialedEntryNode), shown(d._dialedEntryIp), shown(d._dialedCdnHost)));

  // The failed-lead map is capped at kFailedLeadCap by dropping its first entry before adding. The
  // dialed key is then cleared, so a second call for the same dial does not record it again.
  if (!d._dialedLeadKey.isEmpty()) {
    if (m._leadFailedSincePayload.size() >= static_cast<std::size_t>(kFailedLeadCap))
      m._leadFailedSincePayload.remove(m._leadFailedSincePayload.begin()->first);
    m._leadFailedSincePayload.set(d._dialedLeadKey, now());
    plannerLog(QStringLiteral(
                   "lead %1 did not carry — not re-offering it until a payload verifies or you reconnect (a "
                   "network flap does not clear this)")
                   .arg(d._dialedLeadKey));
    d._dialedLeadKey.clear();
  }

  const QString t = _activeTransport();
  const QString node = d._dialedNodeId;
  const bool group = bound(c.crossTransportGroupActive, "crossTransportGroupActive")();

  // A narrow probe or a group-owned choice files no transport report. Otherwise the value is
  // "transport@node", plus "|address" when an entry address is active.
  if (d._dialIsNarrowProbe && !node.isEmpty()) {
    plannerLog(QStringLiteral(
        "transport report skipped: that dial was a propagation probe, so a failure is about this "
        "credential, not about the country"));
  } else if (!node.isEmpty()) {
    if (!group) {
      QString value = t + QLatin1Char('@') + node;
      const QString ip = _activeEntryIp();
      if (!ip.isEmpty()) value += QLatin1Char('|') + ip;
      bound(c.queueBlockReport, "queueBlockReport")(QStringLiteral("transport"), value);
    } else {
      plannerLog(QStringLiteral(
          "transport report skipped: the engine group owns the choice, so the running transport "
          "is not knowable from here"));
    }
  }

  // The transport is benched only when both verdicts are trustworthy. When both fail, the uplink
  // message is the one logged.
  const std::int64_t t0 = now();
  const bool foreignOk = transportVerdictIsTrustworthy(t0, m._foreignRouteSeenAt);
  const bool uplinkOk = transportVerdictIsTrustworthy(t0, m._unmeasuredProbeAt);
  if (foreignOk && uplinkOk) {
    _rememberBadTransport(t);
  } else if (!uplinkOk) {
    plannerLog(QStringLiteral(
                   "transport not benched: this device cannot read its own tunnel uplink, so nothing about "
                   "%1 was measured here. The failover stands; the bench would steer the next half hour on "
                   "a measurement that did not happen.")
                   .arg(t));
  } else {
    plannerLog(QStringLiteral(
                   "transport not benched: this device was last seen coming out through something that is "
                   "not our tunnel, so nothing about %1 was tested here. Benching it would steer the next "
                   "half hour on somebody else's evidence.")
                   .arg(t));
  }

  _burnLastChainPick();

  // Expired entries are swept before new ones are added, so _ipPenalized below sees only live
  // benches.
  const std::int64_t t1 = now();
  removeExpired(m._penalizedIps, t1);
  removeExpired(m._penalizedCdnEndpoints, t1);

  const bool speed = bound(c.lastCondemnWasSpeed, "lastCondemnWasSpeed")();
  // The CDN endpoint is benched for kCdnBenchMs even on a speed condemn or a group dial. Only the
  // front report, which sends the text before the first '|', depends on those flags.
  if (d._dialedCdnEndpoint && !d._dialedCdnEndpoint->isEmpty()) {
    m._penalizedCdnEndpoints.set(*d._dialedCdnEndpoint, t1 + kCdnBenchMs);
    if (!speed && !group) {
      bound(c.queueBlockReport, "queueBlockReport")(QStringLiteral("front"),
                                                    d._dialedCdnEndpoint->section(QLatin1Char('|'), 0, 0));
    } else if (group) {
      plannerLog(QStringLiteral(
          "front report skipped: the engine group owns the choice, so the front that failed is "
          "not knowable from here"));
    }
  }
  const QString entryIp = d._dialedEntryIp.value_or(QString());
  const QString entryNode = d._dialedEntryNode.value_or(QString());
  if (!entryIp.isEmpty() && !group && !speed)
    bound(c.queueBlockReport, "queueBlockReport")(QStringLiteral("ip"), entryIp);
  if (speed)
    plannerLog(QStringLiteral(
        "block report skipped: this path carried traffic, it was slow — moving off it here, not "
        "condemning it for the country"));

  // With the group owning the choice, no address is benched and nothing is saved; the next pick is
  // made to escalate the chain instead.
  if (group) {
    plannerLog(QStringLiteral(
        "endpoint penalty skipped: the engine group owns the choice, so the endpoint that failed "
        "is not knowable from here"));
    d._forceChainEscalation = true;
    return;
  }

  // Every pool address not already benched gets kNodeBenchMs as node-failover. When the dialed
  // address is in that pool it was benched just above, so the endpoint-failover entry below is
  // skipped and it keeps the node entry.
  QStringList parts;
  if (!entryNode.isEmpty()) {
    const RemoteConfigService& config = RemoteConfigService::instance();
    const QStringList pool =
        resolveEntryPool(entryNode, [&config](const QString& id) { return config.entryIpsFor(id); });
    for (const QString& address : pool)
      if (!address.isEmpty() && !_ipPenalized(address))
        m._penalizedIps.set(address,
                            BenchEntry{QString(), t1 + kNodeBenchMs, QStringLiteral("node-failover")});
    parts << QStringLiteral("every entry IP of %1 for 5m").arg(entryNode);
  }
  if (!entryIp.isEmpty()) {
    if (!_ipPenalized(entryIp))
      m._penalizedIps.set(entryIp,
                          BenchEntry{QString(), t1 + kEndpointBenchMs, QStringLiteral("endpoint-failover")});
    parts << QStringLiteral("%1 for 2m").arg(entryIp);
  }
  // The save starts even when nothing new was benched, since the sweep above may have removed
  // entries.
  startPersistEndpointBench();
  if (parts.isEmpty()) {
    plannerLog(QStringLiteral(
        "endpoint penalty: nothing to bench — this dial named neither a node nor an address, so "
        "there is no endpoint to hold against"));
  } else {
    plannerLog(QStringLiteral("endpoint penalty: benching ") + parts.join(QStringLiteral(" and ")));
  }
}

// The degraded budget refills on any user connect, or when payload ran at a positive rate at or
// above the floor. A rate of 0 never refills, even with a floor of 0; a rate of 2048 B/s logs as
// "2 KB/s".
void _resetTransportChain(bool userInitiated, bool voidEvidence) {
  const PlannerCollaborators& c = plannerCollaborators();
  DialState& d = dialState();
  FailureMemory& m = failureMemory();
  const double rate = bound(c.payloadRate, "payloadRate")();
  const double floor = bound(c.degradedFloor, "degradedFloor")();
  const bool refill = userInitiated || (rate > 0 && rate >= floor);

  // voidEvidence only picks the mark text here: a user connect voids evidence, while the launch
  // auto-connect keeps it.
  if (userInitiated) {
    plannerMark(voidEvidence ? QStringLiteral("user connect") : QStringLiteral("auto-connect at launch"));
    bound(c.clearConnectMarkers, "clearConnectMarkers")();
    bound(c.clearTransportOkGroupNoted, "clearTransportOkGroupNoted")();
    bound(c.startForeignTunnelCheck, "startForeignTunnelCheck")();
  } else {
    plannerLog(
        QStringLiteral("chain reset — this path carried payload at %1 KB/s; degraded budget %2")
            .arg(QString::number(rate / 1024.0, 'f', 0),
                 refill ? QStringLiteral("refilled") : QStringLiteral("kept spent (below the floor)")));
  }

  d._chainTried.clear();
  d._lastChainPick.clear();
  m._leadFailedSincePayload.clear();
  d._dialedLeadKey.clear();
  if (refill) bound(c.resetDegradedEscalations, "resetDegradedEscalations")();
  d._chainCycles = 0;

  if (userInitiated) {
    d._configAwaited = false;
    bound(c.clearConfigRefreshedThroughTunnel, "clearConfigRefreshedThroughTunnel")();
  }
  // Voiding needs both flags. _endpointBenchVoided counts the void, so a restore still pending
  // will not bring cleared addresses back.
  if (userInitiated && voidEvidence) {
    m._penalizedIps.clear();
    _endpointBenchVoided();
    m._penalizedCdnEndpoints.clear();
    bound(c.clearEngineDialFailures, "clearEngineDialFailures")();
    _voidEngineEvidence();
    m._transportDeadUntil.clear();
    startPersistTransportMemory();
    d._forceChainEscalation = false;
  }
}

// Clears the same chain, bench and engine state as a voiding connect. The last good transport and
// the failed-lead map are kept.
void _onNetworkChanged() {
  DialState& d = dialState();
  FailureMemory& m = failureMemory();
  plannerLog(QStringLiteral(
      "network changed — clearing what the previous network taught us (chain, benched endpoints, "
      "engine verdicts); the working-transport memory stays"));
  d._chainTried.clear();
  d._lastChainPick.clear();
  d._chainCycles = 0;
  m._penalizedIps.clear();
  _endpointBenchVoided();
  m._penalizedCdnEndpoints.clear();
  _voidEngineEvidence();
  d._forceChainEscalation = false;
  m._transportDeadUntil.clear();
  startPersistTransportMemory();
  bound(plannerCollaborators().clearLastIpv6Note, "clearLastIpv6Note")();
}

// A good dial lifts the transport's dead mark and makes it the last good transport, stamped with
// the current time.
void _rememberGoodTransport(const QString& transport) {
  if (transport.isEmpty()) return;
  FailureMemory& m = failureMemory();
  m._transportDeadUntil.remove(transport);
  m._lastGoodTransport = transport;
  m._lastGoodTransportAt = now();
  startPersistTransportMemory();
}

// Sets a dead mark until now + kTransportDeathMs, except for reality. If this was the last good
// transport, that memory and its time are dropped.
void _rememberBadTransport(const QString& transport) {
  if (transport.isEmpty()) return;
  FailureMemory& m = failureMemory();
  if (transport != kReality) m._transportDeadUntil.set(transport, now() + kTransportDeathMs);
  if (m._lastGoodTransport == transport) {
    m._lastGoodTransport.clear();
    m._lastGoodTransportAt.reset();
  }
  startPersistTransportMemory();
}

// First 16 hex characters of the SHA-256 of the current digest, in lower case. It is empty when
// there is no digest source, the digest is empty, or the source throws; callers then stamp
// kUnidentifiedNet.
QString _benchNetworkKey() {
  const auto& digestOf = plannerCollaborators().currentDigest;
  if (!digestOf) return QString();
  try {
    const QString digest = digestOf();
    if (digest.isEmpty()) return QString();
    return sha256Hex(digest.toUtf8()).left(16).toLower();
  } catch (...) {
    return QString();
  }
}

// A missing last-good time is saved as now. Dead marks are saved as "transport|until", and only
// those still in the future at the second read are written.
QCoro::Task<void> _persistTransportMemory() {
  try {
    PreferenceStore& prefs = plannerPreferences();
    const FailureMemory& m = failureMemory();
    const std::int64_t t = now();
    if (m._lastGoodTransport.isEmpty()) {
      co_await prefs.remove(QString::fromLatin1(kLastGoodTransportKey));
      co_await prefs.remove(QString::fromLatin1(kLastGoodTransportAtKey));
    } else {
      const QString transport = m._lastGoodTransport;
      const std::int64_t at = m._lastGoodTransportAt.value_or(t);
      co_await prefs.setString(QString::fromLatin1(kLastGoodTransportKey), transport);
      co_await prefs.setInt(QString::fromLatin1(kLastGoodTransportAtKey), at);
    }
    // Read again: the memory may have changed while the writes above were pending.
    QStringList lines;
    const std::int64_t t2 = now();
    for (const auto& [transport, until] : failureMemory()._transportDeadUntil)
      if (until > t2) lines << transport + QLatin1Char('|') + QString::number(until);
    co_await prefs.setStringList(QString::fromLatin1(kBadTransportsKey), lines);
  } catch (...) {
    // A save that fails leaves memory as it is; the next save writes everything again.
  }
}

// Unstamped entries take the current network key; entries already stamped keep theirs. Entries
// with no identified network, or with the own-network reason, are not written.
QCoro::Task<void> _persistEndpointBench() {
  try {
    FailureMemory& m = failureMemory();
    PreferenceStore& prefs = plannerPreferences();
    // Read the network and stamp in one step: a suspension here could stamp with an old network.
    const QString net = _benchNetworkKey();
    const QString stamp = net.isEmpty() ? kUnidentifiedNet : net;
    bool unidentified = false;
    for (auto& [address, entry] : m._penalizedIps) {
      if (!entry.net.isEmpty()) continue;
      entry.net = stamp;
      unidentified = unidentified || stamp == kUnidentifiedNet;
    }
    // Logged once: this file sets the flag but never clears it.
    if (unidentified && !m._benchUnidentifiedNoted) {
      m._benchUnidentifiedNoted = true;
      plannerLog(QStringLiteral(
          "endpoint bench: this network cannot be identified (no readable interface address), so "
          "what was benched here is kept in memory only and will not survive a restart"));
    }
    QStringList lines;
    QSet<QString> written;
    for (const auto& [address, entry] : m._penalizedIps) {
      if (entry.net.isEmpty() || entry.net == kUnidentifiedNet || entry.reason == kOwnNetworkReason) continue;
      lines << benchLine(address, entry);
      written.insert(address);
    }
    // Lines benched on other networks stay for the day the device is back there.
    const std::int64_t t = now();
    const QString key = QString::fromLatin1(kEndpointBenchKey);
    // Stored lines from this same network are left out, so addresses dropped from memory vanish
    // from the store. Lines for an address written above are also left out, so the fresh entry
    // wins.
    for (const QString& line : prefs.getStringList(key).value_or(QStringList())) {
      const std::optional<StoredBenchLine> stored = parseBenchLine(line);
      if (!stored || stored->until <= t) continue;
      if (stored->net.isEmpty() || stored->net == kUnidentifiedNet || stored->net == stamp) continue;
      if (written.contains(stored->address)) continue;
      lines << line;
    }
    // An empty result removes the key instead of storing an empty list.
    if (lines.isEmpty()) {
      co_await prefs.remove(key);
    } else {
      co_await prefs.setStringList(key, lines);
    }
  } catch (...) {
    // A save that fails leaves memory as it is.
  }
}

// Any void counted before this runs wins over the stored lines. A stored net must equal the
// current key exactly; an empty current key never matches, since lines without a network are not
// written.
QCoro::Task<void> _restoreEndpointBench(PreferenceStore& prefs) {
  const QString key = QString::fromLatin1(kEndpointBenchKey);
  const QStringList lines = prefs.getStringList(key).value_or(QStringList());
  if (lines.isEmpty()) co_return;
  const QString net = _benchNetworkKey();
  FailureMemory& m = failureMemory();
  if (m._benchVoids != 0) {
    plannerLog(QStringLiteral("endpoint bench: not restored — it was voided before it could be read back"));
    co_return;
  }
  const std::int64_t t = now();
  const std::int64_t cap = t + kRestoredBenchCapMs;
  QStringList out;
  QStringList notes;
  int foreign = 0;
  bool dirty = false;
  // out keeps every line, expired and malformed ones too, so a rewrite changes only capped ends;
  // the next persist drops the stale ones.
  for (const QString& line : lines) {
    out << line;
    std::optional<StoredBenchLine> stored = parseBenchLine(line);
    if (!stored || stored->until <= t) continue;
    if (stored->net != net) {
      ++foreign;
      continue;
    }
    // An address already benched in memory keeps its live entry, and its stored line is not
    // counted as restored.
    if (_ipPenalized(stored->address)) continue;
    // A line ending beyond now + kRestoredBenchCapMs is shortened to that cap in memory and in the
    // store. For example, with the cap at 10 minutes, a line with 30 minutes left comes back with
    // 10.
    if (stored->until > cap) {
      stored->until = cap;
      out.last() = QStringList{stored->address, QString::number(cap), stored->reason, stored->net}.join(
          QLatin1Char('|'));
      dirty = true;
    }
    m._penalizedIps.set(stored->address, BenchEntry{stored->net, stored->until, stored->reason});
    notes << QStringLiteral("%1 (%2, %3s left)")
                 .arg(stored->address, stored->reason)
                 .arg((stored->until - t) / 1000);
  }
  if (foreign > 0)
    plannerLog(QStringLiteral(
                   "endpoint bench: %1 address(es) benched before the restart were NOT restored — they were "
                   "benched on another network, or this one cannot be identified, and a bench is only true "
                   "where it was taken")
                   .arg(foreign));
  if (!notes.isEmpty())
    plannerLog(QStringLiteral("endpoint bench: restored ") + notes.join(QStringLiteral(", ")) +
               QStringLiteral(
                   " — benched before the restart, on this same network; kept on this device only, reported "
                   "to no one"));
  if (dirty) {
    try {
      co_await prefs.setStringList(key, out);
    } catch (...) {
      // The restored entries stand; the stored lines are capped again on the next restore.
    }
  }
}

// Loads the last good node, address and transport, plus the transport dead marks still in the
// future, then restores the address bench.
QCoro::Task<void> _loadLastGood() {
  PreferenceStore& prefs = plannerPreferences();
  FailureMemory& m = failureMemory();
  m._lastGoodNode = prefs.getString(QString::fromLatin1(kLastGoodNodeKey));
  m._lastGoodIp = prefs.getString(QString::fromLatin1(kLastGoodIpKey));
  m._lastGoodTransport = prefs.getString(QString::fromLatin1(kLastGoodTransportKey)).value_or(QString());
  m._lastGoodTransportAt = prefs.getInt(QString::fromLatin1(kLastGoodTransportAtKey));
  const std::int64_t t = now();
  for (const QString& line :
       prefs.getStringList(QString::fromLatin1(kBadTransportsKey)).value_or(QStringList())) {
    // Splits at the first '|'. A line with no bar, or with an empty transport name, has bar <= 0
    // and is skipped.
    const qsizetype bar = line.indexOf(QLatin1Char('|'));
    if (bar <= 0) continue;
    bool ok = false;
    const std::int64_t until = line.mid(bar + 1).toLongLong(&ok);
    if (!ok || until <= t) continue;
    m._transportDeadUntil.set(line.left(bar), until);
  }
  co_await _restoreEndpointBench(prefs);
}

void _voidEngineEvidence() {
  bound(plannerCollaborators().voidEngineEvidence, "voidEngineEvidence")();
}

// The save runs after callers have cleared _penalizedIps, so the stored lines from the current
// network drop out.
void _endpointBenchVoided() {
  ++failureMemory()._benchVoids;
  startPersistEndpointBench();
}

// True only when sticky last-good is on together with one of the two failovers, the node is the
// last good node, its last good address is in the pool, and that address is not served as a spare.
bool _stickyLastGoodLeads(const QString& nodeId, const QStringList& pool) {
  const RemoteConfigService& config = RemoteConfigService::instance();
  const FailureMemory& m = failureMemory();
  if (!config.stickyLastGood || !(config.neHealthFailover || config.deadTunnelFailover)) return false;
  if (m._lastGoodNode.value_or(QString()) != nodeId) return false;
  if (!m._lastGoodIp || m._lastGoodIp->isEmpty() || !pool.contains(*m._lastGoodIp)) return false;
  return !config.servedAsSpare(nodeId, *m._lastGoodIp);
}

}  // namespace zorv
