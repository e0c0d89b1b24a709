#include "app/connection/endpoints/endpoint_rotator.h"

#include <algorithm>
#include <memory>

namespace zorv {

namespace {
std::unique_ptr<EndpointRotator>& rotatorSlot() {
  static std::unique_ptr<EndpointRotator> slot;
  return slot;
}

std::uint32_t randomSeed() {
  std::random_device device;
  return device();
}
}  // namespace

EndpointRotator::EndpointRotator(std::optional<std::uint32_t> seed) : random(seed ? *seed : randomSeed()) {}

QString EndpointRotator::pick(const QString& key, const QStringList& list, bool preserveOrder) {
  if (list.isEmpty()) return QString();
  if (list.size() == 1) return list.first();
  QStringList candidates = list;
  if (!preserveOrder) std::sort(candidates.begin(), candidates.end());
  const int n = static_cast<int>(candidates.size());
  int c;
  if (auto it = cursors.constFind(key); it != cursors.constEnd()) {
    c = it.value();
  } else {
    c = std::uniform_int_distribution<int>(0, n - 1)(random);
  }
  const int i = ((c % n) + n) % n;
  cursors.insert(key, i + 1);
  return candidates.at(i);
}

void EndpointRotator::resetForTesting(std::optional<std::uint32_t> seed) {
  rotatorSlot() = std::make_unique<EndpointRotator>(seed);
}

EndpointRotator& _entryRotator() {
  auto& slot = rotatorSlot();
  if (!slot) slot = std::make_unique<EndpointRotator>();
  return *slot;
}

QStringList resolveEntryPool(const QString& nodeId, const EntryLookup& lookup) {
  static const QString kFallbackNode = QStringLiteral("hk-1");
  if (std::optional<QStringList> own = lookup(nodeId); own && !own->isEmpty()) return *own;
  if (nodeId != kFallbackNode) {
    if (std::optional<QStringList> fallback = lookup(kFallbackNode); fallback && !fallback->isEmpty())
      return *fallback;
  }
  return {};
}

}  // namespace zorv
