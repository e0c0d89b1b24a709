/*
 * Tests for the desktop shell: how the main window sets itself up and survives being closed, and
 * how the application delegate adds a "Show Main Window" item to the menu bar and handles reopen
 * requests. The fixture tests get a fresh scoped virtual clock and fresh scripted
 * network-extension and system-extension systems for each test. Work that the window queues is
 * made to happen with VirtualClock::flush before visibility or widget state is checked. The menu
 * test needs no fixture because it builds each menu bar shape itself and hands it to the delegate
 * through setMenus.
 */
#include "host/app_delegate.h"
#include "host/host_ids.h"
#include "host/main_flutter_window.h"
#include "platform/core/virtual_clock.h"
#include "platform/engine/method_channel.h"
#include "platform/netext/scripted_netext_system.h"
#include "platform/sysext/scripted_sysext_system.h"

#include "support/task_runner.h"

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <gtest/gtest.h>

namespace zorv::host {
namespace {

// gtest constructs these members before each test body and destroys them after it, so no clock
// time or scripted system state carries over from one test to the next.
class ShellTest : public testing::Test {
 protected:
  // Its clock is passed to test::runTask so that a channel reply is awaited on virtual time rather
  // than wall time.
  ScopedVirtualClock time;
  netext::ScriptedNetextSystem vpn;
  sysext::ScriptedSysExtSystem extensions;
};

TEST_F(ShellTest, WindowSetUpInstallsTheEngineViewKeepsTheFrameAndRegistersInOrder) {
  MainFlutterWindow window;
  // The channel object exists from the initialiser on, before any set-up.
  ASSERT_NE(window.tunnelChannel(), nullptr);
  // A freshly built window has no start in flight.
  EXPECT_FALSE(window.tunnelChannel()->startInFlight);
  const QRect frame(120, 80, 1000, 700);
  // The frame is set before set-up so that the geometry check below can show set-up left it
  // untouched.
  window.setGeometry(frame);
  // The library fixture has no entry function, so the engine view shows an error message instead
  // of a screen.
  window.awakeFromNib(QStringLiteral(ZORV_ENGINE_FIXTURE_NO_ENTRY));

  EngineView* view = window.engineView();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(window.centralWidget(), view);
  EXPECT_EQ(window.geometry(), frame) << "installing the content resized the window";
  EXPECT_EQ(window.minimumSize(), QSize(kMinimumWindowWidth, kMinimumWindowHeight));
  // Closing must not delete the window, which the close-and-reopen test depends on.
  EXPECT_FALSE(window.testAttribute(Qt::WA_DeleteOnClose));
  // The list is compared in order, so this also checks the order in which the plugins were
  // registered.
  EXPECT_EQ(view->pluginRegistry().pluginKeys(),
            QStringList({"AppLinksPlugin", "PackageInfoPlugin", "PathProviderPlugin", "SharePlugin",
                         "PreferencesPlugin", "UrlLauncherPlugin"}));

  // The channels stand: the App's "status" is answered.
  MethodChannel tunnel(view->appMessenger(), kMethodChannelName);
  // No tunnel has been configured, so the App's status query answers "disconnected".
  EXPECT_EQ(test::runTask(tunnel.invokeMethod(QStringLiteral("status")), &time.clock),
            ChannelValue("disconnected"));

  // A library without an entry function leaves the engine view's message, and no screen.
  window.resize(900, 700);
  window.show();
  // Loading starts only once the window is shown, and its result appears after the queued work
  // runs.
  VirtualClock::flush();
  auto* message = view->findChild<QLabel*>(QStringLiteral("engineLoadError"));
  ASSERT_NE(message, nullptr);
  EXPECT_TRUE(message->isVisible());
  EXPECT_TRUE(message->text().contains(QStringLiteral("no entry function"))) << message->text().toStdString();
  EXPECT_EQ(view->rootWidget(), nullptr);
}

TEST_F(ShellTest, ClosingHidesAndReopenBringsTheWindowBack) {
  // The unique_ptr keeps the window alive, and the QPointer becomes null if anything deletes it,
  // which the check after the close relies on.
  auto owned = std::make_unique<MainFlutterWindow>();
  QPointer<MainFlutterWindow> window = owned.get();
  TunnelChannel* channel = window->tunnelChannel();
  AppDelegate delegate;
  // The application must keep running with no visible window, so that a later reopen has a window
  // to bring back.
  EXPECT_FALSE(delegate.applicationShouldTerminateAfterLastWindowClosed());
  EXPECT_TRUE(delegate.applicationSupportsSecureRestorableState());

  window->show();
  // Qt's close() returns false when the close event is ignored. The window is hidden instead, as
  // the checks below show.
  EXPECT_FALSE(window->close()) << "the close went through";
  VirtualClock::flush();
  ASSERT_FALSE(window.isNull());
  EXPECT_FALSE(window->isVisible());
  // The channel object survives the close, so any state it holds is kept across hide and reopen.
  EXPECT_EQ(window->tunnelChannel(), channel);

  const struct {
    const char* name;
    std::function<void()> before;
  } cases[] = {
      {"hidden", [&] { window->hide(); }},
      {"minimised", [&] { window->showMinimized(); }},
      {"already shown", [&] { window->showNormal(); }},
  };
  // The cases run in order on one window, and each starts from the state the previous case left.
  // After each reopen, the window must be visible and not minimised.
  for (const auto& c : cases) {
    c.before();
    VirtualClock::flush();
    EXPECT_TRUE(delegate.applicationShouldHandleReopen(false)) << c.name;
    VirtualClock::flush();
    EXPECT_TRUE(window->isVisible()) << c.name;
    EXPECT_FALSE(window->isMinimized()) << c.name;
  }
}

// Four menu bar shapes decide where the item goes. It goes into the window menu if there is one,
// otherwise into the last top-level entry that has a submenu, and otherwise nowhere.
TEST(ShellMenuTest, ShowMainWindowGoesOnTopOfTheRightMenuOnce) {
  struct Menus {
    std::unique_ptr<QMenuBar> bar;
    QMenu* window = nullptr;
    QMenu* expected = nullptr;  // where the item must land; none: nowhere
  };
  const struct {
    const char* name;
    std::function<Menus()> make;
  } cases[] = {
      {"window menu",
       [] {
         Menus m{std::make_unique<QMenuBar>()};
         m.bar->addMenu(QStringLiteral("App"))->addAction(QStringLiteral("Quit"));
         m.window = m.bar->addMenu(QStringLiteral("Window"));
         m.window->addAction(QStringLiteral("Minimize"));
         m.bar->addMenu(QStringLiteral("Help"));
         m.expected = m.window;
         return m;
       }},
      {"no window menu: the last item with a submenu",
       [] {
         Menus m{std::make_unique<QMenuBar>()};
         m.bar->addMenu(QStringLiteral("App"));
         m.expected = m.bar->addMenu(QStringLiteral("Edit"));
         m.bar->addAction(QStringLiteral("Plain item"));
         return m;
       }},
      {"no item with a submenu",
       [] {
         Menus m{std::make_unique<QMenuBar>()};
         m.bar->addAction(QStringLiteral("Plain item"));
         return m;
       }},
      {"no menu bar", [] { return Menus{}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Menus m = c.make();
    AppDelegate delegate;
    delegate.setMenus(m.bar.get(), m.window);
    // The target menu's item count is taken before launch, so the size check can allow for items
    // the menu already had.
    const int before = m.expected ? static_cast<int>(m.expected->actions().size()) : 0;
    delegate.applicationDidFinishLaunching();
    // A second launch must not add a second item.
    delegate.applicationDidFinishLaunching();  // launched twice: still one item
    int items = 0;
    if (m.bar) {
      // Items are counted across every submenu, so an item placed in the wrong menu or placed
      // twice makes the count fail.
      for (QAction* top : m.bar->actions()) {
        if (!top->menu()) continue;
        for (QAction* a : top->menu()->actions()) items += a->text() == QLatin1String("Show Main Window");
      }
    }
    if (!m.expected) {
      EXPECT_EQ(items, 0);
      continue;
    }
    EXPECT_EQ(items, 1);
    const QList<QAction*> actions = m.expected->actions();
    // The launch adds exactly two actions, the item and a separator. In the window-menu case the
    // menu already holds "Minimize", so it must now hold 1 + 2 = 3 actions.
    ASSERT_EQ(actions.size(), before + 2);
    // The item goes at the top with the separator under it, so the menu's own items stay below
    // them.
    EXPECT_EQ(actions[0]->text(), QStringLiteral("Show Main Window"));
    EXPECT_TRUE(actions[0]->shortcut().isEmpty());
    EXPECT_TRUE(actions[1]->isSeparator());
  }
}

// The delegate is never given the window, yet triggering the item must make the hidden window
// visible.
TEST_F(ShellTest, TheMenuItemShowsTheMainWindow) {
  MainFlutterWindow window;
  QMenuBar bar;
  QMenu* windowMenu = bar.addMenu(QStringLiteral("Window"));
  AppDelegate delegate;
  delegate.setMenus(&bar, windowMenu);
  // The install is called directly rather than through applicationDidFinishLaunching.
  delegate.installShowMainWindowMenuItem();
  window.hide();
  // The window menu starts empty, so its first action is the newly installed item.
  windowMenu->actions().first()->trigger();
  VirtualClock::flush();
  EXPECT_TRUE(window.isVisible());
}

}  // namespace
}  // namespace zorv::host
