#pragma once

// A VpnBridge a test scripts: each of postSession, start and stop succeeds, throws a given
// text, is refused with a host error code or hangs until released; the state stream can be
// left out; every call is recorded.

#include "app/engine/vpn_bridge.h"
#include "platform/core/async.h"

#include <map>
#include <QString>
#include <QStringList>
#include <deque>
#include <optional>
#include <vector>

namespace zorv::test {

class ScriptedVpnBridge final : public VpnBridge {
 public:
  enum class Call { Post, Start, Stop };
  struct Outcome {
    enum class Kind { Succeed, Throw, Refuse, Hang };
    Kind kind = Kind::Succeed;
    QString error;
    static Outcome succeed() { return {}; }
    static Outcome fail(QString text) { return {Kind::Throw, std::move(text)}; }
    // The host's error answer, as the tunnel channel gives it: a PlatformException with `code`.
    static Outcome refuse(QString code) { return {Kind::Refuse, std::move(code)}; }
    static Outcome hang() { return {Kind::Hang, {}}; }
  };

  explicit ScriptedVpnBridge(bool withStateStream = true) : _withStateStream(withStateStream) {}
  // Held calls fail, so nothing waits on a bridge that is gone.
  ~ScriptedVpnBridge() override;

  VpnStateStream* stateStream() override { return _withStateStream ? &_states : nullptr; }
  VpnStatsStream* statsStream() override { return &_stats; }
  std::optional<QString> lastError() const override { return _lastError; }

  QCoro::Task<void> postSession(QString nodeId) override;
  QCoro::Task<void> start() override;
  QCoro::Task<void> stop() override;
  QCoro::Task<void> refreshStatus() override;
  void dispose() override { _calls << QStringLiteral("dispose"); }

  // ---- Script ----
  // Every later call of `call` ends this way, unless a queued outcome is waiting.
  void setOutcome(Call call, Outcome outcome) { _standing[call] = std::move(outcome); }
  void queueOutcome(Call call, Outcome outcome) { _queued[call].push_back(std::move(outcome)); }
  // Held calls of `call` end now: they succeed, or throw `error` when given.
  void release(Call call, std::optional<QString> error = std::nullopt);
  int heldCount(Call call) const;
  void setLastError(std::optional<QString> error) { _lastError = std::move(error); }
  // The state refreshStatus reports, if any.
  void setRefreshState(std::optional<VpnState> state) { _refreshState = state; }

  // ---- Streams ----
  void emitState(VpnState state) { _states.add(state); }
  void emitStats(const VpnStats& stats) { _stats.add(stats); }

  // ---- Calls ----
  // "post:<node>", "start", "stop", "refresh", "dispose", in order.
  const QStringList& calls() const { return _calls; }
  int count(const QString& prefix) const;
  void clearCalls() { _calls.clear(); }

 private:
  struct Held {
    Call call;
    Deferred<void> done;
  };
  QCoro::Task<void> run(Call call);

  bool _withStateStream;
  VpnStateStream _states;
  VpnStatsStream _stats;
  std::optional<QString> _lastError;
  std::optional<VpnState> _refreshState;
  std::map<Call, Outcome> _standing;
  std::map<Call, std::deque<Outcome>> _queued;
  std::vector<Held> _held;
  QStringList _calls;
  LifeGuard _guard;
};

}  // namespace zorv::test
