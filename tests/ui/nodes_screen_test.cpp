/*
 * Tests the node list. NodesScreenState picks probe addresses per node and runs measuring passes
 * that TCP-probe nodes one after another on port 443, two attempts each. It keeps the results and
 * builds rows with a check mark on the current choice, while NodesScreen schedules passes and
 * shows the rows. The fixture swaps in a scripted TCP connector and VPN bridge, resets the remote
 * configuration and runs on a virtual clock. That way the test decides probe times, VPN state
 * changes, and when passes start and stop.
 */
#include "app/ui/nodes_screen.h"

#include "app/config/builtin_entries.h"
#include "app/config/remote_config_service.h"
#include "app/connection/vpn_controller.h"
#include "platform/core/network_policy.h"
#include "platform/core/preference_store.h"
#include "platform/core/sockets.h"
#include "platform/core/virtual_clock.h"
#include "support/fake_tcp_listener.h"
#include "support/net_test_util.h"
#include "support/qt_printers.h"
#include "support/remote_config_reset.h"
#include "support/scripted_tcp_connector.h"
#include "support/scripted_vpn_bridge.h"
#include "support/task_runner.h"
#include "tests/ui/screen_render.h"

#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QVBoxLayout>
#include <gtest/gtest.h>

namespace zorv {
namespace {

using test::ScriptedTcpConnector;

// A left-button tap in the middle of `w`.
void tap(QWidget* w) {
  // Press and release are sent straight to the widget at its centre, so the tap needs no event
  // loop.
  const QPointF at = QRectF(w->rect()).center();
  QMouseEvent press(QEvent::MouseButtonPress, at, w->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, {});
  QMouseEvent release(QEvent::MouseButtonRelease, at, w->mapToGlobal(at), Qt::LeftButton, {}, {});
  QCoreApplication::sendEvent(w, &press);
  QCoreApplication::sendEvent(w, &release);
}
using Outcome = ScriptedTcpConnector::Outcome;

// A pass started now, whose end the test watches while it drives the clock.
std::shared_ptr<test::Started<bool>> startPass(NodesScreenState& state) {
  // Wraps the pass in a task returning true, so test::start can report done and error while the
  // test moves the clock itself; measure, by contrast, runs a pass to its end.
  return test::start([](QCoro::Task<void> pass) -> QCoro::Task<bool> {
    co_await std::move(pass);
    co_return true;
  }(state._measureAll()));
}

// An empty regionGroup keeps the server on its own row; servers whose group text normalizes to the
// same key share one row.
RemoteServer server(const QString& id, const QString& city, int ping = 0, const QString& regionGroup = {}) {
  RemoteServer s;
  s.id = id;
  s.flag = QStringLiteral("🏳");
  s.city = city;
  s.ping = ping;
  s.regionGroup = regionGroup;
  return s;
}

class NodesScreenTest : public testing::Test {
 protected:
  // The connector is installed before the controller is built. The raw bridge pointer is kept
  // while the controller owns the bridge, so tests can drive VPN states through it.
  void SetUp() override {
    test::resetRemoteConfig(prefs, true);
    setTcpConnectorForTesting(&connector);
    auto scripted = std::make_unique<test::ScriptedVpnBridge>();
    bridge = scripted.get();
    VpnControllerOptions o;
    o.bridge = std::move(scripted);
    controller = std::make_unique<VpnController>(std::move(o));
  }
  // Undoes SetUp with the controller first, then resets the connector hook and the configuration
  // singleton so the next test starts from defaults.
  void TearDown() override {
    controller.reset();
    setTcpConnectorForTesting(nullptr);
    RemoteConfigService::resetForTesting();
  }

  RemoteConfigService& config() { return RemoteConfigService::instance(); }
  // Appends each server but sets an entry list only when one is given, so an empty list leaves the
  // node with no address of its own.
  void configure(const std::vector<std::pair<RemoteServer, QStringList>>& list) {
    for (const auto& [s, ips] : list) {
      config().servers.append(s);
      if (!ips.isEmpty()) config().entryIps.set(s.id, ips);
    }
  }
  // Flushing after the emit lets the controller and any listening page see the new state before
  // the test goes on.
  void nativeState(VpnState s) {
    bridge->emitState(s);
    VirtualClock::flush();
  }
  QStringList probed() const {
    QStringList hosts;
    for (const auto& c : connector.calls()) hosts << c.host;
    return hosts;
  }
  // Runs a pass to its end on the virtual clock.
  void measure(NodesScreenState& state) { test::runTask(state._measureAll(), &vc.clock); }

  ScopedVirtualClock vc;
  MemoryPreferenceStore prefs;
  ScriptedTcpConnector connector;
  test::ScriptedVpnBridge* bridge = nullptr;
  std::unique_ptr<VpnController> controller;
};

TEST_F(NodesScreenTest, AddressSources) {
  configure({{server("a-1", "Alpha"), {"203.0.113.1", "203.0.113.2"}},
             {server("b-1", "Beta", 0, "Europe"), {}},
             {server("b-2", "Beta 2", 0, "Europe"), {"198.51.100.2"}},
             {server("hk-1", "Hong Kong"), {}},
             {server("zz-9", "Nowhere"), {}}});
  // A group takes its first member's list only when that member has one.
  config().entryIps.set(QStringLiteral("b-1"), {QStringLiteral("198.51.100.1")});
  EXPECT_EQ(NodesScreenState::_addressesFor("a-1"), QStringList({"203.0.113.1", "203.0.113.2"}));
  // The group id is "grp:" plus the lowered region text. Having no usable list of its own, the
  // group takes b-1's, its first member's.
  EXPECT_EQ(NodesScreenState::_addressesFor("grp:europe"), QStringList({"198.51.100.1"}));
  config().entryIps.set(QStringLiteral("grp:europe"), {});  // a group's own empty list
  EXPECT_EQ(NodesScreenState::_addressesFor("grp:europe"), QStringList({"198.51.100.1"}));
  EXPECT_EQ(NodesScreenState::_addressesFor("grp:nowhere"), std::nullopt);
  // hk-1 has no configured list and falls back to the built-in one; zz-9 has neither.
  EXPECT_EQ(NodesScreenState::_addressesFor("hk-1"), builtinEntryIpsFor("hk-1"));
  EXPECT_EQ(NodesScreenState::_addressesFor("zz-9"), std::nullopt);
  config().entryIps.set(QStringLiteral("a-1"), {});
  EXPECT_EQ(NodesScreenState::_addressesFor("a-1"), std::nullopt);  // an empty list is skipped
  config().entryIps.set(QStringLiteral("a-1"), {QStringLiteral("203.0.113.1")});

  // The pass probes the first address of each node with one, in list order, and skips the rest.
  connector.setDefault(ScriptedTcpConnector::answer(20));
  NodesScreenState state;
  state.setController(controller.get());
  measure(state);
  const QString hk = builtinEntryIpsFor("hk-1")->first();
  // Two attempts per node: a-1's single address, then the Europe group's, then hk-1's first
  // built-in address. b-2 is folded into the group, and zz-9 has nothing to probe.
  EXPECT_EQ(probed(), QStringList({"203.0.113.1", "203.0.113.1", "198.51.100.1", "198.51.100.1", hk, hk}));
  for (const auto& c : connector.calls()) {
    EXPECT_EQ(c.port, 443);
    EXPECT_EQ(c.timeoutMs, 4000);
  }
  // Only probed nodes get a stored ping, keyed by row id.
  EXPECT_EQ(state._measuredPings, (QMap<QString, int>{{"a-1", 20}, {"grp:europe", 20}, {"hk-1", 20}}));
}

TEST_F(NodesScreenTest, ProbesAreStrictlyOneAfterAnother) {
  configure({{server("a-1", "Alpha"), {"203.0.113.1"}}, {server("c-1", "Gamma"), {"203.0.113.3"}}});
  connector.script("203.0.113.1", ScriptedTcpConnector::answer(100));
  connector.script("203.0.113.3", ScriptedTcpConnector::fail(50));
  NodesScreenState state;
  state.setController(controller.get());
  measure(state);
  const auto& calls = connector.calls();
  ASSERT_EQ(calls.size(), 4);
  // a-1 answers after 100 ms on each attempt, so its attempts start at 0 and 100. c-1's first
  // attempt starts at 200 and fails after 50, so its retry starts at 250, and no two probes
  // overlap.
  const std::int64_t t0 = calls[0].atMs;
  EXPECT_EQ(calls[1].atMs - t0, 100);
  EXPECT_EQ(calls[2].atMs - t0, 200);
  EXPECT_EQ(calls[3].atMs - t0, 250);
}

TEST_F(NodesScreenTest, PassControl) {
  configure({{server("a-1", "Alpha"), {"203.0.113.1"}},
             {server("c-1", "Gamma"), {"203.0.113.3"}},
             {server("d-1", "Delta"), {"203.0.113.4"}}});
  connector.setDefault(ScriptedTcpConnector::answer(40));

  {
    SCOPED_TRACE("connected before the pass: no probe");
    // When the controller is already connected, the pass probes nothing.
    nativeState(VpnState::Connected);
    NodesScreenState state;
    state.setController(controller.get());
    measure(state);
    EXPECT_TRUE(probed().isEmpty());
  }
  nativeState(VpnState::Connecting);
  nativeState(VpnState::Disconnected);
  ASSERT_EQ(controller->state(), VpnState::Disconnected);
  {
    SCOPED_TRACE("connected midway: the pass stops before the next probe");
    NodesScreenState state;
    state.setController(controller.get());
    state._lastState = controller->state();  // a first reading would start a second pass
    auto run = startPass(state);
    vc.clock.advance(40);  // the first node's first attempt
    // Going connected during a-1's second attempt lets that attempt finish, so a-1 keeps 40, but
    // the pass stops before c-1.
    nativeState(VpnState::Connected);
    ASSERT_EQ(controller->state(), VpnState::Connected);
    vc.clock.advance(40);
    EXPECT_TRUE(run->done);
    EXPECT_EQ(probed(), QStringList({"203.0.113.1", "203.0.113.1"}));
    EXPECT_EQ(state._measuredPings, (QMap<QString, int>{{"a-1", 40}}));
  }
  nativeState(VpnState::Connecting);
  nativeState(VpnState::Disconnected);
  {
    SCOPED_TRACE("connecting midway: the pass goes on");
    const qsizetype before = connector.calls().size();
    NodesScreenState state;
    state.setController(controller.get());
    state._lastState = controller->state();  // a first reading would start a second pass
    auto run = startPass(state);
    vc.clock.advance(40);
    // A change to Connecting does not stop the pass: all three nodes get both attempts.
    nativeState(VpnState::Connecting);
    vc.clock.advance(1000);
    EXPECT_TRUE(run->done);
    EXPECT_EQ(connector.calls().size() - before, 6);
    EXPECT_EQ(state._measuredPings.size(), 3);
  }
}

// Without a controller, a pass probes nothing and taps reach no bridge. The rows still list Auto
// and the three built-in fallbacks, with Auto checked.
TEST_F(NodesScreenTest, NoControllerMeansNoPass) {
  NodesScreenState state;
  measure(state);
  EXPECT_TRUE(probed().isEmpty());
  for (const NodeRow& row : state.rows("en")) state.tap(row);
  VirtualClock::flush();
  EXPECT_TRUE(bridge->calls().isEmpty());
  const QList<NodeRow> rows = state.rows("en");
  ASSERT_EQ(rows.size(), 4);
  EXPECT_TRUE(rows[0].checked);
}

TEST_F(NodesScreenTest, APageGoneMidProbeWritesNothing) {
  configure({{server("a-1", "Alpha"), {"203.0.113.1"}}, {server("c-1", "Gamma"), {"203.0.113.3"}}});
  connector.setDefault(ScriptedTcpConnector::answer(40));
  auto state = std::make_unique<NodesScreenState>();
  state->setController(controller.get());
  int rebuilds = 0;
  QObject::connect(state.get(), &NodesScreenState::changed, [&] { ++rebuilds; });
  auto run = startPass(*state);
  vc.clock.advance(60);  // the second attempt is under way
  // a-1's second attempt started at 40 and has not ended, so its result could only come after the
  // state is destroyed. Hence no third probe starts and changed never fires.
  state.reset();
  vc.clock.advance(1000);
  EXPECT_TRUE(run->done);
  EXPECT_FALSE(run->error);
  EXPECT_EQ(connector.calls().size(), 2);  // no probe after the page went
  EXPECT_EQ(rebuilds, 0);
}

TEST_F(NodesScreenTest, Results) {
  struct Case {
    const char* name;
    QList<Outcome> attempts;
    std::optional<int> ping;
    std::optional<int> stored;  // what the pass keeps, over an earlier 77
  };
  // A ping is the smaller of two attempts (40 and 30 give 30), and a hang counts as a failed
  // attempt. A result under 5 ms is returned by _tcpPing but not stored, so the earlier 77 stays;
  // 5 ms itself is stored.
  const Case cases[] = {
      {"a 3 ms answer is not credible", {ScriptedTcpConnector::answer(3)}, 3, 77},
      {"3 and 40 give 3, which stores nothing",
       {ScriptedTcpConnector::answer(3), ScriptedTcpConnector::answer(40)},
       3,
       77},
      {"two failures change nothing", {ScriptedTcpConnector::fail(10)}, std::nullopt, 77},
      {"a time-out and 50 give 50", {ScriptedTcpConnector::hang(), ScriptedTcpConnector::answer(50)}, 50, 50},
      {"40 and 30 give 30", {ScriptedTcpConnector::answer(40), ScriptedTcpConnector::answer(30)}, 30, 30},
      {"exactly 5 ms counts", {ScriptedTcpConnector::answer(5)}, 5, 5},
  };
  configure({{server("a-1", "Alpha"), {"203.0.113.1"}}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One connector serves the single _tcpPing and another the pass, each with the same script, so
    // both runs start from the same attempts.
    ScriptedTcpConnector single, pass;
    single.script("203.0.113.1", c.attempts);
    pass.script("203.0.113.1", c.attempts);
    setTcpConnectorForTesting(&single);
    EXPECT_EQ(test::runTask(NodesScreenState::_tcpPing("203.0.113.1"), &vc.clock), c.ping);
    setTcpConnectorForTesting(&pass);
    NodesScreenState state;
    state.setController(controller.get());
    state._measuredPings.insert("a-1", 77);
    measure(state);
    EXPECT_EQ(state._measuredPings.value("a-1"), c.stored);
    setTcpConnectorForTesting(&connector);
  }
}

TEST_F(NodesScreenTest, TheRealConnectorOnLoopback) {
  setTcpConnectorForTesting(nullptr);
  test::TcpAcceptor listener;
  networkPolicy().addMapping(QStringLiteral("203.0.113.9"), 443, QHostAddress(QHostAddress::LocalHost),
                             listener.port());
  auto open = test::start(NodesScreenState::_tcpPing(QStringLiteral("203.0.113.9")));
  ASSERT_TRUE(test::pumpUntil([&] { return open->done; }));
  ASSERT_TRUE(open->value.has_value());
  EXPECT_TRUE(open->value->has_value());
  // Two accepted connections show that both attempts are made even when the first succeeds.
  EXPECT_EQ(listener.accepted(), 2);

  const quint16 closed = test::closedLoopbackPort();
  networkPolicy().addMapping(QStringLiteral("203.0.113.10"), 443, QHostAddress(QHostAddress::LocalHost),
                             closed);
  auto refused = test::start(NodesScreenState::_tcpPing(QStringLiteral("203.0.113.10")));
  ASSERT_TRUE(test::pumpUntil([&] { return refused->done; }));
  ASSERT_TRUE(refused->value.has_value());
  // A closed port refuses both attempts, giving no ping.
  EXPECT_EQ(*refused->value, std::nullopt);

  test::TcpBlackhole hole;
  networkPolicy().addMapping(QStringLiteral("203.0.113.11"), 443, QHostAddress(QHostAddress::LocalHost),
                             hole.port());
  auto silent = test::start(NodesScreenState::_tcpPing(QStringLiteral("203.0.113.11")));
  // pumpFor gives the real socket time to start, while the 4000 ms timeout runs on the virtual
  // clock. So 3999 ms leaves each attempt waiting and one more ends it, and two such timeouts give
  // no ping.
  test::pumpFor(50);
  vc.clock.advance(3999);
  EXPECT_FALSE(silent->done);
  vc.clock.advance(1);  // the first attempt times out; the second begins
  test::pumpFor(50);
  vc.clock.advance(3999);
  EXPECT_FALSE(silent->done);
  vc.clock.advance(1);
  ASSERT_TRUE(test::pumpUntil([&] { return silent->done; }));
  ASSERT_TRUE(silent->value.has_value());
  EXPECT_EQ(*silent->value, std::nullopt);
  // Drops the mappings so later tests see the default policy.
  networkPolicy().resetForTesting();
}

TEST_F(NodesScreenTest, Rows) {
  NodesScreenState state;
  {
    SCOPED_TRACE("an empty configuration: Auto and the three fallbacks");
    // An empty configuration lists Auto and the three built-in fallbacks with their built-in
    // pings; row keys are "node_open_" plus the node id.
    const QList<NodeRow> rows = state.rows("en");
    ASSERT_EQ(rows.size(), 4);
    EXPECT_FALSE(rows[0].node);
    EXPECT_EQ(rows[1].key, "node_open_hk-1");
    EXPECT_EQ(rows[1].title, "Hong Kong · 250ms");
    EXPECT_EQ(rows[2].title, "Marseille · 70ms");
    EXPECT_EQ(rows[3].title, "Frankfurt · 100ms");
    state._measuredPings.insert("mr-1", 33);
    // A measured ping replaces the built-in one in the title: 70 becomes 33.
    EXPECT_EQ(state.rows("en")[2].title, "Marseille · 33ms");
  }
  {
    SCOPED_TRACE("a merged group keeps its first member's place and the region text");
    RemoteServer a = server("a-1", "Amsterdam", 90);
    a.cityI18n.insert("ru", QStringLiteral("Амстердам"));
    // "Central Europe" and "central-europe!" normalize to the same key, so Berlin and Prague share
    // one row in Berlin's place, titled with Berlin's region text; Amsterdam's title uses its
    // Russian name.
    configure({{a, {}},
               {server("b-1", "Berlin", 80, "Central Europe"), {}},
               {server("b-2", "Prague", 60, "central-europe!"), {}}});
    const QList<NodeRow> rows = state.rows("ru");
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(rows[1].title, "Амстердам · 90ms");
    EXPECT_EQ(rows[2].key, "node_open_grp:central-europe");
    EXPECT_EQ(rows[2].title, "Central Europe · 60ms");
  }
  {
    SCOPED_TRACE("the check mark follows the choice");
    state.setController(controller.get());
    QList<NodeRow> rows = state.rows("en");
    EXPECT_TRUE(rows[0].checked);
    EXPECT_FALSE(rows[1].checked || rows[2].checked);
    state.tap(rows[2]);
    // The tap reaches the controller asynchronously. The test pumps until a node is selected and
    // advances the clock before reading the rows.
    test::pumpUntil([&] { return controller->selectedNode().has_value(); }, 1000);
    vc.clock.advance(60'000);
    rows = state.rows("en");
    EXPECT_FALSE(rows[0].checked);
    EXPECT_FALSE(rows[1].checked);
    EXPECT_TRUE(rows[2].checked);
    // Tapping the Auto row clears the choice and moves the check mark back to it.
    state.tap(rows[0]);
    vc.clock.advance(60'000);
    rows = state.rows("en");
    EXPECT_TRUE(rows[0].checked);
    EXPECT_FALSE(rows[2].checked);
  }
}

TEST_F(NodesScreenTest, PageCreationSchedulesTwoPassesAndADisconnectAnother) {
  connector.setDefault(ScriptedTcpConnector::answer(30));
  QWidget root;
  new VpnScope(*controller, root);
  auto* layout = new QVBoxLayout(&root);
  auto* page = new NodesScreen;
  layout->addWidget(page);
  root.show();
  vc.clock.advance(10'000);
  // Two passes over the three fallback nodes, two attempts each.
  EXPECT_EQ(connector.calls().size(), 12);
  EXPECT_EQ(page->state()._measuredPings.value("hk-1"), 30);
  auto* title = page->findChild<QWidget*>("node_open_hk-1")->findChild<QLabel*>("title");
  EXPECT_EQ(title->text(), "Hong Kong · 30ms");

  // No pass runs while connected; a later return to Disconnected starts one more, six probes,
  // reaching 18.
  nativeState(VpnState::Connected);
  vc.clock.advance(10'000);
  EXPECT_EQ(connector.calls().size(), 12);
  nativeState(VpnState::Connecting);
  nativeState(VpnState::Disconnected);
  vc.clock.advance(10'000);
  EXPECT_EQ(connector.calls().size(), 18);

  // A tap on a row reaches the controller.
  auto* row = page->findChild<QWidget*>("node_open_mr-1");
  tap(row);
  vc.clock.advance(60'000);
  ASSERT_TRUE(controller->selectedNode().has_value());
  EXPECT_EQ(controller->selectedNode()->id, "mr-1");
}

// The controller notifies on every statistics tick; the rows stay as they are until the
// choice, a ping or the configuration changes them.
TEST_F(NodesScreenTest, StatisticsTicksLeaveTheRowsAlone) {
  QWidget root;
  new VpnScope(*controller, root);
  auto* layout = new QVBoxLayout(&root);
  auto* page = new NodesScreen;
  layout->addWidget(page);
  root.show();
  nativeState(VpnState::Connected);
  vc.clock.advance(1'000);
  // A QPointer becomes null if the row widget is deleted, so the comparison below tells a kept row
  // from a rebuilt one.
  QPointer<QWidget> row = page->findChild<QWidget*>("node_open_hk-1");
  ASSERT_TRUE(row);
  for (int second = 1; second <= 10; ++second) {
    bridge->emitStats(VpnStats{.totalBytes = 1 << 20, .duration = QStringLiteral("00:00:%1").arg(second)});
    vc.clock.advance(1'000);
  }
  ASSERT_EQ(controller->lastStats()->duration, QStringLiteral("00:00:10"));
  EXPECT_EQ(page->findChild<QWidget*>("node_open_hk-1"), row.data()) << "the same row, not a new one";

  // A ping written into the state shows after the next controller notification, turning the title
  // to 42ms.
  page->state()._measuredPings.insert("hk-1", 42);
  bridge->emitStats(VpnStats{.totalBytes = 1 << 20, .duration = QStringLiteral("00:00:11")});
  vc.clock.advance(1'000);
  EXPECT_EQ(page->findChild<QWidget*>("node_open_hk-1")->findChild<QLabel*>("title")->text(),
            "Hong Kong · 42ms");
}

TEST_F(NodesScreenTest, RendersInEveryLanguage) {
  int rendered = 0;
  for (const QString& code : supportedLanguageCodes()) {
    auto* page = new NodesScreen;
    auto host = test::hostInLanguage(code, page);
    // When hostInLanguage returns no host, the page has no parent and is deleted here.
    if (!host) {
      delete page;
      continue;
    }
    new VpnScope(*controller, *host);
    host->show();
    VirtualClock::flush();
    EXPECT_EQ(page->layoutDirection(), code == "ar" || code == "fa" ? Qt::RightToLeft : Qt::LeftToRight);
    EXPECT_TRUE(test::savePicture(*host, QStringLiteral("nodes_") + code));
    ++rendered;
  }
  EXPECT_EQ(rendered, 9);
}

}  // namespace
}  // namespace zorv
