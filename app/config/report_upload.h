#pragma once

// Delivery of one evidence report (a blocked entry address, a transport outcome, a dead CDN
// front) to the backend: the wire format, the URLs tried and the time budget. What to report
// and when, and keeping what could not be delivered, is the report queue's business.

#include "platform/core/json_util.h"

#include <QString>
#include <QStringList>
#include <cstdint>

#include <qcoro/qcorotask.h>

namespace zorv {

class ReportUpload {
 public:
  static constexpr std::int64_t kBudgetMs = 12'000;
  static constexpr std::int64_t kConnectTimeoutMs = 5'000;
  static constexpr std::int64_t kHeadTimeoutMs = 6'000;
  static constexpr std::int64_t kDrainMs = 3'000;
  static constexpr int kMaxRelays = 2;

  ReportUpload() = delete;

  // Each is true when the report is finished (accepted, refused for good, or nothing to send)
  // and false when it should be tried again later. None raises.
  static QCoro::Task<bool> reportDeadEntryIp(QString ip, QString deviceId);
  static QCoro::Task<bool> reportTransport(QString transport, QString deviceId, QString ip, bool ok,
                                           QString serverId, std::int64_t kbps = 0);
  static QCoro::Task<bool> reportDeadFront(QString hostname, QString deviceId);

  // With reporting through nodes on, the first two node relays, then always the gateway.
  static QStringList reportUrls(const QString& path);
  // Tries the URLs in order within one 12 s budget. The device id goes only to https URLs:
  // relays speak plain HTTP, and the id is what the backend trades for the VPN credential.
  static QCoro::Task<bool> _postReport(QStringList urls, Json body);
  // The shorter of the two; b when equal.
  static std::int64_t capToBudget(std::int64_t a, std::int64_t b) { return a < b ? a : b; }
};

}  // namespace zorv
