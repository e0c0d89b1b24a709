#include "platform/netext/scripted_netext_system.h"

#include "platform/core/clock.h"
#include "platform/desktop/main_queue.h"

#include <thread>

namespace zorv::netext {

namespace {
NetError notSaved() {
  return NetError{QStringLiteral("zorv.netext"), 2, QStringLiteral("The VPN configuration is not saved")};
}
bool isDown(VpnStatus s) {
  return s == VpnStatus::Disconnected || s == VpnStatus::Invalid;
}
}  // namespace

ScriptedNetextSystem::ScriptedNetextSystem() {
  setSystem(this);
}

ScriptedNetextSystem::~ScriptedNetextSystem() {
  *_alive = false;
  setSystem(nullptr);
}

std::shared_ptr<TunnelProviderManager> ScriptedNetextSystem::addSaved(ManagerSnapshot s) {
  if (s.id.isEmpty()) s.id = QStringLiteral("cfg-%1").arg(_nextId++);
  auto object = TunnelProviderManager::create();
  object->applySnapshot(s);
  _saved.push_back(Saved{s, object});
  return object;
}

std::vector<ManagerSnapshot> ScriptedNetextSystem::savedSnapshots() const {
  std::vector<ManagerSnapshot> out;
  for (const auto& s : _saved) out.push_back(s.snapshot);
  return out;
}

std::shared_ptr<TunnelProviderManager> ScriptedNetextSystem::savedManager(const QString& id) const {
  for (const auto& s : _saved)
    if (s.snapshot.id == id) return s.object;
  return nullptr;
}

ScriptedNetextSystem::Saved* ScriptedNetextSystem::findSaved(const QString& id) {
  if (id.isEmpty()) return nullptr;
  for (auto& s : _saved)
    if (s.snapshot.id == id) return &s;
  return nullptr;
}

void ScriptedNetextSystem::failCall(Op op, int n, NetError error) {
  _failures[{op, n}] = std::move(error);
}

void ScriptedNetextSystem::setDelivery(Delivery d, std::int64_t lateMs) {
  _delivery = d;
  _lateMs = lateMs;
}

void ScriptedNetextSystem::setDelivery(Op op, Delivery d) {
  _deliveryByOp[op] = d;
}

int ScriptedNetextSystem::callCount(Op op) const {
  auto it = _calls.find(op);
  return it == _calls.end() ? 0 : it->second;
}

std::optional<NetError> ScriptedNetextSystem::countCall(Op op) {
  const int n = ++_calls[op];
  auto it = _failures.find({op, n});
  if (it == _failures.end()) return std::nullopt;
  return it->second;
}

void ScriptedNetextSystem::deliver(Op op, std::function<void()> fn) {
  auto it = _deliveryByOp.find(op);
  const Delivery d = it == _deliveryByOp.end() ? _delivery : it->second;
  switch (d) {
    case Delivery::Main:
      desktop::postToMain(std::move(fn));
      break;
    case Delivery::Worker:
    case Delivery::WorkerAtChange:
      // Queued first so the completion never runs inside the call that asked for it.
      desktop::postToMain([fn = std::move(fn)] {
        std::thread worker(fn);
        worker.join();
      });
      break;
    case Delivery::Late:
      zorv::clock().schedule(_lateMs, std::move(fn));
      break;
  }
}

void ScriptedNetextSystem::loadAll(TunnelProviderManager::LoadAllDone done) {
  if (auto error = countCall(Op::LoadAll)) {
    deliver(Op::LoadAll, [done = std::move(done), e = *error] { done({}, e); });
    return;
  }
  TunnelProviderManager::List list;
  for (auto& s : _saved) {
    s.object->applySnapshot(s.snapshot);
    list.push_back(s.object);
  }
  deliver(Op::LoadAll, [done = std::move(done), list = std::move(list)] { done(list, std::nullopt); });
}

void ScriptedNetextSystem::save(const std::shared_ptr<TunnelProviderManager>& m,
                                TunnelProviderManager::Done done) {
  ManagerSnapshot snap = m->snapshot();
  saves.push_back(snap);
  if (auto error = countCall(Op::Save)) {
    deliver(Op::Save, [done = std::move(done), e = *error] { done(e); });
    return;
  }
  if (Saved* existing = findSaved(snap.id)) {
    existing->snapshot = snap;
    existing->object = m;
  } else {
    snap.id = QStringLiteral("cfg-%1").arg(_nextId++);
    m->systemId = snap.id;
    _saved.push_back(Saved{snap, m});
  }
  deliver(Op::Save, [done = std::move(done)] { done(std::nullopt); });
}

void ScriptedNetextSystem::reload(const std::shared_ptr<TunnelProviderManager>& m,
                                  TunnelProviderManager::Done done) {
  std::optional<NetError> error = countCall(Op::Reload);
  if (!error) {
    if (Saved* s = findSaved(m->systemId))
      m->applySnapshot(s->snapshot);
    else
      error = notSaved();
  }
  deliver(Op::Reload, [done = std::move(done), error] { done(error); });
}

void ScriptedNetextSystem::remove(const std::shared_ptr<TunnelProviderManager>& m,
                                  TunnelProviderManager::Done done) {
  std::optional<NetError> error = countCall(Op::Remove);
  if (!error) {
    const QString id = m->systemId;
    if (findSaved(id)) {
      std::erase_if(_saved, [&](const Saved& s) { return s.snapshot.id == id; });
      m->systemId.clear();
      // A removed configuration has no tunnel: a running one is torn down.
      auto c = m->connection();
      ++_scriptGeneration[c];
      if (!isDown(c->systemStatus())) applyStatus(c, VpnStatus::Disconnected, true);
      c->setSystemStatus(VpnStatus::Disconnected);
    } else {
      error = notSaved();
    }
  }
  deliver(Op::Remove, [done = std::move(done), error] { done(error); });
}

std::shared_ptr<VpnConnection> ScriptedNetextSystem::makeConnection(
    const std::shared_ptr<TunnelProviderManager>& m) {
  if (connectionsAreSessions) return std::make_shared<TunnelProviderSession>(m);
  return std::make_shared<VpnConnection>(m);
}

VpnStatus ScriptedNetextSystem::status(const VpnConnection& c) {
  ++statusReads;
  return c.systemStatus();
}

std::shared_ptr<VpnConnection> ScriptedNetextSystem::sharedOf(VpnConnection& c) {
  return c.shared_from_this();
}

std::optional<NetError> ScriptedNetextSystem::startTunnel(VpnConnection& c, const StartOptions& options) {
  startOptions.push_back(options);
  if (auto error = countCall(Op::StartTunnel)) return error;
  auto m = c.manager();
  if (!m || !findSaved(m->systemId)) return notSaved();
  StatusScript script = defaultStartScript;
  if (!_startScripts.empty()) {
    script = std::move(_startScripts.front());
    _startScripts.pop_front();
  }
  runScript(sharedOf(c), script);
  return std::nullopt;
}

void ScriptedNetextSystem::stopTunnel(VpnConnection& c) {
  ++stopCalls;
  auto conn = sharedOf(c);
  if (isDown(c.systemStatus())) {
    ++_scriptGeneration[conn];  // a pending start script is abandoned
    return;
  }
  StatusScript script = defaultStopScript;
  if (!_stopScripts.empty()) {
    script = std::move(_stopScripts.front());
    _stopScripts.pop_front();
  }
  runScript(conn, script);
}

void ScriptedNetextSystem::runScript(const std::shared_ptr<VpnConnection>& c, const StatusScript& script) {
  const int generation = ++_scriptGeneration[c];
  std::weak_ptr<VpnConnection> weak = c;
  for (const auto& step : script) {
    zorv::clock().schedule(step.atMs, [this, alive = _alive, weak, generation, status = step.status] {
      auto conn = weak.lock();
      if (!*alive || !conn || _scriptGeneration[conn] != generation) return;
      applyStatus(conn, status, true);
    });
  }
}

void ScriptedNetextSystem::applyStatus(const std::shared_ptr<VpnConnection>& c, VpnStatus s, bool notify) {
  const VpnStatus before = c->systemStatus();
  c->setSystemStatus(s);
  if (notify) {
    Notification n{kVpnStatusDidChangeNotification, c};
    auto it = _deliveryByOp.find(Op::Notify);
    const Delivery d = it == _deliveryByOp.end() ? Delivery::Main : it->second;
    if (d == Delivery::Main) {
      NotificationCenter::defaultCenter().post(n);
    } else if (d == Delivery::WorkerAtChange) {
      // The main thread waits, so the status cannot move on before the observers have run.
      std::thread worker([n] { NotificationCenter::defaultCenter().post(n); });
      worker.join();
    } else {
      deliver(Op::Notify, [n] { NotificationCenter::defaultCenter().post(n); });
    }
  }
  if (!isDown(before) && s == VpnStatus::Disconnected) maybeRestartOnDemand(c);
}

void ScriptedNetextSystem::maybeRestartOnDemand(const std::shared_ptr<VpnConnection>& c) {
  if (!onDemandRestarts) return;
  auto m = c->manager();
  Saved* s = m ? findSaved(m->systemId) : nullptr;
  if (!s || !s->snapshot.onDemandEnabled) return;
  for (const auto& rule : s->snapshot.onDemandRules) {
    if (rule.kind == RuleSnapshot::Kind::Connect) {
      runScript(c, defaultStartScript);
      return;
    }
  }
}

void ScriptedNetextSystem::setStatus(const std::shared_ptr<VpnConnection>& c, VpnStatus s, bool notify) {
  ++_scriptGeneration[c];
  applyStatus(c, s, notify);
}

void ScriptedNetextSystem::dropTunnel(const std::shared_ptr<VpnConnection>& c,
                                      std::optional<NetError> error) {
  _lastErrors[c] = std::move(error);
  setStatus(c, VpnStatus::Disconnected, true);
}

void ScriptedNetextSystem::setLastDisconnectError(const std::shared_ptr<VpnConnection>& c,
                                                  std::optional<NetError> error) {
  _lastErrors[c] = std::move(error);
}

void ScriptedNetextSystem::fetchLastDisconnectError(const std::shared_ptr<VpnConnection>& c,
                                                    std::function<void(std::optional<NetError>)> done) {
  countCall(Op::FetchError);
  auto it = _lastErrors.find(c);
  std::optional<NetError> error = it == _lastErrors.end() ? std::nullopt : it->second;
  deliver(Op::FetchError, [done = std::move(done), error] { done(error); });
}

std::optional<NetError> ScriptedNetextSystem::sendProviderMessage(TunnelProviderSession&,
                                                                  const QByteArray& message,
                                                                  TunnelProviderSession::ReplyHandler reply) {
  sentMessages.push_back(message);
  if (auto error = countCall(Op::SendMessage)) return error;
  auto it = _replies.find(message);
  std::optional<QByteArray> answer = it == _replies.end() ? std::nullopt : it->second;
  deliver(Op::SendMessage, [reply = std::move(reply), answer] { reply(answer); });
  return std::nullopt;
}

}  // namespace zorv::netext
