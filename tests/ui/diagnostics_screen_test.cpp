/*
 * Exercises the diagnostics page and its state object: which targets a run asks for, the score
 * thresholds behind the two labels, running once after the first show with a single-flight
 * run-again button, the time limit that ends a run as a failure, a result that arrives after the
 * page is destroyed, and rendering in every supported language. FakeDiagnose supplies the
 * collaborators and records each diagnose call. Each call stays suspended until the test resolves
 * its answer, so the test decides when a run ends. Timers and scheduled work run on the virtual
 * clock, which the test moves forward with VirtualClock::flush or clock.advance.
 */
#include "app/ui/diagnostics_screen.h"

#include "app/connection/network_monitor.h"
#include "app/connection/vpn_controller.h"
#include "app/ui/screen_text.h"
#include "platform/core/virtual_clock.h"
#include "support/net_test_util.h"
#include "support/qt_printers.h"
#include "support/scripted_vpn_bridge.h"
#include "support/task_runner.h"
#include "tests/ui/screen_render.h"

#include <QLabel>
#include <QPushButton>
#include <gtest/gtest.h>

namespace zorv {
namespace {

// Stands in for the quality run: records what it was asked and answers when the test says.
struct FakeDiagnose {
  // One recorded diagnose request: the targets it was given and the answer it waits on; resolving
  // the stored answer ends that run.
  struct Call {
    QUrl primary;
    QList<QUrl> fallbacks;
    Deferred<Diagnostics> answer;
  };
  // Held through a shared_ptr because the diagnose lambda captures its own copy of the pointer, so
  // the list stays alive for a coroutine that outlives the FakeDiagnose.
  std::shared_ptr<QList<Call>> calls = std::make_shared<QList<Call>>();

  // selectedNodeId and probeUriFor return the fixed values given here, and probeUriFor ignores the
  // id it is asked about, so a node without a probe is expressed by passing no probe.
  DiagnosticsCollaborators collaborators(std::optional<QString> nodeId = std::nullopt,
                                         std::optional<QString> probe = std::nullopt) {
    DiagnosticsCollaborators c;
    c.selectedNodeId = [nodeId] { return nodeId; };
    c.probeUriFor = [probe](const QString&) { return probe; };
    // The call is appended before the coroutine suspends, so it shows in calls as soon as a run
    // starts, long before any answer.
    c.diagnose = [calls = calls](QUrl primary, QList<QUrl> fallbacks) -> QCoro::Task<Diagnostics> {
      Deferred<Diagnostics> answer;
      calls->append({primary, fallbacks, answer});
      co_return co_await answer;
    };
    return c;
  }
};

// Looks the label up by object name and returns "<missing>" instead of failing, so an absent label
// shows up as a readable mismatch in the assertion.
QString textOf(const QWidget& page, const char* key) {
  auto* label = page.findChild<QLabel*>(QString::fromLatin1(key));
  return label ? label->text() : QStringLiteral("<missing>");
}

// With a node and a probe URL, the probe is primary and both built-in URLs follow; with no probe,
// or no node at all, the connectivity check is primary and the zero-byte URL is the single
// fallback.
TEST(DiagnosticsScreenTest, TargetOrderWithAndWithoutANodeProbe) {
  const QUrl probe(QStringLiteral("http://203.0.113.7:8080/ping"));
  const QUrl check = DiagnosticsScreenState::connectivityCheckUrl();
  const QUrl zero = DiagnosticsScreenState::zeroByteUrl();
  EXPECT_EQ(check.path(), "/generate_204");
  EXPECT_EQ(zero.path(), "/__down");
  EXPECT_EQ(zero.query(), "bytes=0");
  struct Case {
    std::optional<QString> node, probe;
    QUrl primary;
    QList<QUrl> fallbacks;
  };
  const Case cases[] = {
      {QStringLiteral("hk-1"), probe.toString(), probe, {check, zero}},
      {QStringLiteral("hk-1"), std::nullopt, check, {zero}},  // a node without a probe URL
      {std::nullopt, std::nullopt, check, {zero}},            // the automatic choice
  };
  for (const auto& c : cases) {
    FakeDiagnose fake;
    DiagnosticsScreenState state(fake.collaborators(c.node, c.probe));
    // No clock flush comes before the assertion, which relies on _run reaching diagnose
    // synchronously.
    state._run();
    ASSERT_EQ(fake.calls->size(), 1);
    EXPECT_EQ(fake.calls->at(0).primary, c.primary);
    EXPECT_EQ(fake.calls->at(0).fallbacks, c.fallbacks);
  }
}

// Without a collaborator the page asks the controller of the nearest scope, and none is fine.
TEST(DiagnosticsScreenTest, ReadsTheSelectedNodeFromTheNearestController) {
  ScopedVirtualClock time;
  struct QuietMonitor : NetworkMonitor {
    void dispose() override {}
  };
  VpnControllerOptions o;
  o.bridge = std::make_unique<test::ScriptedVpnBridge>(true);
  o.networkMonitor = std::make_unique<QuietMonitor>();
  VpnController controller(std::move(o));
  ServerNode hk;
  hk.id = QStringLiteral("hk-1");
  test::runTask(controller.switchNode(hk));

  const QString probe = QStringLiteral("http://203.0.113.7:8080/ping");
  for (const bool scoped : {true, false}) {
    FakeDiagnose fake;
    auto c = fake.collaborators(std::nullopt, probe);
    // With no selectedNodeId collaborator the page has to find a controller up its widget tree;
    // hk-1 was selected on that controller above.
    c.selectedNodeId = nullptr;
    QStringList asked;
    // Records every id it is asked about, which shows the probe lookup happens only when a
    // controller supplied a node id.
    c.probeUriFor = [&asked, probe](const QString& id) -> std::optional<QString> {
      asked << id;
      return probe;
    };
    QWidget root;
    // The scope is parented to root and the page is a child of root, so the lookup from the page
    // reaches it; in the unscoped pass no controller is found and the run uses the automatic
    // choice.
    if (scoped) new VpnScope(controller, root);
    auto* page = new DiagnosticsScreen(c, &root);
    page->state()._run();
    ASSERT_EQ(fake.calls->size(), 1);
    EXPECT_EQ(asked, scoped ? QStringList{"hk-1"} : QStringList{});
    EXPECT_EQ(fake.calls->at(0).primary,
              scoped ? QUrl(probe) : DiagnosticsScreenState::connectivityCheckUrl());
    (*fake.calls)[0].answer.resolve(Diagnostics::failure());
  }
}

TEST(DiagnosticsScreenTest, LabelThresholds) {
  struct Case {
    int score;
    L10nKey conn, rating;
  };
  const Case cases[] = {
      {100, L10nKey::connGood, L10nKey::rateExcellent}, {90, L10nKey::connGood, L10nKey::rateExcellent},
      {89, L10nKey::connGood, L10nKey::rateGood},       {70, L10nKey::connGood, L10nKey::rateGood},
      {69, L10nKey::connFair, L10nKey::rateFair},       {50, L10nKey::connFair, L10nKey::rateFair},
      {49, L10nKey::connFair, L10nKey::ratePoor},       {40, L10nKey::connFair, L10nKey::ratePoor},
      {39, L10nKey::connPoor, L10nKey::ratePoor},       {0, L10nKey::connPoor, L10nKey::ratePoor},
  };
  for (const auto& c : cases) {
    // Only the score varies, with latency 50 and zero jitter and loss held fixed; the table shows
    // the connectivity label switching at 70 and 40 and the rating at 90, 70 and 50.
    EXPECT_EQ(DiagnosticsScreenState::_connLabel({50, 0, 0, c.score}), c.conn) << c.score;
    EXPECT_EQ(DiagnosticsScreenState::_ratingLabel(c.score), c.rating) << c.score;
  }
}

TEST(DiagnosticsScreenTest, RunsOnceAfterFirstShowAndRunAgainIsSingleFlight) {
  ScopedVirtualClock time;
  FakeDiagnose fake;
  DiagnosticsScreen page(fake.collaborators());
  EXPECT_TRUE(fake.calls->isEmpty());
  page.show();
  // Showing the page only schedules the run; flushing the clock lets it start.
  VirtualClock::flush();
  ASSERT_EQ(fake.calls->size(), 1);
  auto* again = page.findChild<QPushButton*>(QStringLiteral("diag_run_again"));
  ASSERT_NE(again, nullptr);
  // The button stays disabled while a run is in flight.
  EXPECT_FALSE(again->isEnabled());
  page.state()._run();  // a second press while running
  EXPECT_EQ(fake.calls->size(), 1);

  (*fake.calls)[0].answer.resolve({42, 3, 5, 91});
  VirtualClock::flush();
  EXPECT_FALSE(page.state().running());
  // The answer {42, 3, 5, 91} is read as latency, jitter, loss and score: 42 ms, 3 ms jitter, 5%
  // loss, and 91 is at or above 90, so it rates Excellent.
  EXPECT_EQ(textOf(page, "diag_connectivity"), "Good");
  EXPECT_EQ(textOf(page, "diag_latency"), "42 ms");
  EXPECT_EQ(textOf(page, "diag_loss"), "5%");
  EXPECT_EQ(textOf(page, "diag_jitter"), "3 ms");
  EXPECT_EQ(textOf(page, "diag_score"), "91 (Excellent)");

  // Hiding and showing again is not a first show, so no second run starts.
  page.hide();
  page.show();
  VirtualClock::flush();
  EXPECT_EQ(fake.calls->size(), 1);  // showing again does not run again
  ASSERT_TRUE(again->isEnabled());
  // The first click starts a run and disables the button, so the second click adds no call; the
  // previous result is cleared as the new run begins.
  again->click();
  again->click();
  EXPECT_EQ(fake.calls->size(), 2);
  EXPECT_FALSE(page.state().result().has_value());
}

TEST(DiagnosticsScreenTest, TheLimitShowsTheNoConnectionPanel) {
  ScopedVirtualClock time;
  FakeDiagnose fake;
  DiagnosticsScreen page(fake.collaborators());
  page.state()._run();
  // One millisecond short of kLimitMs the run is still going; the last millisecond ends it with
  // Diagnostics::failure.
  time.clock.advance(DiagnosticsScreenState::kLimitMs - 1);
  EXPECT_TRUE(page.state().running());
  time.clock.advance(1);
  EXPECT_FALSE(page.state().running());
  EXPECT_EQ(page.state().result(), Diagnostics::failure());
  // A failure replaces the results with the no-connection panel, so the score label is not created
  // at all.
  EXPECT_EQ(textOf(page, "diag_no_connection"), "No connection");
  EXPECT_EQ(page.findChild<QLabel*>(QStringLiteral("diag_score")), nullptr);
}

// Even a record showing 95% loss still has a sample, which is enough for the results view instead
// of the no-connection panel.
TEST(DiagnosticsScreenTest, AnyRecordWithASampleShowsResults) {
  ScopedVirtualClock time;
  FakeDiagnose fake;
  DiagnosticsScreen page(fake.collaborators());
  page.state()._run();
  (*fake.calls)[0].answer.resolve(Diagnostics::fromSamples({500}, 20, 19));  // loss 95
  VirtualClock::flush();
  EXPECT_EQ(textOf(page, "diag_loss"), "95%");
  EXPECT_EQ(page.findChild<QLabel*>(QStringLiteral("diag_no_connection")), nullptr);
}

// The page is destroyed while diagnose is suspended; resolving the answer and running the clock
// past the limit afterwards must leave the destroyed page alone, and the test passes by reaching
// its end.
TEST(DiagnosticsScreenTest, AResultAfterThePageIsGoneIsDropped) {
  ScopedVirtualClock time;
  FakeDiagnose fake;
  auto page = std::make_unique<DiagnosticsScreen>(fake.collaborators());
  page->state()._run();
  page.reset();
  (*fake.calls)[0].answer.resolve({42, 3, 5, 91});  // must not touch the page
  time.clock.advance(DiagnosticsScreenState::kLimitMs);
  SUCCEED();
}

// Renders each supported language twice, once with a full result and once with a failure, and
// saves a picture of each; the final count checks that no iteration was skipped.
TEST(DiagnosticsScreenTest, RendersInEveryLanguage) {
  ScopedVirtualClock time;
  int rendered = 0;
  for (const QString& code : supportedLanguageCodes()) {
    for (const bool connected : {true, false}) {
      FakeDiagnose fake;
      auto* page = new DiagnosticsScreen(fake.collaborators());
      auto host = test::hostInLanguage(code, page);
      host->show();
      VirtualClock::flush();
      ASSERT_EQ(fake.calls->size(), 1);
      (*fake.calls)[0].answer.resolve(connected ? Diagnostics{48, 2, 0, 100} : Diagnostics::failure());
      VirtualClock::flush();
      // The localizations are found through the host that hostInLanguage wraps around the page, so
      // the expected text is in that language.
      const AppLocalizations* l10n = AppLocalizations::of(page);
      ASSERT_NE(l10n, nullptr);
      if (connected)
        EXPECT_EQ(textOf(*page, "diag_score"), QStringLiteral("100 (%1)").arg(l10n->rateExcellent()))
            << code.toStdString();
      else
        EXPECT_EQ(textOf(*page, "diag_no_connection"), l10n->connNone()) << code.toStdString();
      // Arabic and Persian lay out right to left; every other code lays out left to right.
      EXPECT_EQ(page->layoutDirection(), code == "ar" || code == "fa" ? Qt::RightToLeft : Qt::LeftToRight)
          << code.toStdString();
      EXPECT_TRUE(test::savePicture(
          *host, QStringLiteral("diagnostics_%1_%2").arg(code, connected ? "results" : "offline")));
      ++rendered;
    }
  }
  EXPECT_EQ(rendered, 2 * supportedLanguageCodes().size());
}

}  // namespace
}  // namespace zorv
