/*
 * Decides whether a connected tunnel actually carries traffic, as the health monitor's probe. Two
 * 204 checks, one to an address target and one to a named host, run side by side. When either
 * answers, a payload download measures real throughput, with an upload check added on CDN dials.
 * When neither answers, the download and the traffic counters decide between keeping and
 * condemning the tunnel. Rates, notes and counters live in one process-wide state whose generation
 * every await is checked against, so results that arrive after a reset are dropped. Collaborators
 * get production defaults on first use, and the planner reads the rate and the markers through the
 * bound callbacks.
 */
#include "app/connection/planner/engine_log_evidence.h"
#include "app/connection/report_queue.h"
#include "app/connection/tunnel_probe.h"

#include "app/config/connect_log.h"
#include "app/config/remote_config_fetch.h"
#include "app/config/remote_config_service.h"
#include "app/config/service_constants.h"
#include "app/connection/endpoints/endpoint_rotator.h"
#include "app/connection/planner/failure_memory.h"
#include "app/connection/planner/planner_state.h"
#include "app/connection/probe_meter.h"
#include "app/connection/route_checks.h"
#include "app/engine/vpn_bridge.h"
#include "platform/core/async.h"
#include "platform/core/clock.h"
#include "platform/core/http_client.h"

#include <QHostAddress>
#include <algorithm>
#include <cmath>

namespace zorv {

namespace {

// Filled with production defaults lazily by tunnelProbeCollaborators.
TunnelProbeCollaborators& collaboratorSlot() {
  static TunnelProbeCollaborators slot;
  return slot;
}

void probeLog(const QString& line) {
  if (const auto& log = tunnelProbeCollaborators().log) {
    log(line);
  } else {
    ConnectLog::add(line);
  }
}

// Monotonic time for durations; wall time, below, for stamps compared across a dial.
std::int64_t mono() {
  return clock().monotonicMs();
}

std::int64_t wallNow() {
  return clock().nowMs();
}

RemoteConfigService& config() {
  return RemoteConfigService::instance();
}

// Converts bytes per second to whole KiB per second. Example: 51200 → "50".
QString kbps(double bytesPerSec) {
  return QString::number(bytesPerSec / 1024.0, 'f', 0);
}

// The note of the last payload failure, cleared when each download starts.
QString noteOrUnknown() {
  const QString& note = tunnelProbeState()._payloadNote;
  return note.isEmpty() ? QStringLiteral("reason unknown") : note;
}

// One HTTP exchange of a check: what arrived, how far it got and how it ended. Never throws.
struct CheckRun {
  // Stays 0 when no head arrived, which is how the callers tell that the server never answered.
  int status = 0;  // 0 while no head arrived
  HttpHeaders headers;
  std::int64_t bytes = 0;
  bool stopped = false;
  std::optional<NetErrorKind> error;
  bool headLate = false;
  std::int64_t startedAt = 0;
  // Falls back to headAt when no Connected stage was reported.
  std::optional<std::int64_t> connectedAt;
  std::optional<std::int64_t> headAt;

  // Header names are matched case-insensitively, and the first match wins.
  std::optional<QByteArray> header(const QByteArray& name) const {
    for (const auto& [k, v] : headers)
      if (k.compare(name, Qt::CaseInsensitive) == 0) return v;
    return std::nullopt;
  }
};

// Runs `request` on `client`, streaming the body and keeping nothing: reading stops once
// `stopAtBytes` arrived. With `headWithinMs`, a head that has not arrived by then from the start
// closes the client. With `closeOnHead`, a head it accepts ends the exchange at once.
QCoro::Task<CheckRun> runCheck(std::shared_ptr<HttpClient> client, HttpRequest request,
                               std::optional<std::int64_t> headWithinMs, std::int64_t stopAtBytes,
                               std::function<bool(int status)> closeOnHead = {}) {
  // Held in a shared pointer so the callbacks, which may outlive this frame, write into the same
  // record. The copy is returned only after the client is closed.
  auto run = std::make_shared<CheckRun>();
  run->startedAt = mono();
  std::weak_ptr<HttpClient> weakClient = client;
  // Redirects are not followed, so a 3xx is reported as its own status.
  request.followRedirects = false;
  request.onStage = [run](HttpStage stage) {
    if (stage == HttpStage::Connected && !run->connectedAt) run->connectedAt = mono();
  };
  request.onHead = [run, weakClient, closeOnHead](const HttpResponse& head) {
    run->status = head.status;
    run->headers = head.headers;
    run->headAt = mono();
    if (!run->connectedAt) run->connectedAt = run->headAt;
    if (closeOnHead && closeOnHead(head.status))
      if (auto c = weakClient.lock()) c->close();
  };
  // Returning false ends the read once the running total reaches stopAtBytes; bytes are counted,
  // not kept. Example: with stopAtBytes 65536 and 16 KiB chunks, reading stops after the fourth
  // chunk.
  request.onChunk = [run, stopAtBytes](const QByteArray& chunk) {
    run->bytes += chunk.size();
    return run->bytes < stopAtBytes;
  };
  Timer headTimer;
  if (headWithinMs) {
    // A negative bound becomes zero. The timer acts only when no head has arrived, and it sets
    // headLate so the error caused by its own close reads as a time-out.
    headTimer.start(std::max<std::int64_t>(*headWithinMs, 0), [run, weakClient] {
      if (run->headAt) return;
      run->headLate = true;
      if (auto c = weakClient.lock()) c->close();
    });
  }
  try {
    const HttpResponse response = co_await client->send(std::move(request));
    run->stopped = response.stopped;
  } catch (const NetError& e) {
    // A close we asked for after the head is how the check ends early, not an error.
    if (!(e.kind() == NetErrorKind::Aborted && run->headAt)) run->error = e.kind();
  } catch (...) {
    // Any other exception is recorded as a protocol error, so runCheck itself never throws.
    run->error = NetErrorKind::Protocol;
  }
  headTimer.cancel();
  // Closed on every path, including after the body was stopped early.
  client->close();
  co_return *run;
}

std::shared_ptr<HttpClient> freshClient(std::int64_t connectTimeoutMs) {
  HttpClientOptions o;
  o.freshConnectionPerCall = true;
  o.connectTimeoutMs = connectTimeoutMs;
  return std::make_shared<HttpClient>(o);
}

// A drain: the status is the answer, the body only goes to waste within a small window.
void makeDrain(HttpRequest& r) {
  r.bodyTimeoutMs = kDrainWindowMs;
  r.bodyDeadlineStops = true;
}

// Expects headLate or an error to be set. A late head takes precedence over the error kind,
// because the close it caused produces an error of its own.
QString downloadErrorNote(const CheckRun& run, std::int64_t ms) {
  const QString after = QStringLiteral(" after %1ms").arg(ms);
  if (run.headLate) return QStringLiteral("timed out") + after;
  switch (*run.error) {
    case NetErrorKind::Lookup:
      return QStringLiteral("name lookup failed") + after;
    case NetErrorKind::Tls:
      return QStringLiteral("TLS handshake failed") + after;
    case NetErrorKind::TimeoutConnect:
    case NetErrorKind::TimeoutHead:
    case NetErrorKind::TimeoutHandshake:
      return QStringLiteral("timed out") + after;
    default:
      return netErrorKindName(*run.error) + after;
  }
}

// Waits at most `ms` for the task, and the outcome is dropped.
QCoro::Task<void> bounded(QCoro::Task<void> task, std::int64_t ms) {
  co_await withTimeout(std::move(task), ms);
}

// Fetches the remote config through the working tunnel within the refresh budget; an exception or
// a time-out counts as a failure. After a reset, the fresh state already has the in-flight flag
// clear, so nothing is written. On success it marks the refresh done, resets the relay failure
// count and passes the new egress address to the egress check.
QCoro::Task<void> refreshThroughTunnel(int generation) {
  TunnelProbeState& s = tunnelProbeState();
  // Copied by value, so a later setTunnelProbeCollaborators does not swap hooks in the middle of a
  // run.
  const TunnelProbeCollaborators c = tunnelProbeCollaborators();
  bool ok = false;
  try {
    ok = co_await withTimeout(c.fetchConfig(kTunnelRefreshBudgetMs), kTunnelRefreshBudgetMs, false);
  } catch (...) {
    ok = false;
  }
  if (s._generation != generation) co_return;
  s._tunnelRefreshInFlight = false;
  if (!ok) co_return;
  s._configRefreshedThroughTunnel = true;
  if (c.resetRelayFailures) c.resetRelayFailures();
  const RemoteConfigService& cfg = config();
  const QString egress = cfg.egressIp;
  probeLog(QStringLiteral("config: refreshed THROUGH the tunnel via %1 (cc=%2 chain=%3%4)")
               .arg(cfg.configSource, cfg.cc.isEmpty() ? QStringLiteral("?") : cfg.cc,
                    cfg.transportChain.join(QLatin1Char('>')),
                    egress.isEmpty() ? QString() : QStringLiteral(" egress=") + egress));
  if (c.noteEgress) c.noteEgress(egress);
}

void startUdpPathCheck(const TunnelProbeCollaborators& c, std::optional<bool> tcpCarrying) {
  if (c.udpPathCheckOnce) c.udpPathCheckOnce(tcpCarrying);
}

// Bounded so a slow engine read cannot hold the probe past kEngineEvidenceBoundMs.
QCoro::Task<void> learnEngineEvidence(const TunnelProbeCollaborators& c) {
  if (c.learnDeadEntryIpsFromEngine)
    co_await bounded(c.learnDeadEntryIpsFromEngine(), kEngineEvidenceBoundMs);
}

}  // namespace

// Each empty hook gets its production default, and the route hooks come from
// bindRouteChecksIntoProbe. Hooks the caller set are kept as they are.
void setTunnelProbeCollaborators(TunnelProbeCollaborators c) {
  if (!c.rememberGoodTransport) c.rememberGoodTransport = [] { _rememberGoodTransport(_activeTransport()); };
  if (!c.resetTransportChain) c.resetTransportChain = [] { _resetTransportChain(false); };
  if (!c.resetRelayFailures) c.resetRelayFailures = [] { dialState()._configFetchFailures = 0; };
  if (!c.entryPool)
    c.entryPool = [](const QString& nodeId) {
      return resolveEntryPool(nodeId, [](const QString& id) { return config().entryIpsFor(id); });
    };
  if (!c.fetchConfig)
    c.fetchConfig = [](std::int64_t budgetMs) { return RemoteConfigFetch::instance().fetch(budgetMs); };
  TunnelProbeCollaborators routes;
  bindRouteChecksIntoProbe(routes);
  if (!c.reportIpv6EscapeIfAny) c.reportIpv6EscapeIfAny = routes.reportIpv6EscapeIfAny;
  if (!c.reportForeignTunnelIfAny) c.reportForeignTunnelIfAny = routes.reportForeignTunnelIfAny;
  if (!c.reportForeignRouteIfAny) c.reportForeignRouteIfAny = routes.reportForeignRouteIfAny;
  if (!c.noteEgress) c.noteEgress = routes.noteEgress;
  if (!c.udpPathCheckOnce) c.udpPathCheckOnce = routes.udpPathCheckOnce;
  if (!c.reportTransportSuccess) c.reportTransportSuccess = _reportTransportSuccess;
  if (!c.learnDeadEntryIpsFromEngine) c.learnDeadEntryIpsFromEngine = _learnDeadEntryIpsFromEngine;
  if (!c.liveEngineDeadIps) c.liveEngineDeadIps = _liveEngineDeadIps;
  collaboratorSlot() = std::move(c);
}

const TunnelProbeCollaborators& tunnelProbeCollaborators() {
  // The first call fills in defaults once, unless a set with fetchConfig was already installed.
  static const bool once = [] {
    if (!collaboratorSlot().fetchConfig) setTunnelProbeCollaborators(collaboratorSlot());
    return true;
  }();
  (void)once;
  return collaboratorSlot();
}

TunnelProbeState& tunnelProbeState() {
  static TunnelProbeState state;
  return state;
}

// Every field goes back to its default and the generation moves one step forward, so probes and
// downloads still in flight see that they are stale.
void TunnelProbeState::resetForTesting() {
  TunnelProbeState& s = tunnelProbeState();
  const int next = s._generation + 1;
  s = TunnelProbeState{};
  s._generation = next;
}

// Each dial starts unthrottled, with no passes, no never-entered streak, no speed verdict and a
// zero rate. The degraded counters are not touched here; the planner resets escalations through
// its own callback.
void registerTunnelProbePerDialReset() {
  registerPerDialReset([] {
    TunnelProbeState& s = tunnelProbeState();
    s._payloadVerifiedAt.reset();
    s._payloadPasses = 0;
    s._neverEnteredStreak = 0;
    s._lastCondemnWasSpeed = false;
    s._payloadRate = 0.0;
  });
}

void bindTunnelProbeIntoPlanner(PlannerCollaborators& c) {
  c.payloadRate = [] { return tunnelProbeState()._payloadRate; };
  c.degradedFloor = [] {
    const auto& nominal = tunnelProbeCollaborators().nominalDownlinkMbps;
    // No nominal downlink gives the minimum floor.
    return _degradedBytesPerSec(nominal ? nominal() : std::nullopt);
  };
  c.resetDegradedEscalations = [] { tunnelProbeState()._degradedEscalations = 0; };
  c.lastCondemnWasSpeed = [] { return tunnelProbeState()._lastCondemnWasSpeed; };
  c.clearConnectMarkers = [] {
    TunnelProbeState& s = tunnelProbeState();
    s._splitVerdictLogged = false;
    s._noAnswerLogged = false;
  };
  c.clearConfigRefreshedThroughTunnel = [] { tunnelProbeState()._configRefreshedThroughTunnel = false; };
}

QString nameCheckUrl() {
  return QStringLiteral("http://") + service::nameCheckHost() + QStringLiteral("/generate_204");
}

QString payloadDownloadUrl() {
  return QStringLiteral("https://") + config().payloadProbeHost + QStringLiteral("/speed/down?bytes=") +
         QString::number(kDownloadAskBytes);
}

QString payloadUploadUrl() {
  return QStringLiteral("https://") + config().payloadProbeHost + QStringLiteral("/speed/up");
}

// The shorter throttle applies while the dial is younger than the settled age, when the tunnel was
// adopted (startedAt 0), or with fewer than kSettledPasses passes. Only a settled tunnel gets the
// longer throttle.
std::int64_t _payloadThrottle() {
  const std::int64_t startedAt = dialState()._dialStartedAt;
  if (startedAt == 0 || wallNow() - startedAt < kSettledTunnelAgeMs ||
      tunnelProbeState()._payloadPasses < kSettledPasses)
    return kPayloadThrottleMs;
  return kSettledPayloadThrottleMs;
}

// A quarter of the nominal downlink in bytes per second, clamped between the minimum and the cap.
// Example: 100 Mbps → 12.5e6 B/s, whose quarter is 3.125e6, then clamped. A missing, NaN or
// infinite value takes the minimum.
double _degradedBytesPerSec(std::optional<double> nominalDownlinkMbps) {
  if (!nominalDownlinkMbps || !std::isfinite(*nominalDownlinkMbps)) return kDegradedFloorMin;
  const double quarter = *nominalDownlinkMbps * 1'000'000 / 8 / 4;
  return std::max(std::min(quarter, kDegradedFloorCap), kDegradedFloorMin);
}

// A tunnel adopted at launch, with startedAt 0, never gets the grace.
bool _withinColdStartGrace() {
  const std::int64_t startedAt = dialState()._dialStartedAt;
  return startedAt != 0 && wallNow() - startedAt < kColdStartGraceMs;
}

QString _sinceDial() {
  const std::int64_t startedAt = dialState()._dialStartedAt;
  if (startedAt == 0)
    return QStringLiteral("age unknown (tunnel adopted at launch, not dialed by this process)");
  return QStringLiteral("%1s after dial").arg((wallNow() - startedAt) / 1000);
}

// True only when every address of a non-empty pool is among the engine's dead ones, so an empty
// pool never cuts the grace.
bool cutColdStartGrace(const QSet<QString>& dead, const QStringList& pool) {
  if (pool.isEmpty()) return false;
  return std::all_of(pool.begin(), pool.end(), [&](const QString& a) { return dead.contains(a); });
}

// True only for a 204. Redirects, other statuses and errors all count as no answer, and any body
// is drained up to kDrainCapBytes.
QCoro::Task<bool> hit(QString url) {
  ProbeRxMeter::instance().charge(ProbeRxMeter::kHttp204Check);
  HttpRequest r;
  r.url = QUrl(url);
  r.headTimeoutMs = kHit204TimeoutMs;
  makeDrain(r);
  const CheckRun run =
      co_await runCheck(freshClient(kHit204TimeoutMs), std::move(r), std::nullopt, kDrainCapBytes);
  co_return run.status == 204;
}

// Returns whether the tunnel carries. It is true for enough bytes, or for any non-200 head, since
// that reply came back through the tunnel. It is false for no head, an error during a 200 body, or
// a short body. It also leaves _payloadRate and _payloadNote behind. A newer download or a reset
// makes this call return false and write nothing after the await.
QCoro::Task<bool> _payloadArrivesVia(std::optional<QString> pinnedAddress) {
  TunnelProbeState& s = tunnelProbeState();
  const int generation = s._generation;
  // The token lets _payloadArrives retire a download it gave up on.
  const std::uint64_t token = ++s._downloadToken;
  auto current = [&s, generation, token] { return s._generation == generation && s._downloadToken == token; };
  s._payloadNote.clear();
  ProbeRxMeter::instance().charge(ProbeRxMeter::kDownload64KiB);

  auto client = freshClient(kDownloadBudgetMs);
  // Kept as a weak reference, so the rescue can close a download it abandoned.
  s._downloadClient = client;
  HttpRequest r;
  r.url = QUrl(payloadDownloadUrl());
  const QString host = r.url.host();
  if (pinnedAddress) r.pinnedAddress = QHostAddress(*pinnedAddress);
  r.bodyTimeoutMs = kDownloadBudgetMs;
  r.bodyDeadlineStops = true;
  // A non-200 head closes the client at once, because its status is already the answer.
  const CheckRun run = co_await runCheck(client, std::move(r), kDownloadBudgetMs, kDownloadEnoughBytes,
                                         [](int status) { return status != 200; });
  if (!current()) co_return false;

  const std::int64_t now = mono();
  const std::int64_t ms = now - run.startedAt;
  // A close after a 200 head ends without an error, by runCheck's rule, so an error here means the
  // body itself failed.
  if (!run.headAt || (run.error && run.status == 200)) {
    s._payloadRate = 0;
    s._payloadNote = downloadErrorNote(run, ms);
    co_return false;
  }
  // Any non-200 reply counts as carrying and returns true, with a rate of 0; the note records the
  // status.
  if (run.status != 200) {
    s._payloadNote = QStringLiteral("HTTP %1 from %2").arg(run.status).arg(host);
    s._payloadRate = 0;
    co_return true;
  }
  const std::int64_t bodyMs = now - *run.headAt;
  // The rate counts from the head, not from the start, so connect and TLS time do not lower it.
  // Example: 65536 bytes in 500 ms → 131072 B/s, logged as 128 KB/s.
  s._payloadRate = bodyMs > 0 ? static_cast<double>(run.bytes) * 1000.0 / static_cast<double>(bodyMs) : 0;
  if (run.bytes >= kDownloadEnoughBytes) co_return true;
  const std::int64_t connectMs = run.connectedAt.value_or(now) - run.startedAt;
  const QString tail = QStringLiteral(" at %1/%2 B in %3ms (connect %4ms)")
                           .arg(run.bytes)
                           .arg(kDownloadEnoughBytes)
                           .arg(ms)
                           .arg(connectMs);
  // Stopped means the body deadline ended the read. Otherwise the server closed the stream before
  // enough bytes arrived.
  if (run.stopped) {
    s._payloadNote = QStringLiteral("out of budget after %1/%2 B in %3ms (connect %4ms)")
                         .arg(run.bytes)
                         .arg(kDownloadEnoughBytes)
                         .arg(ms)
                         .arg(connectMs);
  } else {
    s._payloadNote = QStringLiteral("stream ended early") + tail;
  }
  co_return false;
}

// Only a name-lookup failure earns the pinned rescue. Each CDN probe address is tried in order,
// pinned so no resolver is needed, and all attempts share one budget. The first true wins and a
// false moves on to the next address. A time-out, or a budget already spent, ends the rescue with
// false.
QCoro::Task<bool> _payloadArrives() {
  TunnelProbeState& s = tunnelProbeState();
  const int generation = s._generation;
  if (co_await _payloadArrivesVia(std::nullopt)) co_return true;
  if (s._generation != generation) co_return false;
  if (!s._payloadNote.startsWith(QLatin1String("name lookup failed"))) co_return false;
  const std::int64_t deadline = mono() + kPinnedRescueBudgetMs;
  for (const QString& address : config().cdnProbeAddresses()) {
    const std::int64_t remaining = deadline - mono();
    if (remaining <= 0) {
      probeLog(
          QStringLiteral("probe: out of budget for a pinned retry — the remaining addresses were not tried"));
      co_return false;
    }
    probeLog(
        QStringLiteral("probe: the payload host would not resolve — retrying it pinned to %1, which needs no "
                       "resolver")
            .arg(address));
    // Each attempt gets whatever budget remains, not a fresh one.
    const std::optional<bool> ok = co_await withTimeout(
        [](QString pinned) -> QCoro::Task<std::optional<bool>> {
          co_return co_await _payloadArrivesVia(pinned);
        }(address),
        remaining, std::optional<bool>{});
    if (s._generation != generation) co_return false;
    if (!ok) {
      // The bound does not stop the download: retire it so it writes nothing, then cut it off.
      ++s._downloadToken;
      if (auto client = s._downloadClient.lock()) client->close();
      probeLog(QStringLiteral("probe: the pinned retry to %1 ran out the rescue budget").arg(address));
      co_return false;
    }
    if (*ok) co_return true;
  }
  co_return false;
}

// Posts kUploadBytes and returns nothing on a pass, or else a reason. A pass needs a 2xx,
// x-upload-protocol exactly "2", and x-upload-bytes equal to the size sent. A 404 or 405 means the
// origin lacks the endpoint and also counts as a pass.
QCoro::Task<std::optional<QString>> _uploadCheck() {
  ProbeRxMeter::instance().charge(ProbeRxMeter::kUploadCheck);
  HttpRequest r;
  r.method = "POST";
  r.url = QUrl(payloadUploadUrl());
  r.headers = {{"content-type", "application/octet-stream"},
               {"content-length", QByteArray::number(kUploadBytes)},
               {"cache-control", "no-store"}};
  r.body = QByteArray(kUploadBytes, 'A');
  makeDrain(r);
  const CheckRun run =
      co_await runCheck(freshClient(kUploadBudgetMs), std::move(r), kUploadBudgetMs, kDrainCapBytes);
  if (!run.headAt) {
    // With no head, a late head reads as a head time-out; otherwise the recorded error is
    // reported.
    const QString kind =
        run.headLate ? netErrorKindName(NetErrorKind::TimeoutHead) : netErrorKindName(*run.error);
    co_return QStringLiteral("%1 after %2ms").arg(kind).arg(mono() - run.startedAt);
  }
  if (run.status == 404 || run.status == 405) {
    probeLog(QStringLiteral(
                 "probe: the upload check did not run — %1 does not implement /speed/up (HTTP %2). That "
                 "is a fact about the origin, not about this tunnel, so it is not held against it.")
                 .arg(config().payloadProbeHost)
                 .arg(run.status));
    co_return std::nullopt;
  }
  if (run.status < 200 || run.status > 299) co_return QStringLiteral("HTTP %1").arg(run.status);
  auto shown = [](const std::optional<QByteArray>& v) {
    return v ? QString::fromLatin1(*v) : QStringLiteral("(absent)");
  };
  const auto protocol = run.header("x-upload-protocol");
  if (protocol != QByteArray("2")) co_return QStringLiteral("x-upload-protocol: ") + shown(protocol);
  const auto received = run.header("x-upload-bytes");
  bool parsed = false;
  const qlonglong count = received ? received->trimmed().toLongLong(&parsed) : 0;
  if (!parsed || count != kUploadBytes) co_return QStringLiteral("x-upload-bytes: ") + shown(received);
  co_return std::nullopt;
}

QCoro::Task<bool> _uploadPayloadArrives() {
  const std::optional<QString> why = co_await _uploadCheck();
  co_return !why;
}

// Returns false only to condemn the tunnel. If either 204 answers, the payload leg decides, with
// the cold-start grace, a two-strike speed floor and the CDN upload check. If neither answers, the
// payload leg is tried anyway. A failure then keeps the tunnel when the resolver failed, or when
// the requests never entered the tunnel up to twice in a row.
QCoro::Task<bool> _tunnelProbe() {
  TunnelProbeState& s = tunnelProbeState();
  const int generation = s._generation;
  const TunnelProbeCollaborators c = tunnelProbeCollaborators();
  auto stale = [&s, generation] { return s._generation != generation; };
  auto condemn = [&s](const QString& line) {
    s._lastCondemnWasSpeed = false;
    probeLog(line);
  };

  TunnelCounters& counters = TunnelCounters::instance();
  // The counters are read before the checks, so the never-entered verdict covers only this probe's
  // window.
  const std::int64_t uplinkBefore = counters.uplink();
  const std::optional<std::int64_t> tickBefore = counters.lastTick();

  // Both checks start before either is awaited, so they run side by side.
  Deferred<bool> addressCheck = share(hit(config().healthProbeUrl));
  Deferred<bool> nameCheck = share(hit(nameCheckUrl()));
  const bool addressOk = co_await addressCheck;
  const bool nameOk = co_await nameCheck;
  // A reset during any await returns true, so a stale probe never condemns.
  if (stale()) co_return true;
  const bool anyOk = addressOk || nameOk;

  if (anyOk && c.reportIpv6EscapeIfAny) {
    co_await bounded(c.reportIpv6EscapeIfAny(s._tunnelBridge), kIpv6CheckBoundMs);
    if (stale()) co_return true;
  }
  // Logged once per connect, until the planner's clearConnectMarkers runs.
  if (!s._splitVerdictLogged && addressOk != nameOk) {
    s._splitVerdictLogged = true;
    probeLog(
        addressOk
            ? QStringLiteral(
                  "probe: this sample — the address target answered, the name did not. The tunnel carries "
                  "and "
                  "name resolution through it did not, so a failover would hand the next transport the same "
                  "resolver. One sample, on this network.")
            : QStringLiteral("probe: this sample — the named target answered, the address did not. The name "
                             "is doing the "
                             "work here. One sample, on this network: it does not establish that the address "
                             "is blocked, "
                             "and on 2026-09-01 the same split on a Krasnodar line was transient while the "
                             "address was the "
                             "only one reachable directly."));
  }

  if (anyOk) {
    if (!config().deadTunnelFailover) co_return true;
    // A recent pass skips the payload leg, with a throttle that depends on the tunnel's age and
    // pass count.
    if (s._payloadVerifiedAt && wallNow() - *s._payloadVerifiedAt < _payloadThrottle()) co_return true;
    bool ok = co_await _payloadArrives();
    if (stale()) co_return true;
    if (!ok) {
      if (_withinColdStartGrace()) {
        co_await learnEngineEvidence(c);
        if (stale()) co_return true;
        // Duplicates are dropped while keeping order, so the count logged is of distinct
        // addresses.
        const QStringList poolList = c.entryPool(dialState()._dialedNodeId);
        QStringList pool;
        for (const QString& a : poolList)
          if (!pool.contains(a)) pool << a;
        const QSet<QString> dead = c.liveEngineDeadIps ? c.liveEngineDeadIps() : QSet<QString>{};
        if (cutColdStartGrace(dead, pool)) {
          probeLog(
              QStringLiteral("probe: cutting the 14s grace short — the engine has already failed every live "
                             "endpoint of this node (%1/%1); waiting cannot help")
                  .arg(pool.size()));
        } else {
          probeLog(QStringLiteral(
                       "probe: no payload yet %1 (%2) — inside the 14s cold-start grace, not failing over")
                       .arg(_sinceDial(), noteOrUnknown()));
          co_return true;
        }
      }
      condemn(QStringLiteral("probe: CONDEMNED %1 — %2").arg(_sinceDial(), noteOrUnknown()));
      co_await learnEngineEvidence(c);
      co_return false;
    }

    const double floor = _degradedBytesPerSec(c.nominalDownlinkMbps ? c.nominalDownlinkMbps() : std::nullopt);
    // A zero rate is never degraded. The first slow sample logs and keeps the tunnel. A second
    // escalates only while the chain has an untried member and escalations are below the maximum.
    // Otherwise the slow tunnel falls through and passes, with its strike still set.
    const bool degraded = s._payloadRate > 0 && s._payloadRate < floor;
    const QString floorKb = QString::number(static_cast<std::int64_t>(floor) / 1024);
    if (!degraded) {
      s._degradedStrikes = 0;
    } else if (s._degradedStrikes == 0) {
      s._degradedStrikes = 1;
      probeLog(
          QStringLiteral("probe: %1 KB/s is below the %2 KB/s floor — one sample is noise, watching the next "
                         "one before escalating")
              .arg(kbps(s._payloadRate), floorKb));
      co_return true;
    } else if (c.chainHasUntriedMember && c.chainHasUntriedMember() &&
               s._degradedEscalations < kMaxDegradedEscalations) {
      s._degradedStrikes = 0;
      ++s._degradedEscalations;
      s._lastCondemnWasSpeed = true;
      probeLog(QStringLiteral("probe: DEGRADED %1 KB/s (<%2 KB/s) — escalating, chain has untried members")
                   .arg(kbps(s._payloadRate), floorKb));
      co_return false;
    }

    // Only dials through a CDN host also check upload.
    if (dialState()._dialedCdnHost) {
      const std::optional<QString> why = co_await _uploadCheck();
      if (stale()) co_return true;
      if (why) {
        condemn(QStringLiteral("probe: CONDEMNED %1 — upload check failed (%2)").arg(_sinceDial(), *why));
        co_return false;
      }
    }

    // A pass stamps the throttle, starts the UDP check with no TCP verdict and counts the pass. It
    // reports success, and remembers the transport only for a tunnel this process dialed.
    s._payloadVerifiedAt = wallNow();
    startUdpPathCheck(c, std::nullopt);
    ++s._payloadPasses;
    if (c.reportTransportSuccess) c.reportTransportSuccess();
    if (dialState()._dialStartedAt != 0) c.rememberGoodTransport();
    // The refresh through the tunnel is detached, and is not started again while one is in flight
    // or after one has succeeded.
    if (!s._configRefreshedThroughTunnel && !s._tunnelRefreshInFlight) {
      s._tunnelRefreshInFlight = true;
      detach(refreshThroughTunnel(generation), QStringLiteral("probe: config refresh through the tunnel"));
    }
    c.resetTransportChain();
    co_return true;
  }

  // Neither 204 answered. Inside the grace, the pass count is zeroed and the tunnel kept.
  if (_withinColdStartGrace()) {
    s._payloadPasses = 0;
    probeLog(QStringLiteral("probe: not live yet %1 — inside the 14s cold-start grace, not failing over")
                 .arg(_sinceDial()));
    co_return true;
  }
  if (!s._noAnswerLogged) {
    s._noAnswerLogged = true;
    probeLog(
        QStringLiteral("probe: the 204 endpoints did not answer — checking real payload before condemning "
                       "anything (they are blockable, our own path is not)"));
  }
  // A failed 204 round restarts the count of settled passes, so the shorter payload throttle
  // applies again.
  s._payloadPasses = 0;
  co_await learnEngineEvidence(c);
  if (stale()) co_return true;
  const bool ok = co_await _payloadArrives();
  if (stale()) co_return true;
  if (ok) {
    probeLog(QStringLiteral(
        "probe: the 204 endpoints are unreachable but this tunnel is carrying real payload — keeping it"));
    s._payloadVerifiedAt = wallNow();
    startUdpPathCheck(c, true);
    co_return true;
  }

  const std::optional<QString> verdict = probeNeverEnteredTunnel(
      counters.lastTick(), tickBefore, counters.uplink(), uplinkBefore, counters.sawLiveUplink());
  // The one verdict that measured something: the requests never entered the tunnel.
  static const QString neverEntered = *probeNeverEnteredTunnel(1, 0, 0, 0, true);
  // Any other verdict is logged and stamps an unmeasured probe. No verdict at all clears that
  // stamp and resets the never-entered streak.
  const bool unmeasured = verdict && *verdict != neverEntered;
  const bool didNotEnter = verdict && !unmeasured;
  FailureMemory& memory = failureMemory();
  if (unmeasured) {
    probeLog(*verdict);
    memory._unmeasuredProbeAt = wallNow();
  } else if (didNotEnter) {
    probeLog(*verdict);
    memory._foreignRouteSeenAt = wallNow();
  } else {
    memory._unmeasuredProbeAt.reset();
    s._neverEnteredStreak = 0;
  }

  // Both route checks run side by side, each bounded; their findings may stamp the failure memory
  // before the decisions below.
  QList<Deferred<void>> routeChecks;
  if (c.reportForeignTunnelIfAny)
    routeChecks << share(bounded(c.reportForeignTunnelIfAny(true), kRouteCheckBoundMs));
  if (c.reportForeignRouteIfAny)
    routeChecks << share(bounded(c.reportForeignRouteIfAny(), kRouteCheckBoundMs));
  for (const Deferred<void>& check : routeChecks) co_await check;
  if (stale()) co_return true;
  // The payload did not arrive, so the UDP check is told that TCP did not carry.
  startUdpPathCheck(c, false);

  // A resolver failure keeps the tunnel on every repeat, with no streak limit.
  if (s._payloadNote.startsWith(QLatin1String("name lookup failed"))) {
    probeLog(QStringLiteral(
                 "probe: %1 %2 — and that is a RESOLVER failure, not a transport one: the payload leg "
                 "asks for a host name. Keeping this tunnel; failing over would hand the next transport "
                 "the same broken resolver.")
                 .arg(s._payloadNote, _sinceDial()));
    co_return true;
  }
  if (didNotEnter) {
    // The tunnel is kept twice in a row, and the third consecutive never-entered probe condemns
    // it. Example: streak 0 → 1 keep, 1 → 2 keep, then at 2 it falls through to condemn.
    if (s._neverEnteredStreak < 2) {
      const int n = ++s._neverEnteredStreak;
      probeLog(QStringLiteral(
                   "probe: %1 %2 — and this device sent NOTHING through the tunnel while that ran, so the "
                   "failure is not about this transport. Keeping the tunnel (%3/2): failing over would "
                   "hand the next one the same route.")
                   .arg(noteOrUnknown(), _sinceDial())
                   .arg(n));
      co_return true;
    }
    probeLog(QStringLiteral(
        "probe: …and that is the 3th probe in a row that never entered the tunnel. Whatever owns "
        "this route is not going away, so holding here would strand this device on a tunnel "
        "nothing can reach. Failing over without blaming a transport."));
  }
  // condemn clears the speed mark, so the planner does not read this as a slow-tunnel failure.
  condemn(QStringLiteral("probe: CONDEMNED %1 — %2").arg(_sinceDial(), noteOrUnknown()));
  co_return false;
}

}  // namespace zorv
