#include "platform/sysext/extension_request.h"

#include "platform/desktop/main_queue.h"

namespace zorv::sysext {

std::shared_ptr<ExtensionRequest> ExtensionRequest::activation(const QString& identifier) {
  return std::shared_ptr<ExtensionRequest>(new ExtensionRequest(Kind::Activation, identifier));
}

std::shared_ptr<ExtensionRequest> ExtensionRequest::deactivation(const QString& identifier) {
  return std::shared_ptr<ExtensionRequest>(new ExtensionRequest(Kind::Deactivation, identifier));
}

namespace {

class UnavailableSystem : public SysExtSystem {
 public:
  void submit(std::shared_ptr<ExtensionRequest> request) override {
    desktop::postToMain([request] {
      if (auto d = request->delegate())
        d->requestDidFail(*request, SysExtError{1, QStringLiteral("system extensions are unavailable")});
    });
  }
};

SysExtSystem* gSystem = nullptr;

}  // namespace

SysExtSystem& system() {
  static UnavailableSystem none;
  return gSystem ? *gSystem : none;
}

void setSystem(SysExtSystem* s) {
  gSystem = s;
}

}  // namespace zorv::sysext
