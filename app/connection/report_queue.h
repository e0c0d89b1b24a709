#pragma once

// Evidence reports waiting for the backend: blocked entry addresses, transports that failed or
// carried, CDN fronts that stopped answering. They are usually learnt while the backend is out
// of reach, so they are kept, persisted across launches and sent once the tunnel carries again.
// The wire format and the meaning of a delivery result belong to ReportUpload.

#include "app/config/device_session.h"
#include "platform/core/json_util.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace zorv {

class PreferenceStore;

inline constexpr const char* kPendingBlockReportsKey = "vpn_pending_block_reports";
inline constexpr const char* kIpReportNetKey = "vpn_ip_report_net";

inline constexpr int kTransportReportCap = 8;
inline constexpr int kTransportOkReportCap = 4;
inline constexpr int kIpReportCap = 16;
inline constexpr int kFrontReportCap = 4;
inline constexpr int kPendingReportCap = 32;
inline constexpr std::int64_t kTransportOkRepeatMs = 300'000;

// The deliveries and the quarantine the queue calls. Empty members take the production ones.
struct ReportQueueCollaborators {
  std::function<QCoro::Task<bool>(QString ip, QString deviceId)> reportDeadEntryIp;
  std::function<QCoro::Task<bool>(QString transport, QString deviceId, QString ip, bool ok, QString serverId,
                                  std::int64_t kbps)>
      reportTransport;
  std::function<QCoro::Task<bool>(QString hostname, QString deviceId)> reportDeadFront;
  std::function<void(const QString& address)> noteEntryDead;
};

struct BlockReportQueue {
  // "<kind>|<payload>", oldest first.
  QStringList _pendingBlockReports;
  // Entry address → the network key it was reported on: "" not stamped yet, "-" unnameable.
  OrderedMap<QString, QString> _ipReportNet;
  bool _blockReportsFlushing = false;
  bool _heldIpReportNoted = false;
  std::optional<std::int64_t> _transportOkReportedAt;
  QString _transportOkReportedKey;
  bool _transportOkGroupNoted = false;
  // Nothing is written until the stored queue was merged in, or the start-up routine ended
  // without reading it: an earlier write would replace the stored list with a shorter one.
  bool _restoreSettled = false;
  bool _persistWaitsForRestore = false;

  ReportQueueCollaborators collaborators;

  // `settled` false is the state of a fresh process, before the start-up restore.
  static void resetForTesting(ReportQueueCollaborators collaborators = {}, bool settled = true);
  static inline int generation = 0;
};

BlockReportQueue& blockReportQueue();

void _queueBlockReport(const QString& kind, const QString& payload);
// Writes both keys; each list is taken as it stands when its write is issued, so the later of
// two overlapping saves leaves the newer state. Errors are ignored.
QCoro::Task<void> _persistBlockReports(bool stamp = true);
// The network key read twice in a row, or "-" when it is empty or changed in between.
QString _readNetKeyNow();
void _restoreIpReportNet(PreferenceStore& store);
// The start-up restore: stored entries first, then what this process queued before it.
void restoreBlockReports(PreferenceStore& store);
// The start-up routine ended; a queue it never restored may write from now on.
void blockReportsStartupEnded();
// The session's start-up hooks bound to this queue.
CredentialCollaborators withReportQueue(CredentialCollaborators collaborators);

QCoro::Task<void> _flushBlockReports();
void _reportTransportSuccess();
// Cleared by a user's connect, so the engine-group note may be written once per connect.
void clearTransportOkGroupNoted();

}  // namespace zorv
