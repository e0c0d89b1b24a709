#include "app/config/remote_config_service.h"
#include "app/config/endpoint_assignment.h"

#include <QHash>
#include <QSet>

namespace zorv {

namespace {

// Narrows the node's entry pool to the block's `server_pool`, replacing an earlier pool of
// the same node and transport.
void takePool(TransportPoolMap& out, const QString& node, const QString& transport, const Json& block,
              const QHash<QString, const QStringList*>& entryPool) {
  const Json* wanted = arrayAt(block, "server_pool");
  if (!wanted || wanted->empty()) return;
  const QStringList* pool = entryPool.value(node);
  if (!pool || pool->isEmpty()) return;
  QSet<QString> names;
  for (const Json& e : *wanted)
    if (auto text = textOf(e)) names.insert(text->trimmed());
  // Filtering before ordering gives the same list as ordering the whole pool and then
  // filtering, and sorts only what is kept.
  QStringList wantedFromPool;
  for (const QString& ip : *pool)
    if (names.contains(ip.trimmed())) wantedFromPool.append(ip);
  const QStringList picked = sortedEntryPool(wantedFromPool);
  if (picked.isEmpty()) return;
  out[node].set(transport, picked);
}

QString serverNodeOf(const Json& block) {
  return textOr(block, "server_node", QString()).trimmed();
}

}  // namespace

TransportPoolMap RemoteConfigService::_parseTransportPools(const Json& config, const NodeIpMap& entryPool) {
  TransportPoolMap out;
  // Indexed once: a large configuration names hundreds of nodes.
  QHash<QString, const QStringList*> pools;
  pools.reserve(static_cast<qsizetype>(entryPool.size()));
  for (const auto& [node, list] : entryPool) pools.insert(node, &list);
  for (const QString& transport : transportNames()) {
    const Json* block = objectAt(config, transport.toUtf8().constData());
    if (!block) continue;
    const QString node = serverNodeOf(*block);
    if (!node.isEmpty()) takePool(out, node, transport, *block, pools);
  }
  if (const Json* nodes = objectAt(config, "node_transports")) {
    for (auto it = nodes->begin(); it != nodes->end(); ++it) {
      const QString node = fromStd(it.key()).trimmed();
      if (node.isEmpty() || !it.value().is_object()) continue;
      for (auto b = it.value().begin(); b != it.value().end(); ++b) {
        // Transport names are matched as written: a capitalised name is not one of ours.
        const QString transport = fromStd(b.key()).trimmed();
        if (!isTransportName(transport)) continue;
        if (b.value().is_object()) {
          const QString named = serverNodeOf(b.value());
          if (!named.isEmpty() && named != node) continue;
        }
        takePool(out, node, transport, b.value(), pools);
      }
    }
  }
  return out;
}

}  // namespace zorv
