#include "app/connection/planner/cdn_choice.h"

#include "app/config/remote_config_service.h"
#include "app/connection/endpoints/endpoint_rotator.h"
#include "app/connection/endpoints/share_link_edit.h"
#include "app/connection/planner/planner_collaborators.h"
#include "app/connection/planner/planner_state.h"
#include "app/engine/group_trace.h"
#include "platform/core/clock.h"
#include "platform/core/regex.h"

#include <QHash>
#include <QUrl>
#include <algorithm>
#include <cmath>

namespace zorv {

namespace {

constexpr int kMaxShare = 10;

RemoteConfigService& config() {
  return RemoteConfigService::instance();
}

bool hasUnbenchedChoice(const CdnFront& front) {
  const QStringList choices = _cdnConnectChoices(front);
  return std::any_of(choices.begin(), choices.end(), [&](const QString& a) {
    return !_cdnEndpointPenalized(_cdnEndpointKey(front.hostname, a));
  });
}

// Hosts in rounds: every front appears once per round while its share lasts, so a heavier front
// is spread through the list rather than bunched at its start.
QStringList weightedHosts(const QList<CdnFront>& list) {
  if (list.isEmpty()) return {};
  int minWeight = list.first().weight;
  for (const CdnFront& f : list) minWeight = std::min(minWeight, f.weight);
  QHash<QString, int> shares;
  int maxShare = 0;
  for (const CdnFront& f : list) {
    const long share = std::lround(static_cast<double>(f.weight) / std::max(minWeight, 1));
    shares.insert(f.hostname, static_cast<int>(std::clamp<long>(share, 1, kMaxShare)));
  }
  for (int s : shares) maxShare = std::max(maxShare, s);
  QStringList weighted;
  for (int round = 0; round < maxShare; ++round)
    for (const CdnFront& f : list)
      if (shares.value(f.hostname) > round) weighted << f.hostname;
  return weighted;
}

}  // namespace

QStringList _cdnConnectChoices(const CdnFront& front) {
  return front.connectIps.isEmpty() ? QStringList{QString()} : front.connectIps;
}

QString _cdnEndpointKey(const QString& host, const QString& address) {
  return host + QLatin1Char('|') + (address.isEmpty() ? QStringLiteral("dns") : address);
}

bool _cdnEndpointPenalized(const QString& key) {
  FailureMemory& m = failureMemory();
  const std::int64_t* until = m._penalizedCdnEndpoints.get(key);
  if (!until) return false;
  if (clock().nowMs() > *until) {
    m._penalizedCdnEndpoints.remove(key);
    return false;
  }
  return true;
}

QString _pickCdnLink(bool strict) {
  const RemoteConfigService& c = config();
  const QString base = c.cdnFallbackLink;
  if (!isValidVlessLink(base)) return QString();
  const QList<CdnFront> fronts = c.cdnFronts;
  QList<CdnFront> eligible;
  for (const CdnFront& f : fronts)
    if (hasUnbenchedChoice(f)) eligible << f;
  if (strict && eligible.isEmpty() && !fronts.isEmpty()) return QString();
  const QStringList weighted = weightedHosts(eligible.isEmpty() ? fronts : eligible);
  DialState& d = dialState();
  if (weighted.isEmpty()) {
    const QString host = QUrl(base).host();
    if (strict && !host.isEmpty() && _cdnEndpointPenalized(_cdnEndpointKey(host, QString())))
      return QString();
    d._dialedCdnHost = host;
    d._dialedCdnEndpoint =
        host.isEmpty() ? std::nullopt : std::optional<QString>(_cdnEndpointKey(host, QString()));
    return base;
  }
  const QString host = _entryRotator().pick(QStringLiteral("cdn-fronts"), weighted, true);
  const auto front =
      std::find_if(fronts.begin(), fronts.end(), [&](const CdnFront& f) { return f.hostname == host; });
  const QStringList choices = _cdnConnectChoices(*front);
  QStringList usable;
  for (const QString& a : choices)
    if (!_cdnEndpointPenalized(_cdnEndpointKey(host, a))) usable << a;
  if (strict && usable.isEmpty()) return QString();
  const QString address =
      _entryRotator().pick(QStringLiteral("cdn-front:") + host, usable.isEmpty() ? choices : usable);
  d._dialedCdnHost = host;
  d._dialedCdnEndpoint = _cdnEndpointKey(host, address);
  return shareLinkForCdnEndpoint(base, host, address);
}

QString _regionCdnLink(const QString& link, const QString& nodeId) {
  static const Regex kRegion(QStringLiteral("^(ft|mr|hk)(?:-|$)"));
  static const Regex kBasePath(QStringLiteral("path=(?:%2[Ff]|/)zorv(?![%\\w/])"));
  const auto match = kRegion.firstMatch(nodeId);
  const QString region = match ? match->group(1) : QStringLiteral("auto");
  const QString replacement = QStringLiteral("path=%2Fzorv%2Fpremium%2F") + region;
  return kBasePath.replaceFirst(link, [&](const RegexMatch&) { return replacement; });
}

QString _cdnLinkWithDeviceUuid(const QString& link) {
  if (link.isEmpty()) return link;
  const QString credential = ZORV_PLANNER_CALL(deviceUuid)();
  if (credential.isEmpty() || ZORV_PLANNER_CALL(readUuidTrial)().first) return link;
  const QString withCredential = withUuid(link, credential);
  return isValidVlessLink(withCredential) ? withCredential : link;
}

QString _cdnGroupMemberLink() {
  const RemoteConfigService& c = config();
  if (!c.cdnEnabled() || c.cdnForced()) return QString();
  // The member is not what the dial itself rides: whatever the pick records is put back.
  struct Restore {
    std::optional<QString> host = dialState()._dialedCdnHost;
    std::optional<QString> endpoint = dialState()._dialedCdnEndpoint;
    ~Restore() {
      dialState()._dialedCdnHost = host;
      dialState()._dialedCdnEndpoint = endpoint;
    }
  } restore;
  const QString link = _pickCdnLink(false);
  if (link.isEmpty()) return QString();
  return _cdnLinkWithDeviceUuid(_regionCdnLink(link, dialState()._dialedNodeId));
}

bool traceAddsAmbiguity(const QSet<QString>& trace, const QString& active) {
  return std::any_of(trace.begin(), trace.end(), [&](const QString& kind) { return kind != active; });
}

bool groupOwnsChoice(const std::function<bool()>& cdnMember, const QSet<QString>& kinds,
                     const QString& active, const QSet<QString>& trace) {
  QSet<QString> others = kinds;
  others.remove(active);
  if (!others.isEmpty()) return true;
  if (traceAddsAmbiguity(trace, active)) return true;
  if (active == QLatin1String("cdn")) return false;
  return cdnMember();
}

bool _crossTransportGroupActive() {
  const RemoteConfigService& c = config();
  if (!c.neFailoverTransports || !c.neHealthFailover || dialState()._dialPinned) return false;
  const QString active = _activeTransport();
  QSet<QString> kinds;
  if (!ZORV_PLANNER_CALL(deviceUuid)().isEmpty()) {
    kinds.insert(QStringLiteral("shadowsocks"));
    if (c.hysteria2 && !c.hysteria2->cert.isEmpty()) kinds.insert(QStringLiteral("hysteria2"));
    if (c.tuic) kinds.insert(QStringLiteral("tuic"));
    if (c.xhttp && c.xhttpApple) kinds.insert(QStringLiteral("xhttp"));
    if (!c.webproxy.sni.isEmpty() && c.webproxyFromConfig) kinds.insert(QStringLiteral("webproxy"));
  }
  const QStringList& members = GroupTrace::members();
  const QSet<QString> trace(members.begin(), members.end());
  return groupOwnsChoice([] { return !_cdnGroupMemberLink().isEmpty(); }, kinds, active, trace);
}

}  // namespace zorv
