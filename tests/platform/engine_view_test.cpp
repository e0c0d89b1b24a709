/*
 * Tests EngineView, which loads an App library from a path, puts the root widget that library
 * makes inside itself and hands the library a messenger that host and App both use for method
 * calls. Each test builds a view, registers any host channel before loading, then drives queued
 * work with show and the virtual clock before checking results. The checks cover the hosted
 * widget, the calls that cross in both directions, load errors shown in a label, App timers on the
 * host's clock, the view owning its root widget, and the order the plugin registry keeps.
 */
#include "platform/core/virtual_clock.h"
#include "platform/engine/engine_view.h"
#include "platform/engine/method_channel.h"

#include "platform/channel_test_util.h"
#include "support/task_runner.h"

#include <QLabel>
#include <gtest/gtest.h>

namespace zorv {
namespace {

using test::runTask;
using test::ScopedMisuseRecorder;

TEST(EngineViewTest, LoadsTheLibraryAndHostsItsRootWidget) {
  EngineView view;
  // As the host does: channels first, then the library.
  QList<ChannelValue> greetings;
  // The handler is registered before load so that a call the library sends early finds it;
  // greetings collects the arguments of each call.
  MethodChannel(view.messenger(), "zorv.test/host")
      .setMethodCallHandler([&greetings](const MethodCall& call, MethodResult result) {
        greetings << call.arguments;
        result.success("hello from the host");
      });

  // The error string goes into the failure message so that a failed load shows its reason.
  ASSERT_TRUE(view.load(QStringLiteral(ZORV_ENGINE_FIXTURE))) << view.errorString().toStdString();
  ASSERT_TRUE(view.isLoaded());
  auto* root = qobject_cast<QLabel*>(view.rootWidget());
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->objectName(), QStringLiteral("engineFixtureRoot"));
  EXPECT_EQ(root->parentWidget(), &view);
  // An empty list here shows the library's first call was queued and not delivered during its
  // entry function; it only arrives once the event loop runs.
  EXPECT_TRUE(greetings.isEmpty()) << "the library's first call was delivered inside its entry function";

  view.resize(820, 620);
  view.show();
  // flush runs the queued work: the library's greeting reaches the handler, and the host's reply
  // is what sets the label text checked below.
  VirtualClock::flush();
  EXPECT_TRUE(root->isVisible());
  // The root must fill the view, so the 820 by 620 resize has to reach it.
  EXPECT_EQ(root->size(), view.size());
  ASSERT_EQ(greetings.size(), 1);
  EXPECT_EQ(greetings[0], ChannelValue(ChannelMap{{"from", "fixture"}}));
  EXPECT_EQ(root->text(), QStringLiteral("hello from the host"));

  // The library serves its own channel on the messenger it was given.
  const ChannelValue payload = ChannelMap{{1, ChannelList{"x", 2.5}}};
  MethodChannel app(view.messenger(), "zorv.test/app");
  // runTask drives the task to its end; the nested map and list must come back from the echo
  // unchanged.
  EXPECT_EQ(runTask(app.invokeMethod("echo", payload)), payload);
  // A method the App does not serve surfaces from the task as NotImplementedException.
  EXPECT_THROW(runTask(app.invokeMethod("other")), NotImplementedException);

  // A second load on the same view is refused and leaves the first root widget in place.
  EXPECT_FALSE(view.load(QStringLiteral(ZORV_ENGINE_FIXTURE))) << "a second library was loaded";
  EXPECT_EQ(view.rootWidget(), root);
}

TEST(EngineViewTest, FailuresAreReportedAndShownInTheView) {
  struct Case {
    const char* name;
    QString path;
    const char* reason;
  };
  // Each case pairs a path that cannot load with text the error string must contain: the missing
  // path itself, or the entry symbol the library lacks.
  const Case cases[] = {
      {"missing library", QStringLiteral("/nonexistent/libzorv_app.so"), "/nonexistent/libzorv_app.so"},
      {"library without entry", QStringLiteral(ZORV_ENGINE_FIXTURE_NO_ENTRY), "zorv_app_entry"},
  };
  for (const auto& c : cases) {
    EngineView view;
    EXPECT_FALSE(view.load(c.path)) << c.name;
    EXPECT_FALSE(view.isLoaded()) << c.name;
    EXPECT_EQ(view.rootWidget(), nullptr) << c.name;
    EXPECT_TRUE(view.errorString().contains(QString::fromLatin1(c.reason)))
        << c.name << ": " << view.errorString().toStdString();
    // The error label is found by its object name after show, and its text must equal errorString.
    view.show();
    auto* label = view.findChild<QLabel*>(QStringLiteral("engineLoadError"));
    ASSERT_NE(label, nullptr) << c.name;
    EXPECT_TRUE(label->isVisible()) << c.name;
    EXPECT_EQ(label->text(), view.errorString()) << c.name;
  }
}

// The program and the App library load one platform library, so a timer the App arms runs on
// the clock the host installed; with a second copy it would wait on a real clock of its own.
TEST(EngineViewTest, AppTimersRunOnTheHostsVirtualClock) {
  // The scoped clock is the one installed for the process while the test runs; pendingTimers
  // counts what is armed on it.
  ScopedVirtualClock time;
  EngineView view;
  int fired = 0;
  MethodChannel(view.messenger(), "zorv.test/host")
      .setMethodCallHandler([&fired](const MethodCall& call, MethodResult result) {
        if (call.method == QStringLiteral("fired")) ++fired;
        result.success(ChannelValue());
      });
  ASSERT_TRUE(view.load(QStringLiteral(ZORV_ENGINE_FIXTURE))) << view.errorString().toStdString();
  MethodChannel app(view.messenger(), "zorv.test/app");
  // The App arms a 30 000 ms timer; it must still be pending at 29 999 ms and fire on the last
  // millisecond.
  runTask(app.invokeMethod("arm", ChannelValue(std::int64_t{30'000})));
  ASSERT_EQ(time.clock.pendingTimers(), 1u) << "the App armed its timer on another clock";
  time.clock.advance(29'999);
  EXPECT_EQ(fired, 0);
  time.clock.advance(1);
  EXPECT_EQ(fired, 1);
}

TEST(EngineViewTest, RootWidgetGoesWithTheView) {
  QPointer<QWidget> root;
  {
    EngineView view;
    ASSERT_TRUE(view.load(QStringLiteral(ZORV_ENGINE_FIXTURE)));
    // QPointer turns null when its widget is deleted, so a null pointer after the scope shows the
    // view destroyed its root.
    root = view.rootWidget();
    ASSERT_FALSE(root.isNull());
  }
  EXPECT_TRUE(root.isNull());
  // Runs whatever work is still queued after the view is gone.
  VirtualClock::flush();
}

TEST(EngineViewTest, PluginRegistryKeepsRegistrationOrder) {
  // The recorder counts reported misuse; asking twice for one key must count exactly once.
  ScopedMisuseRecorder misuse;
  EngineView view;
  PluginRegistry& registry = view.pluginRegistry();
  const QStringList keys = {"AppLinksPlugin", "PackageInfoPlugin", "PathProviderPlugin",
                            "SharePlugin",    "PreferencesPlugin", "UrlLauncherPlugin"};
  for (const auto& key : keys) {
    PluginRegistrar& registrar = registry.registrarFor(key);
    EXPECT_EQ(registrar.key(), key);
    EXPECT_EQ(&registrar.messenger(), &view.messenger());
    EXPECT_EQ(registrar.view(), &view);
  }
  // Keys come back in registration order, not sorted.
  EXPECT_EQ(registry.pluginKeys(), keys);
  EXPECT_TRUE(registry.hasPlugin("SharePlugin"));
  // hasPlugin compares keys case-sensitively.
  EXPECT_FALSE(registry.hasPlugin("sharePlugin"));

  // Asking again for an existing key returns a registrar with that key, records one misuse and
  // adds no second entry.
  PluginRegistrar& first = registry.registrarFor("SharePlugin");
  EXPECT_EQ(first.key(), QStringLiteral("SharePlugin"));
  EXPECT_EQ(misuse.seen().size(), 1);
  EXPECT_EQ(registry.pluginKeys(), keys);
}

}  // namespace
}  // namespace zorv
