#pragma once

// Stateless placement of a device's transports on a node's entry addresses: canonical pool
// order, the dialable filter, a rendezvous (highest-random-weight) order per device and
// transport, kind-to-endpoint assignment and the failover group's per-kind budget.
// Depends only on platform/core so that the configuration layer may call it.

#include <QHash>
#include <QString>
#include <QStringList>
#include <array>
#include <cstdint>

#include "platform/core/json_util.h"

namespace zorv {

// The transports placed on distinct endpoints, in the order that decides who shares first.
inline const std::array<QString, 5> kEndpointKindOrder = {QStringLiteral("hysteria2"), QStringLiteral("tuic"),
                                                          QStringLiteral("xhttp"), QStringLiteral("reality"),
                                                          QStringLiteral("shadowsocks")};

// Members of the engine's failover group, all kinds together.
inline constexpr int kGroupBudgetCap = 8;

// A dotted IPv4 address as a big-endian 32-bit number; -1 for anything else.
std::int64_t ipv4Key(const QString& text);

// Trimmed, de-duplicated (first stays), ordered by address key then text.
QStringList sortedEntryPool(const QStringList& pool);

// True for an IPv4 address a client can dial (no private, loopback, link-local, CGNAT or
// multicast range).
bool isDialableEntryAddress(const QString& text);

// The dialable addresses of `pool` in pool order; "reality" keeps the pool as it is.
QStringList dialablePool(const QStringList& pool, const QString& transport = QString());

// SHA-256 over a, NUL, b, NUL, endpoint; the first 8 bytes big-endian with the top bit cleared.
// Each score is worked out once and kept (bounded) for later calls on the same thread.
std::int64_t hrwScore(const QString& a, const QString& b, const QString& endpoint);
// Digests worked out on this thread so far, and a fresh start of the kept scores.
std::int64_t hrwDigestsForTesting();
void resetHrwScoresForTesting();

// `endpoints` by score descending, equal scores by text ascending.
QStringList hrwOrder(const QString& a, const QString& b, const QStringList& endpoints);

// Kind -> endpoint for all five kinds (empty when there are no endpoints), in kind order.
OrderedMap<QString, QString> assignEndpoints(const QString& key, const QStringList& endpoints);

// The device's order of `pool` for `kind`: home, hash runner-up, proven addresses, the rest.
QStringList endpointOrderFor(const QString& key, const QString& kind, const QStringList& pool,
                             const QStringList& proven);

// Kind assignments and per-device orders remembered for the life of one owner: one engine
// configuration build, which asks for the same orders once per transport and again for every
// member it writes (the scores under them are kept by hrwScore itself). Every entry is keyed by all the
// inputs it was worked out from (key, kind, endpoints, proven addresses), so the memo only ever repeats what
// a fresh computation would give; a new key, kind or pool is simply a new entry. It grows with the questions
// asked, so it lives no longer than the build that owns it.
class RendezvousMemo {
 public:
  OrderedMap<QString, QString> assignment(const QString& key, const QStringList& endpoints);
  QStringList endpointOrderFor(const QString& key, const QString& kind, const QStringList& pool,
                               const QStringList& proven);

 private:
  struct AssignmentKey {
    QString key;
    QStringList endpoints;
    bool operator==(const AssignmentKey&) const = default;
    friend size_t qHash(const AssignmentKey& k, size_t seed) { return qHashMulti(seed, k.key, k.endpoints); }
  };
  struct OrderKey {
    QString key, kind;
    QStringList pool, proven;
    bool operator==(const OrderKey&) const = default;
    friend size_t qHash(const OrderKey& k, size_t seed) {
      return qHashMulti(seed, k.key, k.kind, k.pool, k.proven);
    }
  };
  const OrderedMap<QString, QString>& assignmentOf(const QString& key, const QStringList& endpoints);

  QHash<AssignmentKey, OrderedMap<QString, QString>> _assignments;
  QHash<OrderKey, QStringList> _orders;
};

// Members per kind for the failover group: minimums first (never capped), then round-robin
// fill up to kGroupBudgetCap. Kinds that end at 0 are left out.
OrderedMap<QString, int> planGroupBudget(const OrderedMap<QString, int>& available,
                                         const OrderedMap<QString, int>& minimums,
                                         const QStringList& priority);

}  // namespace zorv
