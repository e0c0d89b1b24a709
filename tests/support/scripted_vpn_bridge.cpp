#include "support/scripted_vpn_bridge.h"

#include "platform/core/errors.h"
#include "platform/engine/channel_errors.h"

namespace zorv::test {

ScriptedVpnBridge::~ScriptedVpnBridge() {
  auto held = std::move(_held);
  _held.clear();
  for (Held& h : held) h.done.fail(std::make_exception_ptr(StateError(QStringLiteral("bridge gone"))));
}

QCoro::Task<void> ScriptedVpnBridge::postSession(QString nodeId) {
  _calls << QStringLiteral("post:") + nodeId;
  return run(Call::Post);
}

QCoro::Task<void> ScriptedVpnBridge::start() {
  _calls << QStringLiteral("start");
  return run(Call::Start);
}

QCoro::Task<void> ScriptedVpnBridge::stop() {
  _calls << QStringLiteral("stop");
  return run(Call::Stop);
}

QCoro::Task<void> ScriptedVpnBridge::refreshStatus() {
  _calls << QStringLiteral("refresh");
  if (_refreshState) _states.add(*_refreshState);
  co_return;
}

QCoro::Task<void> ScriptedVpnBridge::run(Call call) {
  Outcome outcome = _standing.count(call) ? _standing.at(call) : Outcome();
  auto q = _queued.find(call);
  if (q != _queued.end() && !q->second.empty()) {
    outcome = std::move(q->second.front());
    q->second.pop_front();
  }
  switch (outcome.kind) {
    case Outcome::Kind::Succeed:
      co_return;
    case Outcome::Kind::Throw:
      throw StateError(outcome.error);
    case Outcome::Kind::Refuse:
      throw PlatformException(outcome.error, QStringLiteral("refused by the host"));
    case Outcome::Kind::Hang: {
      Deferred<void> done;
      _held.push_back({call, done});
      co_await done;  // touches only the shared state: the bridge may be gone by now
      co_return;
    }
  }
}

void ScriptedVpnBridge::release(Call call, std::optional<QString> error) {
  std::vector<Held> mine;
  for (auto it = _held.begin(); it != _held.end();) {
    if (it->call == call) {
      mine.push_back(*it);
      it = _held.erase(it);
    } else {
      ++it;
    }
  }
  for (Held& h : mine) {
    if (error)
      h.done.fail(std::make_exception_ptr(StateError(*error)));
    else
      h.done.resolve();
  }
}

int ScriptedVpnBridge::heldCount(Call call) const {
  int n = 0;
  for (const Held& h : _held) n += h.call == call ? 1 : 0;
  return n;
}

int ScriptedVpnBridge::count(const QString& prefix) const {
  int n = 0;
  for (const QString& c : _calls) n += c.startsWith(prefix) ? 1 : 0;
  return n;
}

}  // namespace zorv::test
