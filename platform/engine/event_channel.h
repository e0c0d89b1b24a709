#pragma once

#include "platform/engine/binary_messenger.h"
#include "platform/engine/channel_errors.h"
#include "platform/engine/channel_value.h"

#include <QObject>
#include <QString>
#include <memory>
#include <optional>

namespace zorv {

// Where a stream handler sends the events of one listen. It goes quiet for good when that
// listener cancels, when a new listen replaces it, after endOfStream, and when the messenger
// is gone, so a late completion holding an old sink cannot reach a newer listener.
class EventSink {
 public:
  void success(const ChannelValue& event) const;
  void error(const QString& code, const QString& message = {}, const ChannelValue& details = {}) const;
  void endOfStream() const;
  bool isActive() const;

 private:
  friend class EventChannel;
  struct State;
  explicit EventSink(std::shared_ptr<State> state) : _state(std::move(state)) {}
  std::shared_ptr<State> _state;
};

// Serves an event channel on the host side.
class StreamHandler {
 public:
  virtual ~StreamHandler() = default;
  // A listener arrived with `arguments`. Return an error to refuse it; the listener then
  // gets that error as an error event.
  virtual std::optional<ChannelError> onListen(const ChannelValue& arguments, EventSink sink) = 0;
  // The listener left.
  virtual std::optional<ChannelError> onCancel(const ChannelValue& arguments) = 0;
};

// The listening end of an event channel: every event, error event and the end of the
// stream arrive as signals, each on its own turn of the event loop. Any number of slots may
// connect (it is a broadcast stream). Owned through shared pointers; when the last one goes
// the stream cancels. Never give it a QObject parent.
class EventStream : public QObject {
  Q_OBJECT
 public:
  ~EventStream() override;
  // Stops listening: the host hears "cancel" and nothing more is emitted.
  void cancel();
  bool isListening() const { return _listening && _messengerAlive.alive(); }

 signals:
  void eventReceived(const zorv::ChannelValue& event);
  void errorReceived(const zorv::ChannelError& error);
  void ended();

 private:
  friend class EventChannel;
  EventStream(BinaryMessenger& messenger, QString name, ChannelValue arguments);
  void handle(const QByteArray& message);
  void stop(bool tellHost);

  BinaryMessenger* _messenger;
  LifeGuard::Weak _messengerAlive;
  QString _name;
  ChannelValue _arguments;
  bool _listening = true;
};

// A named channel of events from the host to the App library. Like MethodChannel it is a
// handle: the stream handler stays installed after the object is gone.
class EventChannel {
 public:
  EventChannel(BinaryMessenger& messenger, QString name);

  const QString& name() const { return _name; }

  // Serves the channel (host side). A new listen while one is active cancels the old one
  // first (onCancel, old sink silenced). nullptr removes the handler.
  void setStreamHandler(std::shared_ptr<StreamHandler> handler) const;

  // Listens (App side). While a stream of this channel on this messenger is still listening
  // it is shared and `arguments` are not sent again; otherwise a new stream starts and the
  // host hears "listen" with `arguments` on a later turn. A refused listen, or no handler on
  // the host, arrives as an error event ("not_implemented" for the latter).
  std::shared_ptr<EventStream> receiveBroadcastStream(const ChannelValue& arguments = {}) const;

 private:
  BinaryMessenger* _messenger;
  LifeGuard::Weak _messengerAlive;
  QString _name;
};

}  // namespace zorv
