// Entry-address trust memory: which addresses the trusted source listed per node and when,
// what relayed (untrusted) configurations listed, and which addresses are quarantined. Only
// the trusted sightings survive a restart, through one preference key.

#include <QSet>
#include <exception>
#include <limits>

#include "app/config/builtin_entries.h"
#include "app/config/remote_config_service.h"
#include "app/config/validators.h"

namespace zorv {

namespace {

// A failed write leaves the previous value on disk; the in-memory sightings stay valid.
QCoro::Task<void> writeQuietly(PreferenceStore* store, QString key, QString value) {
  try {
    co_await store->setString(key, value);
  } catch (...) {
  }
}

// A stored stamp: an integer as it is, else the integer its printed text parses to, else 0.
std::int64_t stampOf(const Json& v, std::int64_t now) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    // Too large for a signed stamp: it lies in the future, which counts as now anyway.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return now;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  const std::optional<QString> text = textOf(v);
  if (!text) return 0;
  bool ok = false;
  const qlonglong parsed = text->toLongLong(&ok);
  return ok ? parsed : 0;
}

}  // namespace

void RemoteConfigService::_noteEntrySeen(const NodeIpMap& map) {
  const std::int64_t now = nowMs();
  bool changed = false;
  for (const auto& [node, addresses] : map) {
    auto& seen = _entrySeen[node];
    for (const QString& address : addresses) {
      if (!seen.contains(address)) changed = true;
      seen.set(address, now);
    }
  }
  if (changed || now - _entrySeenSavedAt >= kEntrySeenWriteThrottleMs) {
    _entrySeenSavedAt = now;
    _persistEntrySeen();
  }
}

void RemoteConfigService::_noteUntrustedEntrySeen(const NodeIpMap& map) {
  const std::int64_t now = nowMs();
  if (_untrustedFirstAt == 0) _untrustedFirstAt = now;
  _untrustedLastAt = now;
  for (const auto& [node, addresses] : map) {
    auto& seen = _untrustedSeen[node];
    for (const QString& address : addresses) seen.set(address, now);
  }
}

void RemoteConfigService::_persistEntrySeen() {
  if (_entrySeenSaving) return;
  _entrySeenSaving = true;
  PreferenceStore* store = nullptr;
  try {
    store = &prefs();
  } catch (...) {
  }
  _entrySeenSaving = false;
  if (!store) return;
  detach(writeQuietly(store, QString::fromLatin1(kEntrySeenKey), entrySeenJson()),
         QStringLiteral("entry sightings write"));
}

QString RemoteConfigService::entrySeenJson() const {
  const std::int64_t now = nowMs();
  // Built through builders: thousands of nodes must not cost a search of the object per node.
  JsonObjectBuilder out;
  JsonObjectBuilder kept;
  for (const auto& [node, seen] : _entrySeen) {
    for (const auto& [address, at] : seen)
      if (now - at <= kEntryFreshMs) kept.slot(toStd(address)) = at;
    if (kept.size() > 0) out.slot(toStd(node)) = kept.take();
  }
  return fromStd(out.take().dump());
}

void RemoteConfigService::restoreEntrySeen(const QString& text) {
  if (text.isEmpty()) return;
  const std::optional<Json> doc = parseJson(text);
  if (!doc || !doc->is_object()) return;
  const std::int64_t now = nowMs();
  try {
    for (const auto& [node, value] : doc->items()) {
      if (!value.is_object()) continue;
      for (const auto& [address, stamp] : value.items()) {
        std::int64_t t = stampOf(stamp, now);
        if (t <= 0) continue;
        if (t > now) t = now;
        if (now - t > kEntryFreshMs) continue;
        auto& seen = _entrySeen[fromStd(node)];
        const QString addr = fromStd(address);
        if (const std::int64_t* have = seen.get(addr); have && *have >= t) continue;
        seen.set(addr, t);
      }
    }
  } catch (const std::exception&) {
    // What was merged before the fault stays.
  }
}

QSet<QString> RemoteConfigService::_trustedKnownIpsFor(const QString& nodeId) const {
  QSet<QString> known;
  if (const QStringList* list = _trustedEntryIps.get(nodeId))
    for (const QString& a : *list) known.insert(a.trimmed());
  if (const QStringList* list = entryPool.get(nodeId))
    for (const QString& a : *list) known.insert(a.trimmed());
  if (const auto* seen = _entrySeen.get(nodeId)) {
    const std::int64_t now = nowMs();
    for (const auto& [address, at] : *seen)
      if (now - at <= kEntryFreshMs) known.insert(address);
  }
  // Until the gateway has spoken, the addresses we ship with are the only trusted ones.
  if (_trustedEntryIps.empty())
    if (const auto builtin = builtinEntryIpsFor(nodeId))
      for (const QString& a : *builtin) known.insert(a.trimmed());
  return known;
}

NodeIpMap RemoteConfigService::_narrowEntryIps(const NodeIpMap& map) const {
  NodeIpMap out;
  for (const auto& [node, addresses] : map) {
    const QSet<QString> known = _trustedKnownIpsFor(node);
    QStringList kept;
    for (const QString& raw : addresses) {
      const QString a = raw.trimmed();
      if (_isPublicIpv4(a) && known.contains(a) && !kept.contains(a)) kept.append(a);
    }
    if (!kept.isEmpty()) out.set(node, kept);
  }
  return out;
}

bool RemoteConfigService::_untrustedWithdrew(const QString& nodeId, const QString& address,
                                             std::int64_t now) const {
  if (_untrustedLastAt == 0) return false;
  // Until relayed lists have been watched for an hour, a missing address proves nothing.
  if (_untrustedLastAt - _untrustedFirstAt < kEntryFreshMs) return false;
  const auto* seen = _untrustedSeen.get(nodeId);
  const std::int64_t* at = seen ? seen->get(address) : nullptr;
  if (!at) return true;
  return now - *at > kEntryFreshMs;
}

void RemoteConfigService::noteEntryDead(const QString& address) {
  const QString a = address.trimmed();
  if (a.isEmpty()) return;
  _entryDeadUntil.set(a, nowMs() + kEntryQuarantineMs);
  const std::int64_t now = nowMs();
  OrderedMap<QString, std::int64_t> live;
  for (const auto& [addr, until] : _entryDeadUntil)
    if (until > now) live.set(addr, until);
  _entryDeadUntil = std::move(live);
}

}  // namespace zorv
