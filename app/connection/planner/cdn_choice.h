#pragma once

// The CDN transport: which front and connect address a CDN dial uses (spread by weight, around
// the CDN bench), the region and credential written into the CDN link, the CDN member of the
// engine's failover group, and whether that group rather than the planner owns the choice.

#include "app/config/remote_config_model.h"

#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>

namespace zorv {

// A CDN share link for this dial, or "" when none may be dialled. `strict` refuses a benched
// endpoint rather than falling back to one. Records the front and endpoint in the dial state.
QString _pickCdnLink(bool strict = false);
// The front's connect addresses; [""] (reach the host by name) when it lists none.
QStringList _cdnConnectChoices(const CdnFront& front);
QString _cdnEndpointKey(const QString& host, const QString& address);
// The CDN bench test; an expired entry is removed, and an endpoint is still benched at its end.
bool _cdnEndpointPenalized(const QString& key);
// The link's base path pointed at the node's region ("ft", "mr", "hk", else "auto").
QString _regionCdnLink(const QString& link, const QString& nodeId);
QString _cdnLinkWithDeviceUuid(const QString& link);
// The CDN member of the engine's failover group, or "". Leaves the dial's CDN fields as they were.
QString _cdnGroupMemberLink();
// Whether the engine group, rather than the planner, decides which transport carries the dial.
bool _crossTransportGroupActive();
bool groupOwnsChoice(const std::function<bool()>& cdnMember, const QSet<QString>& kinds,
                     const QString& active, const QSet<QString>& trace);
bool traceAddsAmbiguity(const QSet<QString>& trace, const QString& active);

}  // namespace zorv
