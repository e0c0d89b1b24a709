/*
 * Looks up the address the device's traffic leaves from, with a fresh HTTP call to the exit echo
 * host. It compares that address with the entry addresses the remote config knows and with the
 * line's own address read earlier. Findings go to the route log in plain words, and when another
 * route owner is evident the failure memory gets a stamp. The same lookup, armed once per dial a
 * fixed delay after the first traffic, names the node carrying the traffic and persists it as the
 * last good one. Interface listings add a foreign-tunnel check and an IPv6-escape check, each
 * throttled. Async checks capture the state's generation, and where it matters the dial sequence,
 * before awaiting, and drop their result when either has moved on.
 */
#include "app/connection/route_checks.h"

#include "app/config/connect_log.h"
#include "app/config/device_session.h"
#include "app/config/remote_config_service.h"
#include "app/config/service_constants.h"
#include "app/connection/planner/failure_memory.h"
#include "app/connection/planner/planner_state.h"
#include "app/connection/tunnel_probe.h"
#include "app/connection/udp_path_probe.h"
#include "app/engine/vpn_bridge.h"
#include "platform/core/async.h"
#include "platform/core/http_client.h"
#include "platform/core/preference_store.h"
#include "platform/core/regex.h"

namespace zorv {

namespace {

// One collaborator set for the process, built on first use. setRouteCheckCollaborators replaces it
// whole, so any member left empty falls back to its production default at each use.
RouteCheckCollaborators& collaboratorSlot() {
  static RouteCheckCollaborators slot;
  return slot;
}

// Wall-clock milliseconds, used for every throttle and stamp in this file.
std::int64_t wallNow() {
  return clock().nowMs();
}

// Uses the bound listing if there is one, else the live monitor's. Either may throw, so every
// caller wraps it in a try.
InterfaceAddresses addressesNow() {
  const auto& read = routeCheckCollaborators().currentAddresses;
  return read ? read() : PollingNetworkMonitor::currentAddresses();
}

// Uses the bound preference store if set, else the process-wide one.
PreferenceStore& store() {
  PreferenceStore* p = routeCheckCollaborators().preferences;
  return p ? *p : preferences();
}

// True only when a stamp exists and is younger than `ms`, so an unset stamp never throttles and
// the first check always runs. Example: stamped at 100000, now 115000, ms 20000 → 15000 < 20000,
// so the check is skipped.
bool within(const std::optional<std::int64_t>& at, std::int64_t ms) {
  return at && wallNow() - *at < ms;
}

// Both the arming in _recordUsage and the detection itself test this, so a config change between
// the two stops the lookup.
bool lastGoodEnabled() {
  const RemoteConfigService& c = RemoteConfigService::instance();
  return c.stickyLastGood && (c.neHealthFailover || c.deadTunnelFailover);
}

// Logged by both exit-lookup checks when the dial sequence moved while their lookup was in flight.
const QString kDiscardedReading = QStringLiteral(
    "route: a reading begun on an earlier dial came back after this one started — reporting it here would "
    "measure "
    "one dial and name another, so it is being discarded rather than attributed");

}  // namespace

void routeCheckLog(const QString& line) {
  if (const auto& log = routeCheckCollaborators().log) {
    log(line);
  } else {
    ConnectLog::add(line);
  }
}

void setRouteCheckCollaborators(RouteCheckCollaborators c) {
  collaboratorSlot() = std::move(c);
}

const RouteCheckCollaborators& routeCheckCollaborators() {
  return collaboratorSlot();
}

// Function-local static: one state for the process, built on the first call.
RouteCheckState& routeCheckState() {
  static RouteCheckState state;
  return state;
}

// Every field goes back to its default, but the generation is carried one step forward. A check
// still awaiting its lookup then sees a different generation and writes nothing into the fresh
// state.
void RouteCheckState::resetForTesting() {
  RouteCheckState& s = routeCheckState();
  const int next = s._generation + 1;
  s = RouteCheckState{};
  s._generation = next;
}

QString exitEchoUrl() {
  return QStringLiteral("https://") + service::exitEchoHost() + QStringLiteral("/");
}

// Returns the trimmed body only for a 200 whose text is four dot-separated groups of one to three
// digits. Any other status or body, a close or a thrown error gives nullopt. The connect time-out
// bounds the handshake, and the response timer bounds everything after it.
QCoro::Task<std::optional<QString>> _fetchExitIp() {
  HttpClientOptions o;
  o.freshConnectionPerCall = true;
  o.connectTimeoutMs = kExitIpConnectTimeoutMs;
  auto client = std::make_shared<HttpClient>(o);
  // The timer's callback holds only this weak reference, so a timer that fires after the client is
  // gone does nothing.
  std::weak_ptr<HttpClient> weak = client;
  // The response, body included, must be in within 5 s of the connection standing.
  auto responseBound = std::make_shared<Timer>();
  HttpRequest r;
  r.url = QUrl(exitEchoUrl());
  r.maxBodyBytes = kExitIpBodyCapBytes;
  r.decodeUtf8 = true;
  // The response bound starts at the Connected stage, not at send, so a slow connect counts only
  // against the connect time-out. Closing the client ends the pending send, which then lands in
  // the catch or as a non-200.
  r.onStage = [responseBound, weak](HttpStage stage) {
    if (stage != HttpStage::Connected) return;
    responseBound->start(kExitIpResponseTimeoutMs, [weak] {
      if (auto c = weak.lock()) c->close();
    });
  };
  std::optional<QString> out;
  try {
    const HttpResponse response = co_await client->send(std::move(r));
    if (response.status == 200) {
      const QString ip = response.text.trimmed();
      // The pattern checks shape only: an IPv6 exit never matches and is treated as no reading.
      static const Regex dottedQuad(QStringLiteral("^\\d{1,3}(\\.\\d{1,3}){3}$"));
      if (dottedQuad.test(ip)) out = ip;
    }
  } catch (...) {
    out.reset();
  }
  // Reached on every path, because the catch absorbs all errors.
  responseBound->cancel();
  client->close();
  co_return out;
}

// No note for an empty address or one of ours. An exit equal to the line's own address means our
// tunnel is up and nothing carries. Any other address means something else owns the route. An
// empty lineExitIp, never read, always gives the second wording.
std::optional<QString> foreignRouteNote(const QString& exitIp, bool ours, const QString& lineExitIp) {
  const QString ip = exitIp.trimmed();
  if (ip.isEmpty() || ours) return std::nullopt;
  if (!lineExitIp.isEmpty() && lineExitIp == ip)
    return QStringLiteral(
               "route: the tunnel says connected, but this device is on the internet as %1 — the same "
               "address it "
               "has with the VPN off. Our tunnel is up and is not carrying; nothing else is carrying it "
               "either.")
        .arg(ip);
  return QStringLiteral(
             "route: this device is on the internet as %1, which is neither one of our entry addresses nor "
             "this "
             "line's own. Something else owns the default route — another VPN or a system proxy — and while "
             "it "
             "does, our tunnel can report \"connected\" and carry nothing. Disconnect the other VPN, then "
             "reconnect.")
      .arg(ip);
}

// Generation and dial sequence are captured before the await. A reset then drops the result
// silently, while a new dial logs the discard.
QCoro::Task<void> _reportForeignRouteIfAny() {
  RouteCheckState& s = routeCheckState();
  const int generation = s._generation;
  const int seq = dialState()._dialSeq;
  const std::optional<QString> exit = co_await _fetchExitIp();
  if (s._generation != generation || !exit || exit->isEmpty()) co_return;
  if (dialState()._dialSeq != seq) {
    routeCheckLog(kDiscardedReading);
    co_return;
  }
  // Ours means the remote config maps this exit to one of our nodes.
  const bool ours = RemoteConfigService::instance().nodeForEntryIp(*exit).has_value();
  if (const auto note = foreignRouteNote(*exit, ours, s._lineExitIp)) routeCheckLog(*note);
  // The stamp needs a known line address that differs from the exit. An exit equal to the line's
  // address is logged but not stamped.
  if (!ours && !s._lineExitIp.isEmpty() && s._lineExitIp != *exit)
    failureMemory()._foreignRouteSeenAt = wallNow();
}

// Runs at most once per interface-check interval. When the tunnel is reported down, it also stays
// quiet for a short window after the controller was last active.
QCoro::Task<void> _reportForeignTunnelIfAny(bool tunnelUp) {
  RouteCheckState& s = routeCheckState();
  if (within(s._foreignTunnelCheckAt, kInterfaceCheckEveryMs)) co_return;
  if (!tunnelUp && within(s._lastTunnelActiveAt, kForeignTunnelQuietAfterActiveMs)) co_return;
  // Stamped before the listing, so a listing that throws still uses up this interval.
  s._foreignTunnelCheckAt = wallNow();
  try {
    const InterfaceAddresses addresses = addressesNow();
    if (const auto note = foreignTunnelNote(tunnelUp, addresses.tunnelLike)) {
      routeCheckLog(*note);
      failureMemory()._foreignRouteSeenAt = wallNow();
    }
  } catch (...) {
    // A listing that fails finds nothing.
  }
  co_return;
}

// Shares the interval throttle with the foreign-tunnel check. A note is logged only when it
// differs from the last one logged, so a steady condition appears once until the planner clears
// the last note. A null bridge counts as not carrying IPv6.
QCoro::Task<void> _reportIpv6EscapeIfAny(std::shared_ptr<TunIpv6Aware> bridge) {
  RouteCheckState& s = routeCheckState();
  if (within(s._ipv6CheckAt, kInterfaceCheckEveryMs)) co_return;
  s._ipv6CheckAt = wallNow();
  try {
    const InterfaceAddresses addresses = addressesNow();
    const bool carries = bridge && bridge->tunCarriesIpv6();
    const auto note = ipv6EscapeNote(addresses.physical, carries);
    if (note && *note != s._lastIpv6Note) {
      s._lastIpv6Note = *note;
      routeCheckLog(*note);
    }
  } catch (...) {
    // A listing that fails finds nothing.
  }
  co_return;
}

// No note when either side is empty or both match. The first egress seen after the per-dial reset
// has an empty previous, so it is only recorded.
std::optional<QString> egressMoveNote(const QString& previous, const QString& current) {
  if (previous.isEmpty() || current.isEmpty() || previous == current) return std::nullopt;
  return QStringLiteral(
             "egress: this device is now leaving from %1, not %2 — the public address changed WITHOUT a "
             "reconnect. "
             "Anything the far side bound to the old one (YouTube's videoplayback URLs, a signed download "
             "link, a "
             "session pinned by IP) is refused from here on.")
      .arg(current, previous);
}

// An empty reading is ignored and does not overwrite the remembered address.
void _noteEgress(const QString& egressIp) {
  if (egressIp.isEmpty()) return;
  RouteCheckState& s = routeCheckState();
  if (const auto note = egressMoveNote(s._lastEgressIp, egressIp)) routeCheckLog(*note);
  s._lastEgressIp = egressIp;
}

// Refreshed at most once per thirty-minute window. The stamp is written only on success, so a
// failed lookup leaves the next call free to try again.
QCoro::Task<void> _rememberLineExitIp() {
  RouteCheckState& s = routeCheckState();
  const int generation = s._generation;
  if (within(s._lineExitIpAt, kLineExitIpRefreshMs)) co_return;
  const std::optional<QString> ip = co_await _fetchExitIp();
  if (s._generation != generation || !ip || ip->isEmpty()) co_return;
  s._lineExitIp = *ip;
  s._lineExitIpAt = wallNow();
}

// Compares against _lastGoodDialSeq, the dial the timer was armed for. A dial that changed between
// arming and the end of the lookup therefore discards the reading.
QCoro::Task<void> _detectAndPersistLastGood() {
  if (!lastGoodEnabled()) co_return;
  RouteCheckState& s = routeCheckState();
  const int generation = s._generation;
  const int seq = s._lastGoodDialSeq;
  const std::optional<QString> exit = co_await _fetchExitIp();
  if (s._generation != generation || !exit || exit->isEmpty()) co_return;
  // The lookup can outlast its dial; a reading of the previous dial says nothing of this one.
  if (dialState()._dialSeq != seq) {
    routeCheckLog(kDiscardedReading);
    co_return;
  }
  FailureMemory& m = failureMemory();
  const std::optional<QString> node = RemoteConfigService::instance().nodeForEntryIp(*exit);
  // An exit that maps to no node is logged with ours forced false, and stamped under the same rule
  // as _reportForeignRouteIfAny.
  if (!node) {
    if (const auto note = foreignRouteNote(*exit, false, s._lineExitIp)) routeCheckLog(*note);
    if (!s._lineExitIp.isEmpty() && s._lineExitIp != *exit) m._foreignRouteSeenAt = wallNow();
    co_return;
  }
  // An unchanged node and address cause no write.
  if (m._lastGoodNode == *node && m._lastGoodIp == *exit) co_return;
  m._lastGoodNode = *node;
  m._lastGoodIp = *exit;
  try {
    PreferenceStore& prefs = store();
    // Node first, then address: each write completes before the next one is issued.
    co_await prefs.setString(QString::fromLatin1(kLastGoodNodeKey), *node);
    co_await prefs.setString(QString::fromLatin1(kLastGoodIpKey), *exit);
  } catch (...) {
    // Kept in memory; the next detection writes again.
  }
}

// Called with the byte deltas of a usage tick. Received bytes start a queued report flush if one
// is bound. Any traffic confirms an unabandoned device credential once, and arms the last-good
// detection once per dial.
QCoro::Task<void> _recordUsage(std::int64_t totalDelta, std::int64_t receivedDelta) {
  if (receivedDelta > 0) {
    if (const auto& flush = routeCheckCollaborators().flushBlockReports) flush();
  }
  CredentialState& credential = credentialState();
  // Any traffic resets the count of dials made since the credential last carried traffic.
  if (totalDelta > 0 && !credential._deviceUuid.isEmpty() && !credential._deviceUuidAbandoned) {
    credential._dialsSinceUuidTraffic = 0;
    if (!credential._deviceUuidConfirmed) {
      credential._deviceUuidConfirmed = true;
      // The store is resolved now and the write is detached. A failed write is swallowed while the
      // in-memory flag stays set, so it is not retried in this process.
      detach(
          [](PreferenceStore* prefs) -> QCoro::Task<void> {
            try {
              co_await prefs->setBool(QString::fromLatin1(CredentialState::kConfirmedKey), true);
            } catch (...) {
            }
          }(&store()),
          QStringLiteral("usage: confirm the device credential"));
    }
  }
  RouteCheckState& s = routeCheckState();
  // Armed only once per dial, because the per-dial reset clears _lastGoodArmed. Example: traffic
  // at t and again at t+1 s arms once, and the detection fires kLastGoodDelayMs after the first
  // tick.
  if (totalDelta > 0 && !s._lastGoodArmed && lastGoodEnabled()) {
    s._lastGoodArmed = true;
    // Records the dial this detection belongs to, for the check made after the lookup.
    s._lastGoodDialSeq = dialState()._dialSeq;
    s._lastGoodTimer->cancel();
    s._lastGoodTimer->start(kLastGoodDelayMs, [] {
      detach(_detectAndPersistLastGood(), QStringLiteral("usage: last-good detection"));
    });
  }
  co_return;
}

void cancelLastGoodDetection() {
  RouteCheckState& s = routeCheckState();
  s._lastGoodArmed = false;
  s._lastGoodTimer->cancel();
}

// The reset also drops the remembered egress, so the first egress of the new dial is recorded
// rather than reported as a move.
void registerRouteCheckPerDialReset() {
  registerPerDialReset([] {
    routeCheckState()._lastEgressIp.clear();
    udpPathState()._udpPathChecked = false;
    // Pinned and forced-CDN dials included: every dial may arm the detection again.
    cancelLastGoodDetection();
  });
}

void bindRouteChecksIntoPlanner(PlannerCollaborators& c) {
  c.cancelLastGoodDetection = cancelLastGoodDetection;
  c.clearLastIpv6Note = [] { routeCheckState()._lastIpv6Note.clear(); };
  c.startForeignTunnelCheck = [] {
    detach(_reportForeignTunnelIfAny(false), QStringLiteral("route: foreign-tunnel check"));
  };
}

void bindRouteChecksIntoProbe(TunnelProbeCollaborators& c) {
  c.reportIpv6EscapeIfAny = _reportIpv6EscapeIfAny;
  c.reportForeignTunnelIfAny = _reportForeignTunnelIfAny;
  c.reportForeignRouteIfAny = _reportForeignRouteIfAny;
  c.noteEgress = _noteEgress;
  // The UDP check is detached, so the probe never waits on it.
  c.udpPathCheckOnce = [](std::optional<bool> tcpCarrying) {
    detach(_udpPathCheckOnce(tcpCarrying), QStringLiteral("udp: path check"));
  };
}

}  // namespace zorv
