#pragma once

// Round-robin choice per key over lists that may change between picks, and the node-to-pool
// fallback every planner step uses.

#include <QHash>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>

namespace zorv {

enum class RotationStrategy { roundRobin };

class EndpointRotator {
 public:
  // Without a seed the generator is seeded at random, so devices do not all start on the same
  // address; tests pass one to make the first pick reproducible.
  explicit EndpointRotator(std::optional<std::uint32_t> seed = std::nullopt);

  // The next element of `list` for `key`: sorted order unless `preserveOrder` (a weighted list
  // keeps its interleaving). "" for an empty list; a single element leaves the cursor alone.
  QString pick(const QString& key, const QStringList& list, bool preserveOrder = false);

  // Replaces the process-wide rotator with a fresh one.
  static void resetForTesting(std::optional<std::uint32_t> seed = std::nullopt);

  RotationStrategy strategy = RotationStrategy::roundRobin;
  std::mt19937 random;
  QHash<QString, int> cursors;
};

// The planner's process-wide rotator, created on first use.
EndpointRotator& _entryRotator();

// The node's entry addresses, else hk-1's (never hk-1's own fallback to itself), else none.
using EntryLookup = std::function<std::optional<QStringList>(const QString& nodeId)>;
QStringList resolveEntryPool(const QString& nodeId, const EntryLookup& lookup);

}  // namespace zorv
