#pragma once

// A controller over the scripted bridge on the virtual clock, with recording callbacks.

#include "app/config/connect_log.h"
#include "app/connection/network_monitor.h"
#include "app/connection/probe_meter.h"
#include "app/connection/vpn_controller.h"
#include "platform/core/async.h"
#include "platform/core/virtual_clock.h"

#include "support/scripted_vpn_bridge.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace zorv::test {

// A network monitor whose changes the test announces.
class ManualNetworkMonitor : public NetworkMonitor {
 public:
  void change() { emit onNetworkChange(); }
  void dispose() override { disposed = true; }
  bool disposed = false;
};

// What the controller's callbacks saw. Shared, so callbacks never reach into a gone fixture.
struct Recorder {
  bool storedIntent = false;
  std::vector<bool> intentWrites;
  int userConnects = 0;
  int settingConnects = 0;
  int networkChanges = 0;
  int beforeFailover = 0;
  std::int64_t probeBytes = 0;
  std::vector<std::pair<std::int64_t, std::int64_t>> usage;
  std::vector<VpnState> states;  // each distinct state the controller showed, in order
};

using Call = ScriptedVpnBridge::Call;
using Outcome = ScriptedVpnBridge::Outcome;

class ControllerTest : public testing::Test {
 protected:
  void SetUp() override {
    ConnectLog::resetForTesting();
    ProbeRxMeter::resetForTesting();
    TunnelCounters::resetForTesting();
  }
  void TearDown() override { ctl.reset(); }

  // Builds the controller; `tweak` may change the options first.
  void make(bool withStateStream = true, std::function<void(VpnControllerOptions&)> tweak = {}) {
    auto b = std::make_unique<ScriptedVpnBridge>(withStateStream);
    bridge = b.get();
    auto m = std::make_unique<ManualNetworkMonitor>();
    monitor = m.get();
    VpnControllerOptions o;
    o.bridge = std::move(b);
    o.networkMonitor = std::move(m);
    auto r = rec;
    o.readConnectIntent = [r] { return r->storedIntent; };
    o.writeConnectIntent = [r](bool on) {
      r->storedIntent = on;
      r->intentWrites.push_back(on);
    };
    o.onUserConnect = [r] { ++r->userConnects; };
    o.onSettingConnect = [r] { ++r->settingConnects; };
    o.onNetworkChanged = [r] { ++r->networkChanges; };
    o.probeRxBytes = [r] { return r->probeBytes; };
    o.recordUsage = [r](std::int64_t total, std::int64_t rx) -> QCoro::Task<void> {
      r->usage.emplace_back(total, rx);
      co_return;
    };
    if (tweak) tweak(o);
    ctl = std::make_unique<VpnController>(std::move(o));
    QObject::connect(ctl.get(), &VpnController::changed, [r, c = ctl.get()] {
      if (r->states.empty() || r->states.back() != c->state()) r->states.push_back(c->state());
    });
  }

  void advance(std::int64_t ms) { vclock.clock.advance(ms); }
  static void flush() { VirtualClock::flush(); }
  void tap() {
    detach(ctl->toggle(), QStringLiteral("tap"));
    flush();
  }
  void platform(VpnState s) {
    bridge->emitState(s);
    flush();
  }
  void stats(std::int64_t rx, std::int64_t total) {
    VpnStats s;
    s.rxBytes = rx;
    s.totalBytes = total;
    bridge->emitStats(s);
    flush();
  }
  // A tapped dial that the platform reports up.
  void connectByTap() {
    tap();
    platform(VpnState::Connecting);
    platform(VpnState::Connected);
    ASSERT_EQ(ctl->state(), VpnState::Connected);
  }
  // Connected for 2 s, then a stop whose bridge call hangs while the platform reports the tunnel
  // down; past the stop's tap guard, a connect tap that queues behind the hung stop.
  void tapQueuedBehindAHungStop() {
    connectByTap();
    advance(2000);
    bridge->queueOutcome(Call::Stop, Outcome::hang());
    tap();
    platform(VpnState::Disconnected);
    advance(1600);
    tap();
  }
  // A dial the platform shows connecting, stopped once its tap settled by a stop whose bridge
  // call hangs and whose disconnect never comes; the stop's 3 s watchdog shows disconnected;
  // then a connect tap that queues behind the hung stop.
  void tapQueuedBehindAHungStopOfADial() {
    tap();
    platform(VpnState::Connecting);
    advance(1100);
    bridge->queueOutcome(Call::Stop, Outcome::hang());
    tap();
    advance(3'000);
    ASSERT_EQ(ctl->state(), VpnState::Disconnected);
    tap();
  }
  static bool logged(const QString& text) { return ConnectLog::dump().contains(text); }
  static int loggedCount(const QString& text) { return static_cast<int>(ConnectLog::dump().count(text)); }

  ScopedVirtualClock vclock;
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  ScriptedVpnBridge* bridge = nullptr;
  ManualNetworkMonitor* monitor = nullptr;
  std::unique_ptr<VpnController> ctl;
};

}  // namespace zorv::test
