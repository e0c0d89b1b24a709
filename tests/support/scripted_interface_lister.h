#pragma once

// An interface lister whose answers a test sets, installed as the process-wide lister for the
// lifetime of the object.

#include "platform/core/network_interfaces.h"

#include <stdexcept>

namespace zorv::test {

class ScriptedInterfaceLister : public InterfaceLister {
 public:
  ScriptedInterfaceLister() { setInterfaceListerForTesting(this); }
  ~ScriptedInterfaceLister() override { setInterfaceListerForTesting(nullptr); }
  ScriptedInterfaceLister(const ScriptedInterfaceLister&) = delete;
  ScriptedInterfaceLister& operator=(const ScriptedInterfaceLister&) = delete;

  QList<NetworkInterfaceEntry> list() override {
    ++_listings;
    if (_failNext) {
      _failNext = false;
      throw std::runtime_error("interface listing failed");
    }
    return _interfaces;
  }

  void setInterfaces(QList<NetworkInterfaceEntry> interfaces) { _interfaces = std::move(interfaces); }
  // The next listing throws; later ones answer again.
  void failNext() { _failNext = true; }
  int listings() const { return _listings; }

 private:
  QList<NetworkInterfaceEntry> _interfaces;
  bool _failNext = false;
  int _listings = 0;
};

}  // namespace zorv::test
