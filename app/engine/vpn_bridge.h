#pragma once

// What the connection controller sees of the tunnel: the state and statistics types, the
// two broadcast streams and the bridge interface.

#include <QMetaType>
#include <QObject>
#include <QString>
#include <cstdint>
#include <optional>

#include <qcoro/qcorotask.h>

namespace zorv {

enum class VpnState { Disconnected, Connecting, Connected };

// "disconnected", "connecting" or "connected".
QString vpnStateName(VpnState state);

// One statistics sample of a running tunnel.
struct VpnStats {
  std::int64_t txRate = 0;      // upload, bytes per second
  std::int64_t rxRate = 0;      // download, bytes per second
  std::int64_t totalBytes = 0;  // received plus sent bytes of the session
  std::int64_t rxBytes = 0;     // received bytes of the session
  QString duration;             // "hh:mm:ss"; hours may run past two digits

  bool operator==(const VpnStats&) const = default;
};

// A broadcast stream of states. Every event reaches the listeners on a later turn of the
// event loop, never inside the call that added it; events added before close() still arrive,
// anything added after it is dropped.
class VpnStateStream : public QObject {
  Q_OBJECT
 public:
  void add(VpnState state);
  void close();
  bool isClosed() const { return _closed; }

 signals:
  void emitted(zorv::VpnState state);
  void closed();

 private:
  bool _closed = false;
};

// The same for statistics samples.
class VpnStatsStream : public QObject {
  Q_OBJECT
 public:
  void add(const VpnStats& stats);
  void close();
  bool isClosed() const { return _closed; }

 signals:
  void emitted(const zorv::VpnStats& stats);
  void closed();

 private:
  bool _closed = false;
};

// The tunnel as the connection controller drives it. The controller serialises postSession,
// start and stop; states and samples arrive on the streams in between.
class VpnBridge {
 public:
  VpnBridge() = default;
  VpnBridge(const VpnBridge&) = delete;
  VpnBridge& operator=(const VpnBridge&) = delete;
  virtual ~VpnBridge() = default;

  // The platform's states; nullptr for a bridge that cannot report them (the controller then
  // drives the states itself).
  virtual VpnStateStream* stateStream() = 0;
  virtual VpnStatsStream* statsStream() = 0;
  // The error text of the last disconnect, if the platform gave one.
  virtual std::optional<QString> lastError() const = 0;

  // Prepares the engine configuration for a node ("auto" and group ids included).
  virtual QCoro::Task<void> postSession(QString nodeId) = 0;
  // Raises the tunnel on the staged configuration.
  virtual QCoro::Task<void> start() = 0;
  virtual QCoro::Task<void> stop() = 0;
  // Asks the platform for the current state and applies it; never fails.
  virtual QCoro::Task<void> refreshStatus() = 0;
  virtual void dispose() = 0;
};

// A bridge that knows whether its tunnel carries IPv6 (read by the IPv6 escape check).
class TunIpv6Aware {
 public:
  virtual ~TunIpv6Aware() = default;
  virtual bool tunCarriesIpv6() const = 0;
};

}  // namespace zorv

Q_DECLARE_METATYPE(zorv::VpnState)
Q_DECLARE_METATYPE(zorv::VpnStats)
