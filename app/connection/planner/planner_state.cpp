/*
 * Keeps the dial planner's process-wide state in function-local statics built on first use: the
 * dial state, the failure memory, the registered per-dial resets and the collaborator table. The
 * table starts as production defaults, and setPlannerCollaborators replaces it whole, refilling
 * every empty member that has a default, so a partial binding keeps the rest wired. Log, mark and
 * preferences fall back to ConnectLog and the global preference store when left unbound.
 * resetPerDialState clears the dial's choice fields, then calls the tunnel counters, the last-good
 * detection and the registered resets, in that order. The time views compare clock().nowMs()
 * against fixed windows of 12 hours and 10 minutes.
 */
#include "app/connection/planner/planner_state.h"

#include "app/config/connect_log.h"
#include "app/config/device_session.h"
#include "app/config/remote_config_fetch.h"
#include "app/connection/network_monitor.h"
#include "app/connection/probe_meter.h"
#include "app/config/remote_config_service.h"
#include "app/connection/planner/cdn_choice.h"
#include "app/connection/planner/engine_log_evidence.h"
#include "app/connection/planner/planner_collaborators.h"
#include "app/connection/planner/transport_chain.h"
#include "app/connection/planner/tunnel_resolvers.h"
#include "app/connection/report_queue.h"
#include "platform/core/clock.h"
#include "platform/core/preference_store.h"

#include <memory>
#include <vector>

namespace zorv {

namespace {
// 12 hours is 43,200,000 ms; the LL keeps the product in 64 bits.
constexpr std::int64_t kRememberedTransportMs = 12LL * 3600 * 1000;
// 10 minutes is 600,000 ms.
constexpr std::int64_t kFailedLeadMs = 10LL * 60 * 1000;

// Held behind a unique_ptr so resetForTesting can swap in a default-built object in one
// assignment.
std::unique_ptr<DialState>& dialSlot() {
  static std::unique_ptr<DialState> slot = std::make_unique<DialState>();
  return slot;
}
std::unique_ptr<FailureMemory>& memorySlot() {
  static std::unique_ptr<FailureMemory> slot = std::make_unique<FailureMemory>();
  return slot;
}
// Registrations build up for the life of the process; only DialState::resetForTesting empties this
// list.
std::vector<PerDialReset>& perDialResets() {
  static std::vector<PerDialReset> resets;
  return resets;
}
// The planner's own rules of lead, chain, CDN and base link, for members left empty.
void bindPlannerRules(PlannerCollaborators& c) {
  // Each member is filled only when empty, so a double the caller bound is kept.
  if (!c.leadCandidate) c.leadCandidate = leadCandidate;
  if (!c.serverLeadRoute) c.serverLeadRoute = serverLeadRoute;
  if (!c.orderChainForDevice) c.orderChainForDevice = orderChainForDevice;
  if (!c.dialStepFor) c.dialStepFor = dialStepFor;
  if (!c.narrowProbeCandidate) c.narrowProbeCandidate = narrowProbeCandidate;
  if (!c.canBuildTransport)
    c.canBuildTransport = [](const QString& t, const QString& node, bool ignore, bool quiet) {
      return _canBuildTransport(t, node, ignore, quiet);
    };
  if (!c.transportEndpointReady) c.transportEndpointReady = _transportEndpointReady;
  if (!c.udpPrimaryDial) c.udpPrimaryDial = _udpPrimaryDial;
  if (!c.pickCdnLink) c.pickCdnLink = _pickCdnLink;
  if (!c.cdnLinkWithDeviceUuid) c.cdnLinkWithDeviceUuid = _cdnLinkWithDeviceUuid;
  if (!c.regionCdnLink) c.regionCdnLink = _regionCdnLink;
  if (!c.crossTransportGroupActive) c.crossTransportGroupActive = _crossTransportGroupActive;
  if (!c.baseLinkFor) c.baseLinkFor = [](const QString& id, bool quiet) { return _baseLinkFor(id, quiet); };
  if (!c.rotateFingerprint) c.rotateFingerprint = _rotateFingerprint;
}

// The evidence modules: the report queue and the engine-log evidence, for members left empty.
void bindEvidence(PlannerCollaborators& c) {
  if (!c.queueBlockReport) c.queueBlockReport = _queueBlockReport;
  if (!c.clearTransportOkGroupNoted) c.clearTransportOkGroupNoted = clearTransportOkGroupNoted;
  if (!c.voidEngineEvidence) c.voidEngineEvidence = voidEngineLogEvidence;
  if (!c.clearEngineDialFailures) c.clearEngineDialFailures = clearEngineDialFailures;
  if (!c.learnDeadEntryIpsFromEngine) c.learnDeadEntryIpsFromEngine = _learnDeadEntryIpsFromEngine;
}

// Members left empty take the production modules that exist: the configuration fetch, the
// device id, the device credential state, the tunnel counters, the network digest and the
// planner's own rules.
PlannerCollaborators withProductionDefaults(PlannerCollaborators c) {
  bindPlannerRules(c);
  bindEvidence(c);
  // The lambdas look the singletons up when called, not when bound, so building the defaults does
  // not create them.
  if (!c.fetchConfig)
    c.fetchConfig = [](std::int64_t budgetMs) { return RemoteConfigFetch::instance().fetch(budgetMs); };
  if (!c.deviceId) c.deviceId = [] { return _ensureDeviceIdCached(); };
  if (!c.deviceUuid) c.deviceUuid = [] { return credentialState()._deviceUuid; };
  if (!c.readUuidTrial)
    c.readUuidTrial = [] {
      return std::make_pair(credentialState()._deviceUuidAbandoned, credentialState()._dialsSinceUuidTraffic);
    };
  if (!c.writeUuidTrial)
    c.writeUuidTrial = [](bool abandoned, int dials) {
      credentialState()._deviceUuidAbandoned = abandoned;
      credentialState()._dialsSinceUuidTraffic = dials;
    };
  if (!c.forgetLiveUplink) c.forgetLiveUplink = [] { TunnelCounters::instance().forgetLiveUplink(); };
  if (!c.currentDigest) c.currentDigest = [] { return PollingNetworkMonitor::currentDigest(); };
  // Turning the list into a set drops duplicates and order; an empty set means no narrowing is
  // known.
  if (!c.narrowedReadyTransports)
    c.narrowedReadyTransports = [] {
      const QStringList ready = _narrowedReadyTransports();
      return QSet<QString>(ready.begin(), ready.end());
    };
  return c;
}

// The first call builds the production table; setPlannerCollaborators overwrites it afterwards.
PlannerCollaborators& collaboratorSlot() {
  static PlannerCollaborators c = withProductionDefaults({});
  return c;
}
}  // namespace

// Also drops every registered per-dial reset, so a test starts with none.
void DialState::resetForTesting() {
  dialSlot() = std::make_unique<DialState>();
  perDialResets().clear();
  ++generation;
}

DialState& dialState() {
  return *dialSlot();
}

void FailureMemory::resetForTesting() {
  memorySlot() = std::make_unique<FailureMemory>();
}

FailureMemory& failureMemory() {
  return *memorySlot();
}

// Defaults are applied again, so passing an empty member brings back the production one rather
// than unbinding it; members with no default here (cancelLastGoodDetection, log, mark,
// preferences) stay empty.
void setPlannerCollaborators(PlannerCollaborators collaborators) {
  collaboratorSlot() = withProductionDefaults(std::move(collaborators));
}

const PlannerCollaborators& plannerCollaborators() {
  return collaboratorSlot();
}

void plannerLog(const QString& line) {
  // An empty log member routes the line to ConnectLog.
  if (const auto& log = plannerCollaborators().log) {
    log(line);
  } else {
    ConnectLog::add(line);
  }
}

void plannerMark(const QString& title) {
  if (const auto& mark = plannerCollaborators().mark) {
    mark(title);
  } else {
    ConnectLog::mark(title);
  }
}

PreferenceStore& plannerPreferences() {
  PreferenceStore* p = plannerCollaborators().preferences;
  // A null preferences pointer means the process-wide store.
  return p ? *p : preferences();
}

void registerPerDialReset(PerDialReset reset) {
  perDialResets().push_back(std::move(reset));
}

void resetPerDialState() {
  // Only the choice fields are cleared; _dialSeq, _chainTried, _chainCycles, _dialedLeadKey,
  // _forceChainEscalation, _configAwaited and the timestamps carry over from one dial to the next.
  DialState& d = dialState();
  d._dialedNodeId.clear();
  // reset() makes these null rather than empty, the state that means this dial has not set them
  // yet.
  d._dialedEntryIp.reset();
  d._dialedEntryNode.reset();
  d._dialedCdnHost.reset();
  d._dialedCdnEndpoint.reset();
  d._dialedTransport.clear();
  d._dialedTransportIp.clear();
  d._dialPinned = false;
  d._lastChainPick.clear();
  d._dialIsNarrowProbe = false;
  // Written by the options resolver; a staging that fails before it runs must not inherit the
  // previous dial's mark.
  d._udpPrimary = false;
  // Filled once the node is known; a dial that returns earlier names no route addresses.
  d._dialedRouteIps.clear();
  // Both go through the bound check; cancelLastGoodDetection has no production default, so this
  // throws StateError until the composition root binds it.
  ZORV_PLANNER_CALL(forgetLiveUplink)();
  ZORV_PLANNER_CALL(cancelLastGoodDetection)();
  // A copy: a callback may register another one.
  const std::vector<PerDialReset> resets = perDialResets();
  for (const PerDialReset& reset : resets) reset();
}

// The entry is still dead at exactly its end and is removed only once the time passes it: with
// until 1000, now 1000 gives true and now 1001 removes the entry and gives false.
bool _transportRecentlyDead(const QString& transport, std::optional<std::int64_t> now) {
  FailureMemory& m = failureMemory();
  const std::int64_t* until = m._transportDeadUntil.get(transport);
  if (!until) return false;
  if (now.value_or(clock().nowMs()) > *until) {
    m._transportDeadUntil.remove(transport);
    return false;
  }
  return true;
}

QSet<QString> recentlyDeadTransports() {
  // The test removes expired entries, so walk a copy of the keys.
  const std::vector<QString> keys = failureMemory()._transportDeadUntil.keys();
  // One timestamp for every key, so all transports are judged at the same instant.
  const std::int64_t now = clock().nowMs();
  QSet<QString> dead;
  for (const QString& t : keys)
    if (_transportRecentlyDead(t, now)) dead.insert(t);
  return dead;
}

// "reality" is never reported as remembered, and neither is an entry with no timestamp.
QString rememberedGoodTransport() {
  const FailureMemory& m = failureMemory();
  if (m._lastGoodTransport.isEmpty() || m._lastGoodTransport == QLatin1String("reality")) return QString();
  // The age test is >=, so an entry exactly 12 hours old is already forgotten.
  if (!m._lastGoodTransportAt || clock().nowMs() - *m._lastGoodTransportAt >= kRememberedTransportMs)
    return QString();
  return m._lastGoodTransport;
}

// Same 12-hour window as rememberedGoodTransport, but "reality" counts here as a remembered
// transport.
bool deviceRemembersATransport(std::optional<std::int64_t> at, const QString& transport) {
  return !transport.isEmpty() && at && clock().nowMs() - *at < kRememberedTransportMs;
}

bool _deviceRemembersATransport() {
  const FailureMemory& m = failureMemory();
  return deviceRemembersATransport(m._lastGoodTransportAt, m._lastGoodTransport);
}

QString leadKey(const QString& ip, const QString& transport) {
  return transport + QLatin1Char('@') + ip;
}

// An entry exactly 10 minutes old is left out; nothing is removed from the map here.
QSet<QString> failedLeadsWithin(const OrderedMap<QString, std::int64_t>& failures) {
  const std::int64_t now = clock().nowMs();
  QSet<QString> keys;
  for (const auto& [key, at] : failures)
    if (now - at < kFailedLeadMs) keys.insert(key);
  return keys;
}

QSet<QString> _failedLeadsNow() {
  return failedLeadsWithin(failureMemory()._leadFailedSincePayload);
}

// Moves the last pick into the tried list, keeping it free of repeats, and clears the pick so a
// second call burns nothing.
void _burnLastChainPick() {
  DialState& d = dialState();
  if (!d._lastChainPick.isEmpty() && !d._chainTried.contains(d._lastChainPick))
    d._chainTried.append(d._lastChainPick);
  d._lastChainPick.clear();
}

// Order of precedence: an explicit transport, then the UDP-primary mark, then a non-empty CDN
// host; an empty CDN host counts as none, and anything else falls back to "reality".
QString _activeTransport() {
  const DialState& d = dialState();
  if (!d._dialedTransport.isEmpty()) return d._dialedTransport;
  if (d._udpPrimary) return QStringLiteral("hysteria2");
  if (d._dialedCdnHost && !d._dialedCdnHost->isEmpty()) return QStringLiteral("cdn");
  return QStringLiteral("reality");
}

// REALITY answers with the dialed entry address; other transports use the route address this dial
// recorded for them, else the server of that transport's block for the dialed node.
QString _activeEntryIp() {
  const DialState& d = dialState();
  const QString t = _activeTransport();
  if (t == QLatin1String("reality")) return d._dialedEntryIp.value_or(QString());
  const RemoteConfigService& config = RemoteConfigService::instance();
  if (t == QLatin1String("hysteria2") || t == QLatin1String("tuic") || t == QLatin1String("xhttp") ||
      t == QLatin1String("shadowsocks")) {
    if (const QString* ip = d._dialedRouteIps.get(t); ip && !ip->isEmpty()) return *ip;
    if (t == QLatin1String("hysteria2")) {
      const auto block = config.hysteria2For(d._dialedNodeId);
      return block ? block->server : QString();
    }
    if (t == QLatin1String("tuic")) {
      const auto block = config.tuicFor(d._dialedNodeId);
      return block ? block->server : QString();
    }
    if (t == QLatin1String("xhttp")) {
      const auto block = config.xhttpFor(d._dialedNodeId);
      return block ? block->server : QString();
    }
    // shadowsocksFor gives a block directly, not an optional, so its server is returned as it is.
    return config.shadowsocksFor(d._dialedNodeId).server;
  }
  // "cdn", "webproxy" and unknown names have no entry address here.
  return QString();
}

}  // namespace zorv
