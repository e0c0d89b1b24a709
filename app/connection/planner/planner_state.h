#pragma once

// The dial planner's process-wide state, in two owners: the dial state (what the dial in
// progress chose, and the chain position) and the failure memory (what failed, what worked,
// what survives a restart). Other modules read these; only the planner and the failure memory
// write them.

#include "platform/core/json_util.h"

#include <QSet>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <optional>

namespace zorv {

enum class DialStep { pool, node, chain };

struct DialState {
  int _dialSeq = 0;
  int _configFetchFailures = 0;
  std::optional<std::int64_t> _lastDialAt;
  bool _configAwaited = false;
  QString _dialedNodeId;
  // Null (never set by this dial) is not the same as empty (set to name nothing).
  std::optional<QString> _dialedEntryIp;
  std::optional<QString> _dialedEntryNode;
  std::optional<QString> _dialedCdnHost;
  std::optional<QString> _dialedCdnEndpoint;
  QString _dialedTransport;
  QString _dialedTransportIp;
  bool _dialPinned = false;
  QString _lastChainPick;
  QString _dialedLeadKey;
  bool _dialIsNarrowProbe = false;
  bool _forceChainEscalation = false;
  int _chainCycles = 0;
  std::int64_t _dialStartedAt = 0;
  OrderedMap<QString, QString> _dialedRouteIps;
  // Insertion-ordered, without repeats.
  QStringList _chainTried;
  bool _udpPrimary = false;

  // Bumped by every resetForTesting, so late handlers of an earlier test leave this one alone.
  static inline int generation = 0;
  static void resetForTesting();
};

DialState& dialState();

struct BenchEntry {
  // The network key the bench was taken on: empty until the next save stamps it, "-" when the
  // network could not be identified.
  QString net;
  std::int64_t until = 0;
  QString reason;
  bool operator==(const BenchEntry&) const = default;
};

struct FailureMemory {
  OrderedMap<QString, BenchEntry> _penalizedIps;
  OrderedMap<QString, std::int64_t> _penalizedCdnEndpoints;
  OrderedMap<QString, std::int64_t> _transportDeadUntil;
  QString _lastGoodTransport;
  std::optional<std::int64_t> _lastGoodTransportAt;
  OrderedMap<QString, std::int64_t> _leadFailedSincePayload;
  std::optional<QString> _lastGoodNode;
  std::optional<QString> _lastGoodIp;
  int _benchVoids = 0;
  bool _benchUnidentifiedNoted = false;
  // When the probe last saw traffic leave outside the tunnel, and last could not measure its
  // own uplink; a transport verdict is not trusted for a while after either.
  std::optional<std::int64_t> _foreignRouteSeenAt;
  std::optional<std::int64_t> _unmeasuredProbeAt;

  static void resetForTesting();
};

FailureMemory& failureMemory();

// Per-dial values of other modules are cleared through callbacks registered here; the per-dial
// reset runs them all, once at the start of every dial.
using PerDialReset = std::function<void()>;
void registerPerDialReset(PerDialReset reset);
// Gives the dial's values their reset values, tells the tunnel counters to forget the live
// uplink, cancels the pending last-good detection and runs the registered callbacks.
void resetPerDialState();

// --- Views over this state --------------------------------------------------------------
// True while `transport` is condemned (still at exactly its end); an expired entry is removed.
bool _transportRecentlyDead(const QString& transport, std::optional<std::int64_t> now = std::nullopt);
// The transports condemned now; expired entries are removed on the way.
QSet<QString> recentlyDeadTransports();
// The last good transport when it is not "reality" and less than 12 hours old, else "".
QString rememberedGoodTransport();
bool deviceRemembersATransport(std::optional<std::int64_t> at, const QString& transport);
bool _deviceRemembersATransport();
QString leadKey(const QString& ip, const QString& transport);
// The lead keys that failed less than 10 minutes ago.
QSet<QString> failedLeadsWithin(const OrderedMap<QString, std::int64_t>& failures);
QSet<QString> _failedLeadsNow();
void _burnLastChainPick();
QString _activeTransport();
QString _activeEntryIp();

}  // namespace zorv
