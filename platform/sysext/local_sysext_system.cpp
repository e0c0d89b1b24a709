#include "platform/sysext/local_sysext_system.h"

#include "platform/desktop/main_queue.h"
#include "platform/netext/local_netext_system.h"

#include <QFileInfo>

namespace zorv::sysext {

LocalSysExtSystem::LocalSysExtSystem(QString standinProgram)
    : _program(standinProgram.isEmpty() ? netext::LocalNetextSystem::defaultStandinProgram()
                                        : std::move(standinProgram)) {
  setSystem(this);
}

LocalSysExtSystem::~LocalSysExtSystem() {
  setSystem(nullptr);
}

void LocalSysExtSystem::submit(std::shared_ptr<ExtensionRequest> request) {
  const QFileInfo program(_program);
  const bool present = program.isFile() && program.isExecutable();
  // Delegates hear back on a later turn, as from the real system.
  desktop::postToMain([request, present, path = _program] {
    auto delegate = request->delegate();
    if (!delegate) return;
    if (request->kind() == ExtensionRequest::Kind::Deactivation || present)
      delegate->requestDidFinish(*request, RequestResult::Completed);
    else
      delegate->requestDidFail(*request,
                               SysExtError{1, QStringLiteral("The tunnel extension is missing: ") + path});
  });
}

}  // namespace zorv::sysext
