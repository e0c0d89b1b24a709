#pragma once

#include "platform/core/async.h"

#include <QByteArray>
#include <QString>
#include <functional>
#include <optional>

namespace zorv {

// The answer to a message: the reply bytes, or nothing when the other side has no handler
// for the channel ("not implemented").
using BinaryReply = std::function<void(std::optional<QByteArray> reply)>;
// Serves one channel. `reply` must be called once, at once or later.
using BinaryMessageHandler = std::function<void(const QByteArray& message, BinaryReply reply)>;

// One side of the engine's message pipe. Each side registers handlers for the channels it
// serves and sends to the channels the other side serves; the App library gets its side
// through its entry function, the host takes the other. Main thread only.
class BinaryMessenger {
 public:
  BinaryMessenger() = default;
  BinaryMessenger(const BinaryMessenger&) = delete;
  BinaryMessenger& operator=(const BinaryMessenger&) = delete;
  virtual ~BinaryMessenger() = default;

  // Hands `message` to the other side's handler for `channel` on a later turn of the event
  // loop, never inside this call. Messages are delivered in the order they were sent. The
  // answer reaches `reply` (may be empty) on a later turn as well.
  virtual void send(const QString& channel, const QByteArray& message, BinaryReply reply = {}) = 0;
  // Installs the handler for messages that arrive on `channel`; an empty one removes it.
  virtual void setMessageHandler(const QString& channel, BinaryMessageHandler handler) = 0;

  // Lets objects that outlive the messenger (a stored reply, an event sink) notice it is gone.
  LifeGuard::Weak lifetime() const { return _guard.weak(); }

 private:
  LifeGuard _guard;
};

}  // namespace zorv
