#pragma once

// What the dial planner and the failure memory call in modules built beside or after them.
// The composition root binds the real ones; tests bind recording doubles. The configuration
// fetch, the device id, the credential state, the tunnel counters, the network digest and the
// planner's lead, chain, CDN and base-link rules default to the production modules; any other
// callback that is still unbound when the planner needs it raises StateError naming it, so an
// unwired planner fails loudly instead of planning on made-up answers.

#include "app/config/remote_config_model.h"
#include "app/connection/planner/planner_state.h"
#include "platform/core/errors.h"

#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <utility>

#include <qcoro/qcorotask.h>

namespace zorv {

class PreferenceStore;

struct PlannerCollaborators {
  // --- Configuration, device identity and credential -----------------------------------
  // The configuration refresh with a time budget; true when a usable configuration arrived.
  std::function<QCoro::Task<bool>(std::int64_t budgetMs)> fetchConfig;
  std::function<QCoro::Task<QString>()> deviceId;
  std::function<QString()> deviceUuid;
  // The credential's trial count: whether it is abandoned, and dials made with it since it
  // last carried traffic (owned by the credential state).
  std::function<std::pair<bool, int>()> readUuidTrial;
  std::function<void(bool abandoned, int dials)> writeUuidTrial;

  // --- Monitors and probes ---------------------------------------------------------------
  std::function<void()> forgetLiveUplink;
  // The network monitor's interface digest; may throw.
  std::function<QString()> currentDigest;
  // Cancels the usage tick's pending last-good detection (its timer and armed flag).
  std::function<void()> cancelLastGoodDetection;

  // --- Lead, chain and CDN rules ---------------------------------------------------------
  std::function<QString(const QStringList& chain, const QStringList& tried, const QSet<QString>& dead,
                        const QString& lastPick, const QString& remembered)>
      leadCandidate;
  std::function<std::optional<LiveRoute>(
      const std::function<bool(const LiveRoute&)>& filter, const QStringList& chain, const QStringList& tried,
      const QSet<QString>& dead, bool remembers, const QSet<QString>& failedLeads, const QString& lastPick,
      const QList<LiveRoute>& routes)>
      serverLeadRoute;
  std::function<QStringList(const QStringList& chain, const QSet<QString>& dead, const QString& remembered)>
      orderChainForDevice;
  std::function<DialStep(const std::optional<QString>& alt, const QStringList& altLive,
                         const QString& current, bool forced, const QStringList& live)>
      dialStepFor;
  std::function<QString(const std::function<bool(const QString&)>& canBuild,
                        const std::function<bool(const QString&)>& ready, const QStringList& ordered,
                        const QSet<QString>& readySet, const QStringList& tried)>
      narrowProbeCandidate;
  std::function<bool(const QString& transport, const QString& nodeId, bool ignoreNarrowing, bool quiet)>
      canBuildTransport;
  std::function<bool(const QString& transport, const QString& nodeId)> transportEndpointReady;
  std::function<QSet<QString>()> narrowedReadyTransports;
  std::function<bool()> udpPrimaryDial;
  std::function<QString(bool strict)> pickCdnLink;
  std::function<QString(const QString& link)> cdnLinkWithDeviceUuid;
  std::function<QString(const QString& link, const QString& nodeId)> regionCdnLink;
  std::function<bool()> crossTransportGroupActive;
  std::function<QString(const QString& nodeId, bool quiet)> baseLinkFor;
  std::function<QString(const QString& link)> rotateFingerprint;

  // Benches the entry addresses the engine's log shows dead. Unbound: the bench stays as it is.
  std::function<QCoro::Task<void>()> learnDeadEntryIpsFromEngine;

  // --- What the failure memory reads or clears in other modules ---------------------------
  std::function<void(const QString& kind, const QString& value)> queueBlockReport;
  std::function<void()> voidEngineEvidence;
  // Clears the engine's dial-failure counts (kept apart from the evidence it voids).
  std::function<void()> clearEngineDialFailures;
  // Starts the foreign-tunnel check with "tunnel up" false.
  std::function<void()> startForeignTunnelCheck;
  std::function<double()> payloadRate;
  std::function<double()> degradedFloor;
  std::function<void()> resetDegradedEscalations;
  std::function<bool()> lastCondemnWasSpeed;
  // Clears the once-per-connect probe markers and the last IPv6 note of a user connect.
  std::function<void()> clearConnectMarkers;
  std::function<void()> clearConfigRefreshedThroughTunnel;
  std::function<void()> clearLastIpv6Note;
  // Lets the report queue note once more, after a user connect, that the group hides the transport.
  std::function<void()> clearTransportOkGroupNoted;

  // --- Infrastructure (empty: the production ones) -----------------------------------------
  std::function<void(const QString&)> log;
  // Starts a new log session under a framed title.
  std::function<void(const QString&)> mark;
  PreferenceStore* preferences = nullptr;
};

void setPlannerCollaborators(PlannerCollaborators collaborators);
const PlannerCollaborators& plannerCollaborators();

// The bound callback, or StateError naming it.
template <typename F>
const F& bound(const F& f, const char* name) {
  if (!f) throw StateError(QStringLiteral("planner: %1 is not bound").arg(QLatin1String(name)));
  return f;
}
#define ZORV_PLANNER_CALL(name) ::zorv::bound(::zorv::plannerCollaborators().name, #name)

void plannerLog(const QString& line);
void plannerMark(const QString& title);
PreferenceStore& plannerPreferences();

}  // namespace zorv
