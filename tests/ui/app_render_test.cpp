// Renders the start-up screens to PNG files under the build folder, for a person to look at,
// and checks that every character they show has a glyph in the installed fonts.

#include "app_fixture.h"

#include "app/ui/home_screen.h"
#include "app/ui/settings_screen.h"
#include "app/ui/splash_screen.h"
#include "app/ui/widgets/fit_label.h"
#include "app/ui/widgets/list_tile.h"
#include "app/ui/widgets/navigation_bar.h"

#include <QDialog>
#include <QDir>
#include <QGlyphRun>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTextDocument>
#include <QTextLayout>

namespace zorv {
namespace {

QString renderDir() {
  // The folder is created on every call if it is missing. mkpath succeeds when it already exists.
  const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/renders");
  QDir().mkpath(dir);
  return dir;
}

// Characters of `text` that no installed font can draw (shaped as Qt draws them, fallbacks included).
QString missingGlyphs(const QString& text, const QFont& font) {
  QTextLayout layout(text, font);
  layout.beginLayout();
  layout.createLine();
  layout.endLayout();
  // Glyph index 0 is the font's missing-glyph box. Any such glyph returns the whole text, and a
  // fully drawable text returns empty.
  for (const QGlyphRun& run : layout.glyphRuns())
    for (quint32 index : run.glyphIndexes())
      if (index == 0) return text;
  return {};
}

// Every text on screen under `root` that shows a box somewhere.
QStringList boxes(QWidget* root) {
  QStringList out;
  auto check = [&](const QString& text, const QFont& font) {
    const QString missing = missingGlyphs(text, font);
    if (!missing.isEmpty()) out << missing;
  };
  for (QLabel* label : root->findChildren<QLabel*>()) {
    // Hidden labels and empty labels show nothing, so they are skipped.
    if (!label->isVisibleTo(root) || label->text().isEmpty()) continue;
    QTextDocument doc;
    // For rich-text labels the markup is converted to plain text first, so tags are not checked as
    // characters.
    doc.setHtml(label->text());
    check(label->textFormat() == Qt::RichText ? doc.toPlainText() : label->text(), label->font());
  }
  for (QPushButton* button : root->findChildren<QPushButton*>())
    if (button->isVisibleTo(root) && !button->text().isEmpty()) check(button->text(), button->font());
  for (FitLabel* label : root->findChildren<FitLabel*>())
    if (label->isVisibleTo(root) && !label->text().isEmpty()) check(label->text(), label->font());
  for (NavigationBase* nav : root->findChildren<NavigationBase*>())
    if (nav->isVisibleTo(root))
      for (const NavDestination& d : nav->destinations()) check(d.label, nav->font());
  return out;
}

class RenderTest : public test::AppTest {
 protected:
  void save(QWidget* w, const QString& name) {
    const QString path = renderDir() + QLatin1Char('/') + name + QStringLiteral(".png");
    // An ASSERT inside this void helper leaves only save itself, so the glyph check is skipped
    // when the file cannot be written.
    ASSERT_TRUE(w->grab().save(path)) << path.toStdString();
    const QStringList missing = boxes(w);
    EXPECT_TRUE(missing.isEmpty()) << name.toStdString() << ": " << missing.join(" | ").toStdString();
  }
  void makeIn(const QString& code, QSize size = {420, 820}) {
    // make reads preferredLocales through the environment lambda, so this must be set before make.
    preferredLocales = {code};
    make(size);
  }
  QStringList languages() const {
    QStringList out;
    // Only languages whose catalogue is built in are rendered.
    for (const QString& code : supportedLanguageCodes())
      if (test::hasCatalogue(code)) out << code;
    return out;
  }
};

TEST_F(RenderTest, SplashAndHomeInEveryLanguage) {
  const QStringList codes = languages();
  ASSERT_FALSE(codes.isEmpty());
  for (const QString& code : codes) {
    SCOPED_TRACE(code.toStdString());
    makeIn(code);
    EXPECT_EQ(app->locale().language, code);
    // 500 ms into the splash, before toShell moves past it.
    advance(500);
    save(app.get(), QStringLiteral("splash_") + code);
    toShell();
    save(app.get(), QStringLiteral("home_") + code);
    // The app and the singletons are reset so the next makeIn builds fresh settings, since make
    // initialises them only when no store exists.
    app.reset();
    SettingsStore::resetForTesting();
    RootTab::resetForTesting();
  }
}

class HomeStatesRender : public RenderTest, public testing::WithParamInterface<const char*> {};

TEST_P(HomeStatesRender, ConnectedAndWithTheErrorLine) {
  const QString code = QString::fromLatin1(GetParam());
  {
    ASSERT_TRUE(test::hasCatalogue(code));
    makeIn(code);
    toShell();
    connectApp();
    // For scale, 2,621,440 is 2.5 × 1,048,576 and 157,286,400 is 150 × 1,048,576.
    bridge->emitStats(VpnStats{.txRate = 52'224,
                               .rxRate = 2'621'440,
                               .totalBytes = 157'286'400,
                               .rxBytes = 150'000'000,
                               .duration = "00:12:41"});
    VirtualClock::flush();
    auto* home = shell()->pages()->findChild<HomeScreen*>();
    EXPECT_TRUE(home->view().showStats);
    save(app.get(), QStringLiteral("home_connected_") + code);

    // A dial that fails ends on the error line.
    bridge->setOutcome(test::ScriptedVpnBridge::Call::Post,
                       test::ScriptedVpnBridge::Outcome::fail(QStringLiteral("reinstall_required")));
    detach(app->vpn().toggle());
    advance(3000);
    bridge->emitState(VpnState::Disconnected);
    advance(3000);
    // After the reported Disconnected, this toggle starts a new dial, which meets the failing
    // outcome.
    detach(app->vpn().toggle());
    // This waits up to 120 steps of 500 ms, which is 60 s of virtual time, for the error line.
    for (int i = 0; i < 120 && !home->view().errorLine; ++i) advance(500);
    ASSERT_TRUE(home->view().errorLine.has_value()) << vpnStateName(app->vpn().state()).toStdString() << " "
                                                    << app->vpn().errorCode().value_or("-").toStdString();
    EXPECT_TRUE(home->findChild<QLabel*>(QStringLiteral("vpn_last_error"))->isVisible());
    save(app.get(), QStringLiteral("home_error_") + code);
  }
}

// One left-to-right and one right-to-left language.
INSTANTIATE_TEST_SUITE_P(Languages, HomeStatesRender, testing::Values("en", "ar"));

// The pages the home screen pushes, the language sheet and the two dialogs, in a left-to-right
// and both right-to-left languages.
TEST_F(RenderTest, PushedPagesSheetAndDialogs) {
  for (const QString& code : {QStringLiteral("en"), QStringLiteral("ar"), QStringLiteral("fa")}) {
    SCOPED_TRACE(code.toStdString());
    makeIn(code);
    toShell();
    auto* home = shell()->pages()->findChild<HomeScreen*>();
    home->findChild<QPushButton*>(QStringLiteral("home_ping_btn"))->click();
    VirtualClock::flush();
    save(app.get(), QStringLiteral("ping_page_") + code);
    // The last pushed page is the ping page just opened.
    app->gate()->pushed().last()->findChild<QPushButton*>(QStringLiteral("ping_add_node"))->click();
    VirtualClock::flush();
    auto* add = app->gate()->pushed().last()->findChild<QDialog*>(QStringLiteral("ping_add_dialog"));
    ASSERT_NE(add, nullptr);
    save(add, QStringLiteral("add_node_dialog_") + code);
    add->reject();
    // The dialog and the page are closed so the home screen's next button acts from the shell.
    app->gate()->pop();
    home->findChild<QPushButton*>(QStringLiteral("home_test_btn"))->click();
    advance(100);
    save(app.get(), QStringLiteral("diagnostics_page_") + code);
    app->gate()->pop();
    // Pending deferred deletions run now, because nothing else here spins the loop for them.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // Index 3 is the settings tab, matching the order of tabs below.
    rootTab().setValue(3);
    VirtualClock::flush();
    auto* settings = shell()->pages()->findChild<SettingsScreen*>();
    // The signal is emitted directly to open the dialog without a synthesised mouse click.
    emit settings->findChild<ListTile*>(QStringLiteral("custom_dns_tile"))->clicked();
    VirtualClock::flush();
    auto* dns = settings->findChild<QDialog*>(QStringLiteral("custom_dns_dialog"));
    ASSERT_NE(dns, nullptr);
    save(dns, QStringLiteral("custom_dns_dialog_") + code);
    dns->reject();
    emit settings->findChild<ListTile*>(QStringLiteral("settings_language_tile"))->clicked();
    VirtualClock::flush();
    save(app.get(), QStringLiteral("language_sheet_") + code);
    app.reset();
    SettingsStore::resetForTesting();
    RootTab::resetForTesting();
  }
}

TEST_F(RenderTest, WideAndNarrowShells) {
  // At 1100 px wide the rail is extended. At 800 px it is compact, and at 390 px the bottom bar
  // replaces it.
  makeIn(QStringLiteral("en"), {1100, 720});
  toShell();
  EXPECT_TRUE(shell()->rail()->extended());
  save(app.get(), QStringLiteral("shell_wide_extended"));
  app->resize(800, 720);
  VirtualClock::flush();
  EXPECT_FALSE(shell()->rail()->extended());
  save(app.get(), QStringLiteral("shell_wide"));
  app->resize(390, 760);
  VirtualClock::flush();
  EXPECT_TRUE(shell()->bottomBar()->isVisible());
  save(app.get(), QStringLiteral("shell_narrow"));
  const char* tabs[] = {"home", "nodes", "test", "settings"};
  // Index 0 (home) was already saved as shell_narrow, so the loop starts at 1.
  for (int i = 1; i < 4; ++i) {
    rootTab().setValue(i);
    VirtualClock::flush();
    save(app.get(), QStringLiteral("shell_narrow_") + QString::fromLatin1(tabs[i]));
  }
}

}  // namespace
}  // namespace zorv
