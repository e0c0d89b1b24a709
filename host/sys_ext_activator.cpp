#include "host/sys_ext_activator.h"

#include "host/host_ids.h"
#include "host/host_log.h"

namespace zorv::host {

std::shared_ptr<SysExtActivator> SysExtActivator::create() {
  return std::shared_ptr<SysExtActivator>(new SysExtActivator());
}

void SysExtActivator::activate(std::function<void()> needsApprovalCallback, Done doneCallback) {
  needsApproval = std::move(needsApprovalCallback);
  onDone = std::move(doneCallback);
  selfRef = shared_from_this();
  trace(QStringLiteral("[zorvtrace] activate() building request for %1").arg(kProviderBundleId));
  auto request = sysext::ExtensionRequest::activation(kProviderBundleId);
  request->setDelegate(weak_from_this());
  trace(QStringLiteral("[zorvtrace] activate() submitting request"));
  sysext::ExtensionManager::submitRequest(request);
  trace(QStringLiteral("[zorvtrace] activate() submitRequest returned"));
}

void SysExtActivator::complete(std::optional<sysext::SysExtError> outcome) {
  // Keeps this object alive to the end of the call even when selfRef held the last reference.
  auto keep = std::move(selfRef);
  selfRef.reset();
  auto done = std::move(onDone);
  onDone = nullptr;
  if (done) done(std::move(outcome));
}

void SysExtActivator::requestNeedsUserApproval(sysext::ExtensionRequest&) {
  trace(QStringLiteral("[zorvtrace] requestNeedsUserApproval — macOS waiting for user to allow in Settings"));
  if (needsApproval) {
    auto keep = shared_from_this();
    auto callback = needsApproval;  // the callback may replace itself
    callback();
  }
}

void SysExtActivator::requestDidFinish(sysext::ExtensionRequest&, sysext::RequestResult result) {
  trace(QStringLiteral("[zorvtrace] didFinishWithResult raw=%1").arg(static_cast<int>(result)));
  complete(std::nullopt);
}

void SysExtActivator::requestDidFail(sysext::ExtensionRequest&, const sysext::SysExtError& error) {
  trace(QStringLiteral("[zorvtrace] didFailWithError: %1").arg(error.localizedDescription()));
  complete(error);
}

sysext::ReplacementAction SysExtActivator::actionForReplacing(sysext::ExtensionRequest&,
                                                              const sysext::ExtensionProperties&,
                                                              const sysext::ExtensionProperties&) {
  // The copy this app carries always wins, whatever version is installed.
  return sysext::ReplacementAction::Replace;
}

void deactivateLegacy() {
  auto activator = SysExtActivator::create();
  activator->selfRef = activator;
  activator->onDone = [](std::optional<sysext::SysExtError>) {};
  auto request = sysext::ExtensionRequest::deactivation(kLegacyBundleId);
  request->setDelegate(activator);
  trace(QStringLiteral("[zorvtrace] deactivating legacy sysext %1").arg(kLegacyBundleId));
  sysext::ExtensionManager::submitRequest(request);
}

}  // namespace zorv::host
