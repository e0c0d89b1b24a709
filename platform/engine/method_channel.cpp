#include "platform/engine/method_channel.h"

#include "platform/core/async.h"
#include "platform/core/errors.h"

#include <QDebug>
#include <exception>

namespace zorv {

struct MethodResult::State {
  QString channel;
  QString method;
  BinaryReply reply;
  bool answered = false;

  ~State() {
    if (!answered)
      qWarning().noquote() << "channel" << channel << ": call" << method << "dropped without an answer";
  }
};

bool MethodResult::claim(const char* how) {
  if (_state->answered) {
    reportChannelMisuse(QStringLiteral("call %1 on %2 answered twice (second answer: %3)")
                            .arg(_state->method, _state->channel, QString::fromLatin1(how)));
    return false;
  }
  _state->answered = true;
  return true;
}

void MethodResult::success(const ChannelValue& value) {
  if (!claim("success")) return;
  QByteArray bytes;
  try {
    bytes = StandardMethodCodec::encodeSuccessEnvelope(value);
  } catch (const ArgumentError& e) {
    // The caller must still hear something; an unsendable value is our fault, not theirs.
    qWarning().noquote() << "channel" << _state->channel << ": answer to" << _state->method
                         << "cannot be sent:" << e.message();
    bytes = StandardMethodCodec::encodeErrorEnvelope({QStringLiteral("internal_error"), e.message(), {}});
  }
  _state->reply(bytes);
}

void MethodResult::error(const QString& code, const QString& message, const ChannelValue& details) {
  if (!claim("error")) return;
  QByteArray bytes;
  try {
    bytes = StandardMethodCodec::encodeErrorEnvelope({code, message, details});
  } catch (const ArgumentError& e) {
    bytes = StandardMethodCodec::encodeErrorEnvelope({code, message, {}});
  }
  _state->reply(bytes);
}

void MethodResult::notImplemented() {
  if (!claim("not implemented")) return;
  _state->reply(std::nullopt);
}

bool MethodResult::answered() const {
  return _state->answered;
}

MethodChannel::MethodChannel(BinaryMessenger& messenger, QString name)
    : _messenger(&messenger), _messengerAlive(messenger.lifetime()), _name(std::move(name)) {}

void MethodChannel::setMethodCallHandler(MethodCallHandler handler) const {
  if (!_messengerAlive.alive()) return;
  if (!handler) {
    _messenger->setMessageHandler(_name, {});
    return;
  }
  _messenger->setMessageHandler(
      _name, [name = _name, handler = std::move(handler)](const QByteArray& message, BinaryReply reply) {
        MethodCall call;
        try {
          call = StandardMethodCodec::decodeMethodCall(message);
        } catch (const FormatError& e) {
          qWarning().noquote() << "channel" << name << ": undecodable call:" << e.message();
          reply(StandardMethodCodec::encodeErrorEnvelope({QStringLiteral("format_error"), e.message(), {}}));
          return;
        }
        auto state = std::make_shared<MethodResult::State>();
        state->channel = name;
        state->method = call.method;
        state->reply = std::move(reply);
        MethodResult result(state);
        try {
          handler(call, result);
        } catch (...) {
          // An exception must not unwind into the event loop, and the caller must not wait forever.
          const QString what = describeException(std::current_exception());
          qWarning().noquote() << "channel" << name << ": handler for" << call.method << "threw:" << what;
          if (!result.answered()) result.error(QStringLiteral("internal_error"), what);
        }
      });
}

namespace {

QCoro::Task<ChannelValue> awaitAnswer(Deferred<ChannelValue> answer) {
  co_return co_await answer;
}

}  // namespace

QCoro::Task<ChannelValue> MethodChannel::invokeMethod(const QString& method,
                                                      const ChannelValue& arguments) const {
  Deferred<ChannelValue> answer;
  if (!_messengerAlive.alive()) {
    answer.fail(
        std::make_exception_ptr(StateError(QStringLiteral("channel %1 has no messenger").arg(_name))));
    return awaitAnswer(answer);
  }
  QByteArray call;
  try {
    call = StandardMethodCodec::encodeMethodCall({method, arguments});
  } catch (...) {
    answer.fail(std::current_exception());
    return awaitAnswer(answer);
  }
  _messenger->send(_name, call, [answer, channel = _name, method](std::optional<QByteArray> reply) mutable {
    if (!reply) {
      answer.fail(std::make_exception_ptr(NotImplementedException(channel, method)));
      return;
    }
    try {
      ChannelAnswer decoded = StandardMethodCodec::decodeEnvelope(*reply);
      if (auto* error = std::get_if<ChannelError>(&decoded)) {
        answer.fail(std::make_exception_ptr(PlatformException(std::move(*error))));
      } else {
        answer.resolve(std::get<ChannelValue>(std::move(decoded)));
      }
    } catch (...) {
      answer.fail(std::current_exception());
    }
  });
  return awaitAnswer(answer);
}

}  // namespace zorv
