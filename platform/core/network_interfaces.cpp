#include "platform/core/network_interfaces.h"

#include <QNetworkAddressEntry>
#include <QNetworkInterface>

namespace zorv {

namespace {
InterfaceLister* gLister = nullptr;
}  // namespace

QList<NetworkInterfaceEntry> QtInterfaceLister::list() {
  QList<NetworkInterfaceEntry> out;
  const auto all = QNetworkInterface::allInterfaces();
  out.reserve(all.size());
  for (const QNetworkInterface& iface : all) {
    NetworkInterfaceEntry e;
    e.name = iface.name();
    e.loopback = iface.flags().testFlag(QNetworkInterface::IsLoopBack);
    for (const QNetworkAddressEntry& a : iface.addressEntries()) e.addresses << a.ip().toString();
    out << e;
  }
  return out;
}

InterfaceLister& interfaceLister() {
  static QtInterfaceLister real;
  return gLister ? *gLister : real;
}

void setInterfaceListerForTesting(InterfaceLister* lister) {
  gLister = lister;
}

}  // namespace zorv
