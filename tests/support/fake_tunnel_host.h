#pragma once

// A stand-in for the host program's side of the two tunnel channels, served on the host side
// of an InProcessMessenger. It follows the wire contract of the real host ("bad_args" for a
// malformed start, a status word for "status", null for the read-only methods it has nothing
// for, not-implemented for unknown names) and lets a test script everything else.

#include "platform/core/async.h"
#include "platform/engine/binary_messenger.h"
#include "platform/engine/channel_value.h"
#include "platform/engine/event_channel.h"
#include "platform/engine/method_channel.h"

#include <QHash>
#include <QString>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace zorv::test {

// How the fake answers one call.
struct FakeAnswer {
  enum class Kind { Value, Error, NotImplemented };
  Kind kind = Kind::Value;
  ChannelValue value;
  QString code;
  QString message;

  static FakeAnswer ok(ChannelValue value = {}) { return {Kind::Value, std::move(value), {}, {}}; }
  static FakeAnswer error(QString code, QString message = {}) {
    return {Kind::Error, {}, std::move(code), std::move(message)};
  }
  static FakeAnswer notImplemented() { return {Kind::NotImplemented, {}, {}, {}}; }
};

struct RecordedCall {
  QString method;
  ChannelValue arguments;
};

class FakeTunnelHost {
 public:
  static const QString kMethodChannel;  // "com.zorv.vpn/tunnel"
  static const QString kStatusChannel;  // "com.zorv.vpn/tunnel/status"

  // Serves both channels on `hostSide` until destroyed.
  explicit FakeTunnelHost(BinaryMessenger& hostSide);
  ~FakeTunnelHost();
  FakeTunnelHost(const FakeTunnelHost&) = delete;
  FakeTunnelHost& operator=(const FakeTunnelHost&) = delete;

  // ---- Answers ----
  // The answer to every later call of `method` (until cleared), in place of the default.
  void setAnswer(const QString& method, FakeAnswer answer);
  // The answer to the next call only; queued ones go before the standing answer.
  void queueAnswer(const QString& method, FakeAnswer answer);
  void clearAnswers(const QString& method);
  // Held calls wait unanswered (a slow host) until released; each is answered at release
  // with what it would have got then. A start while a start is held is "start_in_flight".
  void holdAnswers(const QString& method, bool hold = true);
  int heldCount(const QString& method) const;
  void releaseHeld(const QString& method);
  // Releases only the `index`-th held call of `method` (in the order the calls came).
  void releaseHeldAt(const QString& method, int index);

  // ---- Calls ----
  const std::vector<RecordedCall>& calls() const { return _calls; }
  std::vector<RecordedCall> callsTo(const QString& method) const;
  int callCount(const QString& method) const;
  // The latest call of `method`; fails the test when there is none.
  RecordedCall lastCall(const QString& method) const;
  void clearCalls() { _calls.clear(); }

  // ---- Status ----
  // The word "status" answers and the initial event of a listen sends ("disconnected" at first).
  void setStatus(const QString& word) { _status = word; }
  const QString& status() const { return _status; }
  void setInitialEventOnListen(bool on) { _initialEvent = on; }
  // Sends an event to the current listener; false when nobody listens.
  bool pushStatus(const QString& text);
  bool pushEvent(const ChannelValue& event);
  bool pushError(const QString& code, const QString& message = {});
  bool endStream();
  bool hasListener() const;
  int listenCount() const { return _listens; }
  int cancelCount() const { return _cancels; }

  // ---- Statistics ----
  // "stats" answers {"rx", "tx", "dur"} as decimal strings, each call `rxStep`, `txStep` and
  // `durStep` higher than the last; the first call answers one step.
  void serveGrowingCounters(std::int64_t rxStep, std::int64_t txStep, std::int64_t durStep = 1);
  void stopCounters() { _counters.reset(); }
  // The stats answer a counter serving host gives for these values.
  static ChannelValue statsAnswer(std::int64_t rx, std::int64_t tx, std::int64_t dur);

 private:
  class Handler;
  struct Held {
    QString method;
    ChannelValue arguments;
    MethodResult result;
  };
  struct Counters {
    std::int64_t rxStep, txStep, durStep;
    std::int64_t rx = 0, tx = 0, dur = 0;
  };

  void handle(const MethodCall& call, MethodResult result);
  void answer(const QString& method, const ChannelValue& arguments, MethodResult result);
  FakeAnswer defaultAnswer(const QString& method);
  static std::optional<FakeAnswer> badStartArguments(const ChannelValue& arguments);

  BinaryMessenger* _messenger;
  LifeGuard::Weak _messengerAlive;
  std::shared_ptr<Handler> _handler;
  std::vector<RecordedCall> _calls;
  QHash<QString, FakeAnswer> _standing;
  QHash<QString, std::deque<FakeAnswer>> _queued;
  QHash<QString, bool> _holding;
  std::vector<Held> _held;
  QString _status = QStringLiteral("disconnected");
  bool _initialEvent = true;
  std::optional<EventSink> _sink;
  int _listens = 0;
  int _cancels = 0;
  std::optional<Counters> _counters;
  LifeGuard _guard;
};

}  // namespace zorv::test
