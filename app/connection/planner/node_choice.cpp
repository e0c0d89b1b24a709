#include "app/connection/planner/node_choice.h"

#include "app/config/region_groups.h"
#include "app/config/remote_config_service.h"
#include "app/config/server_list.h"
#include "app/connection/endpoints/endpoint_rotator.h"
#include "app/connection/planner/failure_memory.h"
#include "platform/core/async.h"
#include "platform/core/clock.h"
#include "platform/core/sockets.h"

#include <QSet>

#include <exception>
#include <limits>
#include <memory>

namespace zorv {

namespace {

NodeChoiceCollaborators& collaborators() {
  static NodeChoiceCollaborators c;
  return c;
}

bool ipPenalized(const QString& address) {
  const auto& fn = collaborators().ipPenalized;
  return fn ? fn(address) : _ipPenalized(address);
}

QString lastGoodNode() {
  const auto& fn = collaborators().lastGoodNode;
  return fn ? fn() : failureMemory()._lastGoodNode.value_or(QString());
}

bool isGroupId(const QString& id) {
  return id.startsWith(QLatin1String("grp:"));
}

QStringList livePoolOf(const QString& serverId) {
  const RemoteConfigService& config = RemoteConfigService::instance();
  return _liveIps(
      resolveEntryPool(serverId, [&config](const QString& id) { return config.entryIpsFor(id); }));
}

// A server's live pool (a group's: its members' together, in member order); without `spares`,
// and while an entry pool is configured, only the addresses that pool lists for the server.
// A member's id may name a group, even the one it is in or one that holds that group in turn: a
// group met again in the walk adds nothing, so the walk ends and reads every group once. It keeps
// its own list of ids to read, so a long chain of groups cannot run out of stack either.
QStringList liveOf(const QString& id, bool spares, const RegionGroups& groups) {
  const RemoteConfigService& config = RemoteConfigService::instance();
  QStringList live;
  QSet<QString> expanded;
  QStringList pending{id};  // the next id last
  while (!pending.isEmpty()) {
    const QString next = pending.takeLast();
    if (isGroupId(next)) {
      if (expanded.contains(next)) continue;
      expanded.insert(next);
      const QStringList members = groups.membersOf(next);
      for (auto it = members.crbegin(); it != members.crend(); ++it) pending.append(*it);
      continue;
    }
    QStringList own = livePoolOf(next);
    if (!spares && config.hasEntryPool)
      own.removeIf([&](const QString& a) { return config.servedAsSpare(next, a); });
    live += own;
  }
  return live;
}

QString concrete(const QString& id, const std::optional<QString>& stay, const RegionGroups& groups) {
  const QStringList dialable = _dialableGroupMembers(groups.membersOf(id));
  if (dialable.isEmpty()) return id;
  if (stay && dialable.contains(*stay)) return *stay;
  return _entryRotator().pick(id, dialable);
}

// Shared by the race's tasks, which may answer after the race gave up on them.
struct Race {
  std::optional<QString> best;
  std::int64_t bestMs = std::numeric_limits<std::int64_t>::max();
  int running = 0;
  bool closed = false;
  Deferred<void> finished;
};

QCoro::Task<void> pingServer(std::shared_ptr<Race> race, QString id, QStringList addresses) {
  for (const QString& address : addresses) {
    const std::optional<std::int64_t> ms = co_await _tcpPingMs(address);
    if (race->closed) break;
    if (ms && *ms < race->bestMs) {
      race->bestMs = *ms;
      race->best = id;
      break;
    }
  }
  if (--race->running == 0) race->finished.resolve();
}

}  // namespace

void setNodeChoiceCollaborators(NodeChoiceCollaborators c) {
  collaborators() = std::move(c);
}

void resetNodeChoiceForTesting() {
  collaborators() = {};
}

QStringList _liveIps(const QStringList& pool) {
  QStringList live;
  for (const QString& address : pool)
    if (!ipPenalized(address)) live.append(address);
  return live;
}

QStringList _dialableGroupMembers(const QStringList& members) {
  const RemoteConfigService& config = RemoteConfigService::instance();
  QStringList withLive;
  QStringList primary;
  for (const QString& member : members) {
    const QStringList live = livePoolOf(member);
    if (live.isEmpty()) continue;
    withLive.append(member);
    for (const QString& address : live) {
      if (!config.servedAsSpare(member, address)) {
        primary.append(member);
        break;
      }
    }
  }
  return primary.isEmpty() ? withLive : primary;
}

QCoro::Task<std::optional<QString>> _pickBestNodeId(std::optional<QString> stay) {
  const QList<ServerNode> nodes = serverList();
  if (nodes.isEmpty()) co_return std::nullopt;
  // Every group's members from one walk of the servers, not one walk per group.
  const RegionGroups groups(RemoteConfigService::instance().servers);

  bool sparesMode = false;
  QStringList candidates;
  for (const ServerNode& node : nodes)
    if (!liveOf(node.id, false, groups).isEmpty()) candidates.append(node.id);
  if (candidates.isEmpty()) {
    sparesMode = true;
    for (const ServerNode& node : nodes)
      if (!liveOf(node.id, true, groups).isEmpty()) candidates.append(node.id);
  }
  if (candidates.isEmpty()) co_return std::nullopt;
  if (candidates.size() == 1) co_return concrete(candidates.first(), stay, groups);

  const RemoteConfigService& config = RemoteConfigService::instance();
  const QString lastGood = lastGoodNode();
  if (config.stickyLastGood && (config.neHealthFailover || config.deadTunnelFailover) &&
      !lastGood.isEmpty()) {
    bool listed = false;
    for (const ServerNode& node : nodes) listed = listed || node.id == lastGood;
    if (listed && !liveOf(lastGood, sparesMode, groups).isEmpty()) co_return lastGood;
  }

  QStringList ids;
  for (const ServerNode& node : nodes) {
    if (isGroupId(node.id)) {
      ids += groups.membersOf(node.id);
    } else {
      ids.append(node.id);
    }
  }

  auto race = std::make_shared<Race>();
  // Counted before any task starts, so an early finisher cannot end the race.
  race->running = 1;
  for (const QString& id : ids) {
    const QStringList addresses = liveOf(id, sparesMode, groups).mid(0, kNodeRaceAddressesPerServer);
    if (addresses.isEmpty()) continue;
    ++race->running;
    pingServer(race, id, addresses);
  }
  if (--race->running == 0) race->finished.resolve();
  {
    Timer bound;
    bound.start(kNodeRaceBoundMs, [finished = race->finished]() mutable { finished.resolve(); });
    co_await race->finished;
  }
  race->closed = true;
  if (race->best) co_return race->best;

  if (!sparesMode) {
    // Read again: the configuration may have been replaced during the race.
    const RemoteConfigService& now = RemoteConfigService::instance();
    const RegionGroups nowGroups(now.servers);
    bool spareSeen = false;
    for (const QString& id : ids) {
      for (const QString& address : livePoolOf(id)) spareSeen = spareSeen || now.servedAsSpare(id, address);
    }
    if (spareSeen) {
      for (const ServerNode& node : nodes)
        if (!liveOf(node.id, false, nowGroups).isEmpty()) co_return concrete(node.id, stay, nowGroups);
    }
  }
  co_return std::nullopt;
}

QCoro::Task<std::optional<std::int64_t>> _tcpPingMs(QString address, std::int64_t timeoutMs) {
  std::optional<std::int64_t> best;
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      const std::int64_t ms = co_await tcpConnector().connectTime(address, kTcpPingPort, timeoutMs);
      if (!best || ms < *best) best = ms;
    } catch (const std::exception&) {
      // A failed attempt only means no sample.
    }
  }
  co_return best;
}

}  // namespace zorv
