#pragma once

// What the tunnel bridge asks the planner for at every staging besides the dial link: the extra
// REALITY links the engine may fail over to, the dial's tunnel options and the bypass domains.
// Also the node's base REALITY link, the per-device replacement of a benched published
// endpoint, and the TLS fingerprint variation, which the link resolver uses too.

#include "app/engine/tunnel_bridge.h"
#include "app/engine/tunnel_options.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>

#include <qcoro/qcorotask.h>

namespace zorv {

inline constexpr int kFailoverLinkCap = 10;

// The link the client dials when the configuration has none for a node. It carries built-in
// credentials: never log it.
QString builtinDefaultLink();
// The node's REALITY link on port 443, with the device credential, moved off a benched
// published endpoint when the node has an unbenched address (logged unless `quiet`).
QString _baseLinkFor(const QString& nodeId, bool quiet = false);
// The device's own stable replacement for a benched `current`, or "" when it is not benched or
// nothing in `pool` may stand in.
QString unbenchedEndpoint(const QString& key, const QString& current, const QStringList& pool);
QString deviceEndpointKey(const QString& credential, const QString& deviceId);
// `link` with a fingerprint drawn from the configuration's pool (one draw per call).
QString _rotateFingerprint(const QString& link);
// Reseeds the fingerprint generator; tests only.
void seedFingerprintRngForTesting(std::uint32_t seed);

QCoro::Task<QStringList> _resolveFailoverLinks(QString nodeId);
// Also records in the dial state whether the engine may put Hysteria2 first.
QCoro::Task<TunnelOptions> _resolveTunnelOptions();
QCoro::Task<QStringList> _resolveBypassDomains();

// The four resolvers the composition root hands the tunnel bridge.
TunnelResolvers plannerTunnelResolvers();

}  // namespace zorv
