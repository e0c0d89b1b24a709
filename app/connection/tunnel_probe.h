#pragma once

// The health monitor's probe: keep this tunnel (true) or condemn it (false). Two HTTP-204
// checks say whether the path answers at all; real payload from the service's CDN host decides.
// The 204 checks never condemn on their own (they can be blocked apart from the tunnel), and a
// failure that a failover could not cure (cold start, a broken resolver, requests that never
// entered the tunnel) keeps the tunnel.

#include "app/connection/planner/planner_collaborators.h"

#include <QSet>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace zorv {

class HttpClient;
class TunIpv6Aware;

// What the probe calls in other modules. Members left empty take the production module where
// one exists (the chain's memory, the configuration fetch, the route and UDP checks); a
// callback with no module behind it yet is skipped, and a missing chain answer counts as
// "no untried member".
struct TunnelProbeCollaborators {
  // --- Transport chain and failure memory ------------------------------------------------
  std::function<bool()> chainHasUntriedMember;
  // Remembers the active transport as the last good one.
  std::function<void()> rememberGoodTransport;
  // The chain reset after verified payload (not user-initiated).
  std::function<void()> resetTransportChain;
  // Sets the planner's relay (configuration fetch) failure count back to 0.
  std::function<void()> resetRelayFailures;

  // --- Evidence ----------------------------------------------------------------------------
  std::function<void()> reportTransportSuccess;
  // Reads the engine's log for entry addresses it failed on; reads the tunnel's logs.
  std::function<QCoro::Task<void>()> learnDeadEntryIpsFromEngine;
  std::function<QSet<QString>()> liveEngineDeadIps;
  // The node's entry pool, in pool order.
  std::function<QStringList(const QString& nodeId)> entryPool;

  // --- Configuration -------------------------------------------------------------------------
  // The configuration refresh within a budget; true when a usable configuration arrived.
  std::function<QCoro::Task<bool>(std::int64_t budgetMs)> fetchConfig;
  // The service's nominal downlink in Mbit/s, when something gives one.
  std::function<std::optional<double>()> nominalDownlinkMbps;

  // --- Route and UDP checks ------------------------------------------------------------------
  std::function<QCoro::Task<void>(std::shared_ptr<TunIpv6Aware> bridge)> reportIpv6EscapeIfAny;
  std::function<QCoro::Task<void>(bool tunnelUp)> reportForeignTunnelIfAny;
  std::function<QCoro::Task<void>()> reportForeignRouteIfAny;
  std::function<void(const QString& egressIp)> noteEgress;
  // Started, never awaited; `tcpCarrying` is absent after a passing payload check.
  std::function<void(std::optional<bool> tcpCarrying)> udpPathCheckOnce;

  // --- Infrastructure (empty: the connection log) ----------------------------------------
  std::function<void(const QString&)> log;
};

void setTunnelProbeCollaborators(TunnelProbeCollaborators collaborators);
const TunnelProbeCollaborators& tunnelProbeCollaborators();

struct TunnelProbeState {
  std::optional<std::int64_t> _payloadVerifiedAt;
  int _payloadPasses = 0;
  double _payloadRate = 0;
  QString _payloadNote;
  int _degradedStrikes = 0;
  int _degradedEscalations = 0;
  bool _lastCondemnWasSpeed = false;
  int _neverEnteredStreak = 0;
  bool _noAnswerLogged = false;
  bool _splitVerdictLogged = false;
  bool _configRefreshedThroughTunnel = false;
  bool _tunnelRefreshInFlight = false;
  // Held, not borrowed: the probe may outlive the controller's teardown by one await.
  std::shared_ptr<TunIpv6Aware> _tunnelBridge;

  // Only the download holding the current token may write the note and the rate; the rescue
  // retires a download it gave up on before closing its client.
  std::uint64_t _downloadToken = 0;
  std::weak_ptr<HttpClient> _downloadClient;
  // Bumped by resetForTesting so late completions of an earlier test write nothing.
  int _generation = 0;

  static void resetForTesting();
};

TunnelProbeState& tunnelProbeState();

// Registers the probe's per-dial reset with the dial state. Once per process (and again after
// DialState::resetForTesting, which forgets registrations).
void registerTunnelProbePerDialReset();
// Fills the failure memory's callbacks that read or clear probe state.
void bindTunnelProbeIntoPlanner(PlannerCollaborators& collaborators);

// --- Constants ---------------------------------------------------------------------------
inline constexpr std::int64_t kHit204TimeoutMs = 2'000;
inline constexpr std::int64_t kDrainWindowMs = 2'000;
inline constexpr std::int64_t kDrainCapBytes = 64 * 1024;
inline constexpr std::int64_t kDownloadBudgetMs = 6'000;
inline constexpr std::int64_t kDownloadAskBytes = 65'536;
inline constexpr std::int64_t kDownloadEnoughBytes = 58'982;
inline constexpr std::int64_t kPinnedRescueBudgetMs = 13'000;
inline constexpr std::int64_t kUploadBudgetMs = 6'000;
inline constexpr std::int64_t kUploadBytes = 16'384;
inline constexpr std::int64_t kColdStartGraceMs = 14'000;
inline constexpr std::int64_t kPayloadThrottleMs = 15'000;
inline constexpr std::int64_t kSettledPayloadThrottleMs = 60'000;
inline constexpr std::int64_t kSettledTunnelAgeMs = 90'000;
inline constexpr int kSettledPasses = 3;
inline constexpr double kDegradedFloorMin = 65'536;
inline constexpr double kDegradedFloorCap = 229'376;
inline constexpr int kMaxDegradedEscalations = 2;
inline constexpr std::int64_t kTunnelRefreshBudgetMs = 12'000;
// Bounds of the awaited collaborators, so a probe always ends.
inline constexpr std::int64_t kEngineEvidenceBoundMs = 4'000;
inline constexpr std::int64_t kIpv6CheckBoundMs = 3'000;
inline constexpr std::int64_t kRouteCheckBoundMs = 10'000;

// "http://" + the name check host + "/generate_204".
QString nameCheckUrl();
QString payloadDownloadUrl();
QString payloadUploadUrl();

// --- The probe ---------------------------------------------------------------------------
QCoro::Task<bool> _tunnelProbe();
// One 204 check: passes on status 204 only.
QCoro::Task<bool> hit(QString url);
QCoro::Task<bool> _payloadArrives();
QCoro::Task<bool> _payloadArrivesVia(std::optional<QString> pinnedAddress);
QCoro::Task<bool> _uploadPayloadArrives();
// Why the upload check failed, or nothing when it passed; logs the not-implemented line.
QCoro::Task<std::optional<QString>> _uploadCheck();

std::int64_t _payloadThrottle();
double _degradedBytesPerSec(std::optional<double> nominalDownlinkMbps = std::nullopt);
bool _withinColdStartGrace();
QString _sinceDial();
// True when the pool is non-empty and every address of it is dead.
bool cutColdStartGrace(const QSet<QString>& dead, const QStringList& pool);

}  // namespace zorv
