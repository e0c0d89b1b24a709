#pragma once

// Network-change notification by a digest of the non-tunnel interfaces and their addresses,
// and the two route notes built from the interface list.

#include "platform/core/clock.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>
#include <utility>

namespace zorv {

// What the connection controller depends on: a change event without payload.
class NetworkMonitor : public QObject {
  Q_OBJECT
 public:
  virtual void dispose() = 0;

 signals:
  // The network changed.
  void onNetworkChange();
};

// "name=address" entries of the physical and of the tunnel-like interfaces, each sorted.
struct InterfaceAddresses {
  QStringList physical;
  QStringList tunnelLike;
};

class PollingNetworkMonitor final : public NetworkMonitor {
  Q_OBJECT
 public:
  static constexpr std::int64_t kPollIntervalMs = 5000;
  // Interfaces whose names start with these are left out of the digest.
  static const QStringList kDigestTunnelPrefixes;
  // The address lists count only these as tunnels ("ipsec" and "ppp" are physical there).
  static const QStringList kAddressTunnelPrefixes;
  // Addresses the app assigns to its own tunnel interface.
  static const QStringList kOwnTunnelAddresses;

  // Records the current digest without announcing it, then samples every 5 s.
  PollingNetworkMonitor();
  ~PollingNetworkMonitor() override;

  void dispose() override;

  // Both throw when the interface listing fails.
  static QString currentDigest();
  static InterfaceAddresses currentAddresses();

 private:
  void _sample(bool seed = false);

  Timer _timer;
  QString _lastDigest;
  bool _disposed = false;
};

// The note about tunnel interfaces that are not ours, or nothing.
std::optional<QString> foreignTunnelNote(bool ourTunnelUp, const QStringList& tunnelEntries);
// The note about a global IPv6 address that bypasses a tunnel without IPv6, or nothing.
std::optional<QString> ipv6EscapeNote(const QStringList& physicalEntries, bool tunnelCarriesIpv6);

}  // namespace zorv
