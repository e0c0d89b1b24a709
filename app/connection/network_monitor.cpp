#include "app/connection/network_monitor.h"

#include "platform/core/network_interfaces.h"

#include <QHostAddress>
#include <QMap>
#include <QSet>

namespace zorv {

const QStringList PollingNetworkMonitor::kDigestTunnelPrefixes = {
    QStringLiteral("utun"), QStringLiteral("tun"), QStringLiteral("tap"), QStringLiteral("ipsec"),
    QStringLiteral("ppp"),  QStringLiteral("wg"),  QStringLiteral("zorv")};
const QStringList PollingNetworkMonitor::kAddressTunnelPrefixes = {
    QStringLiteral("utun"), QStringLiteral("tun"), QStringLiteral("tap"), QStringLiteral("wg"),
    QStringLiteral("zorv")};
const QStringList PollingNetworkMonitor::kOwnTunnelAddresses = {
    QStringLiteral("172.19.0.1"), QStringLiteral("fdfe:dcba:9876::1"), QStringLiteral("26.26.26.1")};

namespace {

bool startsWithAny(const QString& name, const QStringList& prefixes) {
  const QString lower = name.toLower();
  for (const QString& p : prefixes)
    if (lower.startsWith(p)) return true;
  return false;
}

bool isLinkLocal(const QString& address) {
  // A scope suffix ("fe80::1%en0") is not part of the address.
  const QHostAddress a(address.section(QLatin1Char('%'), 0, 0));
  return !a.isNull() && a.isLinkLocal();
}

// Every (interface, address) pair of the non-loopback interfaces, link-local addresses left out.
template <typename Fn>
void forEachAddress(Fn fn) {
  for (const NetworkInterfaceEntry& iface : interfaceLister().list()) {
    if (iface.loopback) continue;
    for (const QString& address : iface.addresses) {
      if (isLinkLocal(address)) continue;
      fn(iface.name, address);
    }
  }
}

QString entry(const QString& name, const QString& address) {
  return name + QLatin1Char('=') + address;
}

QString addressOf(const QString& entry) {
  const qsizetype eq = entry.lastIndexOf(QLatin1Char('='));
  return eq < 0 ? QString() : entry.mid(eq + 1);
}

}  // namespace

PollingNetworkMonitor::PollingNetworkMonitor() {
  _sample(true);
  _timer.startPeriodic(kPollIntervalMs, [this] { _sample(); });
}

PollingNetworkMonitor::~PollingNetworkMonitor() {
  dispose();
}

void PollingNetworkMonitor::dispose() {
  _disposed = true;
  _timer.cancel();
}

QString PollingNetworkMonitor::currentDigest() {
  QStringList entries;
  forEachAddress([&](const QString& name, const QString& address) {
    if (!startsWithAny(name, kDigestTunnelPrefixes)) entries << entry(name, address);
  });
  entries.sort();
  return entries.join(QLatin1Char(','));
}

InterfaceAddresses PollingNetworkMonitor::currentAddresses() {
  InterfaceAddresses out;
  forEachAddress([&](const QString& name, const QString& address) {
    (startsWithAny(name, kAddressTunnelPrefixes) ? out.tunnelLike : out.physical) << entry(name, address);
  });
  out.physical.sort();
  out.tunnelLike.sort();
  return out;
}

void PollingNetworkMonitor::_sample(bool seed) {
  if (_disposed) return;
  QString digest;
  try {
    digest = currentDigest();
  } catch (...) {
    return;  // a failed listing keeps the last digest
  }
  const bool changed = !seed && digest != _lastDigest;
  _lastDigest = digest;
  if (changed) emit onNetworkChange();
}

std::optional<QString> foreignTunnelNote(bool ourTunnelUp, const QStringList& tunnelEntries) {
  // QMap keeps the names sorted.
  QMap<QString, QStringList> addressesByName;
  for (const QString& e : tunnelEntries) {
    const qsizetype eq = e.lastIndexOf(QLatin1Char('='));
    const QString name = eq < 0 ? e : e.left(eq);
    QStringList& list = addressesByName[name];
    if (eq >= 0) list << e.mid(eq + 1);
  }
  if (addressesByName.isEmpty()) return std::nullopt;

  auto couldBeOurs = [](const QStringList& addresses) {
    if (addresses.isEmpty()) return false;
    for (const QString& a : addresses)
      if (!PollingNetworkMonitor::kOwnTunnelAddresses.contains(a)) return false;
    return true;
  };
  QStringList descriptions;
  for (auto it = addressesByName.cbegin(); it != addressesByName.cend(); ++it) {
    descriptions << it.key() + (couldBeOurs(it.value())
                                    ? QStringLiteral(" (an address this app writes itself)")
                                    : QStringLiteral(" (an address this app does not write)"));
  }
  const QString described = descriptions.join(QStringLiteral(", "));
  const qsizetype names = addressesByName.size();

  if (!ourTunnelUp) {
    if (names == 1 && couldBeOurs(addressesByName.first())) return std::nullopt;
    return QStringLiteral("route: a tunnel interface that is not ours is up before we dial — ") + described +
           (names == 1 ? QStringLiteral(" is") : QStringLiteral(" are")) +
           QStringLiteral(
               " carrying routable addresses while our tunnel is down. Whether it owns the default route is "
               "not "
               "read here; if it does, our tunnel can report \"connected\" and carry nothing, and the "
               "failure will "
               "look like ours. Worth disconnecting before judging a dial.");
  }
  if (names < 2) return std::nullopt;
  return QStringLiteral(
             "route: %1 tunnel interfaces are up at once (%2) — one of them is not ours. The system, "
             "not this app, decides which owns the default route, so a dial that fails now proves "
             "nothing about our transports.")
      .arg(names)
      .arg(described);
}

std::optional<QString> ipv6EscapeNote(const QStringList& physicalEntries, bool tunnelCarriesIpv6) {
  QStringList global;
  for (const QString& e : physicalEntries) {
    const QString address = addressOf(e);
    if (!address.contains(QLatin1Char(':'))) continue;
    bool ok = false;
    const uint first = address.section(QLatin1Char(':'), 0, 0).toUInt(&ok, 16);
    if (ok && first >= 0x2000 && first <= 0x3FFF) global << e;
  }
  if (global.isEmpty() || tunnelCarriesIpv6) return std::nullopt;
  return QStringLiteral(
             "ipv6: this network gives the device a global IPv6 address (%1) and our tunnel carries none, so "
             "an "
             "IPv6 LITERAL leaves over the real address. Names are usually not affected: DNS through the "
             "tunnel "
             "is answered v4-only, so a NAME does not resolve to IPv6 — except for an app running its own "
             "DoT/DoH, which only port 53 is intercepted against.")
      .arg(global.mid(0, 3).join(QStringLiteral(", ")));
}

}  // namespace zorv
