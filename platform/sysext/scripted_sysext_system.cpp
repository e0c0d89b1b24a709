#include "platform/sysext/scripted_sysext_system.h"

#include "platform/desktop/main_queue.h"

#include <algorithm>

namespace zorv::sysext {

ScriptedSysExtSystem::ScriptedSysExtSystem() {
  setSystem(this);
}

ScriptedSysExtSystem::~ScriptedSysExtSystem() {
  *_alive = false;
  setSystem(nullptr);
}

void ScriptedSysExtSystem::submit(std::shared_ptr<ExtensionRequest> request) {
  submitted.push_back(request);
  _pending.push_back(request);
  auto it = scripts.find(request->kind());
  if (it == scripts.end()) return;
  for (const auto& e : it->second) play(request, e);
}

void ScriptedSysExtSystem::play(const std::shared_ptr<ExtensionRequest>& r, const Event& e) {
  switch (e.type) {
    case Event::Type::NeedsApproval:
      needsApproval(r);
      break;
    case Event::Type::Finish:
      finish(r, e.result);
      break;
    case Event::Type::Fail:
      fail(r, e.error);
      break;
    case Event::Type::Replace:
      askReplace(r, ExtensionProperties{r->identifier(), QStringLiteral("1"), QStringLiteral("1.0")},
                 ExtensionProperties{r->identifier(), QStringLiteral("2"), QStringLiteral("2.0")});
      break;
  }
}

void ScriptedSysExtSystem::release(const std::shared_ptr<ExtensionRequest>& r) {
  std::erase(_pending, r);
}

void ScriptedSysExtSystem::needsApproval(const std::shared_ptr<ExtensionRequest>& r) {
  desktop::postToMain([r] {
    if (auto d = r->delegate()) d->requestNeedsUserApproval(*r);
  });
}

void ScriptedSysExtSystem::finish(const std::shared_ptr<ExtensionRequest>& r, RequestResult result) {
  // The system lets go of the request when its outcome is delivered.
  desktop::postToMain([this, alive = _alive, r, result] {
    if (*alive) release(r);
    if (auto d = r->delegate()) d->requestDidFinish(*r, result);
  });
}

void ScriptedSysExtSystem::fail(const std::shared_ptr<ExtensionRequest>& r, SysExtError error) {
  desktop::postToMain([this, alive = _alive, r, error] {
    if (*alive) release(r);
    if (auto d = r->delegate()) d->requestDidFail(*r, error);
  });
}

void ScriptedSysExtSystem::askReplace(const std::shared_ptr<ExtensionRequest>& r,
                                      ExtensionProperties existing, ExtensionProperties replacement) {
  desktop::postToMain([this, alive = _alive, r, existing, replacement] {
    auto d = r->delegate();
    if (!d) return;
    const ReplacementAction a = d->actionForReplacing(*r, existing, replacement);
    if (*alive) replacementAnswers.push_back(a);
  });
}

std::shared_ptr<ExtensionRequest> ScriptedSysExtSystem::latest(ExtensionRequest::Kind kind,
                                                               const QString& identifier) const {
  for (auto it = submitted.rbegin(); it != submitted.rend(); ++it)
    if ((*it)->kind() == kind && (*it)->identifier() == identifier) return *it;
  return nullptr;
}

}  // namespace zorv::sysext
