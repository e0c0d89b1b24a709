#include "app/config/endpoint_assignment.h"

#include <QSet>
#include <algorithm>
#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

#include "platform/core/crypto.h"

namespace zorv {

std::int64_t ipv4Key(const QString& text) {
  const QStringList parts = text.split(QLatin1Char('.'));
  if (parts.size() != 4) return -1;
  std::int64_t key = 0;
  for (const QString& part : parts) {
    if (part.isEmpty() || part.size() > 3) return -1;
    int value = 0;
    for (QChar c : part) {
      if (c < QLatin1Char('0') || c > QLatin1Char('9')) return -1;
      value = value * 10 + (c.unicode() - '0');
    }
    if (value > 255) return -1;
    key = key * 256 + value;
  }
  return key;
}

QStringList sortedEntryPool(const QStringList& pool) {
  std::vector<std::pair<std::int64_t, QString>> items;
  QSet<QString> seen;
  for (const QString& raw : pool) {
    QString s = raw.trimmed();
    if (s.isEmpty() || seen.contains(s)) continue;
    seen.insert(s);
    items.emplace_back(ipv4Key(s), std::move(s));
  }
  std::sort(items.begin(), items.end());
  QStringList out;
  out.reserve(static_cast<qsizetype>(items.size()));
  for (auto& [key, s] : items) out.append(std::move(s));
  return out;
}

bool isDialableEntryAddress(const QString& text) {
  const std::int64_t key = ipv4Key(text.trimmed());
  if (key < 0) return false;
  const int a = static_cast<int>(key >> 24);
  const int b = static_cast<int>((key >> 16) & 0xFF);
  if (a == 0 || a == 10 || a == 127 || a >= 224) return false;
  if (a == 100 && b >= 64 && b <= 127) return false;
  if (a == 169 && b == 254) return false;
  if (a == 172 && b >= 16 && b <= 31) return false;
  if (a == 192 && b == 168) return false;
  return true;
}

QStringList dialablePool(const QStringList& pool, const QString& transport) {
  // A REALITY link may name any address the configuration lists.
  if (transport == QLatin1String("reality")) return pool;
  QStringList kept;
  for (const QString& s : pool)
    if (isDialableEntryAddress(s)) kept.append(s);
  // Nothing removed: hand back the caller's list itself (shared, not copied).
  return kept.size() == pool.size() ? pool : kept;
}

std::int64_t hrwScore(const QString& a, const QString& b, const QString& endpoint) {
  QByteArray input = a.toUtf8();
  input.append('\0');
  input.append(b.toUtf8());
  input.append('\0');
  input.append(endpoint.toUtf8());
  const QByteArray digest = sha256(input);
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(digest[i]);
  return static_cast<std::int64_t>(v & 0x7FFF'FFFF'FFFF'FFFFULL);
}

QStringList hrwOrder(const QString& a, const QString& b, const QStringList& endpoints) {
  // One digest per endpoint, then sort on the stored scores.
  std::vector<std::pair<std::int64_t, QString>> scored;
  scored.reserve(static_cast<std::size_t>(endpoints.size()));
  for (const QString& e : endpoints) scored.emplace_back(hrwScore(a, b, e), e);
  std::sort(scored.begin(), scored.end(), [](const auto& x, const auto& y) {
    if (x.first != y.first) return x.first > y.first;
    return x.second < y.second;
  });
  QStringList out;
  out.reserve(endpoints.size());
  for (auto& [score, e] : scored) out.append(std::move(e));
  return out;
}

OrderedMap<QString, QString> assignEndpoints(const QString& key, const QStringList& endpoints) {
  OrderedMap<QString, QString> result;
  if (endpoints.isEmpty()) return result;
  OrderedMap<QString, std::vector<int>> load;
  for (const QString& e : endpoints) load[e];

  constexpr int kNoSpread = std::numeric_limits<int>::max();
  for (int i = 0; i < static_cast<int>(kEndpointKindOrder.size()); ++i) {
    const QString& kind = kEndpointKindOrder[static_cast<std::size_t>(i)];
    const QStringList order = hrwOrder(key, kind, endpoints);
    QString choice;
    int choiceUsed = 0;
    int choiceSpread = 0;
    bool chosen = false;
    for (const QString& e : order) {
      const std::vector<int>& kinds = *load.get(e);
      const int used = static_cast<int>(kinds.size());
      int spread = kNoSpread;
      for (int j : kinds) spread = std::min(spread, std::abs(j - i));
      if (!chosen || used < choiceUsed || (used == choiceUsed && spread > choiceSpread)) {
        choice = e;
        choiceUsed = used;
        choiceSpread = spread;
        chosen = true;
      }
      // The first empty endpoint in hash order wins.
      if (choiceUsed == 0) break;
    }
    result.set(kind, choice);
    load[choice].push_back(i);
  }
  return result;
}

QStringList endpointOrderFor(const QString& key, const QString& kind, const QStringList& pool,
                             const QStringList& proven) {
  if (pool.isEmpty()) return {};
  const QStringList order = hrwOrder(key, kind, pool);
  const OrderedMap<QString, QString> assignment = assignEndpoints(key, pool);
  const QString* assigned = assignment.get(kind);
  const QString home = assigned ? *assigned : order.first();

  QStringList out;
  QSet<QString> listed;
  auto add = [&](const QString& e) {
    if (listed.contains(e)) return;
    listed.insert(e);
    out.append(e);
  };
  add(home);
  for (const QString& e : order) {
    if (e != home) {
      add(e);
      break;
    }
  }
  for (const QString& p : proven)
    if (pool.contains(p)) add(p);
  for (const QString& e : order) add(e);
  return out;
}

OrderedMap<QString, int> planGroupBudget(const OrderedMap<QString, int>& available,
                                         const OrderedMap<QString, int>& minimums,
                                         const QStringList& priority) {
  QStringList sequence;
  for (const QString& k : priority)
    if (available.contains(k) && !sequence.contains(k)) sequence.append(k);
  for (const QString& k : kEndpointKindOrder)
    if (available.contains(k) && !sequence.contains(k)) sequence.append(k);
  for (const auto& [k, n] : available)
    if (!sequence.contains(k)) sequence.append(k);

  OrderedMap<QString, int> budget;
  std::int64_t total = 0;
  for (const auto& [kind, wanted] : minimums) {
    if (wanted <= 0) continue;
    const int* avail = available.get(kind);
    const int n = avail ? std::min(wanted, *avail) : wanted;
    if (n > 0) {
      budget.set(kind, n);
      total += n;
    }
  }

  for (int pass = 1; total < kGroupBudgetCap; ++pass) {
    bool progress = false;
    bool room = false;
    for (const QString& kind : sequence) {
      if (total >= kGroupBudgetCap) break;
      const int have = budget.value(kind, 0);
      if (have >= available.value(kind, 0)) continue;
      if (have < pass) {
        budget.set(kind, have + 1);
        ++total;
        progress = true;
      } else {
        room = true;
      }
    }
    if (!progress && !room) break;
  }

  OrderedMap<QString, int> out;
  for (const auto& [kind, n] : budget)
    if (n > 0) out.set(kind, n);
  return out;
}

}  // namespace zorv
