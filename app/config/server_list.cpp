#include "app/config/server_list.h"

#include "app/config/remote_config_service.h"

#include <QSet>
#include <algorithm>
#include <limits>

namespace zorv {

namespace {
constexpr int kUnknownPing = 100;

int effectivePing(const RemoteServer& server) {
  if (server.ping > 0)
    return static_cast<int>(std::min<std::int64_t>(server.ping, std::numeric_limits<int>::max()));
  return _defaultPing(server.id);
}
}  // namespace

const QList<ServerNode>& fallbackNodes() {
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
  if (config.servers.isEmpty()) return fallbackNodes();
  QList<ServerNode> rows;
  QSet<QString> emittedGroups;
  for (const RemoteServer& server : config.servers) {
    if (server.regionGroup.isEmpty()) {
      rows.append({server.id, server.flag, server.city, server.cityI18n, effectivePing(server), false});
      continue;
    }
    const QString groupId = RemoteConfigService::groupIdForRegion(server.regionGroup);
    if (emittedGroups.contains(groupId)) continue;
    emittedGroups.insert(groupId);
    const QList<RemoteServer> members = config.groupMembersServers(groupId);
    int ping = kUnknownPing;
    if (!members.isEmpty()) {
      ping = std::numeric_limits<int>::max();
      for (const RemoteServer& member : members) ping = std::min(ping, effectivePing(member));
    }
    rows.append({groupId, server.flag, server.regionGroup, {}, ping, false});
  }
  return rows;
}

}  // namespace zorv
