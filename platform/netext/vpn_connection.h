#pragma once

#include "platform/core/json_util.h"
#include "platform/netext/net_error.h"
#include "platform/netext/notification_center.h"
#include "platform/netext/vpn_status.h"

#include <QByteArray>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace zorv::netext {

class TunnelProviderManager;

using StartOptions = OrderedMap<QString, QString>;

// The live connection of one saved configuration. Its status and its actions belong to the
// VPN system; this object is the handle the system hands out.
class VpnConnection : public NotificationObject, public std::enable_shared_from_this<VpnConnection> {
 public:
  explicit VpnConnection(std::weak_ptr<TunnelProviderManager> manager) : _manager(std::move(manager)) {}

  VpnStatus status() const;
  // Asks the system to start the tunnel; an error when it refuses at once.
  std::optional<NetError> startVpnTunnel(const StartOptions& options = {});
  void stopVpnTunnel();
  // The error that ended the last session, if the system recorded one. The completion may
  // arrive on any thread.
  void fetchLastDisconnectError(std::function<void(std::optional<NetError>)> done);

  std::shared_ptr<TunnelProviderManager> manager() const { return _manager.lock(); }

  // Only the system writes these.
  VpnStatus systemStatus() const { return _status.load(); }
  void setSystemStatus(VpnStatus s) { _status.store(s); }

 private:
  std::weak_ptr<TunnelProviderManager> _manager;
  // Observers read it on the thread that posts the change.
  std::atomic<VpnStatus> _status{VpnStatus::Disconnected};
};

// The connection of a packet-tunnel configuration, which can carry messages to its provider.
class TunnelProviderSession : public VpnConnection {
 public:
  using VpnConnection::VpnConnection;
  using ReplyHandler = std::function<void(std::optional<QByteArray>)>;

  // Sends `message` to the running provider; `reply` gets its answer (or none) on any thread.
  // An error when the message could not be sent; `reply` is then never called.
  std::optional<NetError> sendProviderMessage(const QByteArray& message, ReplyHandler reply);
};

}  // namespace zorv::netext
