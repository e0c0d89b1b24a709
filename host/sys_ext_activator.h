#pragma once

#include "platform/sysext/extension_request.h"

#include <functional>
#include <memory>
#include <optional>

namespace zorv::host {

// Activates the tunnel extension and reports the outcome once. It keeps itself alive while
// its request is pending, since the request holds its delegate only weakly.
class SysExtActivator : public sysext::RequestDelegate, public std::enable_shared_from_this<SysExtActivator> {
 public:
  // No error means success (also when the activation completes only after a reboot).
  using Done = std::function<void(std::optional<sysext::SysExtError>)>;

  static std::shared_ptr<SysExtActivator> create();

  void activate(std::function<void()> needsApprovalCallback, Done doneCallback);
  // Calls onDone once; later outcomes are dropped. Lets go of selfRef.
  void complete(std::optional<sysext::SysExtError> outcome);

  void requestNeedsUserApproval(sysext::ExtensionRequest& request) override;
  void requestDidFinish(sysext::ExtensionRequest& request, sysext::RequestResult result) override;
  void requestDidFail(sysext::ExtensionRequest& request, const sysext::SysExtError& error) override;
  sysext::ReplacementAction actionForReplacing(sysext::ExtensionRequest& request,
                                               const sysext::ExtensionProperties& existing,
                                               const sysext::ExtensionProperties& replacement) override;

  Done onDone;
  std::function<void()> needsApproval;
  std::shared_ptr<SysExtActivator> selfRef;

 private:
  SysExtActivator() = default;
};

// Asks the system to remove the extension of the earlier packaging; the outcome is only logged.
void deactivateLegacy();

}  // namespace zorv::host
