/*
 * Places a device's transports on a node's entry addresses by rendezvous hashing. Pool texts are
 * made canonical by sortedEntryPool and narrowed by dialablePool. hrwOrder ranks endpoints by a
 * SHA-256 score of (key, kind, endpoint), and those scores are cached per thread. assignInOrder
 * walks kEndpointKindOrder to give each kind a home endpoint while spreading kinds across
 * endpoints, and preferredOrder turns that home into a dial order. RendezvousMemo remembers
 * assignments and orders under their full inputs, and planGroupBudget separately splits the
 * failover group's members across kinds.
 */
#include "app/config/endpoint_assignment.h"

#include <QSet>
#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "platform/core/crypto.h"

namespace zorv {

std::int64_t ipv4Key(const QString& text) {
  // Read in one pass, without splitting: pools are sorted and filtered on every lookup.
  std::int64_t key = 0;
  int dots = 0;
  int digits = 0;
  int value = 0;
  for (QChar c : text) {
    if (c == QLatin1Char('.')) {
      // An empty octet ("1..2"), an octet above 255 or a fourth dot rejects the text before the
      // octet is folded in.
      if (digits == 0 || value > 255 || ++dots > 3) return -1;
      key = key * 256 + value;
      digits = 0;
      value = 0;
      continue;
    }
    if (c < QLatin1Char('0') || c > QLatin1Char('9') || ++digits > 3) return -1;
    value = value * 10 + (c.unicode() - '0');
  }
  // The last octet has no dot after it, so it is checked and folded in here; "1.2.3" fails on the
  // dot count.
  if (dots != 3 || digits == 0 || value > 255) return -1;
  return key * 256 + value;
}

QStringList sortedEntryPool(const QStringList& pool) {
  std::vector<std::pair<std::int64_t, QString>> items;
  items.reserve(static_cast<std::size_t>(pool.size()));
  for (const QString& raw : pool) {
    QString s = raw.trimmed();
    if (s.isEmpty()) continue;
    // Texts that are not dotted IPv4 carry key -1, so they sort ahead of every address and among
    // themselves by text.
    items.emplace_back(ipv4Key(s), std::move(s));
  }
  std::sort(items.begin(), items.end());
  // Repeats are equal texts, so they sit side by side now; whichever copy stays reads the same.
  items.erase(std::unique(items.begin(), items.end(),
                          [](const auto& x, const auto& y) { return x.second == y.second; }),
              items.end());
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
  // For other transports, texts that are not IPv4 drop out here because their key is -1.
  QStringList kept;
  for (const QString& s : pool)
    if (isDialableEntryAddress(s)) kept.append(s);
  // Nothing removed: hand back the caller's list itself (shared, not copied).
  return kept.size() == pool.size() ? pool : kept;
}

namespace {

// A score depends on its three texts and nothing else, so it stays good for the life of the
// process: the next configuration build, a redial over the same pool, finds it here instead of
// hashing again. Configurations are built on the event loop's thread; thread_local keeps any
// other caller apart all the same. It starts afresh when full.
struct ScoreCache {
  // byPair maps the (a, b) pair to endpoint and then to score. entries counts scores over all
  // pairs and is what the cap checks. digests counts SHA-256 runs, including runs whose scores
  // were later cleared.
  QHash<std::pair<QString, QString>, QHash<QString, std::int64_t>> byPair;
  qsizetype entries = 0;
  std::int64_t digests = 0;
};
constexpr qsizetype kScoreCacheCap = 16'384;

ScoreCache& scoreCache() {
  thread_local ScoreCache cache;
  return cache;
}

// Scores of one (a, b) pair: its part of the digested bytes is encoded once.
class PairScorer {
 public:
  // _input holds a, NUL, b, NUL, and _prefix marks its end, so each endpoint only replaces the
  // tail. When neither text holds a NUL, the separators keep ("ab","c") and ("a","bc") apart.
  PairScorer(const QString& a, const QString& b) : _pair(a, b), _input(a.toUtf8()) {
    _input.append('\0');
    _input.append(b.toUtf8());
    _input.append('\0');
    _prefix = _input.size();
  }
  std::int64_t operator()(const QString& endpoint) {
    ScoreCache& cache = scoreCache();
    // A cached score returns before any hashing or allocation.
    if (const auto pair = cache.byPair.constFind(_pair); pair != cache.byPair.constEnd())
      if (const auto at = pair->constFind(endpoint); at != pair->constEnd()) return *at;
    _input.truncate(_prefix);
    _input.append(endpoint.toUtf8());
    const QByteArray digest = sha256(_input);
    ++cache.digests;
    std::uint64_t v = 0;
    // The first 8 digest bytes are read big-endian, and masking the top bit keeps the score in
    // 0..2^63-1 as a signed value.
    for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(digest[i]);
    const auto score = static_cast<std::int64_t>(v & 0x7FFF'FFFF'FFFF'FFFFULL);
    // At 16,384 held scores the whole cache is dropped, so this score starts the fresh cache with
    // entries = 1.
    if (cache.entries >= kScoreCacheCap) {
      cache.byPair.clear();
      cache.entries = 0;
    }
    cache.byPair[_pair].insert(endpoint, score);
    ++cache.entries;
    return score;
  }

 private:
  std::pair<QString, QString> _pair;
  QByteArray _input;
  qsizetype _prefix = 0;
};

}  // namespace

std::int64_t hrwScore(const QString& a, const QString& b, const QString& endpoint) {
  return PairScorer(a, b)(endpoint);
}

std::int64_t hrwDigestsForTesting() {
  return scoreCache().digests;
}

void resetHrwScoresForTesting() {
  // Assigning a fresh cache also zeroes the digest count.
  scoreCache() = ScoreCache{};
}

namespace {

// `endpoints` by score descending, equal scores by text ascending; one score per endpoint.
template <typename ScoreOf>
QStringList orderByScore(const QStringList& endpoints, ScoreOf&& scoreOf) {
  // Each endpoint is scored once before sorting, so the comparator never hashes. Text breaks score
  // ties, so the result does not depend on the input order of distinct texts.
  std::vector<std::pair<std::int64_t, QString>> scored;
  scored.reserve(static_cast<std::size_t>(endpoints.size()));
  for (const QString& e : endpoints) scored.emplace_back(scoreOf(e), e);
  std::sort(scored.begin(), scored.end(), [](const auto& x, const auto& y) {
    if (x.first != y.first) return x.first > y.first;
    return x.second < y.second;
  });
  QStringList out;
  out.reserve(endpoints.size());
  for (auto& [score, e] : scored) out.append(std::move(e));
  return out;
}

// `orderOf(kind)` gives the kind's rendezvous order of `endpoints`.
template <typename OrderOf>
OrderedMap<QString, QString> assignInOrder(const QStringList& endpoints, OrderOf orderOf) {
  OrderedMap<QString, QString> result;
  if (endpoints.isEmpty()) return result;
  OrderedMap<QString, std::vector<int>> load;
  // Every endpoint starts with an empty list of kind indices. The callers' orders rank these same
  // endpoints, so load.get below finds each one.
  for (const QString& e : endpoints) load[e];

  constexpr int kNoSpread = std::numeric_limits<int>::max();
  for (int i = 0; i < static_cast<int>(kEndpointKindOrder.size()); ++i) {
    const QString& kind = kEndpointKindOrder[static_cast<std::size_t>(i)];
    const QStringList order = orderOf(kind);
    QString choice;
    int choiceUsed = 0;
    int choiceSpread = 0;
    bool chosen = false;
    for (const QString& e : order) {
      const std::vector<int>& kinds = *load.get(e);
      const int used = static_cast<int>(kinds.size());
      int spread = kNoSpread;
      // spread is the nearest distance in kEndpointKindOrder between this kind and one already on
      // e. kNoSpread only applies to an endpoint that is still empty.
      for (int j : kinds) spread = std::min(spread, std::abs(j - i));
      // Fewest kinds wins, then the larger spread, then the earlier place in the kind's order.
      // With endpoints X, Y where kind 0 takes X, kind 1 takes Y. Kind 2 picks X (spread 2 vs 1),
      // kind 3 picks Y (1 use vs 2), and kind 4 picks X (spread 2 vs 1).
      if (!chosen || used < choiceUsed || (used == choiceUsed && spread > choiceSpread)) {
        choice = e;
        choiceUsed = used;
        choiceSpread = spread;
        chosen = true;
      }
      // The first empty endpoint in hash order wins.
      if (choiceUsed == 0) break;
    }
    // endpoints is non-empty, so choice is set and all five kinds get an endpoint.
    result.set(kind, choice);
    load[choice].push_back(i);
  }
  return result;
}

// Home, hash runner-up, proven addresses of the pool, then the rest of `order`.
QStringList preferredOrder(const QString& kind, const QStringList& pool, const QStringList& proven,
                           const QStringList& order, const OrderedMap<QString, QString>& assignment) {
  // Falling back to order.first() needs a non-empty order. Both callers return early on an empty
  // pool.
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
  // This is the runner-up: the first entry of order other than home. With order [B, A, C] and home
  // A, out starts A, B.
  for (const QString& e : order) {
    if (e != home) {
      add(e);
      break;
    }
  }
  // Proven addresses missing from pool are skipped; the rest keep the proven list's order, and add
  // drops repeats.
  for (const QString& p : proven)
    if (pool.contains(p)) add(p);
  for (const QString& e : order) add(e);
  return out;
}

}  // namespace

QStringList hrwOrder(const QString& a, const QString& b, const QStringList& endpoints) {
  PairScorer scorer(a, b);
  return orderByScore(endpoints, scorer);
}

OrderedMap<QString, QString> assignEndpoints(const QString& key, const QStringList& endpoints) {
  return assignInOrder(endpoints, [&](const QString& kind) { return hrwOrder(key, kind, endpoints); });
}

QStringList endpointOrderFor(const QString& key, const QString& kind, const QStringList& pool,
                             const QStringList& proven) {
  if (pool.isEmpty()) return {};
  // Without a memo, the whole assignment over pool is rebuilt on each call, though hrwScore's
  // cache spares the digests.
  return preferredOrder(kind, pool, proven, hrwOrder(key, kind, pool), assignEndpoints(key, pool));
}

const OrderedMap<QString, QString>& RendezvousMemo::assignmentOf(const QString& key,
                                                                 const QStringList& endpoints) {
  AssignmentKey k{key, endpoints};
  // The reference points into _assignments; assignment() returns a copy of it.
  if (const auto at = _assignments.constFind(k); at != _assignments.constEnd()) return *at;
  OrderedMap<QString, QString> result =
      assignInOrder(endpoints, [&](const QString& kind) { return hrwOrder(key, kind, endpoints); });
  return *_assignments.insert(std::move(k), std::move(result));
}

OrderedMap<QString, QString> RendezvousMemo::assignment(const QString& key, const QStringList& endpoints) {
  return assignmentOf(key, endpoints);
}

QStringList RendezvousMemo::endpointOrderFor(const QString& key, const QString& kind, const QStringList& pool,
                                             const QStringList& proven) {
  if (pool.isEmpty()) return {};
  // Every input is part of the key, so different proven lists for the same pool are separate
  // entries.
  OrderKey k{key, kind, pool, proven};
  if (const auto at = _orders.constFind(k); at != _orders.constEnd()) return *at;
  const QStringList kindOrder = hrwOrder(key, kind, pool);
  QStringList result = preferredOrder(kind, pool, proven, kindOrder, assignmentOf(key, pool));
  _orders.insert(std::move(k), result);
  return result;
}

OrderedMap<QString, int> planGroupBudget(const OrderedMap<QString, int>& available,
                                         const OrderedMap<QString, int>& minimums,
                                         const QStringList& priority) {
  // The order is priority first, then kEndpointKindOrder, then the other kinds of available in map
  // order. Each kind appears once, and only if available lists it.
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
    // A minimum for a kind that available does not list is kept whole. Minimums can push total
    // past kGroupBudgetCap, and then the fill loop never runs.
    const int n = avail ? std::min(wanted, *avail) : wanted;
    if (n > 0) {
      budget.set(kind, n);
      total += n;
    }
  }

  // Pass p raises each kind below p by one. For available {hysteria2:3, tuic:1, xhttp:5}, passes
  // give 3, 5, 7 and then 8 members, ending at hysteria2 3, tuic 1 and xhttp 4.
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
        // room marks a kind already at this pass that still has addresses left, so the loop goes
        // on to the next pass.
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
