#pragma once

// Which transport a dial rides: the lead (what carried traffic for this device, or a route the
// backend measured), the escalation step, the chain walk order, the gates that say whether a
// transport can be built here and has an endpoint, and the narrow probe of a fresh credential.
// The functions without an underscore read nothing but their arguments; the others read the
// dial state, the failure memory, the configuration and the credential state.

#include "app/config/remote_config_model.h"
#include "app/connection/planner/planner_state.h"

#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace zorv {

// --- Pure rules --------------------------------------------------------------------------
// The device's own remembered transport, when nothing was spent on this connect yet, this dial
// is not a retry of it, the chain holds it and it is not condemned; else "".
QString leadCandidate(const QStringList& chain, const QStringList& tried, const QSet<QString>& dead,
                      const QString& lastPick, const QString& remembered);
// The first route a measured lead may use; every skipped route leaves its reason in the log.
std::optional<LiveRoute> serverLeadRoute(const std::function<bool(const LiveRoute&)>& filter,
                                         const QStringList& chain, const QStringList& tried,
                                         const QSet<QString>& dead, bool remembers,
                                         const QSet<QString>& failedLeads, const QString& lastPick,
                                         const QList<LiveRoute>& routes);
// Remembered first (when the chain holds it), then the live members, then the dead ones.
QStringList orderChainForDevice(const QStringList& chain, const QSet<QString>& dead,
                                const QString& remembered);
DialStep dialStepFor(const std::optional<QString>& alt, const QStringList& altLive, const QString& current,
                     bool forced, const QStringList& live);
// The first transport a fresh credential is known to work on that can be dialled now; never
// "cdn", which does not carry the credential in its readiness sense.
QString narrowProbeCandidate(const std::function<bool(const QString&)>& canBuild,
                             const std::function<bool(const QString&)>& ready, const QStringList& ordered,
                             const QSet<QString>& readySet, const QStringList& tried);
bool engineCanBuild(const QString& transport, bool xhttpApple);
bool realityStillACandidate(const QStringList& tried, bool realityDead);
bool udpFamilyInPlay(const QSet<QString>& members, bool hy2Ok, const QSet<QString>& ready, bool tuicOk,
                     bool xhttpOk);

// --- Gates and views over the planner's state ---------------------------------------------
// Whether this device can build `transport` for `nodeId`; a refusal logs why unless `quiet`.
bool _canBuildTransport(const QString& transport, const QString& nodeId, bool ignoreNarrowing = false,
                        bool quiet = false);
// Whether the configuration (or a built-in block) gives `transport` an endpoint.
bool _transportEndpointReady(const QString& transport, const QString& nodeId);
// Whether some chain member other than REALITY and the active transport is still worth a dial.
bool _chainHasUntriedMember();
bool _realityStillACandidate();
// Whether this dial lets the engine put Hysteria2 first.
bool _udpPrimaryDial();

}  // namespace zorv
