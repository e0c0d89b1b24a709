#pragma once

// Measures the datagram path once per dial: STUN Binding Requests from an ordinary unconnected
// UDP socket (so the system routes them like any user datagram), the address the server saw,
// and a call-rate burst to see how many survive. The result is one line in the connection log.

#include "platform/core/json_util.h"
#include "platform/core/network_policy.h"

#include <QByteArray>
#include <QPair>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <exception>
#include <optional>

#include <qcoro/qcorotask.h>

namespace zorv {

// Why an attempt sent no datagram.
enum class NoSend { localSocket, lookup, noV4Target, badTarget };
QString noSendName(NoSend reason);

// Thrown by an attempt that sent nothing.
class NoDatagramSent : public std::exception {
 public:
  NoDatagramSent(NoSend reason, std::optional<NetErrorKind> error) : reason(reason), error(error) {}
  // The reason's name, then a blank and the error's kind name when there is an error.
  QString text() const;
  const char* what() const noexcept override { return "no datagram sent"; }

  NoSend reason;
  std::optional<NetErrorKind> error;
};

struct UdpProbeResult {
  bool ok = false;
  std::optional<QString> mapped;
  QString server;
  std::int64_t elapsed = 0;  // ms
  QStringList log;
  int burstSent = 0;
  int burstGot = 0;
  int localFails = 0;
  int lookupFails = 0;
  int noV4Fails = 0;
  int tried = 0;

  QString mappedIp() const;
  // The log line; `pool` lists the dialled node's addresses in pool order, without repeats.
  QString describe(std::optional<bool> tcpCarrying, const QStringList& pool) const;
};

class UdpTunnelProbe {
 public:
  UdpTunnelProbe() = delete;

  static constexpr std::int64_t kAnswerWaitMs = 3'000;
  static constexpr int kBurstCount = 20;
  static constexpr std::int64_t kBurstGapMs = 20;
  static constexpr std::int64_t kBurstTailMs = 1'500;

  // (host, port), in the order they are tried.
  static QList<QPair<QString, quint16>> servers();
  // Host name -> the IPv4 address the last attempt sent to; emptied by every run.
  static inline OrderedMap<QString, QString> _lastTried;

  static QByteArray txnId();
  static QByteArray bindingRequest(const QByteArray& transactionId);
  static std::optional<QString> parseBindingResponse(const QByteArray& datagram,
                                                     const QByteArray& transactionId);

  static QCoro::Task<UdpProbeResult> run();
  // The mapped address, or none when no answer came; throws NoDatagramSent.
  static QCoro::Task<std::optional<QString>> _one(QString host, quint16 port);
  // (sent, got)
  static QCoro::Task<QPair<int, int>> _burst(QString host, quint16 port);
};

struct UdpPathState {
  bool _udpPathChecked = false;
  int _generation = 0;
  static void resetForTesting();
};
UdpPathState& udpPathState();

// Once per dial; started by the tunnel probe and never awaited by it.
QCoro::Task<void> _udpPathCheckOnce(std::optional<bool> tcpCarrying);

}  // namespace zorv
