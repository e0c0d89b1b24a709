#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace zorv {

// One network interface as the system lists it.
struct NetworkInterfaceEntry {
  QString name;  // as the system reports it
  bool loopback = false;
  QStringList addresses;  // textual form

  bool operator==(const NetworkInterfaceEntry&) const = default;
};

// The list of network interfaces. Listing is synchronous; a failure throws.
class InterfaceLister {
 public:
  virtual ~InterfaceLister() = default;
  virtual QList<NetworkInterfaceEntry> list() = 0;
};

// The system's interfaces through QNetworkInterface.
class QtInterfaceLister : public InterfaceLister {
 public:
  QList<NetworkInterfaceEntry> list() override;
};

// The process-wide lister; tests install their own (nullptr restores the real one).
InterfaceLister& interfaceLister();
void setInterfaceListerForTesting(InterfaceLister* lister);

}  // namespace zorv
