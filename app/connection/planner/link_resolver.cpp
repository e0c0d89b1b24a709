/*
 * Plans the link for one dial. _resolveLink walks a fixed order of choices: configuration
 * freshness, an operator pin, forced CDN, node and group choice, the device's own transport lead,
 * a server-supplied lead, the unbenched entry pool, escalation to another node, and finally a walk
 * of the transport chain. Each choice is written into dialState() before the link is returned, and
 * failover code reads it from there. After every await, checkStillCurrent compares the dial's
 * sequence number and DialState::generation, so a dial that a newer one has overtaken stops before
 * it writes anything more.
 */
#include "app/connection/planner/link_resolver.h"

#include "app/config/connect_log.h"
#include "app/config/remote_config_service.h"
#include "app/connection/endpoints/endpoint_rotator.h"
#include "app/connection/endpoints/share_link_edit.h"
#include "app/connection/planner/failure_memory.h"
#include "app/connection/planner/node_choice.h"
#include "app/connection/planner/planner_collaborators.h"
#include "platform/core/async.h"
#include "platform/core/clock.h"

#include <QSet>
#include <algorithm>

namespace zorv {

namespace {

// "auto" asks the planner to pick the node; kFallbackNode stands in when nothing better is found.
const QString kAuto = QStringLiteral("auto");
const QString kFallbackNode = QStringLiteral("hk-1");
const QString kReality = QStringLiteral("reality");
const QString kCdn = QStringLiteral("cdn");
// Reality entry addresses are always dialed on this port, both in dialEntry and for a Reality
// server lead.
constexpr int kEntryPort = 443;

RemoteConfigService& config() {
  return RemoteConfigService::instance();
}

// The full configured pool, benched addresses included; _liveIps drops the benched ones.
QStringList poolOf(const QString& id) {
  const RemoteConfigService& c = config();
  return resolveEntryPool(id, [&c](const QString& node) { return c.entryIpsFor(node); });
}

// With no node this returns an empty list, so escalation with no alternative node sees an empty
// alternative pool.
QStringList livePoolOf(const std::optional<QString>& id) {
  return id ? _liveIps(poolOf(*id)) : QStringList();
}

// Raised (after its line) when a newer dial started while this one waited.
void checkStillCurrent(int seq, int generation) {
  // Both values must match. If dial A took seq 5 and then awaited while dial B raised _dialSeq to
  // 6, A finds 6 != 5 and throws instead of writing over B's choices.
  if (DialState::generation == generation && dialState()._dialSeq == seq) return;
  plannerLog(QStringLiteral(
      "dial: planning begun for an earlier dial finished after a newer one started — discarded, "
      "nothing of it is kept or staged"));
  throw StateError(QStringLiteral("dial overtaken by a newer one"));
}

// Examples: cc "DE" with a fetch reporting "FR" gives "DE (device said FR)"; with cc empty, the
// reported code alone; with both empty, "?".
QString countryText() {
  const RemoteConfigService& c = config();
  const QString placed = c.cc;
  const QString reported = c.lastFetchCc;
  if (placed.isEmpty() && reported.isEmpty()) return QStringLiteral("?");
  if (placed.isEmpty()) return reported;
  if (!reported.isEmpty() && reported != placed)
    return QStringLiteral("%1 (device said %2)").arg(placed, reported);
  return placed;
}

// Any exception from the shared fetch becomes false, so a throw and a failed fetch count the same.
QCoro::Task<bool> awaitOutcome(Deferred<bool> outcome) {
  try {
    co_return co_await outcome;
  } catch (...) {
    co_return false;
  }
}

// Resets the failure count when the refresh succeeds, however late, unless the state it would
// touch belongs to another test by then.
QCoro::Task<void> resetFailuresOnSuccess(Deferred<bool> outcome, int generation) {
  // The generation check keeps a late success from clearing a counter that belongs to a newer
  // state.
  const bool ok = co_await awaitOutcome(outcome);
  if (ok && DialState::generation == generation) dialState()._configFetchFailures = 0;
}

// Only the first call actually waits, because _configAwaited latches. Later calls start a
// background refresh, unless two or more fetches have failed and the previous dial was under 30 s
// ago. Those same conditions shrink the wait: with 2 failures and a dial 10 s ago, the limit is
// 300 ms instead of 2000 ms. _lastDialAt is stamped after the test, so the test measures the gap
// between consecutive dials.
QCoro::Task<void> awaitConfigFreshness(std::int64_t startedMono) {
  DialState& d = dialState();
  const std::int64_t nowMs = clock().nowMs();
  const bool recentFailures =
      d._configFetchFailures >= 2 && d._lastDialAt && nowMs - *d._lastDialAt < kRecentDialMs;
  d._lastDialAt = nowMs;
  const std::int64_t limit = recentFailures ? kConfigWaitAfterFailuresMs : kConfigWaitMs;
  const auto& fetch = ZORV_PLANNER_CALL(fetchConfig);
  if (!d._configAwaited) {
    d._configAwaited = true;
    // One fetch, two listeners: the late success handler and the bounded wait.
    Deferred<bool> outcome = share(fetch(kConfigFetchBudgetMs));
    resetFailuresOnSuccess(outcome, DialState::generation);
    // On timeout this yields false while the fetch keeps its 8 s budget, so resetFailuresOnSuccess
    // may still clear the count afterwards.
    const bool ok = co_await withTimeout(awaitOutcome(outcome), limit, false);
    // Looked up again after the await, so the update lands on whatever dialState() returns now.
    DialState& after = dialState();
    after._configFetchFailures = ok ? 0 : std::min(kConfigFailureCap, after._configFetchFailures + 1);
    const qint64 ms = clock().monotonicMs() - startedMono;
    const QString chain = config().transportChain.join(QLatin1Char('>'));
    if (ok) {
      plannerLog(QStringLiteral("config: ok in %1ms via %2 (cc=%3 chain=%4)")
                     .arg(ms)
                     .arg(config().configSource, countryText(), chain));
    } else {
      plannerLog(QStringLiteral("config: UNREACHABLE (using cached/baked values) after %1ms (cc=%2 chain=%3)")
                     .arg(ms)
                     .arg(countryText(), chain));
    }
  } else if (!recentFailures) {
    // Fire-and-forget: this dial neither waits nor counts a failure; only a success is recorded.
    resetFailuresOnSuccess(share(fetch(kConfigFetchBudgetMs)), DialState::generation);
  }
}

// Any other pin, including an empty one, is ignored without a log line.
bool isActedOnPin(const QString& pin) {
  static const QSet<QString> kPins = {QStringLiteral("shadowsocks"), QStringLiteral("hysteria2"),
                                      QStringLiteral("tuic"), QStringLiteral("xhttp"),
                                      QStringLiteral("webproxy")};
  return kPins.contains(pin);
}

// Only these three pins depend on an optional block; anything else passes.
bool pinHasEndpoint(const QString& pin) {
  const RemoteConfigService& c = config();
  if (pin == QLatin1String("hysteria2")) return c.hysteria2.has_value();
  if (pin == QLatin1String("tuic")) return c.tuic.has_value();
  if (pin == QLatin1String("xhttp")) return c.xhttp.has_value();
  return true;  // shadowsocks and webproxy always have a block
}

QString boolText(bool b) {
  return b ? QStringLiteral("true") : QStringLiteral("false");
}

// The entry address step for the candidate list `pool`.
QString dialEntry(const QString& id, const QStringList& pool) {
  const PlannerCollaborators& c = plannerCollaborators();
  DialState& d = dialState();
  const FailureMemory& m = failureMemory();
  const QStringList live = _liveIps(pool);
  const QSet<QString> liveSet(live.begin(), live.end());
  std::optional<QString> routeIp;
  // Live routes are consulted only before the chain has cycled once; after a re-arm, the rotator
  // picks.
  if (d._chainCycles == 0) {
    for (const LiveRoute& r : config().liveRoutes) {
      if (r.transport == kReality && r.serverId == id && liveSet.contains(r.ip)) {
        routeIp = r.ip;
        break;
      }
    }
  }
  QString ip;
  if (m._lastGoodIp && !m._lastGoodIp->isEmpty() && _stickyLastGoodLeads(id, pool)) {
    ip = *m._lastGoodIp;
  } else if (routeIp) {
    ip = *routeIp;
  } else if (!pool.isEmpty()) {
    ip = _entryRotator().pick(id, pool);
  }
  if (!ip.isEmpty() && _ipPenalized(ip)) {
    if (liveSet.isEmpty()) {
      plannerLog(QStringLiteral(
                     "entry: %1 is benched and is being dialed anyway — nothing in this pool is unbenched, "
                     "and a dial to a suspect endpoint beats no dial at all")
                     .arg(ip));
    } else {
      plannerLog(QStringLiteral(
                     "entry: %1 is benched and was dialed anyway — nothing on this path filters the bench, "
                     "and %2 unbenched address(es) were passed over")
                     .arg(ip)
                     .arg(liveSet.size()));
    }
  }
  // On a UDP-primary dial no entry address or entry node is recorded for this dial.
  const bool udp = bound(c.udpPrimaryDial, "udpPrimaryDial")();
  d._dialedEntryIp = udp ? QString() : ip;
  d._dialedEntryNode = udp ? QString() : id;
  d._dialedNodeId = id;
  const QString base = bound(c.baseLinkFor, "baseLinkFor")(id, true);
  // The base Reality link has its endpoint replaced by ip:443, and then goes through fingerprint
  // rotation.
  return bound(c.rotateFingerprint, "rotateFingerprint")(shareLinkWithEndpoint(base, ip, kEntryPort));
}

// Returns "" when CDN is disabled or the picked link is not a valid vless link, clearing the CDN
// host and endpoint so the caller can move on. The log line shows whatever host _dialedCdnHost
// holds by then.
QString cdnLeadLink(const QString& id, const QString& line) {
  const PlannerCollaborators& c = plannerCollaborators();
  DialState& d = dialState();
  const QString link = config().cdnEnabled() ? bound(c.pickCdnLink, "pickCdnLink")(true) : QString();
  if (!isValidVlessLink(link)) {
    d._dialedCdnHost.reset();
    d._dialedCdnEndpoint.reset();
    return QString();
  }
  d._lastChainPick = kCdn;
  plannerLog(line.arg(d._dialedCdnHost.value_or(QString())));
  d._dialedEntryIp = QString();
  d._dialedEntryNode = QString();
  d._dialedNodeId = id;
  const QString withCredential = bound(c.cdnLinkWithDeviceUuid, "cdnLinkWithDeviceUuid")(link);
  return bound(c.rotateFingerprint,
               "rotateFingerprint")(bound(c.regionCdnLink, "regionCdnLink")(withCredential, id));
}

}  // namespace

QCoro::Task<QString> _resolveLink(QString nodeId) {
  const PlannerCollaborators& c = plannerCollaborators();
  // 1. A new dial.
  DialState& d0 = dialState();
  // Claims this dial's sequence number; any later dial makes this one stale.
  const int seq = ++d0._dialSeq;
  const int generation = DialState::generation;
  ConnectLog::newSession();
  const std::int64_t startedMono = clock().monotonicMs();
  d0._dialStartedAt = clock().nowMs();

  // 2. Configuration freshness.
  co_await awaitConfigFreshness(startedMono);
  // Every await is followed by this check before dial state is touched again.
  checkStillCurrent(seq, generation);

  // 3. Per-dial reset.
  resetPerDialState();

  // 4. Operator pin.
  const QString deviceKey = co_await ZORV_PLANNER_CALL(deviceId)();
  checkStillCurrent(seq, generation);
  DialState& d = dialState();
  const QString pin = config().forcedTransportFor(deviceKey);
  if (isActedOnPin(pin)) {
    const bool credential = !bound(c.deviceUuid, "deviceUuid")().isEmpty();
    const bool endpoint = pinHasEndpoint(pin);
    if (credential && endpoint) {
      plannerLog(QStringLiteral(
                     "pin: %1 — ops pinned this device to one transport, so this dial has NO group and NO "
                     "failover")
                     .arg(pin));
      d._dialedTransport = pin;
      d._dialedTransportIp.clear();
      d._dialPinned = true;
      d._dialedEntryIp = QString();
      d._dialedEntryNode = QString();
      // A pinned "auto" dial skips node choice altogether and uses the fallback node.
      const QString node = nodeId == kAuto ? kFallbackNode : nodeId;
      d._dialedNodeId = node;
      // The pinned link goes out without an entry address or fingerprint rotation; _dialPinned
      // marks it.
      co_return bound(c.baseLinkFor, "baseLinkFor")(node, false);
    }
    // An unusable pin is logged and planning carries on as if there were none.
    plannerLog(
        QStringLiteral("pin: %1 NOT usable here (cred=%2 endpoint=%3 platform=true) — ignoring the pin")
            .arg(pin, boolText(credential), boolText(endpoint)));
  }

  // 5. Forced CDN.
  if (config().cdnForced()) {
    // If the forced CDN link is invalid, planning falls through to the normal path. regionCdnLink
    // is given nodeId as passed, which may be "auto", not the mapped node.
    const QString link =
        bound(c.cdnLinkWithDeviceUuid, "cdnLinkWithDeviceUuid")(bound(c.pickCdnLink, "pickCdnLink")(false));
    if (isValidVlessLink(link)) {
      d._dialedEntryIp = QString();
      d._dialedEntryNode = QString();
      d._dialedNodeId = nodeId == kAuto ? kFallbackNode : nodeId;
      co_return bound(c.rotateFingerprint,
                      "rotateFingerprint")(bound(c.regionCdnLink, "regionCdnLink")(link, nodeId));
    }
  }

  // 6. No CDN choice yet, and no last-good detection from the previous dial.
  d._dialedCdnHost.reset();
  // Clears the CDN choice of the previous dial so a later failover does not attribute it to this
  // one.
  d._dialedCdnEndpoint.reset();
  bound(c.cancelLastGoodDetection, "cancelLastGoodDetection")();

  // 7. Credential trial count.
  if (!bound(c.deviceUuid, "deviceUuid")().isEmpty()) {
    // Each dial with a credential adds one until abandoned. Reading 3 dials gives 4, which is > 3,
    // so (true, 4) is written; after that nothing more is written.
    auto [abandoned, dials] = bound(c.readUuidTrial, "readUuidTrial")();
    if (!abandoned) {
      ++dials;
      if (dials > 3) abandoned = true;
      bound(c.writeUuidTrial, "writeUuidTrial")(abandoned, dials);
    }
  }

  // 8. Node choice.
  QString id = nodeId;
  if (nodeId == kAuto) {
    const std::optional<QString> best = co_await _pickBestNodeId();
    checkStillCurrent(seq, generation);
    if (best) {
      id = *best;
    } else {
      QStringList ids;
      for (const RemoteServer& s : config().servers)
        if (!s.id.isEmpty()) ids << s.id;
      // The fallback is hk-1 when no server is listed or hk-1 is among them; otherwise it is the
      // first listed id.
      id = ids.isEmpty() || ids.contains(kFallbackNode) ? kFallbackNode : ids.first();
    }
  }

  // 9. Region groups.
  if (const QStringList members = config().groupMembers(id); !members.isEmpty()) {
    // When no member is dialable, an unstayed best-node pick replaces the group id; if that finds
    // nothing too, id stays the group id.
    const QStringList dialable = _dialableGroupMembers(members);
    if (dialable.isEmpty()) {
      const std::optional<QString> best = co_await _pickBestNodeId();
      checkStillCurrent(seq, generation);
      if (best) id = *best;
    } else {
      id = _entryRotator().pick(id, dialable);
    }
  }

  // 10. Route addresses of the chosen node.
  {
    const RemoteConfigService& cfg = config();
    const auto hy2 = cfg.hysteria2For(id);
    const auto tuic = cfg.tuicFor(id);
    const auto xhttp = cfg.xhttpFor(id);
    // Each transport gets its route address, or "" when the node has no block for it.
    d._dialedRouteIps.clear();
    d._dialedRouteIps.set(QStringLiteral("hysteria2"), hy2 ? hy2->server : QString());
    d._dialedRouteIps.set(QStringLiteral("tuic"), tuic ? tuic->server : QString());
    d._dialedRouteIps.set(QStringLiteral("xhttp"), xhttp ? xhttp->server : QString());
    d._dialedRouteIps.set(QStringLiteral("shadowsocks"), cfg.shadowsocksFor(id).server);
  }

  const QStringList chain = config().transportChain;
  const QSet<QString> recentlyDead = recentlyDeadTransports();
  const auto& canBuild = bound(c.canBuildTransport, "canBuildTransport");
  const auto& endpointReady = bound(c.transportEndpointReady, "transportEndpointReady");

  // 11. Own lead.
  const QString lead = bound(c.leadCandidate, "leadCandidate")(chain, d._chainTried, recentlyDead,
                                                               d._lastChainPick, rememberedGoodTransport());
  // A lead that cannot be used here (an invalid CDN link, or a transport not buildable or not
  // ready) skips the server lead below and falls straight to the pool step.
  if (lead == kCdn) {
    const QString link =
        cdnLeadLink(id, QStringLiteral("lead: cdn — it carried real bulk here recently (host=%1)"));
    if (!link.isEmpty()) co_return link;
  } else if (!lead.isEmpty()) {
    if (canBuild(lead, id, false, false) && endpointReady(lead, id)) {
      d._lastChainPick = lead;
      d._dialedTransport = lead;
      d._dialedTransportIp.clear();
      plannerLog(QStringLiteral("lead: %1 — it carried real bulk here recently").arg(lead));
      d._dialedEntryIp = QString();
      d._dialedEntryNode = QString();
      d._dialedNodeId = id;
      co_return bound(c.baseLinkFor, "baseLinkFor")(id, false);
    }
  }

  // 12. Server lead, only when there was no own lead at all.
  if (lead.isEmpty()) {
    // Server leads are restricted to this node's unbenched addresses, never CDN, and to transports
    // buildable with the fourth argument true.
    const QStringList livePool = livePoolOf(id);
    const auto filter = [&](const LiveRoute& r) {
      return r.serverId == id && livePool.contains(r.ip) && r.transport != kCdn &&
             canBuild(r.transport, id, false, true) && endpointReady(r.transport, id);
    };
    const std::optional<LiveRoute> route = bound(c.serverLeadRoute, "serverLeadRoute")(
        filter, chain, d._chainTried, recentlyDead, _deviceRemembersATransport(), _failedLeadsNow(),
        d._lastChainPick, config().liveRoutes);
    if (route) {
      d._lastChainPick = route->transport;
      // The address/transport key of this lead is kept for this dial.
      d._dialedLeadKey = leadKey(route->ip, route->transport);
      const QString rate = route->kbps > 0 ? QStringLiteral("%1 kbit/s ").arg(route->kbps) : QString();
      const QString basis =
          route->admin ? QStringLiteral("(operator-set for this country, not a measurement)")
                       : QStringLiteral("for other devices here %1m ago").arg(route->age.count() / 60);
      plannerLog(QStringLiteral("lead: %1 on %2 — %3%4").arg(route->transport, route->ip, rate, basis));
      d._dialedNodeId = id;
      // A Reality lead dials its route address at 443 exactly as dialEntry would; other transports
      // keep the address in _dialedTransportIp instead.
      if (route->transport == kReality) {
        const bool udp = bound(c.udpPrimaryDial, "udpPrimaryDial")();
        d._dialedEntryIp = udp ? QString() : route->ip;
        d._dialedEntryNode = udp ? QString() : id;
        const QString base = bound(c.baseLinkFor, "baseLinkFor")(id, true);
        co_return bound(c.rotateFingerprint,
                        "rotateFingerprint")(shareLinkWithEndpoint(base, route->ip, kEntryPort));
      }
      d._dialedTransport = route->transport;
      d._dialedTransportIp = route->ip;
      d._dialedEntryIp = QString();
      d._dialedEntryNode = QString();
      co_return bound(c.baseLinkFor, "baseLinkFor")(id, false);
    }
  }

  // 13. Pool step.
  const QStringList pool = poolOf(id);
  const QStringList live = _liveIps(pool);
  // The escalation request is consumed by this one dial.
  const bool forced = d._forceChainEscalation;
  if (forced) {
    d._forceChainEscalation = false;
    plannerLog(QStringLiteral(
        "chain: forced — the engine group owns the endpoint choice, so the pool can never empty; "
        "escalating by transport instead"));
  }
  // The usual outcome: an unbenched pool exists and no escalation was forced.
  if (!forced && !live.isEmpty()) co_return dialEntry(id, live);

  // 14. Escalation.
  const std::optional<QString> alt = co_await _pickBestNodeId(id);
  checkStillCurrent(seq, generation);
  const QStringList altLive = livePoolOf(alt);
  // dialStepFor chooses between this node's live pool, the alternative node's, or neither; neither
  // continues to the chain walk.
  const DialStep step = bound(c.dialStepFor, "dialStepFor")(alt, altLive, id, forced, live);
  if (step == DialStep::pool) co_return dialEntry(id, live);
  if (step == DialStep::node) co_return dialEntry(*alt, altLive);

  // 15. Chain walk.
  d._dialedTransport.clear();
  d._dialedTransportIp.clear();
  // The remembered good transport is passed only when _deviceRemembersATransport holds, otherwise
  // "".
  const QString remembered = _deviceRemembersATransport() ? failureMemory()._lastGoodTransport : QString();
  const QStringList ordered =
      bound(c.orderChainForDevice, "orderChainForDevice")(chain, recentlyDead, remembered);
  // With no unbenched address, Reality has nothing to dial and is skipped in the walk.
  const qsizetype n = livePoolOf(id).size();
  for (const QString& t : ordered) {
    if (t == kReality && n == 0) continue;
    if (d._chainTried.contains(t)) continue;
    if (t == kCdn) {
      const QString link = cdnLeadLink(id, QStringLiteral("chain: cdn selected (host=%1)"));
      if (!link.isEmpty()) co_return link;
      continue;
    }
    if (canBuild(t, id, false, false) && endpointReady(t, id)) {
      d._lastChainPick = t;
      d._dialIsNarrowProbe = false;
      plannerLog(QStringLiteral("chain: %1 selected").arg(t));
      d._dialedTransport = t;
      break;
    }
  }
  // Unlike the lead paths, the entry node is set to id here while the entry address stays empty.
  if (!d._dialedTransport.isEmpty()) {
    d._dialedEntryIp = QString();
    d._dialedEntryNode = id;
    d._dialedNodeId = id;
    co_return bound(c.baseLinkFor, "baseLinkFor")(id, false);
  }
  // The probe check calls canBuild with the third argument true, which the chain walk above never
  // uses.
  const QString probe = bound(c.narrowProbeCandidate, "narrowProbeCandidate")(
      [&](const QString& t) { return canBuild(t, id, true, true); },
      [&](const QString& t) { return endpointReady(t, id); }, ordered,
      bound(c.narrowedReadyTransports, "narrowedReadyTransports")(), d._chainTried);
  if (!probe.isEmpty()) {
    d._lastChainPick = probe;
    d._dialIsNarrowProbe = true;
    plannerLog(QStringLiteral(
                   "chain: probing %1 even though the propagation window has not elapsed — everything else "
                   "is spent and the alternative is re-dialing a penalised endpoint. A failure here is NOT "
                   "reported to the control plane.")
                   .arg(probe));
    d._dialedTransport = probe;
    d._dialedEntryIp = QString();
    d._dialedEntryNode = id;
    d._dialedNodeId = id;
    co_return bound(c.baseLinkFor, "baseLinkFor")(id, false);
  }
  plannerLog(
      QStringLiteral("chain: EXHAUSTED — no transport available, dialing the raw (penalised) pool; ss=true "
                     "hy2=%1 cdn=%2")
          .arg(boolText(config().hysteria2.has_value()), boolText(config().cdnEnabled())));
  // Exhaustion re-arms the chain: the cycle count grows, which also turns off live-route picks in
  // dialEntry, and _chainTried is emptied. The dial then goes to the raw pool, benched addresses
  // included.
  ++d._chainCycles;
  plannerLog(
      QStringLiteral("chain: re-armed after a full cycle (n=%1) — every member is offered again on the next "
                     "escalation")
          .arg(d._chainCycles));
  d._chainTried.clear();
  co_return dialEntry(id, pool);
}

}  // namespace zorv
