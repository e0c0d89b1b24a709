#pragma once

#include "platform/engine/binary_messenger.h"
#include "platform/engine/channel_errors.h"
#include "platform/engine/channel_value.h"
#include "platform/engine/standard_codec.h"

#include <QString>
#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

namespace zorv {

// The answer to one method call. Copies share the call: whichever copy answers first answers
// it, and any further answer is reported as channel misuse and dropped. A call whose copies
// are all gone unanswered is never answered.
class MethodResult {
 public:
  void success(const ChannelValue& value = {});
  void error(const QString& code, const QString& message = {}, const ChannelValue& details = {});
  void notImplemented();
  bool answered() const;

 private:
  friend class MethodChannel;
  struct State;
  explicit MethodResult(std::shared_ptr<State> state) : _state(std::move(state)) {}
  bool claim(const char* how);
  std::shared_ptr<State> _state;
};

using MethodCallHandler = std::function<void(const MethodCall& call, MethodResult result)>;

// A named channel of method calls on one side of the messenger. The side that serves it sets
// a call handler; the other side calls invokeMethod. The object is only a handle: the
// handler stays installed after it is gone, until replaced or removed, and it may be copied.
class MethodChannel {
 public:
  MethodChannel(BinaryMessenger& messenger, QString name);

  const QString& name() const { return _name; }

  // Serves the channel. Every call reaches `handler` on its own turn of the event loop with a
  // result that must be answered once. A handler that throws answers "internal_error" if it
  // had not answered yet. An empty handler removes it; calls are then "not implemented".
  void setMethodCallHandler(MethodCallHandler handler) const;

  // Calls `method` on the other side. Sent at once; the answer arrives on a later turn.
  // An error answer raises PlatformException; no handler, or a handler that does not know
  // the method, raises NotImplementedException; an answer that cannot be decoded raises
  // FormatError. The channel object may be destroyed while the call is under way.
  QCoro::Task<ChannelValue> invokeMethod(const QString& method, const ChannelValue& arguments = {}) const;

 private:
  BinaryMessenger* _messenger;
  LifeGuard::Weak _messengerAlive;
  QString _name;
};

}  // namespace zorv
