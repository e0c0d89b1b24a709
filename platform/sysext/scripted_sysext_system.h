#pragma once

#include "platform/sysext/extension_request.h"

#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace zorv::sysext {

// Extension requests for tests. It installs itself while alive. Submitted requests stay
// pending until a script or the test drives them; every delegate call is queued to the main
// thread, as a request created for the main queue gets them.
class ScriptedSysExtSystem : public SysExtSystem {
 public:
  struct Event {
    enum class Type { NeedsApproval, Finish, Fail, Replace };
    Type type;
    RequestResult result = RequestResult::Completed;
    SysExtError error;
    static Event needsApproval() { return {Type::NeedsApproval, RequestResult::Completed, {}}; }
    static Event finish(RequestResult r = RequestResult::Completed) { return {Type::Finish, r, {}}; }
    static Event fail(SysExtError e) { return {Type::Fail, RequestResult::Completed, std::move(e)}; }
    static Event replace() { return {Type::Replace, RequestResult::Completed, {}}; }
  };

  ScriptedSysExtSystem();
  ~ScriptedSysExtSystem() override;
  ScriptedSysExtSystem(const ScriptedSysExtSystem&) = delete;
  ScriptedSysExtSystem& operator=(const ScriptedSysExtSystem&) = delete;

  // Events played on every submitted request of that kind, in order. Unscripted requests stay
  // pending.
  std::map<ExtensionRequest::Kind, std::vector<Event>> scripts;

  void submit(std::shared_ptr<ExtensionRequest> request) override;

  // Drives a request by hand; the delegate hears of it on the main thread.
  void needsApproval(const std::shared_ptr<ExtensionRequest>& r);
  void finish(const std::shared_ptr<ExtensionRequest>& r, RequestResult result = RequestResult::Completed);
  void fail(const std::shared_ptr<ExtensionRequest>& r, SysExtError error);
  // Asks the delegate about replacing an installed copy; the answer arrives in `replacementAnswers`.
  void askReplace(const std::shared_ptr<ExtensionRequest>& r, ExtensionProperties existing,
                  ExtensionProperties replacement);

  std::vector<std::shared_ptr<ExtensionRequest>> submitted;
  std::vector<std::shared_ptr<ExtensionRequest>> pending() const { return _pending; }
  std::vector<ReplacementAction> replacementAnswers;
  // The latest submitted request of a kind and identifier, if any.
  std::shared_ptr<ExtensionRequest> latest(ExtensionRequest::Kind kind, const QString& identifier) const;

 private:
  void play(const std::shared_ptr<ExtensionRequest>& r, const Event& e);
  void release(const std::shared_ptr<ExtensionRequest>& r);
  std::vector<std::shared_ptr<ExtensionRequest>> _pending;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace zorv::sysext
