// Random interleavings of taps, node switches, network changes, platform drops and probe
// verdicts against a platform and bridge that misbehave at random, on the virtual clock: reports
// that are repeated, stale or late (the old session's tear-down after the new start), starts
// that hang at the host and raise their tunnel later, stops that never answer, the kill switch
// flipped and the selected node removed mid-dial, and dispose at any point. Each run is seeded;
// a failing run prints its seed and what happened, and ZORV_CONTROLLER_SEED=<n> replays that run
// alone.

#include "app/config/connect_log.h"
#include "app/connection/network_monitor.h"
#include "app/connection/probe_meter.h"
#include "app/connection/vpn_controller.h"
#include "platform/core/async.h"
#include "platform/core/errors.h"
#include "platform/core/virtual_clock.h"
#include "platform/engine/channel_errors.h"

#include <gtest/gtest.h>

#include <QObject>
#include <QStringList>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <vector>

namespace zorv {
namespace {

const QString kReinstallRequired = QStringLiteral("reinstall_required");
// How long the platform must have said nothing before the state shown must equal its own.
constexpr std::int64_t kSettleMs = 10'000;

// What one run shares between the platform, the probe and the checks. The trace is written
// only when a failed run is replayed to be reported.
struct World {
  World(std::uint64_t seed, bool tracing) : rng(seed), tracing(tracing) {}
  std::mt19937_64 rng;
  bool tracing;
  QStringList trace;
  QStringList violations;
  bool probePasses = true;

  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; }
  std::int64_t between(std::int64_t lo, std::int64_t hi) {
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
  }
  void note(const char* what, const QString& detail = {}) {
    if (tracing)
      trace << QStringLiteral("%1ms %2%3").arg(clock().monotonicMs()).arg(QLatin1String(what), detail);
  }
  void violate(const QString& what) {
    note("VIOLATION: ", what);
    violations << what;
  }
};

// The platform under the bridge, and the bridge's calls into it. It outlives the controller
// (which owns the bridge), so its coroutines never touch a bridge that is gone.
class Platform : public std::enable_shared_from_this<Platform> {
 public:
  explicit Platform(std::shared_ptr<World> w) : world(std::move(w)) {}
  ~Platform() { releaseHung(); }

  std::shared_ptr<World> world;
  VpnStateStream states;
  VpnStatsStream stats;
  VpnState state = VpnState::Disconnected;
  std::optional<QString> lastError;
  // The bridge was disposed, or the controller has begun its dispose.
  bool disposed = false;
  int startsInFlight = 0;
  // The session of the last start, while it comes up, and whether the controller has shown
  // disconnected since (it gave up on it).
  std::optional<std::uint64_t> comingUp;
  bool shownDownSince = false;
  // Times the controller has shown disconnected.
  int downShows = 0;
  // A session raised by a start the controller had given up on (timed out, or stopped since):
  // not the controller's.
  std::optional<std::uint64_t> orphan;
  // The controller has asked for a stop since that session's start.
  bool stoppedSince = false;
  // Stops asked for so far, and starts that went on to raise a session.
  int stops = 0;
  std::uint64_t starts = 0;
  // Platform events still to come (a start's outcome, a stop taking effect).
  int pendingEvents = 0;
  // Raised by every start, stop and drop: an event of an older session is dropped.
  std::uint64_t session = 0;
  // The last drop ended a connected tunnel after four passive reconnects.
  bool fifthDrop = false;
  // The controller has shown "reinstall_required" since the last post.
  bool reinstallShown = false;
  // The controller rightly waits for the user: disconnected with the intent on is no fault.
  bool waitsForUser() const { return fifthDrop || reinstallShown || lastError == kReinstallRequired; }
  // Nodes the configuration no longer has: a post for one fails.
  std::set<QString> removedNodes;
  // The node of the last post; the node that the session up last runs through, and whether a
  // start the controller had given up on raised it.
  QString lastPosted;
  QString upNode;
  bool upOrphan = false;
  // When the platform last reported anything, and the state before its last change.
  std::int64_t lastReportAt = 0;
  VpnState previous = VpnState::Disconnected;

  void call(const char* what, const QString& detail = {}) {
    world->note("bridge ", QLatin1String(what) + detail);
    if (disposed)
      world->violate(QStringLiteral("bridge call after dispose: %1%2").arg(QLatin1String(what), detail));
  }
  // As the bridge reads the host's words: a disconnect sets the error it names, or clears it;
  // connected clears it; connecting keeps it.
  void set(VpnState s, std::optional<QString> error = std::nullopt) {
    if (s != VpnState::Connecting) lastError = error;
    if (s == state) return;
    world->note("platform ", vpnStateName(s));
    previous = state;
    state = s;
    report(s);
  }
  // A report on the bridge's stream, true or not.
  void report(VpnState s) {
    lastReportAt = clock().monotonicMs();
    states.add(s);
  }
  // An event after `ms` whatever happens meanwhile.
  void anyway(std::int64_t ms, std::function<void(Platform&)> event) {
    ++pendingEvents;
    timers.push_back(std::make_unique<Timer>());
    timers.back()->start(ms, [weak = weak_from_this(), event = std::move(event)] {
      auto self = weak.lock();
      if (!self) return;
      --self->pendingEvents;
      event(*self);
    });
  }
  // A session event after `ms`, unless a later start, stop or drop supersedes it.
  void later(std::int64_t ms, std::function<void(Platform&)> event) {
    ++pendingEvents;
    timers.push_back(std::make_unique<Timer>());
    timers.back()->start(ms, [weak = weak_from_this(), s = session, event = std::move(event)] {
      auto self = weak.lock();
      if (!self) return;
      --self->pendingEvents;
      if (self->session == s) event(*self);
    });
  }
  QCoro::Task<void> hang() {
    Deferred<void> d;
    hung.push_back(d);
    return [](Deferred<void> d) -> QCoro::Task<void> { co_await d; }(d);
  }
  void releaseHung() {
    auto h = std::move(hung);
    hung.clear();
    for (auto& d : h) d.fail(std::make_exception_ptr(StateError(QStringLiteral("released"))));
  }
  std::vector<Deferred<void>> hung;
  std::vector<std::unique_ptr<Timer>> timers;
};

class SimBridge final : public VpnBridge {
 public:
  explicit SimBridge(std::shared_ptr<Platform> p) : _p(std::move(p)) {}
  VpnStateStream* stateStream() override { return &_p->states; }
  VpnStatsStream* statsStream() override { return &_p->stats; }
  std::optional<QString> lastError() const override { return _p->lastError; }

  QCoro::Task<void> postSession(QString nodeId) override { return post(_p, nodeId); }
  QCoro::Task<void> start() override { return start(_p); }
  QCoro::Task<void> stop() override { return stop(_p); }
  // The bridge applies the status word it is told, as an event like any other.
  QCoro::Task<void> refreshStatus() override {
    _p->call("refresh");
    _p->report(_p->state);
    return []() -> QCoro::Task<void> { co_return; }();
  }
  void dispose() override {
    _p->world->note("bridge dispose");
    _p->disposed = true;
  }

 private:
  static QCoro::Task<void> post(std::shared_ptr<Platform> p, QString nodeId) {
    p->call("post:", nodeId);
    p->lastPosted = nodeId;
    p->fifthDrop = false;
    p->reinstallShown = false;
    World& w = *p->world;
    if (p->removedNodes.count(nodeId) > 0) throw StateError(QStringLiteral("unknown node"));
    if (w.chance(0.08)) throw StateError(QStringLiteral("no link"));
    if (w.chance(0.05)) {
      co_await p->hang();
      co_return;
    }
    if (w.chance(0.5)) co_await clock().sleep(w.between(1, 2'000));
  }

  static QCoro::Task<void> start(std::shared_ptr<Platform> p) {
    p->call("start");
    const QString node = p->lastPosted;
    if (p->startsInFlight > 0) {
      // The host is still running a start the controller gave up on (a stop, or its time-out):
      // it refuses this one, and the bridge reports the refusal as a disconnect.
      p->report(VpnState::Disconnected);
      throw PlatformException(QStringLiteral("start_in_flight"),
                              QStringLiteral("A connection attempt is already in progress"));
    }
    // A start on top of one still coming up, which the controller has neither stopped nor
    // given up on.
    if (p->state == VpnState::Connecting && p->comingUp == p->session && !p->shownDownSince &&
        !p->stoppedSince)
      p->world->violate(QStringLiteral("a second start while the last one's tunnel is still coming up"));
    ++p->startsInFlight;
    // Counted as an event to come while the host works, so no moment counts as quiet.
    ++p->pendingEvents;
    struct Done {
      Platform* p;
      ~Done() {
        --p->startsInFlight;
        --p->pendingEvents;
      }
    } done{p.get()};
    World& w = *p->world;
    // The controller has given this start up when it timed out on it, stopped since, or ended
    // the dial before the answer.
    const auto givenUp = [p, calledAt = clock().monotonicMs(), stops = p->stops, downShows = p->downShows] {
      return clock().monotonicMs() - calledAt >= VpnController::kBridgeCallTimeoutMs || p->stops != stops ||
             p->downShows != downShows;
    };
    if (w.chance(0.06)) {
      // The host's start hangs (an activation waiting, say) and raises its tunnel later, even
      // after the controller gave up on it or the user stopped.
      co_await clock().sleep(w.between(3'000, 30'000));
      p->world->note("the host's late start goes on");
    } else if (w.chance(0.5)) {
      co_await clock().sleep(w.between(1, 1'500));
    }
    // The host stops any earlier session first.
    ++p->session;
    ++p->starts;
    p->set(VpnState::Disconnected);
    if (w.chance(0.1)) {
      // The host refused the start: the bridge reports disconnected, then raises.
      const bool reinstall = w.chance(0.15);
      p->lastError = reinstall ? std::optional<QString>(kReinstallRequired) : std::nullopt;
      p->report(VpnState::Disconnected);
      throw StateError(QStringLiteral("start_failed"));
    }
    // It answers once the new session is coming up.
    p->set(VpnState::Connecting);
    const std::uint64_t raised = p->session;
    if (givenUp()) {
      p->comingUp.reset();
      p->orphan = raised;
    } else {
      p->comingUp = raised;
    }
    p->shownDownSince = false;
    p->stoppedSince = false;
    const double r = w.between(0, 99);
    const std::int64_t after = w.chance(0.15) ? w.between(30'000, 45'000) : w.between(0, 10'000);
    if (r < 65) {
      p->later(after, [node](Platform& q) {
        q.upNode = node;
        q.upOrphan = q.orphan == q.session;
        q.set(VpnState::Connected);
      });
    } else {
      p->later(after, [](Platform& q) {
        ++q.session;
        q.set(VpnState::Disconnected, QStringLiteral("refused"));
      });
    }
    // The host may answer after the new session's first reports.
    if (w.chance(0.3)) co_await clock().sleep(w.between(1, 1'500));
    if (p->comingUp == raised && givenUp()) {
      p->comingUp.reset();
      p->orphan = raised;
    }
  }

  static QCoro::Task<void> stop(std::shared_ptr<Platform> p) {
    p->call("stop");
    p->stoppedSince = true;
    ++p->stops;
    World& w = *p->world;
    const bool hangs = w.chance(0.1);
    const std::int64_t takes = w.chance(0.5) ? 0 : w.between(1, 1'000);
    // The tear-down may be reported well after the stop's answer: after the next start.
    const std::int64_t reported = w.chance(0.3) ? takes + w.between(1'000, 4'000) : takes;
    // A session coming up may still land before the stop takes effect. A hung stop still
    // takes effect: only its answer is lost.
    if (takes == 0 || w.chance(0.7)) ++p->session;
    // Only a later start, which stops every earlier session itself, makes a stop moot; a
    // reassert in the meantime does not.
    p->anyway(reported, [starts = p->starts](Platform& q) {
      if (q.starts != starts) return;
      ++q.session;
      q.set(VpnState::Disconnected);
    });
    if (hangs) {
      co_await p->hang();
      co_return;
    }
    if (takes > 0) co_await clock().sleep(takes);
  }

  std::shared_ptr<Platform> _p;
};

class ManualNetworkMonitor : public NetworkMonitor {
 public:
  void change() { emit onNetworkChange(); }
  void dispose() override {}
};

// One seeded run.
class PropertyRun {
 public:
  PropertyRun(std::uint64_t seed, bool tracing)
      : world(std::make_shared<World>(seed, tracing)), platform(std::make_shared<Platform>(world)) {
    ConnectLog::resetForTesting();
    ProbeRxMeter::resetForTesting();
    TunnelCounters::resetForTesting();
    *killSwitch = world->chance(0.4);
    const bool failoverOn = world->chance(0.85);
    const bool untried = world->chance(0.5);
    *intent = world->chance(0.3);
    if (world->tracing)
      world->note("", QStringLiteral("kill switch %1, failover %2, untried chain member %3, stored intent %4")
                          .arg(*killSwitch)
                          .arg(failoverOn)
                          .arg(untried)
                          .arg(*intent));
    VpnControllerOptions o;
    o.bridge = std::make_unique<SimBridge>(platform);
    auto m = std::make_unique<ManualNetworkMonitor>();
    monitor = m.get();
    o.networkMonitor = std::move(m);
    auto w = world;
    o.tunnelProbe = [w]() -> QCoro::Task<bool> {
      const bool ok = w->probePasses;
      if (w->chance(0.2)) co_await clock().sleep(w->between(1, 2'000));
      co_return ok;
    };
    // A slower cadence than the app's keeps the runs short; the verdicts follow the same rules.
    o.healthProbeInterval = 10'000;
    o.healthGracePeriod = 3'000;
    o.healthConfirmed = [w] { return w->probePasses; };
    o.onBeforeFailover = [] {};
    o.killSwitchEnabled = [ks = killSwitch] { return *ks; };
    o.failoverEnabled = [failoverOn] { return failoverOn; };
    o.onChainHasUntried = [untried] { return untried; };
    auto intent = this->intent;
    o.readConnectIntent = [intent] { return *intent; };
    o.writeConnectIntent = [intent](bool on) { *intent = on; };
    ctl = std::make_unique<VpnController>(std::move(o));
    QObject::connect(ctl.get(), &VpnController::changed, [this] { onChanged(); });
  }

  ~PropertyRun() {
    ctl.reset();
    platform->releaseHung();
    VirtualClock::flush();
  }

  // Returns the failure report, or nothing when every invariant held.
  std::optional<QString> play() {
    // What the app does at launch.
    if (*intent) {
      world->note("restore the connect intent");
      lastWord = Word::Connect;
      track(ctl->restoreConnectIntent(), QStringLiteral("restoreConnectIntent"));
    } else if (world->chance(0.2)) {
      world->note("auto-connect");
      lastWord = Word::Connect;
      track(ctl->connectBySetting(), QStringLiteral("connectBySetting"));
    }
    VirtualClock::flush();
    const int actions = static_cast<int>(world->between(4, 14));
    for (int i = 0; i < actions && world->violations.isEmpty(); ++i) {
      if (world->chance(0.02)) return disposeNow();
      act();
      wait(gap());
    }
    if (!settle() && world->violations.isEmpty())
      world->violate(QStringLiteral("never reached a quiet moment"));
    checkQuiet();
    tap();
    wait(world->between(0, 10'000));
    return disposeNow();
  }

 private:
  struct Outstanding {
    int count = 0;
  };

  // What the user last asked for.
  enum class Word { None, Connect, Stop };

  static VirtualClock& vclock() { return static_cast<VirtualClock&>(clock()); }

  // Dispose, then calls and reports that must all come to nothing; every operation still ends.
  std::optional<QString> disposeNow() {
    world->note("dispose");
    platform->disposed = true;  // from here on, nothing may reach the bridge
    ctl->dispose();
    const VpnState shown = ctl->state();
    int changes = 0;
    const QMetaObject::Connection watch =
        QObject::connect(ctl.get(), &VpnController::changed, [&changes] { ++changes; });
    const int calls = static_cast<int>(world->between(0, 6));
    for (int i = 0; i < calls; ++i) {
      switch (world->between(0, 6)) {
        case 0:
          track(ctl->toggle(), QStringLiteral("tap after dispose"));
          break;
        case 1:
          track(ctl->switchNode(node()), QStringLiteral("switchNode after dispose"));
          break;
        case 2:
          track(ctl->reconnect(QStringLiteral("cdn-mode-flipped")),
                QStringLiteral("reconnect after dispose"));
          break;
        case 3:
          track(ctl->connectBySetting(), QStringLiteral("connectBySetting after dispose"));
          break;
        case 4:
          track(ctl->restoreConnectIntent(), QStringLiteral("restoreConnectIntent after dispose"));
          break;
        case 5:
          platform->report(world->chance(0.5) ? VpnState::Connected : VpnState::Disconnected);
          break;
        default:
          monitor->change();
          break;
      }
      vclock().advance(world->between(0, 5'000));
    }
    vclock().advance(3 * 3'600'000);
    QObject::disconnect(watch);
    if (outstanding->count > 0)
      world->violate(QStringLiteral("%1 operation(s) never ended").arg(outstanding->count));
    if (changes > 0 || ctl->state() != shown)
      world->violate(QStringLiteral("the controller changed after dispose"));
    if (world->violations.isEmpty()) return std::nullopt;
    return world->trace.join(u'\n') + QStringLiteral("\n--- connection log ---\n") + ConnectLog::dump();
  }

  ServerNode node() {
    ServerNode n;
    n.id = QStringLiteral("node-%1").arg(world->between(1, 3));
    return n;
  }

  // A tap, and what the user meant by it: a stop while a dial or tunnel is shown, a connect
  // otherwise, nothing when the controller read it as a repeat of the last one.
  void tap() {
    world->note("tap");
    const VpnState before = ctl->state();
    const QStringList logBefore = ConnectLog::dump().split(u'\n');
    track(ctl->toggle(), QStringLiteral("tap"));
    // The line it logged may fold into an earlier one, which then reads differently.
    for (const QString& line : ConnectLog::dump().split(u'\n'))
      if (line.contains(QLatin1String("tunnel: ignoring a")) && !logBefore.contains(line)) return;
    lastWord = before == VpnState::Disconnected ? Word::Connect : Word::Stop;
  }

  // A node switch or the automatic choice redials as the user's own dial while one is shown.
  void redialAsked() {
    if (ctl->state() != VpnState::Disconnected) lastWord = Word::Connect;
  }

  void act() {
    const int kind = static_cast<int>(world->between(0, 15));
    switch (kind) {
      case 0:
      case 1:
      case 2:
        tap();
        break;
      case 3: {
        const ServerNode n = node();
        world->note("switchNode ", n.id);
        redialAsked();
        track(ctl->switchNode(n), QStringLiteral("switchNode"));
        break;
      }
      case 4:
        world->note("selectAuto");
        redialAsked();
        track(ctl->selectAuto(), QStringLiteral("selectAuto"));
        break;
      case 12:
        // A status refresh or a repeated notification: the same state again.
        world->note("platform repeats ", vpnStateName(platform->state));
        platform->report(platform->state);
        break;
      case 13: {
        // A report delivered after the next one: the state before the last change, then the
        // truth again.
        world->note("platform reports late ", vpnStateName(platform->previous));
        platform->report(platform->previous);
        platform->anyway(world->between(0, 3'000), [](Platform& q) { q.report(q.state); });
        break;
      }
      case 14:
        *killSwitch = !*killSwitch;
        world->note(*killSwitch ? "kill switch on" : "kill switch off");
        break;
      case 15: {
        const QString id = ctl->selectedNode() && world->chance(0.7) ? ctl->selectedNode()->id : node().id;
        world->note("node removed ", id);
        platform->removedNodes.insert(id);
        break;
      }
      case 5:
        world->note("network change");
        monitor->change();
        reassert();
        break;
      case 6:
      case 7:
        drop();
        break;
      case 8:
        world->note("reconnect");
        track(ctl->reconnect(QStringLiteral("cdn-mode-flipped")), QStringLiteral("reconnect"));
        break;
      case 9:
        world->note("syncStatus");
        track(ctl->syncStatus(), QStringLiteral("syncStatus"));
        break;
      default:
        world->probePasses = !world->probePasses;
        world->note(world->probePasses ? "probe passes" : "probe fails");
        break;
    }
    VirtualClock::flush();
  }

  // A network change may send a live tunnel through reasserting: back up, or down.
  void reassert() {
    if (platform->state != VpnState::Connected || !world->chance(0.5)) return;
    ++platform->session;
    platform->set(VpnState::Connecting);
    const bool back = world->chance(0.6);
    platform->later(world->between(0, 8'000), [this, back](Platform& q) {
      if (!back) noteDropOfALiveTunnel();
      ++q.session;
      q.set(back ? VpnState::Connected : VpnState::Disconnected, QStringLiteral("network lost"));
    });
  }

  // After four passive reconnects, the drop of a live tunnel waits for the user.
  void noteDropOfALiveTunnel() {
    if (ctl->state() != VpnState::Disconnected &&
        ctl->passiveReconnects() >= VpnController::kMaxPassiveReconnects)
      platform->fifthDrop = true;
  }

  void drop() {
    if (platform->state == VpnState::Disconnected) return;
    world->note("platform drop");
    if (platform->state == VpnState::Connected) noteDropOfALiveTunnel();
    ++platform->session;
    platform->set(VpnState::Disconnected, QStringLiteral("dropped"));
  }

  std::int64_t gap() {
    const int r = static_cast<int>(world->between(0, 19));
    if (r < 9) return world->between(0, 1'000);
    if (r < 17) return world->between(1'000, 8'000);
    return world->between(8'000, 40'000);
  }

  // Moves the clock, then checks. A state that breaks an invariant for good is still broken
  // at the next check; the checks skip the moments in the middle of an operation.
  void wait(std::int64_t ms) {
    if (!world->violations.isEmpty()) return;
    vclock().advance(ms);
    checkAlways();
    if (quiet() && clock().monotonicMs() - platform->lastReportAt >= kSettleMs) checkSettled();
  }

  bool quiet() const {
    return !ctl->opRunning() && !ctl->silentReconnecting() && !ctl->passiveReconnectPending() &&
           !ctl->connectWatchdogArmed() && !ctl->dropCheckArmed() && outstanding->count == 0 &&
           platform->pendingEvents == 0;
  }

  bool settle() {
    for (int i = 0; i < 300; ++i) {
      if (quiet()) return true;
      wait(3'000);
    }
    return quiet();
  }

  void checkQuiet() {
    world->note("quiet: shown ",
                vpnStateName(ctl->state()) + QStringLiteral(", platform ") + vpnStateName(platform->state));
    // A start the controller gave up on may raise its tunnel after the dial that followed
    // ended at its watchdog or in the dead end, which show disconnected whatever else is up;
    // the next retry's start replaces that tunnel.
    const bool orphanUp = platform->state == VpnState::Connected && platform->orphan == platform->session &&
                          ctl->state() == VpnState::Disconnected && ctl->deadEndRetryArmed();
    if (ctl->state() != platform->state && !orphanUp)
      world->violate(QStringLiteral("at a quiet moment the controller shows %1 but the platform is %2")
                         .arg(vpnStateName(ctl->state()), vpnStateName(platform->state)));
  }

  // Nothing under way and the platform silent for the settle time: the screen shows what the
  // platform says, and the user's last word holds. A stop leaves no tunnel and the intent off;
  // a connect leaves the intent on with a tunnel up or a retry armed, unless the controller
  // rightly waits for the user (a fifth drop, "reinstall_required"). A tunnel up runs through
  // the node chosen last, unless a start the controller had given up on raised it: nothing
  // tells the controller which of its starts a late session belongs to.
  void checkSettled() {
    checkQuiet();
    if (ctl->state() == VpnState::Connected && platform->state == VpnState::Connected) {
      const QString chosen = ctl->selectedNode() ? ctl->selectedNode()->id : QStringLiteral("auto");
      if (platform->upNode != chosen && !platform->upOrphan)
        world->violate(QStringLiteral("a tunnel is up through %1, but the node chosen is %2")
                           .arg(platform->upNode, chosen));
    }
    if (lastWord == Word::Stop) {
      if (platform->state != VpnState::Disconnected)
        world->violate(
            QStringLiteral("the user stopped, but the platform is %1").arg(vpnStateName(platform->state)));
      if (ctl->connectIntent()) world->violate(QStringLiteral("the user stopped, but the intent is on"));
    } else if (lastWord == Word::Connect) {
      const bool waitsForUser = platform->waitsForUser();
      if (!ctl->connectIntent()) world->violate(QStringLiteral("the user connected, but the intent is off"));
      if (ctl->state() != VpnState::Connected && !ctl->deadEndRetryArmed() && !waitsForUser)
        world->violate(QStringLiteral("the user connected, but no tunnel is up and no retry is armed"));
    }
  }

  // Invariants that hold whenever the controller is not in the middle of an operation. Where
  // the controller rightly waits for the user, disconnected with the intent on is no fault: a
  // fifth drop, "reinstall_required", and after dispose. The kill-switch seal is the one
  // connected tunnel on the dead-end schedule.
  void checkAlways() {
    if (ctl->isDisposed() || ctl->opRunning() || ctl->silentReconnecting()) return;
    const VpnState s = ctl->state();
    if (s == VpnState::Disconnected && ctl->connectIntent()) {
      const bool armed = ctl->deadEndRetryArmed() || ctl->passiveReconnectPending() ||
                         ctl->connectWatchdogArmed() || ctl->dropCheckArmed() || outstanding->count > 0;
      const bool waitsForUser = platform->waitsForUser();
      if (!armed && !waitsForUser)
        world->violate(QStringLiteral("disconnected with the intent on and no retry armed"));
    }
    if (s == VpnState::Connected && (ctl->attemptFailed() || ctl->deadEndRetryArmed()) && !sealed)
      world->violate(QStringLiteral("connected while on the dead-end schedule, and not sealed"));
  }

  // The kill-switch seal: the dead end reached while the tunnel stays up. Without the kill
  // switch the same step stops the tunnel instead.
  void onChanged() {
    const VpnState s = ctl->state();
    if (s != prevState) world->note("shows ", vpnStateName(s));
    if (ctl->errorCode() == kReinstallRequired) platform->reinstallShown = true;
    if (s == VpnState::Disconnected) {
      platform->shownDownSince = true;
      if (prevState != VpnState::Disconnected) ++platform->downShows;
    }
    if (s == VpnState::Connected && prevState == VpnState::Connected && ctl->attemptFailed() &&
        !prevAttemptFailed && *killSwitch) {
      sealed = true;
      world->note("sealed");
    }
    if (s != VpnState::Connected || !ctl->attemptFailed()) sealed = false;
    prevState = s;
    prevAttemptFailed = ctl->attemptFailed();
  }

  void track(QCoro::Task<void> task, QString what) {
    ++outstanding->count;
    [](QCoro::Task<void> t, std::shared_ptr<Outstanding> o, std::shared_ptr<World> w,
       QString what) -> QCoro::Task<void> {
      try {
        co_await std::move(t);
      } catch (...) {
        w->violate(what + QStringLiteral(" threw: ") + describeException(std::current_exception()));
      }
      --o->count;
    }(std::move(task), outstanding, world, std::move(what));
  }

  std::shared_ptr<World> world;
  std::shared_ptr<Platform> platform;
  std::shared_ptr<bool> intent = std::make_shared<bool>(false);
  std::shared_ptr<Outstanding> outstanding = std::make_shared<Outstanding>();
  ManualNetworkMonitor* monitor = nullptr;
  std::shared_ptr<bool> killSwitch = std::make_shared<bool>(false);
  Word lastWord = Word::None;
  bool sealed = false;
  VpnState prevState = VpnState::Disconnected;
  bool prevAttemptFailed = false;
  std::unique_ptr<VpnController> ctl;
};

// The failure report of one run, or nothing when every invariant held.
std::optional<QString> replay(std::uint64_t seed, bool tracing) {
  ScopedVirtualClock vclock;
  PropertyRun run(seed, tracing);
  return run.play();
}

// 2,000 runs in shards, so the test runner can spread them.
constexpr int kShards = 8;
constexpr int kRunsPerShard = 250;

class ControllerPropertyTest : public testing::TestWithParam<int> {};

TEST_P(ControllerPropertyTest, RandomInterleavingsKeepTheInvariants) {
  // ZORV_CONTROLLER_RUNS=<n> runs n seeds per shard instead, for a longer search by hand.
  int runs = kRunsPerShard;
  if (const char* n = std::getenv("ZORV_CONTROLLER_RUNS")) runs = std::max(1, std::atoi(n));
  std::uint64_t first = 1 + static_cast<std::uint64_t>(GetParam()) * static_cast<std::uint64_t>(runs);
  if (const char* seed = std::getenv("ZORV_CONTROLLER_SEED")) {
    if (GetParam() != 0) GTEST_SKIP() << "replaying one seed";
    first = std::strtoull(seed, nullptr, 10);
    runs = 1;
  }
  for (std::uint64_t seed = first; seed < first + static_cast<std::uint64_t>(runs); ++seed) {
    if (!replay(seed, false)) continue;
    // Runs are deterministic: the same seed again, traced this time.
    const QString report =
        replay(seed, true)
            .value_or(QStringLiteral("(the traced replay passed: the run is not deterministic)"));
    ADD_FAILURE() << "seed " << seed << " (ZORV_CONTROLLER_SEED=" << seed << " replays it):\n"
                  << report.toStdString();
    return;
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, ControllerPropertyTest, testing::Range(0, kShards));

}  // namespace
}  // namespace zorv
