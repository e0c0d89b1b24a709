/*
 * Builds the REALITY links and tunnel options the tunnel bridge asks the planner for. _baseLinkFor
 * takes the node's configured link or the built-in default, puts in the device credential unless a
 * trial is read, and moves off a benched published endpoint to a per-device substitute from the
 * node's replacement pool. _resolveFailoverLinks first awaits the engine's dead-IP learner, then
 * fills a FailoverList node by node; each address becomes its own link with a freshly drawn
 * fingerprint. Penalized addresses are held back and served again only when fewer than two good
 * links result. All fingerprint draws share one lazily created generator that tests can reseed.
 */
#include "app/connection/planner/tunnel_resolvers.h"

#include "app/config/builtin_credentials.h"
#include "app/config/builtin_entries.h"
#include "app/config/device_session.h"
#include "app/config/remote_config_service.h"
#include "app/config/service_constants.h"
#include "app/config/settings_store.h"
#include "app/config/endpoint_assignment.h"
#include "app/connection/endpoints/share_link_edit.h"
#include "app/connection/planner/cdn_choice.h"
#include "app/connection/planner/failure_memory.h"
#include "app/connection/planner/link_resolver.h"
#include "app/connection/planner/planner_collaborators.h"
#include "app/connection/planner/transport_chain.h"

#include <QSet>
#include <algorithm>
#include <memory>
#include <random>

namespace zorv {

namespace {

// Every entry address is dialed on this port, in the built-in link and whenever an endpoint is
// substituted.
constexpr int kEntryPort = 443;
// Most addresses a single named node may contribute; group members split it between them.
constexpr int kFailoverPerNodeBudget = 6;

RemoteConfigService& config() {
  return RemoteConfigService::instance();
}

// Varies fingerprints only; nothing secret depends on it, so a plain generator will do.
class FingerprintRng {
 public:
  // Seeded once from the OS random device; the explicit-seed form makes draws repeatable.
  FingerprintRng() : _engine(std::random_device{}()) {}
  explicit FingerprintRng(std::uint32_t seed) : _engine(seed) {}
  // Draws uniformly from 0 to bound-1, e.g. bound 3 gives 0, 1 or 2; bound must be at least 1.
  int nextInt(int bound) { return std::uniform_int_distribution<int>(0, bound - 1)(_engine); }

 private:
  std::mt19937 _engine;
};

// The generator sits behind a replaceable slot so tests can swap in a seeded one; _fpRng creates
// it on first draw.
std::unique_ptr<FingerprintRng>& fpRngSlot() {
  static std::unique_ptr<FingerprintRng> slot;
  return slot;
}

FingerprintRng& _fpRng() {
  auto& slot = fpRngSlot();
  if (!slot) slot = std::make_unique<FingerprintRng>();
  return *slot;
}

// The node's entry addresses that may stand in for its published endpoint.
QStringList replacementPool(const QString& nodeId) {
  // Without a configured entry pool every entry IP of the node may stand in; with one, only
  // addresses also listed there for this node are kept.
  const RemoteConfigService& c = config();
  QStringList pool = c.entryIpsFor(nodeId).value_or(QStringList());
  if (!c.hasEntryPool) return pool;
  // A node absent from the entry pool yields null here, so every address is dropped and the pool
  // is empty.
  const QStringList* listed = c.entryPool.get(nodeId);
  QStringList kept;
  for (const QString& a : pool)
    if (listed && listed->contains(a)) kept << a;
  return kept;
}

// Accumulates links across addNode calls; _seen spans all nodes, so an address shared by two nodes
// appears only once.
class FailoverList {
 public:
  // `take` counts only unbenched links; benched addresses are still marked seen but consume
  // neither the take nor the cap.
  void addNode(const QString& id, int take) {
    if (full()) return;
    // Built quietly so that listing many nodes does not log a substitution for each one.
    const QString base = _baseLinkFor(id, true);
    const QStringList addresses = config().entryIpsFor(id).value_or(QStringList());
    int taken = 0;
    for (const QString& a : addresses) {
      if (taken >= take || full()) break;
      if (a.isEmpty() || _seen.contains(a)) continue;
      _seen.insert(a);
      const QString link = _rotateFingerprint(shareLinkWithEndpoint(base, a, kEntryPort));
      if (_ipPenalized(a)) {
        _benched << link;
      } else {
        _links << link;
        ++taken;
      }
    }
  }
  // Counts only good links, so _benched can outgrow the cap; finish trims what it re-serves.
  bool full() const { return _links.size() >= kFailoverLinkCap; }
  // Benched links come back only when fewer than two good ones exist, filling up to the cap.
  // Example: 1 good and 5 benched gives 6 links; 0 good and 12 benched gives the first 10; 2 good
  // drops all benched.
  QStringList finish() {
    if (_links.size() < 2 && !_benched.isEmpty()) {
      plannerLog(QStringLiteral("entry pool: %1 benched IP(s) re-served — filtering them would leave %2 "
                                "member(s), below the group minimum")
                     .arg(_benched.size())
                     .arg(_links.size()));
      _links << _benched.mid(0, kFailoverLinkCap - _links.size());
    }
    return _links;
  }

 private:
  QStringList _links;
  QStringList _benched;
  QSet<QString> _seen;
};

}  // namespace

// The server is the first built-in entry IP of the "hk-1" node, empty when it has none; the query
// uses built-in REALITY credentials.
QString builtinDefaultLink() {
  const QString server = builtinEntryIpsFor(QStringLiteral("hk-1")).value_or(QStringList()).value(0);
  const QStringList query = {QStringLiteral("encryption=none"),
                             QStringLiteral("flow=xtls-rprx-vision"),
                             QStringLiteral("security=reality"),
                             QStringLiteral("sni=") + service::realityCamouflageHost(),
                             QStringLiteral("fp=chrome"),
                             QStringLiteral("pbk=") + builtinRealityPublicKey(),
                             QStringLiteral("sid=") + builtinRealityShortId(),
                             QStringLiteral("type=tcp")};
  return QStringLiteral("vless://%1@%2:%3?%4#Zorv%20VPN")
      .arg(builtinRealityUserId(), server)
      .arg(kEntryPort)
      .arg(query.join(QLatin1Char('&')));
}

// The credential wins whenever it is set; the device id keys the choice only without one.
QString deviceEndpointKey(const QString& credential, const QString& deviceId) {
  return credential.isEmpty() ? deviceId : credential;
}

// Returns empty unless `current` is set and penalized; otherwise the first address in hrwOrder's
// ordering for this key that is non-empty, differs from `current` and is itself not penalized, or
// empty when none qualifies.
QString unbenchedEndpoint(const QString& key, const QString& current, const QStringList& pool) {
  if (current.isEmpty() || !_ipPenalized(current)) return QString();
  for (const QString& a : hrwOrder(key, QStringLiteral("reality"), pool))
    if (!a.isEmpty() && a != current && !_ipPenalized(a)) return a;
  return QString();
}

// Falls back to the built-in link when the node has no server or its link is not a valid VLESS
// link; the credential replaces the link's user id only when readUuidTrial reports false.
QString _baseLinkFor(const QString& nodeId, bool quiet) {
  const std::optional<RemoteServer> server = config().serverFor(nodeId);
  QString link = server && isValidVlessLink(server->link) ? server->link : builtinDefaultLink();
  const QString credential = ZORV_PLANNER_CALL(deviceUuid)();
  if (!credential.isEmpty() && !ZORV_PLANNER_CALL(readUuidTrial)().first) link = withUuid(link, credential);
  const QString host = hostOfShareLink(link);
  // The cached id: this runs inside synchronous planning steps and cannot wait for the store.
  const QString key = deviceEndpointKey(credential, credentialState()._deviceIdCache);
  const QString ep = unbenchedEndpoint(key, host, replacementPool(nodeId));
  if (!ep.isEmpty() && !quiet)
    plannerLog(
        QStringLiteral("entry: the published endpoint for %1 is benched right now — dialing %2 instead, "
                       "which this device has not condemned")
            .arg(nodeId, ep));
  return shareLinkWithEndpoint(link, ep, kEntryPort);
}

// With zero or one fingerprint the link is returned untouched and the generator is not advanced.
QString _rotateFingerprint(const QString& link) {
  const QStringList pool = config().utlsFpPool;
  if (pool.size() <= 1) return link;
  return withFingerprint(link, pool.at(_fpRng().nextInt(static_cast<int>(pool.size()))));
}

// Replaces the shared generator, so every later draw follows this seed.
void seedFingerprintRngForTesting(std::uint32_t seed) {
  fpRngSlot() = std::make_unique<FingerprintRng>(seed);
}

// Empty when health failover is off or CDN use is forced. "auto" takes up to 3 addresses from each
// server; a group shares the budget among its members; a single node gets the whole budget. Other
// servers then add one address each, all bounded by kFailoverLinkCap.
QCoro::Task<QStringList> _resolveFailoverLinks(QString nodeId) {
  if (!config().neHealthFailover || config().cdnForced()) co_return QStringList();
  // The engine's log may bench addresses; the bench is read only after it had its say.
  if (const auto& learn = plannerCollaborators().learnDeadEntryIpsFromEngine) co_await learn();
  const RemoteConfigService& c = config();
  // Read after the learner ran, so benches it added are already in effect.
  const QList<RemoteServer> servers = c.servers;
  FailoverList list;
  if (nodeId == QLatin1String("auto")) {
    for (const RemoteServer& s : servers) list.addNode(s.id, 3);
  } else if (const QStringList members = c.groupMembers(nodeId); !members.isEmpty()) {
    // Ceiling of budget over member count: 2 members give 7/2 = 3, 4 members give 9/4 = 2, 10
    // members give 15/10 = 1, which the clamp raises to 2; a single member gets 6.
    const int share =
        (kFailoverPerNodeBudget + static_cast<int>(members.size()) - 1) / static_cast<int>(members.size());
    const int per = std::clamp(share, 2, kFailoverPerNodeBudget);
    for (const QString& m : members) list.addNode(m, per);
    // After the members, each server outside the group contributes one backup address.
    for (const RemoteServer& s : servers)
      if (!members.contains(s.id)) list.addNode(s.id, 1);
  } else {
    list.addNode(nodeId, kFailoverPerNodeBudget);
    for (const RemoteServer& s : servers)
      if (s.id != nodeId) list.addNode(s.id, 1);
  }
  co_return list.finish();
}

// Records whether UDP goes first before anything else; without a settings store the protocol, ad
// blocking, DNS, reconnect and kill-switch fields keep their defaults.
QCoro::Task<TunnelOptions> _resolveTunnelOptions() {
  DialState& d = dialState();
  d._udpPrimary = _udpPrimaryDial();
  TunnelOptions o;
  if (const SettingsStore* settings = SettingsStore::maybeInstance()) {
    o.protocol = settings->protocol();
    o.adBlock = settings->adBlock();
    o.customDns = settings->customDns();
    o.reconnectOnDrop = settings->reconnectOnDrop();
    // The kill switch lives in the planner preferences and counts as off when unset.
    o.killSwitch = plannerPreferences().getBool(QStringLiteral("kill_switch")).value_or(false);
  }
  o.transport = d._dialedTransport;
  o.transportEndpoint = d._dialedTransportIp;
  o.deviceCredential = ZORV_PLANNER_CALL(deviceUuid)();
  o.cdnGroupLink = _cdnGroupMemberLink();
  o.pinned = dialState()._dialPinned;
  o.readyTransports = ZORV_PLANNER_CALL(narrowedReadyTransports)();
  o.realityStillCandidate = _realityStillACandidate();
  o.dialedNode = d._dialedNodeId;
  co_return o;
}

QCoro::Task<QStringList> _resolveBypassDomains() {
  const SettingsStore* settings = SettingsStore::maybeInstance();
  co_return settings ? settings->activeBypassDomains() : QStringList();
}

// Each resolver forwards to its function; tunnel options are wrapped in an optional that is always
// engaged.
TunnelResolvers plannerTunnelResolvers() {
  TunnelResolvers r;
  r.resolveLink = [](QString nodeId) { return _resolveLink(std::move(nodeId)); };
  r.resolveBypassDomains = [] { return _resolveBypassDomains(); };
  r.resolveTunnelOptions = []() -> QCoro::Task<std::optional<TunnelOptions>> {
    co_return co_await _resolveTunnelOptions();
  };
  r.resolveFailoverLinks = [](QString nodeId) { return _resolveFailoverLinks(std::move(nodeId)); };
  return r;
}

}  // namespace zorv
