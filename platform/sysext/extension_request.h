#pragma once

#include <QString>
#include <memory>

namespace zorv::sysext {

struct SysExtError {
  int code = 0;
  QString description;
  const QString& localizedDescription() const { return description; }
};

enum class RequestResult : int { Completed = 0, WillCompleteAfterReboot = 1 };
enum class ReplacementAction : int { Cancel = 0, Replace = 1 };

struct ExtensionProperties {
  QString bundleIdentifier;
  QString bundleVersion;
  QString bundleShortVersion;
};

class ExtensionRequest;

// Told how a request goes. Every callback arrives on the main thread.
class RequestDelegate {
 public:
  virtual ~RequestDelegate() = default;
  virtual void requestNeedsUserApproval(ExtensionRequest& request) = 0;
  virtual void requestDidFinish(ExtensionRequest& request, RequestResult result) = 0;
  virtual void requestDidFail(ExtensionRequest& request, const SysExtError& error) = 0;
  // An installed copy of the extension is about to be replaced by the one the app carries.
  virtual ReplacementAction actionForReplacing(ExtensionRequest& request, const ExtensionProperties& existing,
                                               const ExtensionProperties& replacement) = 0;
};

// A request to activate or deactivate a system extension. It holds its delegate weakly:
// whoever wants to hear the outcome keeps the delegate alive.
class ExtensionRequest {
 public:
  enum class Kind { Activation, Deactivation };

  static std::shared_ptr<ExtensionRequest> activation(const QString& identifier);
  static std::shared_ptr<ExtensionRequest> deactivation(const QString& identifier);

  Kind kind() const { return _kind; }
  const QString& identifier() const { return _identifier; }
  void setDelegate(std::weak_ptr<RequestDelegate> d) { _delegate = std::move(d); }
  std::shared_ptr<RequestDelegate> delegate() const { return _delegate.lock(); }

 private:
  ExtensionRequest(Kind k, QString id) : _kind(k), _identifier(std::move(id)) {}
  Kind _kind;
  QString _identifier;
  std::weak_ptr<RequestDelegate> _delegate;
};

// The system side that carries requests out. The running program installs a local one;
// tests install a scripted one.
class SysExtSystem {
 public:
  virtual ~SysExtSystem() = default;
  // Keeps the request until it finishes or fails.
  virtual void submit(std::shared_ptr<ExtensionRequest> request) = 0;
};

// Without an installed system every request fails with "system extensions are unavailable".
SysExtSystem& system();
void setSystem(SysExtSystem* s);

struct ExtensionManager {
  static void submitRequest(std::shared_ptr<ExtensionRequest> request) {
    system().submit(std::move(request));
  }
};

}  // namespace zorv::sysext
