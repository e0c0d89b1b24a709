#include "platform/engine/event_channel.h"

#include "platform/core/async.h"
#include "platform/core/errors.h"
#include "platform/engine/standard_codec.h"

#include <QDebug>
#include <QHash>
#include <QPair>

namespace zorv {

namespace {

const QString kListen = QStringLiteral("listen");
const QString kCancel = QStringLiteral("cancel");

// The stream that is listening, per messenger side and channel, so later listeners share it.
using StreamKey = QPair<const BinaryMessenger*, QString>;
QHash<StreamKey, std::weak_ptr<EventStream>>& liveStreams() {
  static QHash<StreamKey, std::weak_ptr<EventStream>> streams;
  return streams;
}

// What the host side of one event channel knows between messages.
struct HostState {
  BinaryMessenger* messenger;
  LifeGuard::Weak messengerAlive;
  QString name;
  std::shared_ptr<StreamHandler> handler;
};

}  // namespace

struct EventSink::State {
  BinaryMessenger* messenger;
  LifeGuard::Weak messengerAlive;
  QString name;
  bool active = true;

  bool canSend() const { return active && messengerAlive.alive(); }
};

void EventSink::success(const ChannelValue& event) const {
  if (!_state->canSend()) return;
  QByteArray bytes;
  try {
    bytes = StandardMethodCodec::encodeSuccessEnvelope(event);
  } catch (const ArgumentError& e) {
    qWarning().noquote() << "channel" << _state->name << ": event cannot be sent:" << e.message();
    return;
  }
  _state->messenger->send(_state->name, bytes);
}

void EventSink::error(const QString& code, const QString& message, const ChannelValue& details) const {
  if (!_state->canSend()) return;
  QByteArray bytes;
  try {
    bytes = StandardMethodCodec::encodeErrorEnvelope({code, message, details});
  } catch (const ArgumentError&) {
    bytes = StandardMethodCodec::encodeErrorEnvelope({code, message, {}});
  }
  _state->messenger->send(_state->name, bytes);
}

void EventSink::endOfStream() const {
  if (!_state->canSend()) return;
  _state->active = false;
  // An empty message: no envelope is ever empty.
  _state->messenger->send(_state->name, QByteArray());
}

bool EventSink::isActive() const {
  return _state->canSend();
}

EventChannel::EventChannel(BinaryMessenger& messenger, QString name)
    : _messenger(&messenger), _messengerAlive(messenger.lifetime()), _name(std::move(name)) {}

void EventChannel::setStreamHandler(std::shared_ptr<StreamHandler> handler) const {
  if (!_messengerAlive.alive()) return;
  if (!handler) {
    _messenger->setMessageHandler(_name, {});
    return;
  }
  auto host = std::make_shared<HostState>(HostState{_messenger, _messengerAlive, _name, std::move(handler)});
  // The sink of the current listener; shared by the handler's copies.
  auto current = std::make_shared<std::shared_ptr<EventSink::State>>();

  _messenger->setMessageHandler(_name, [host, current](const QByteArray& message, BinaryReply reply) {
    auto answer = [&reply](const std::optional<ChannelError>& error) {
      reply(error ? StandardMethodCodec::encodeErrorEnvelope(*error)
                  : StandardMethodCodec::encodeSuccessEnvelope({}));
    };
    MethodCall call;
    try {
      call = StandardMethodCodec::decodeMethodCall(message);
    } catch (const FormatError& e) {
      answer(ChannelError{QStringLiteral("format_error"), e.message(), {}});
      return;
    }
    // Keeps the handler alive through the call even if it removes itself.
    const std::shared_ptr<StreamHandler> handler = host->handler;
    try {
      if (call.method == kListen) {
        if (*current && (*current)->active) {
          (*current)->active = false;
          if (auto e = handler->onCancel({})) {
            qWarning().noquote() << "channel" << host->name
                                 << ": cancel before a new listen failed:" << e->code;
          }
        }
        auto sink = std::make_shared<EventSink::State>(
            EventSink::State{host->messenger, host->messengerAlive, host->name});
        *current = sink;
        auto error = handler->onListen(call.arguments, EventSink(sink));
        if (error) sink->active = false;
        answer(error);
      } else if (call.method == kCancel) {
        if (!*current || !(*current)->active) {
          answer(ChannelError{
              QStringLiteral("no_active_stream"), QStringLiteral("No active stream to cancel"), {}});
          return;
        }
        (*current)->active = false;
        answer(handler->onCancel(call.arguments));
      } else {
        reply(std::nullopt);
      }
    } catch (...) {
      const QString what = describeException(std::current_exception());
      qWarning().noquote() << "channel" << host->name << ": stream handler threw:" << what;
      answer(ChannelError{QStringLiteral("internal_error"), what, {}});
    }
  });
}

std::shared_ptr<EventStream> EventChannel::receiveBroadcastStream(const ChannelValue& arguments) const {
  if (!_messengerAlive.alive()) throw StateError(QStringLiteral("channel %1 has no messenger").arg(_name));
  const StreamKey key{_messenger, _name};
  if (auto live = liveStreams().value(key).lock(); live && live->isListening()) return live;

  std::shared_ptr<EventStream> stream(new EventStream(*_messenger, _name, arguments));
  liveStreams().insert(key, stream);
  std::weak_ptr<EventStream> weak = stream;
  _messenger->setMessageHandler(_name, [weak](const QByteArray& message, BinaryReply reply) {
    // Events need no answer; the sender passes none.
    if (reply) reply(std::nullopt);
    if (auto self = weak.lock()) self->handle(message);
  });
  QByteArray listen;
  try {
    listen = StandardMethodCodec::encodeMethodCall({kListen, arguments});
  } catch (const ArgumentError&) {
    stream->stop(false);
    throw;
  }
  _messenger->send(_name, listen, [weak, name = _name](std::optional<QByteArray> answer) {
    auto self = weak.lock();
    if (!self || !self->isListening()) return;
    if (!answer) {
      emit self->errorReceived(
          {QStringLiteral("not_implemented"), QStringLiteral("No stream handler for %1").arg(name), {}});
      return;
    }
    try {
      ChannelAnswer decoded = StandardMethodCodec::decodeEnvelope(*answer);
      if (auto* error = std::get_if<ChannelError>(&decoded)) emit self->errorReceived(*error);
    } catch (const FormatError& e) {
      emit self->errorReceived({QStringLiteral("format_error"), e.message(), {}});
    }
  });
  return stream;
}

EventStream::EventStream(BinaryMessenger& messenger, QString name, ChannelValue arguments)
    : _messenger(&messenger),
      _messengerAlive(messenger.lifetime()),
      _name(std::move(name)),
      _arguments(std::move(arguments)) {}

EventStream::~EventStream() {
  stop(true);
}

void EventStream::cancel() {
  stop(true);
}

void EventStream::stop(bool tellHost) {
  if (!_listening) return;
  _listening = false;
  const StreamKey key{_messenger, _name};
  auto& live = liveStreams();
  auto it = live.find(key);
  if (it == live.end()) return;
  // Only the registered stream owns the channel's handler. During destruction its weak
  // pointer has already expired, so an expired entry is this stream.
  if (auto registered = it->lock(); registered && registered.get() != this) return;
  live.erase(it);
  if (!_messengerAlive.alive()) return;
  _messenger->setMessageHandler(_name, {});
  if (tellHost) {
    try {
      _messenger->send(_name, StandardMethodCodec::encodeMethodCall({kCancel, _arguments}));
    } catch (const ArgumentError&) {
      // The same arguments went out with the listen, so they encode.
    }
  }
}

void EventStream::handle(const QByteArray& message) {
  if (!_listening) return;
  if (message.isEmpty()) {
    stop(false);
    emit ended();
    return;
  }
  try {
    ChannelAnswer decoded = StandardMethodCodec::decodeEnvelope(message);
    if (auto* error = std::get_if<ChannelError>(&decoded)) {
      emit errorReceived(*error);
    } else {
      emit eventReceived(std::get<ChannelValue>(decoded));
    }
  } catch (const FormatError& e) {
    emit errorReceived({QStringLiteral("format_error"), e.message(), {}});
  }
}

}  // namespace zorv
