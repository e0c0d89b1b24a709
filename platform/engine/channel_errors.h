#pragma once

#include "platform/engine/channel_value.h"

#include <QString>
#include <functional>
#include <stdexcept>

namespace zorv {

// An error answer or error event as it crosses a channel.
struct ChannelError {
  QString code;
  QString message;
  ChannelValue details;
  bool operator==(const ChannelError&) const = default;
};

// Lets GoogleTest and streams print errors readably.
void PrintTo(const ChannelError& error, std::ostream* out);

// The other side answered a method call with an error.
class PlatformException : public std::runtime_error {
 public:
  explicit PlatformException(ChannelError error);
  PlatformException(const QString& code, const QString& message, const ChannelValue& details = {})
      : PlatformException(ChannelError{code, message, details}) {}
  const QString& code() const { return _error.code; }
  const QString& message() const { return _error.message; }
  const ChannelValue& details() const { return _error.details; }
  const ChannelError& error() const { return _error; }

 private:
  ChannelError _error;
};

// The other side has no handler for the channel, or its handler does not know the method.
// Kept apart from PlatformException: it means the peer lacks the feature, not that it failed.
class NotImplementedException : public std::runtime_error {
 public:
  NotImplementedException(const QString& channel, const QString& method);
  const QString& channel() const { return _channel; }
  const QString& method() const { return _method; }

 private:
  QString _channel;
  QString _method;
};

// Misuse of the channel API by our own code, such as answering one call twice. Debug builds
// stop at once; release builds log it and carry on (the extra answer is dropped). Tests
// install a handler to see it. Returns the handler that was installed before.
using ChannelMisuseHandler = std::function<void(const QString& what)>;
ChannelMisuseHandler setChannelMisuseHandler(ChannelMisuseHandler handler);
void reportChannelMisuse(const QString& what);

}  // namespace zorv

Q_DECLARE_METATYPE(zorv::ChannelError)
