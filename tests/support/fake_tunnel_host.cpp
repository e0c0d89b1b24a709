#include "support/fake_tunnel_host.h"

#include <gtest/gtest.h>

namespace zorv::test {

const QString FakeTunnelHost::kMethodChannel = QStringLiteral("com.zorv.vpn/tunnel");
const QString FakeTunnelHost::kStatusChannel = QStringLiteral("com.zorv.vpn/tunnel/status");

class FakeTunnelHost::Handler : public StreamHandler {
 public:
  explicit Handler(FakeTunnelHost* host) : _host(host) {}
  void detach() { _host = nullptr; }

  std::optional<ChannelError> onListen(const ChannelValue&, EventSink sink) override {
    if (!_host) return ChannelError{QStringLiteral("gone"), QStringLiteral("the fake host is gone"), {}};
    ++_host->_listens;
    _host->_sink = sink;
    // The real host sends the current status once per listen.
    if (_host->_initialEvent) sink.success(_host->_status);
    return std::nullopt;
  }
  std::optional<ChannelError> onCancel(const ChannelValue&) override {
    if (_host) {
      ++_host->_cancels;
      _host->_sink.reset();
    }
    return std::nullopt;
  }

 private:
  FakeTunnelHost* _host;
};

FakeTunnelHost::FakeTunnelHost(BinaryMessenger& hostSide)
    : _messenger(&hostSide), _messengerAlive(hostSide.lifetime()), _handler(std::make_shared<Handler>(this)) {
  MethodChannel(hostSide, kMethodChannel)
      .setMethodCallHandler([this, alive = _guard.weak()](const MethodCall& call, MethodResult result) {
        if (!alive.alive()) {
          result.notImplemented();
          return;
        }
        handle(call, std::move(result));
      });
  EventChannel(hostSide, kStatusChannel).setStreamHandler(_handler);
}

FakeTunnelHost::~FakeTunnelHost() {
  _handler->detach();
  if (!_messengerAlive.alive()) return;
  MethodChannel(*_messenger, kMethodChannel).setMethodCallHandler({});
  EventChannel(*_messenger, kStatusChannel).setStreamHandler(nullptr);
  // Held calls still get their one answer.
  for (Held& h : _held) h.result.error(QStringLiteral("host_gone"), QStringLiteral("the fake host is gone"));
}

void FakeTunnelHost::setAnswer(const QString& method, FakeAnswer answer) {
  _standing.insert(method, std::move(answer));
}

void FakeTunnelHost::queueAnswer(const QString& method, FakeAnswer answer) {
  _queued[method].push_back(std::move(answer));
}

void FakeTunnelHost::clearAnswers(const QString& method) {
  _standing.remove(method);
  _queued.remove(method);
}

void FakeTunnelHost::holdAnswers(const QString& method, bool hold) {
  _holding.insert(method, hold);
}

int FakeTunnelHost::heldCount(const QString& method) const {
  int n = 0;
  for (const Held& h : _held) n += h.method == method ? 1 : 0;
  return n;
}

void FakeTunnelHost::releaseHeld(const QString& method) {
  std::vector<Held> release;
  std::vector<Held> keep;
  for (Held& h : _held) (h.method == method ? release : keep).push_back(std::move(h));
  _held = std::move(keep);
  for (Held& h : release) answer(h.method, h.arguments, std::move(h.result));
}

void FakeTunnelHost::releaseHeldAt(const QString& method, int index) {
  for (auto it = _held.begin(); it != _held.end(); ++it) {
    if (it->method != method || index-- > 0) continue;
    Held h = std::move(*it);
    _held.erase(it);
    answer(h.method, h.arguments, std::move(h.result));
    return;
  }
  ADD_FAILURE() << "no such held call of " << method.toStdString();
}

std::vector<RecordedCall> FakeTunnelHost::callsTo(const QString& method) const {
  std::vector<RecordedCall> out;
  for (const RecordedCall& c : _calls)
    if (c.method == method) out.push_back(c);
  return out;
}

int FakeTunnelHost::callCount(const QString& method) const {
  return static_cast<int>(callsTo(method).size());
}

RecordedCall FakeTunnelHost::lastCall(const QString& method) const {
  const std::vector<RecordedCall> all = callsTo(method);
  if (all.empty()) {
    ADD_FAILURE() << "no call of " << method.toStdString() << " reached the fake host";
    return {};
  }
  return all.back();
}

bool FakeTunnelHost::pushStatus(const QString& text) {
  return pushEvent(text);
}

bool FakeTunnelHost::pushEvent(const ChannelValue& event) {
  if (!hasListener()) return false;
  _sink->success(event);
  return true;
}

bool FakeTunnelHost::pushError(const QString& code, const QString& message) {
  if (!hasListener()) return false;
  _sink->error(code, message);
  return true;
}

bool FakeTunnelHost::endStream() {
  if (!hasListener()) return false;
  _sink->endOfStream();
  _sink.reset();
  return true;
}

bool FakeTunnelHost::hasListener() const {
  return _sink && _sink->isActive();
}

void FakeTunnelHost::serveGrowingCounters(std::int64_t rxStep, std::int64_t txStep, std::int64_t durStep) {
  _counters = Counters{rxStep, txStep, durStep};
}

ChannelValue FakeTunnelHost::statsAnswer(std::int64_t rx, std::int64_t tx, std::int64_t dur) {
  ChannelMap m;
  m.set("rx", QString::number(rx));
  m.set("tx", QString::number(tx));
  m.set("dur", QString::number(dur));
  return m;
}

void FakeTunnelHost::handle(const MethodCall& call, MethodResult result) {
  _calls.push_back({call.method, call.arguments});
  // Like the real host, one start at a time: a well-formed start while another is still
  // waiting for its answer is refused at once, and the first one still answers later.
  if (call.method == QLatin1String("start") && heldCount(call.method) > 0 &&
      !badStartArguments(call.arguments)) {
    result.error(QStringLiteral("start_in_flight"),
                 QStringLiteral("A connection attempt is already in progress"));
    return;
  }
  if (_holding.value(call.method)) {
    _held.push_back({call.method, call.arguments, std::move(result)});
    return;
  }
  answer(call.method, call.arguments, std::move(result));
}

void FakeTunnelHost::answer(const QString& method, const ChannelValue& arguments, MethodResult result) {
  // A malformed start never gets past decoding on the real host, whatever the test scripted.
  std::optional<FakeAnswer> chosen;
  if (method == QLatin1String("start")) chosen = badStartArguments(arguments);
  if (!chosen) {
    if (auto q = _queued.find(method); q != _queued.end() && !q->empty()) {
      chosen = std::move(q->front());
      q->pop_front();
    } else if (auto s = _standing.find(method); s != _standing.end()) {
      chosen = *s;
    } else {
      chosen = defaultAnswer(method);
    }
  }
  switch (chosen->kind) {
    case FakeAnswer::Kind::Value:
      result.success(chosen->value);
      break;
    case FakeAnswer::Kind::Error:
      result.error(chosen->code, chosen->message);
      break;
    case FakeAnswer::Kind::NotImplemented:
      result.notImplemented();
      break;
  }
}

FakeAnswer FakeTunnelHost::defaultAnswer(const QString& method) {
  if (method == QLatin1String("start") || method == QLatin1String("stop")) return FakeAnswer::ok();
  if (method == QLatin1String("status")) return FakeAnswer::ok(_status);
  if (method == QLatin1String("stats")) {
    if (!_counters) return FakeAnswer::ok();
    _counters->rx += _counters->rxStep;
    _counters->tx += _counters->txStep;
    _counters->dur += _counters->durStep;
    return FakeAnswer::ok(statsAnswer(_counters->rx, _counters->tx, _counters->dur));
  }
  if (method == QLatin1String("selfheal") || method == QLatin1String("logs")) return FakeAnswer::ok();
  return FakeAnswer::notImplemented();
}

std::optional<FakeAnswer> FakeTunnelHost::badStartArguments(const ChannelValue& arguments) {
  const ChannelMap* map = arguments.asMap();
  bool ok = map != nullptr;
  if (ok) {
    for (const auto& [key, value] : *map) ok = ok && key.isString();
    const ChannelValue* config = arguments.find(QStringLiteral("config"));
    const ChannelValue* server = arguments.find(QStringLiteral("serverAddress"));
    ok = ok && config && config->isString() && server && server->isString();
  }
  if (ok) return std::nullopt;
  return FakeAnswer::error(QStringLiteral("bad_args"),
                           QStringLiteral("start requires serverAddress and config"));
}

}  // namespace zorv::test
