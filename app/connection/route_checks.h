#pragma once

// Where the device's traffic actually exits and which tunnel interfaces are up: findings go to
// the connection log in plain words for a support report, and two of them leave a stamp in the
// failure memory so such a failure is not blamed on our transport. The same exit lookup names
// the node that carries the traffic and keeps it as the last good one. Also the usage tick's
// duties.

#include "app/connection/network_monitor.h"
#include "app/connection/planner/planner_collaborators.h"
#include "platform/core/clock.h"

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace zorv {

class TunIpv6Aware;
struct TunnelProbeCollaborators;

// Empty members take the production ones; an unbound report flush is skipped.
struct RouteCheckCollaborators {
  // May throw when the interface listing fails.
  std::function<InterfaceAddresses()> currentAddresses;
  // Starts a flush of the queued evidence reports.
  std::function<void()> flushBlockReports;
  std::function<void(const QString&)> log;
  PreferenceStore* preferences = nullptr;
};

void setRouteCheckCollaborators(RouteCheckCollaborators collaborators);
// The route and UDP lines go here: the collaborator's log, else the connection log.
void routeCheckLog(const QString& line);
const RouteCheckCollaborators& routeCheckCollaborators();

struct RouteCheckState {
  QString _lineExitIp;
  std::optional<std::int64_t> _lineExitIpAt;
  std::optional<std::int64_t> _foreignTunnelCheckAt;
  std::optional<std::int64_t> _ipv6CheckAt;
  QString _lastIpv6Note;
  QString _lastEgressIp;
  bool _lastGoodArmed = false;
  // The dial the pending detection belongs to.
  int _lastGoodDialSeq = 0;
  std::shared_ptr<Timer> _lastGoodTimer = std::make_shared<Timer>();
  // Written by the app state: the last moment the controller reported anything but disconnected.
  std::optional<std::int64_t> _lastTunnelActiveAt;
  int _generation = 0;

  static void resetForTesting();
};

RouteCheckState& routeCheckState();

inline constexpr std::int64_t kExitIpConnectTimeoutMs = 4'000;
inline constexpr std::int64_t kExitIpResponseTimeoutMs = 5'000;
inline constexpr std::int64_t kExitIpBodyCapBytes = 1'024;
inline constexpr std::int64_t kInterfaceCheckEveryMs = 20'000;
inline constexpr std::int64_t kForeignTunnelQuietAfterActiveMs = 5'000;
inline constexpr std::int64_t kLineExitIpRefreshMs = 30LL * 60 * 1000;
inline constexpr std::int64_t kLastGoodDelayMs = 8'000;

// "https://" + the echo host + "/".
QString exitEchoUrl();

QCoro::Task<std::optional<QString>> _fetchExitIp();
std::optional<QString> foreignRouteNote(const QString& exitIp, bool ours, const QString& lineExitIp);
QCoro::Task<void> _reportForeignRouteIfAny();
QCoro::Task<void> _reportForeignTunnelIfAny(bool tunnelUp);
QCoro::Task<void> _reportIpv6EscapeIfAny(std::shared_ptr<TunIpv6Aware> bridge);
void _noteEgress(const QString& egressIp);
std::optional<QString> egressMoveNote(const QString& previous, const QString& current);
QCoro::Task<void> _rememberLineExitIp();
QCoro::Task<void> _detectAndPersistLastGood();
QCoro::Task<void> _recordUsage(std::int64_t totalDelta, std::int64_t receivedDelta);

// The detection's timer and armed flag, for a new dial.
void cancelLastGoodDetection();
// Registers the per-dial reset of this module and of the UDP path check with the dial state.
void registerRouteCheckPerDialReset();
// The failure memory's callbacks into this module.
void bindRouteChecksIntoPlanner(PlannerCollaborators& collaborators);
// The probe's route callbacks, bound to the real checks.
void bindRouteChecksIntoProbe(TunnelProbeCollaborators& collaborators);

}  // namespace zorv
