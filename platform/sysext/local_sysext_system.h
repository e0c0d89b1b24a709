#pragma once

#include "platform/sysext/extension_request.h"

#include <QString>

namespace zorv::sysext {

// Activation on this machine: the "extension" is the zorv-tunnel-standin program, so an
// activation finishes when that program is there and executable, and fails naming the path
// otherwise. Deactivation always finishes. Installs itself while alive.
class LocalSysExtSystem : public SysExtSystem {
 public:
  // `standinProgram` empty: the local VPN system's default.
  explicit LocalSysExtSystem(QString standinProgram = {});
  ~LocalSysExtSystem() override;
  void submit(std::shared_ptr<ExtensionRequest> request) override;
  const QString& standinProgram() const { return _program; }

 private:
  QString _program;
};

}  // namespace zorv::sysext
