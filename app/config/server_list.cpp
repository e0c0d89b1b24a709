/*
 * Produces the node list from the process-wide remote configuration, or the three built-in nodes
 * when that configuration has no servers. A server without a region group becomes its own row.
 * Servers sharing a group id collapse into one row, found through a hash from group id to row
 * index, and each later member can only lower that row's ping. A ping comes from the server when
 * positive, otherwise from the built-in node with the same id, otherwise 100.
 */
#include "app/config/server_list.h"

#include "app/config/remote_config_service.h"

#include <QHash>
#include <algorithm>
#include <limits>

namespace zorv {

namespace {
constexpr int kUnknownPing = 100;

// A positive ping is clamped to int range. Zero or negative counts as unmeasured, so "mr-1" with
// ping 0 gets 70 and an unknown id gets 100.
int effectivePing(const RemoteServer& server) {
  if (server.ping > 0)
    return static_cast<int>(std::min<std::int64_t>(server.ping, std::numeric_limits<int>::max()));
  return _defaultPing(server.id);
}
}  // namespace

const QList<ServerNode>& fallbackNodes() {
  // Built on the first call and shared by reference; _defaultPing searches it linearly by id.
  static const QList<ServerNode> kNodes = {
      {QStringLiteral("hk-1"),
       QStringLiteral("\U0001F1ED\U0001F1F0"),
       QStringLiteral("Hong Kong"),
       {},
       250,
       false},
      {QStringLiteral("mr-1"),
       QStringLiteral("\U0001F1EB\U0001F1F7"),
       QStringLiteral("Marseille"),
       {},
       70,
       false},
      {QStringLiteral("ft-1"),
       QStringLiteral("\U0001F1E9\U0001F1EA"),
       QStringLiteral("Frankfurt"),
       {},
       100,
       false},
  };
  return kNodes;
}

int _defaultPing(const QString& nodeId) {
  for (const ServerNode& node : fallbackNodes())
    if (node.id == nodeId) return node.ping;
  return kUnknownPing;
}

QList<ServerNode> serverList() {
  const RemoteConfigService& config = RemoteConfigService::instance();
  // The returned list is a copy, so callers may change it without touching the built-in table.
  if (config.servers.isEmpty()) return fallbackNodes();
  // One walk: a group's row is made at its first member and takes each later member's ping
  // as it comes, so every server's group id is worked out once.
  QList<ServerNode> rows;
  rows.reserve(config.servers.size());
  QHash<QString, qsizetype> groupRow;
  for (const RemoteServer& server : config.servers) {
    if (server.regionGroup.isEmpty()) {
      rows.append({server.id, server.flag, server.city, server.cityI18n, effectivePing(server), false});
      continue;
    }
    const QString groupId = RemoteConfigService::groupIdForRegion(server.regionGroup);
    const int ping = effectivePing(server);
    if (const auto at = groupRow.constFind(groupId); at != groupRow.constEnd()) {
      ServerNode& row = rows[*at];
      // Keeps the fastest member: members at 120 and 80 leave the row at 80.
      row.ping = std::min(row.ping, ping);
      continue;
    }
    // The index is taken before appending, so it is the new row's position.
    groupRow.insert(groupId, rows.size());
    rows.append({groupId, server.flag, server.regionGroup, {}, ping, false});
  }
  return rows;
}

}  // namespace zorv
