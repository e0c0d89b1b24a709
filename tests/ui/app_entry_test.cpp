// The library's entry as the engine view calls it: the root comes back, start-up builds the app
// inside it, and the App's timers run on the clock the test installed.

#include "app_fixture.h"

#include "platform/engine/engine_view.h"

namespace zorv {
namespace {

class AppEntryTest : public test::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    setPreferencesForTesting(&prefs);
  }
  void TearDown() override {
    view.reset();
    VirtualClock::flush();
    quiesceNetwork();
    setPreferencesForTesting(nullptr);
    AppTest::TearDown();
  }
  std::unique_ptr<EngineView> view = std::make_unique<EngineView>();
};

TEST_F(AppEntryTest, TheRootComesBackAndStartUpBuildsTheAppInIt) {
  ASSERT_TRUE(view->load(QStringLiteral(ZORV_APP_LIBRARY))) << view->errorString().toStdString();
  auto* root = qobject_cast<AppRoot*>(view->rootWidget());
  ASSERT_NE(root, nullptr);
  view->resize(420, 820);
  view->show();
  ASSERT_TRUE(test::pumpUntil([&] { return root->app() != nullptr; }));
  EXPECT_NE(SettingsStore::maybeInstance(), nullptr);
  // The splash's 1.4 s run on this test's virtual clock.
  MacGuard* gate = root->app()->gate();
  advance(SplashScreen::kShowMs - 100);
  EXPECT_EQ(gate->shell(), nullptr);
  advance(200);
  EXPECT_NE(gate->shell(), nullptr);
  // The start-up fetch and the check-in reached the gateway.
  EXPECT_TRUE(test::pumpUntil([&] { return requests("/v1/config") >= 1 && checkIns() >= 1; }));
}

TEST_F(AppEntryTest, TheRootComesBackWhileTheSettingsStoreIsStillOpening) {
  prefs.holdWrites(true);
  ASSERT_TRUE(view->load(QStringLiteral(ZORV_APP_LIBRARY)));
  auto* root = qobject_cast<AppRoot*>(view->rootWidget());
  ASSERT_NE(root, nullptr);
  test::pumpFor(100);
  EXPECT_EQ(root->app(), nullptr);  // start-up waits for the store without blocking the loop
  prefs.holdWrites(false);
  prefs.releaseWrites();
  EXPECT_TRUE(test::pumpUntil([&] { return root->app() != nullptr; }));
}

TEST_F(AppEntryTest, AnotherVersionOfTheContractGetsNoRoot) {
  using Entry = AppEntryFunction;
  QLibrary library(QStringLiteral(ZORV_APP_LIBRARY));
  auto entry = reinterpret_cast<Entry>(library.resolve(kAppEntrySymbol));
  ASSERT_NE(entry, nullptr);
  AppEntryContext context;
  context.version = kAppEntryVersion + 1;
  context.messenger = &view->messenger();
  EXPECT_EQ(entry(&context), nullptr);
  EXPECT_EQ(entry(nullptr), nullptr);
}

}  // namespace
}  // namespace zorv
