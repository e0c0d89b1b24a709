// Which of a node's entry addresses this device dials: the rotation switch, the per-transport
// pool (dialable, not quarantined, not withdrawn), the device's order over it, and the
// replacement offered when relays withdraw an address the device was pinned to. Everything
// is computed from the current state on each call; only the caller's memo, if it passes one,
// keeps rendezvous orders, and those are keyed by the pool they were worked out for.

#include <QSet>

#include "app/config/remote_config_service.h"
#include "app/config/endpoint_assignment.h"

namespace zorv {

bool RemoteConfigService::entryRotationEnabledFor(const QString& nodeId) const {
  if (hasEntryPool) {
    const QStringList* list = entryPool.get(nodeId);
    return list && !list->isEmpty();
  }
  return entryRotate;
}

QStringList RemoteConfigService::endpointPoolFor(const QString& nodeId, const QString& transport) const {
  if (nodeId.isEmpty() || !entryRotationEnabledFor(nodeId)) return {};
  if (hasEntryPool) {
    const QStringList* list = entryPool.get(nodeId);
    const QStringList base = list ? sortedEntryPool(*list) : QStringList();
    const auto* pools = _transportPools.get(nodeId);
    const QStringList* transportPool = pools ? pools->get(transport) : nullptr;
    if (!transportPool || transportPool->isEmpty()) return _dialablePoolFor(base, transport);
    // A narrowed pool that is all dead gives way to the node's other live addresses; only
    // when those are dead too is the narrowed pool offered as it is.
    if (QStringList live = _liveOf(*transportPool, transport); !live.isEmpty()) return live;
    if (QStringList live = _liveOf(base, transport); !live.isEmpty()) return live;
    return _dialablePoolFor(*transportPool, transport);
  }
  // Rotation switched on without a pool: rotate over what the gateway vouches for now.
  const std::int64_t now = nowMs();
  const QStringList held = _sampledHeldFor(nodeId, now);
  const QStringList remaining = _minusUntrustedWithdrawals(nodeId, held, now);
  return _dialablePoolFor(sortedEntryPool(remaining.isEmpty() ? held : remaining), transport);
}

namespace {

QStringList orderWith(RendezvousMemo* memo, const QString& key, const QString& kind, const QStringList& pool,
                      const QStringList& proven) {
  return memo ? memo->endpointOrderFor(key, kind, pool, proven) : endpointOrderFor(key, kind, pool, proven);
}

}  // namespace

QStringList RemoteConfigService::endpointOrder(const QString& nodeId, const QString& transport,
                                               const QString& key, RendezvousMemo* memo) const {
  const QStringList pool = endpointPoolFor(nodeId, transport);
  if (pool.isEmpty()) return {};
  return orderWith(memo, assignmentKey(key), transport, pool, provenIpsFor(nodeId, transport));
}

std::optional<QString> RemoteConfigService::pickEndpoint(const QString& nodeId, const QString& transport,
                                                         const QString& current, const QString& key,
                                                         RendezvousMemo* memo) const {
  const std::optional<QString> fallback = current.isEmpty() ? std::nullopt : std::optional<QString>(current);
  if (const QStringList order = endpointOrder(nodeId, transport, key, memo); !order.isEmpty())
    return order.first();
  const QStringList pin = _withdrawnPinPoolFor(nodeId, transport, current);
  if (pin.isEmpty()) return fallback;
  const QStringList order =
      orderWith(memo, assignmentKey(key), transport, pin, provenIpsFor(nodeId, transport));
  if (order.isEmpty()) return fallback;
  return order.first();
}

QStringList RemoteConfigService::provenIpsFor(const QString& nodeId, const QString& transport) const {
  QStringList out;
  for (const LiveRoute& r : liveRoutes)
    if (r.serverId == nodeId && r.transport == transport && !out.contains(r.ip)) out.append(r.ip);
  return out;
}

QString RemoteConfigService::assignmentKey(const QString& key) const {
  return key.isEmpty() ? _installKey : key;
}

bool RemoteConfigService::servedAsSpare(const QString& nodeId, const QString& address) const {
  if (!hasEntryPool) return false;
  const QStringList* list = entryPool.get(nodeId);
  return !list || !list->contains(address);
}

QStringList RemoteConfigService::_sampledHeldFor(const QString& nodeId, std::int64_t now) const {
  QStringList held;
  if (const auto* seen = _entrySeen.get(nodeId))
    for (const auto& [address, at] : *seen)
      if (now - at <= kEntryFreshMs) held.append(address);
  if (!held.isEmpty()) return held;
  if (const QStringList* list = _trustedEntryIps.get(nodeId)) return *list;
  return entryIpsFor(nodeId).value_or(QStringList());
}

QStringList RemoteConfigService::_minusUntrustedWithdrawals(const QString& nodeId, const QStringList& list,
                                                            std::int64_t now) const {
  QStringList kept;
  for (const QString& address : list)
    if (!_untrustedWithdrew(nodeId, address, now)) kept.append(address);
  return kept;
}

QStringList RemoteConfigService::_dialablePoolFor(const QStringList& list, const QString& transport) const {
  // Quarantine steers away from dead addresses but never leaves a node with nothing to dial.
  const QStringList live = _liveOf(list, transport);
  return live.isEmpty() ? dialablePool(list, transport) : live;
}

QStringList RemoteConfigService::_liveOf(const QStringList& list, const QString& transport) const {
  const std::int64_t now = nowMs();
  QStringList live;
  for (const QString& address : dialablePool(list, transport)) {
    const std::int64_t* until = _entryDeadUntil.get(address);
    if (!until || *until <= now) live.append(address);
  }
  return live;
}

QStringList RemoteConfigService::_withdrawnPinPoolFor(const QString& nodeId, const QString& transport,
                                                      const QString& current) const {
  // With an entry pool the gateway decides rotation; relays withdrawing a pin change nothing.
  if (nodeId.isEmpty() || current.isEmpty() || hasEntryPool) return {};
  const std::int64_t now = nowMs();
  if (!_untrustedWithdrew(nodeId, current, now)) return {};
  const QStringList held = _sampledHeldFor(nodeId, now);
  if (!held.contains(current)) return {};
  const QStringList remaining = _minusUntrustedWithdrawals(nodeId, held, now);
  return _dialablePoolFor(sortedEntryPool(_liveOf(remaining, transport)), transport);
}

}  // namespace zorv
