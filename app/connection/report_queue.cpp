/*
 * Keeps a persisted queue of evidence reports (dead entry IPs, failed and working transports, dead
 * fronts) as "kind|payload" strings, capped per kind and overall, and delivers them through
 * replaceable collaborators. Entry-IP reports carry the network key they were seen on and are
 * delivered only back on that network. Saving waits until restore from preferences or the end of
 * startup, since an earlier write would replace the stored list; restore merges entries queued
 * early. A generation counter bumped on replacement lets in-flight coroutines notice and stop.
 */
#include "app/connection/report_queue.h"

#include "app/config/remote_config_service.h"
#include "app/config/report_upload.h"
#include "app/connection/planner/failure_memory.h"
#include "app/connection/planner/planner_collaborators.h"
#include "app/connection/planner/planner_state.h"
#include "platform/core/async.h"
#include "platform/core/clock.h"
#include "platform/core/preference_store.h"

#include <cmath>
#include <memory>

namespace zorv {

namespace {

// Stamp for a network whose key could not be read consistently; a flush never treats it as a
// match.
const QString kUnnamedNet = QStringLiteral("-");
const QString kIp = QStringLiteral("ip");
const QString kTransport = QStringLiteral("transport");
const QString kTransportOk = QStringLiteral("transportok");
const QString kFront = QStringLiteral("front");

// Fills only unset collaborators, so tests can inject some and keep the production ones for the
// rest.
ReportQueueCollaborators withProductionDefaults(ReportQueueCollaborators c) {
  if (!c.reportDeadEntryIp) c.reportDeadEntryIp = ReportUpload::reportDeadEntryIp;
  if (!c.reportTransport) c.reportTransport = ReportUpload::reportTransport;
  if (!c.reportDeadFront) c.reportDeadFront = ReportUpload::reportDeadFront;
  if (!c.noteEntryDead)
    c.noteEntryDead = [](const QString& address) { RemoteConfigService::instance().noteEntryDead(address); };
  return c;
}

std::unique_ptr<BlockReportQueue>& slot() {
  static std::unique_ptr<BlockReportQueue> q;
  return q;
}

// Replaces the whole queue; `settled` decides whether saves may run at once or must wait for
// restore.
BlockReportQueue& freshQueue(ReportQueueCollaborators c, bool settled) {
  slot() = std::make_unique<BlockReportQueue>();
  slot()->collaborators = withProductionDefaults(std::move(c));
  slot()->_restoreSettled = settled;
  return *slot();
}

// Text before the first '|', or the whole entry when it has none.
QString kindOf(const QString& entry) {
  return entry.section(QLatin1Char('|'), 0, 0);
}

// -1 marks an unknown kind, which trimKind leaves uncapped.
int capFor(const QString& kind) {
  if (kind == kTransport) return kTransportReportCap;
  if (kind == kTransportOk) return kTransportOkReportCap;
  if (kind == kIp) return kIpReportCap;
  if (kind == kFront) return kFrontReportCap;
  return -1;
}

// Removes the earliest entries of this kind until the count equals the cap; cap 3 with 5 entries
// drops the first two.
void trimKind(QStringList& pending, const QString& kind) {
  const int cap = capFor(kind);
  if (cap < 0) return;
  const QString prefix = kind + QLatin1Char('|');
  int count = 0;
  for (const QString& e : pending)
    if (e.startsWith(prefix)) ++count;
  for (qsizetype i = 0; count > cap && i < pending.size();) {
    if (pending[i].startsWith(prefix)) {
      pending.removeAt(i);
      --count;
    } else {
      ++i;
    }
  }
}

// The oldest entry of a capped kind goes first; an entry of no known kind only when there is none.
void trimTotal(QStringList& pending) {
  // Falls back to index 0, the oldest entry of any kind, when no entry has a known kind.
  while (pending.size() > kPendingReportCap) {
    qsizetype victim = 0;
    for (qsizetype i = 0; i < pending.size(); ++i) {
      if (pending[i].indexOf(QLatin1Char('|')) > 0 && capFor(kindOf(pending[i])) >= 0) {
        victim = i;
        break;
      }
    }
    pending.removeAt(victim);
  }
}

// Saves with stamping, so freshly queued IP entries take the current network key.
void startPersist() {
  detach(_persistBlockReports(true), QStringLiteral("report queue save"));
}

QString heldWhere(const QString& key) {
  if (key == kUnnamedNet) return QStringLiteral("a network this device could not name");
  if (key.isEmpty()) return QStringLiteral("a network not yet identified");
  return QStringLiteral("another network");
}

// Clears the flush mark on every way out, unless the queue was replaced meanwhile.
struct FlushMark {
  int generation;
  // The mark lives in the coroutine frame, so this runs on completion, early return and exception
  // alike; the generation check keeps it from clearing a newer queue's flag.
  ~FlushMark() {
    if (generation == BlockReportQueue::generation) blockReportQueue()._blockReportsFlushing = false;
  }
};

// Tries direct delivery first and queues only when it fails and the queue was not replaced. The
// payload "transport@node|kbps[|address]" matches what the flush parses back.
QCoro::Task<void> deliverTransportSuccess(QString transport, QString node, QString address,
                                          std::int64_t kbps) {
  const int gen = BlockReportQueue::generation;
  const QString deviceId = co_await ZORV_PLANNER_CALL(deviceId)();
  if (gen != BlockReportQueue::generation) co_return;
  const bool done = co_await blockReportQueue().collaborators.reportTransport(transport, deviceId, address,
                                                                              true, node, kbps);
  if (gen != BlockReportQueue::generation || done) co_return;
  QString payload = transport + QLatin1Char('@') + node + QLatin1Char('|') + QString::number(kbps);
  if (!address.isEmpty()) payload += QLatin1Char('|') + address;
  _queueBlockReport(kTransportOk, payload);
}

// Swallows every exception so the detached task never surfaces one.
QCoro::Task<void> quietly(QCoro::Task<void> task) {
  try {
    co_await std::move(task);
  } catch (...) {
    // The report is evidence, not a duty: a failure to file it changes nothing here.
  }
}

}  // namespace

// Bumped before replacing, so tasks of the old queue see the change at their next check.
void BlockReportQueue::resetForTesting(ReportQueueCollaborators collaborators, bool settled) {
  ++generation;
  freshQueue(std::move(collaborators), settled);
}

// Created lazily with restore unsettled. The reset hook clears the throttling of success reports
// so each new dial may report again.
BlockReportQueue& blockReportQueue() {
  if (!slot()) freshQueue({}, false);
  // The dial planner's per-dial reset forgets the last success report; its registry is
  // rebuilt when the dial state is reset, so register again for each generation of it.
  static int registeredFor = -1;
  if (registeredFor != DialState::generation) {
    registeredFor = DialState::generation;
    registerPerDialReset([] {
      BlockReportQueue& q = blockReportQueue();
      q._transportOkReportedAt.reset();
      q._transportOkReportedKey.clear();
    });
  }
  return *slot();
}

// Empty payloads are ignored. An IP is noted dead at once and keeps its first network stamp; a
// duplicate entry is not re-added, so it keeps its place and age.
void _queueBlockReport(const QString& kind, const QString& payload) {
  if (payload.isEmpty()) return;
  BlockReportQueue& q = blockReportQueue();
  if (kind == kIp) {
    q.collaborators.noteEntryDead(payload);
    if (!q._ipReportNet.contains(payload)) q._ipReportNet.set(payload, QString());
  }
  const QString entry = kind + QLatin1Char('|') + payload;
  if (q._pendingBlockReports.contains(entry)) return;
  q._pendingBlockReports.append(entry);
  trimKind(q._pendingBlockReports, kind);
  trimTotal(q._pendingBlockReports);
  startPersist();
}

// Two reads that disagree, or an empty key, give "-" rather than a key that may already be stale.
QString _readNetKeyNow() {
  const QString first = _benchNetworkKey();
  const QString second = _benchNetworkKey();
  if (first != second || first.isEmpty()) return kUnnamedNet;
  return first;
}

// Before restore settles it only marks the wait. Otherwise it prunes stamps of addresses no longer
// pending, stamps empty ones with the current network when `stamp` is set, then writes stamps
// before the queue.
QCoro::Task<void> _persistBlockReports(bool stamp) {
  BlockReportQueue& q = blockReportQueue();
  if (!q._restoreSettled) {
    q._persistWaitsForRestore = true;
    co_return;
  }
  const int gen = BlockReportQueue::generation;
  try {
    OrderedMap<QString, QString> kept;
    for (const auto& [address, key] : q._ipReportNet)
      if (q._pendingBlockReports.contains(kIp + QLatin1Char('|') + address)) kept.set(address, key);
    q._ipReportNet = std::move(kept);
    bool unstamped = false;
    for (const auto& [address, key] : q._ipReportNet) unstamped = unstamped || key.isEmpty();
    if (stamp && unstamped) {
      const QString net = _readNetKeyNow();
      for (auto& [address, key] : q._ipReportNet)
        if (key.isEmpty()) key = net;
    }
    QStringList netLines;
    for (const auto& [address, key] : q._ipReportNet) netLines << address + QLatin1Char('|') + key;
    PreferenceStore& store = plannerPreferences();
    co_await store.setStringList(QString::fromLatin1(kIpReportNetKey), netLines);
    // The queue is read from the live object after the await, so it stores the list as it is now.
    if (gen != BlockReportQueue::generation) co_return;
    co_await store.setStringList(QString::fromLatin1(kPendingBlockReportsKey),
                                 blockReportQueue()._pendingBlockReports);
  } catch (...) {
    // The queue in memory stands; the next change writes it again.
  }
}

// Splits at the last '|', so the key is the text after it; lines with no bar or an empty address
// are skipped.
void _restoreIpReportNet(PreferenceStore& store) {
  BlockReportQueue& q = blockReportQueue();
  q._ipReportNet.clear();
  for (const QString& text :
       store.getStringList(QString::fromLatin1(kIpReportNetKey)).value_or(QStringList())) {
    const qsizetype bar = text.lastIndexOf(QLatin1Char('|'));
    if (bar < 1) continue;
    q._ipReportNet.set(text.left(bar), text.mid(bar + 1));
  }
}

// Stored entries come first and early ones follow, so stored entries count as older when trimming;
// early stamps fill only addresses without a stored one. A save that waited runs afterwards.
void restoreBlockReports(PreferenceStore& store) {
  BlockReportQueue& q = blockReportQueue();
  const QStringList early = q._pendingBlockReports;
  const OrderedMap<QString, QString> earlyNets = q._ipReportNet;

  QStringList merged =
      store.getStringList(QString::fromLatin1(kPendingBlockReportsKey)).value_or(QStringList());
  for (const QString& entry : early)
    if (!merged.contains(entry)) merged.append(entry);
  for (const QString& kind : {kTransport, kTransportOk, kIp, kFront}) trimKind(merged, kind);
  trimTotal(merged);
  q._pendingBlockReports = merged;

  _restoreIpReportNet(store);
  for (const auto& [address, key] : earlyNets)
    if (!q._ipReportNet.contains(address)) q._ipReportNet.set(address, key);

  q._restoreSettled = true;
  if (q._persistWaitsForRestore) {
    q._persistWaitsForRestore = false;
    startPersist();
  }
}

// Settles without a restore so saves that waited can run; a no-op once restore already settled.
void blockReportsStartupEnded() {
  BlockReportQueue& q = blockReportQueue();
  if (q._restoreSettled) return;
  q._restoreSettled = true;
  if (q._persistWaitsForRestore) {
    q._persistWaitsForRestore = false;
    startPersist();
  }
}

CredentialCollaborators withReportQueue(CredentialCollaborators collaborators) {
  collaborators.restoreReportQueue = restoreBlockReports;
  collaborators.startupEnded = blockReportsStartupEnded;
  return collaborators;
}

// Only one flush runs at a time. It walks a snapshot and removes an entry from the live queue only
// when delivered or malformed; the network key is read once, at the start.
QCoro::Task<void> _flushBlockReports() {
  BlockReportQueue& q = blockReportQueue();
  if (q._blockReportsFlushing || q._pendingBlockReports.isEmpty()) co_return;
  q._blockReportsFlushing = true;
  const int gen = BlockReportQueue::generation;
  const FlushMark mark{gen};
  const auto replaced = [gen] { return gen != BlockReportQueue::generation; };
  try {
    const QString net = _readNetKeyNow();
    const QString deviceId = co_await ZORV_PLANNER_CALL(deviceId)();
    if (replaced()) co_return;
    const QStringList entries = blockReportQueue()._pendingBlockReports;
    for (const QString& entry : entries) {
      const qsizetype bar = entry.indexOf(QLatin1Char('|'));
      if (bar <= 0) continue;
      const QString kind = entry.left(bar);
      const QString payload = entry.mid(bar + 1);
      // Taken from the live queue for each entry rather than once.
      const ReportQueueCollaborators c = blockReportQueue().collaborators;
      bool done = false;
      bool dropped = false;
      if (kind == kFront) {
        done = co_await c.reportDeadFront(payload, deviceId);
      } else if (kind == kTransportOk) {
        // "x@n1|850" gives transport "x", node "n1", 850 kbps and an empty address; no '@' past
        // position 0 or fewer than two parts drops the entry.
        const qsizetype at = payload.indexOf(QLatin1Char('@'));
        const QStringList parts = at > 0 ? payload.mid(at + 1).split(QLatin1Char('|')) : QStringList();
        if (at <= 0 || parts.size() < 2) {
          dropped = true;
        } else {
          bool ok = false;
          std::int64_t kbps = parts[1].toLongLong(&ok);
          // An unreadable rate is sent as 0 instead of dropping the report.
          if (!ok) kbps = 0;
          done = co_await c.reportTransport(payload.left(at), deviceId, parts.value(2), true, parts[0], kbps);
        }
      } else if (kind == kTransport) {
        // Payload is "transport@server" with an optional "|address".
        const qsizetype at = payload.indexOf(QLatin1Char('@'));
        if (at <= 0) {
          dropped = true;
        } else {
          const QString rest = payload.mid(at + 1);
          const qsizetype sep = rest.indexOf(QLatin1Char('|'));
          const QString server = sep < 0 ? rest : rest.left(sep);
          const QString address = sep < 0 ? QString() : rest.mid(sep + 1);
          done = co_await c.reportTransport(payload.left(at), deviceId, address, false, server, 0);
        }
      } else {
        // An address with no stamp is delivered; a stamped one only when its stamp equals the
        // current key and is not "-".
        const QString* key = blockReportQueue()._ipReportNet.get(payload);
        // A "-" stamp never matches: a network nobody can name may be any network.
        if (!key || (*key == net && *key != kUnnamedNet)) {
          done = co_await c.reportDeadEntryIp(payload, deviceId);
        } else {
          BlockReportQueue& live = blockReportQueue();
          // Logged only the first time for this queue.
          if (!live._heldIpReportNoted) {
            live._heldIpReportNoted = true;
            plannerLog(
                QStringLiteral("entry-IP verdicts held: %1 was seen dead on %2, and only the network that "
                               "carried a report can tell a blocked address from a broken uplink. Kept "
                               "for if this device is back on it.")
                    .arg(payload, heldWhere(*key)));
          }
          // A held entry stays in the queue and keeps its stamp for a later flush.
          continue;
        }
      }
      if (replaced()) co_return;
      if (done || dropped) {
        BlockReportQueue& live = blockReportQueue();
        live._pendingBlockReports.removeOne(entry);
        if (kind == kIp) live._ipReportNet.remove(payload);
      }
    }
    // Saves without stamping, so entries still unstamped stay so.
    co_await _persistBlockReports(false);
  } catch (...) {
    // What was not delivered stays for the next flush.
  }
}

// Nothing is reported without a dialed node, or while the engine group chooses the transport
// (logged once until cleared). Within kTransportOkRepeatMs the same transport, node and address
// key is skipped.
void _reportTransportSuccess() {
  const QString node = dialState()._dialedNodeId;
  if (node.isEmpty()) return;
  BlockReportQueue& q = blockReportQueue();
  if (ZORV_PLANNER_CALL(crossTransportGroupActive)()) {
    if (!q._transportOkGroupNoted) {
      q._transportOkGroupNoted = true;
      plannerLog(
          QStringLiteral("transport success not reported: the engine group owns the choice, so which "
                         "transport carried is not "
                         "knowable from here. This device will file no success evidence for this country "
                         "while that holds."));
    }
    return;
  }
  const QString transport = _activeTransport();
  const QString address = _activeEntryIp();
  QString key = transport + QLatin1Char('@') + node;
  if (!address.isEmpty()) key += QLatin1Char('|') + address;
  const std::int64_t now = clock().nowMs();
  if (key == q._transportOkReportedKey && q._transportOkReportedAt &&
      now - *q._transportOkReportedAt < kTransportOkRepeatMs)
    return;
  // Stamped before delivery, so a failed attempt still suppresses repeats for the window.
  q._transportOkReportedAt = now;
  q._transportOkReportedKey = key;
  const double rate = ZORV_PLANNER_CALL(payloadRate)();
  // Multiplies by 8 and divides by 1000, so a rate of 125000 gives 1000; a non-finite rate gives
  // 0.
  const auto kbps = std::isfinite(rate) ? static_cast<std::int64_t>(std::llround(rate * 8.0 / 1000.0)) : 0;
  detach(quietly(deliverTransportSuccess(transport, node, address, kbps)),
         QStringLiteral("transport success report"));
}

// Lets the next period of group control log its notice again.
void clearTransportOkGroupNoted() {
  blockReportQueue()._transportOkGroupNoted = false;
}

}  // namespace zorv
