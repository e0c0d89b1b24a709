/*
 * Exercises the multi-node ping screen's state and widget against fake collaborators. The fakes
 * are a server list, probe URIs by node id, an HTTP pinger that counts calls and answers from a
 * host-to-milliseconds map, a handshake timer that records host:port, and an in-memory preference
 * store. Each test builds a PingMultiNodeScreenState or PingMultiNodeScreen from collaborators(),
 * calls start or show, then runs cycles with _toggle while the virtual clock moves. They check how
 * node, reference and stored custom targets are built per language, how stored entries load and
 * save, the latency thresholds, and that one loop runs and none outlives its page.
 */
#include "app/ui/ping_multi_node_screen.h"

#include "app/config/builtin_tables.h"
#include "app/config/remote_config_model.h"
#include "app/config/service_constants.h"
#include "platform/core/virtual_clock.h"
#include "support/qt_printers.h"
#include "support/task_runner.h"
#include "tests/ui/screen_render.h"

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <gtest/gtest.h>

#include <random>

namespace zorv {
namespace {

// Preference key that holds the saved custom targets, one "name\turi" string each.
constexpr const char* kKey = PingMultiNodeScreenState::kCustomTargetsKey;

// names maps a language code to the node's own city name, which the screen prefers over the
// built-in table.
RemoteServer server(const QString& id, const QString& flag, const QString& city,
                    QMap<QString, QString> names = {}) {
  RemoteServer s;
  s.id = id;
  s.flag = flag;
  s.city = city;
  s.cityI18n = std::move(names);
  return s;
}

class PingScreenTest : public ::testing::Test {
 protected:
  // The lambdas capture the fixture and read servers, probes and answers when they are called. A
  // test can therefore edit these members before it builds a state, as the fallback test does.
  PingScreenCollaborators collaborators() {
    PingScreenCollaborators c;
    c.servers = [this] { return servers; };
    c.probeUriFor = [this](const QString& id) -> std::optional<QString> {
      if (!probes.contains(id)) return std::nullopt;
      return probes.value(id);
    };
    // The fetch step always completes with false.
    c.fetch = []() -> QCoro::Task<bool> { co_return false; };
    c.pingUrl = [this](QUrl uri) -> QCoro::Task<int> {
      ++httpCalls;
      // A scheme the engine cannot time goes to the real engine, which refuses it at once.
      if (!uri.scheme().startsWith(QLatin1String("http"))) co_return co_await pingService().pingUrl(uri);
      // Hosts missing from answers take 25 ms; an answer of -1 is shown as a failure, as the
      // "Down" row proves.
      co_return answers.value(uri.host(), 25);
    };
    c.tlsHandshakeRtt = [this](QString host, int port) -> QCoro::Task<int> {
      tlsCalls.append(host + QLatin1Char(':') + QString::number(port));
      co_return 40;
    };
    c.preferences = &prefs;
    return c;
  }
  QStringList names(const PingMultiNodeScreenState& s) const {
    QStringList out;
    for (const auto& t : s.targets()) out << t.name;
    return out;
  }
  // An unset key reads as "<absent>", so a test can tell "nothing saved" apart from an empty saved
  // list.
  QStringList stored() const {
    return prefs.getStringList(kKey).value_or(QStringList{QStringLiteral("<absent>")});
  }

  ScopedVirtualClock time;
  MemoryPreferenceStore prefs;
  // hk-1 carries its own Russian name and tk-1 has none, so the first test sees both naming paths.
  QList<RemoteServer> servers{server("hk-1", "🇭🇰", "Hong Kong", {{"ru", "Гонконг"}}),
                              server("tk-1", "🇯🇵", "Tokyo")};
  QMap<QString, QString> probes{{"hk-1", "http://203.0.113.7:8080/ping"},
                                {"tk-1", "http://203.0.113.8:8080/ping"}};
  QMap<QString, int> answers;
  int httpCalls = 0;
  QStringList tlsCalls;
};

TEST_F(PingScreenTest, RussianAddsTheHandshakeTargetWhichIsKeptAfterLeavingRussian) {
  PingMultiNodeScreenState state(collaborators());
  state.start(QStringLiteral("ru"));
  // The node's own name for the language, else the built-in table's.
  const QString tokyo = "🇯🇵 " + localizedCity("Tokyo", "ru");
  EXPECT_NE(tokyo, "🇯🇵 Tokyo");
  EXPECT_EQ(names(state),
            (QStringList{"🇭🇰 Гонконг", tokyo, "Yandex", "Apple", "Google", "OpenAI", "Wikipedia"}));
  // Under "ru" index 2 is Yandex, the only target timed by TLS handshake rather than HTTP.
  EXPECT_TRUE(state.targets()[2].tls);
  EXPECT_EQ(state.targets()[2].uri.host(), service::webPortalHost());

  // Seven targets give one handshake call and six HTTP calls; the second _toggle stops the loop
  // before rebuild.
  state._toggle();  // one cycle: Yandex by handshake on 443, the rest over HTTP
  EXPECT_EQ(tlsCalls, QStringList{service::webPortalHost() + ":443"});
  EXPECT_EQ(httpCalls, 6);
  state._toggle();

  state.rebuild(QStringLiteral("en"));
  // The node row is renamed, not doubled; Yandex is no longer a reference target and stays as the user's.
  EXPECT_EQ(names(state),
            (QStringList{"🇭🇰 Hong Kong", "🇯🇵 Tokyo", "Apple", "Google", "OpenAI", "Wikipedia", "Yandex"}));
  // The only saved line is the user's Yandex, in the "name\turi" form.
  test::runTask(state._saveCustomTargets());
  EXPECT_EQ(stored(), QStringList{"Yandex\thttps://" + service::webPortalHost() + "/"});
}

TEST_F(PingScreenTest, FallbackNodesWhenNoServersAreConfigured) {
  servers.clear();
  probes = {{"mr-1", "http://198.51.100.9:8080/ping"}};
  PingMultiNodeScreenState state(collaborators());
  state.start(QStringLiteral("en"));
  // One fallback node plus the four English reference targets make five.
  ASSERT_EQ(state.targets().size(), 5);
  EXPECT_TRUE(state.targets()[0].name.endsWith("Marseille"));
  EXPECT_TRUE(PingMultiNodeScreenState::_isNode(state.targets()[0]));
}

TEST_F(PingScreenTest, StoredTargetsLoadTable) {
  // Three of the seven lines load. The rest have no tab, an empty name, an unparsable URL, or a
  // name ("Google") that matches a reference target. The two "Mine" lines differ only in URL and
  // both stay.
  test::runTask(prefs.setStringList(kKey, {
                                              "no tab here",
                                              "\thttps://empty-name.zorv.example",
                                              "Bad\thttp://[bad",
                                              "Google\thttps://dup.zorv.example",
                                              "Mine\thttps://a.zorv.example",
                                              "Mine\thttps://b.zorv.example",
                                              "Files\tftp://files.zorv.example",
                                          }));
  PingMultiNodeScreenState state(collaborators());
  state.start(QStringLiteral("en"));
  const auto& t = state.targets();
  // Six built-in rows (two nodes, four references) come before the three loaded ones.
  ASSERT_EQ(t.size(), 6 + 3);
  EXPECT_EQ(t[6], (PingTarget{"Mine", QUrl("https://a.zorv.example"), false}));
  EXPECT_EQ(t[7], (PingTarget{"Mine", QUrl("https://b.zorv.example"), false}));
  EXPECT_EQ(t[8].name, "Files");
  EXPECT_EQ(t[3].uri.host(), service::connectivityCheckHost());  // the reference Google is untouched

  // A scheme the engine cannot time shows as a failure.
  state._toggle();
  // The ftp target goes to the real engine through pingUrl's scheme check, and 2 s is enough for
  // it to fail.
  time.clock.advance(2000);
  state._toggle();
  EXPECT_EQ(state._resultText("Files", nullptr), "Timeout/Failure");
  EXPECT_EQ(state._resultColor("Files"), QColor(0xEF, 0x53, 0x50));
}

// Stored entries are whatever an older build or a hand-edited preference file left there.
TEST_F(PingScreenTest, StoredEntriesFuzz) {
  // A fixed seed makes all 300 rounds repeat on every run. The alphabet holds two tabs, separators
  // and a NUL, so names and URLs get split and broken in many ways.
  std::mt19937 rng(29);
  const QString alphabet = QStringLiteral("\t\t :/[]%@?#aZ9.-_\u00e9\u0000");
  for (int round = 0; round < 300; ++round) {
    QStringList entries;
    for (int n = static_cast<int>(rng() % 6); n > 0; --n) {
      // Odd rounds start each entry with a valid name and scheme, so their noise lands in the URL.
      // Even rounds are noise from the first character.
      QString e = round % 2 ? QStringLiteral("name\thttps://") : QString();
      for (int len = static_cast<int>(rng() % 24); len > 0; --len) e += alphabet[rng() % alphabet.size()];
      entries << e;
    }
    test::runTask(prefs.setStringList(kKey, entries));
    PingMultiNodeScreenState state(collaborators());
    state.start(QStringLiteral("en"));
    // _buildTargets gives only the built-in rows, so the loop checks just the rows loaded from
    // storage.
    for (qsizetype i = state._buildTargets(QStringLiteral("en")).size(); i < state.targets().size(); ++i) {
      const PingTarget& t = state.targets()[i];
      EXPECT_FALSE(t.name.isEmpty());
      EXPECT_FALSE(t.name.contains(QLatin1Char('\t')));
      EXPECT_TRUE(t.uri.isValid());
      EXPECT_FALSE(t.tls);
    }
  }
}

TEST_F(PingScreenTest, NodePortTargetIsDroppedAtRebuildAndNeverSaved) {
  PingMultiNodeScreenState state(collaborators());
  state.start(QStringLiteral("en"));
  // The target with port 8080 is listed at once but is neither saved nor kept after rebuild;
  // "Mine" gets both.
  ASSERT_TRUE(state.addTarget("Relay", "relay.zorv.example:8080"));
  ASSERT_TRUE(state.addTarget("Mine", "mine.zorv.example"));
  // flush lets the save coroutine finish before the preference store is read.
  VirtualClock::flush();
  EXPECT_EQ(stored(), QStringList{"Mine\thttps://mine.zorv.example"});
  EXPECT_TRUE(names(state).contains("Relay"));
  state.rebuild(QStringLiteral("en"));
  EXPECT_FALSE(names(state).contains("Relay"));
  EXPECT_TRUE(names(state).contains("Mine"));
}

TEST_F(PingScreenTest, AddedNamesAndHosts) {
  struct Case {
    const char* name;
    const char* host;
    std::optional<PingTarget> added;
  };
  // The host is trimmed and gets https. A blank or tab-only name falls back to the host. A tab
  // inside a name becomes a space, so it cannot split the stored line. A non-numeric port or a
  // blank host is refused and leaves the list unchanged.
  const Case cases[] = {
      {"Home", " home.zorv.example ", PingTarget{"Home", QUrl("https://home.zorv.example"), false}},
      {"  ", "a.zorv.example", PingTarget{"a.zorv.example", QUrl("https://a.zorv.example"), false}},
      {"My\tServer", "b.zorv.example:8443",
       PingTarget{"My Server", QUrl("https://b.zorv.example:8443"), false}},
      {"\t", "c.zorv.example", PingTarget{"c.zorv.example", QUrl("https://c.zorv.example"), false}},
      {"Bad port", "d.zorv.example:abc", std::nullopt},
      {"No host", "   ", std::nullopt},
  };
  for (const auto& c : cases) {
    PingMultiNodeScreenState state(collaborators());
    state.start(QStringLiteral("en"));
    const auto before = state.targets().size();
    EXPECT_EQ(state.addTarget(c.name, c.host), c.added.has_value()) << c.host;
    VirtualClock::flush();
    if (!c.added) {
      EXPECT_EQ(state.targets().size(), before) << c.host;
      continue;
    }
    EXPECT_EQ(state.targets().last(), *c.added) << c.host;
    // What was saved reads back as the same target.
    PingMultiNodeScreenState reloaded(collaborators());
    reloaded.start(QStringLiteral("en"));
    EXPECT_EQ(reloaded.targets().last(), *c.added) << c.host;
    // Clearing the key keeps each case from seeing the previous case's saved target.
    test::runTask(prefs.remove(kKey));
  }
}

TEST_F(PingScreenTest, ResultTextAndColourThresholds) {
  // 179/180 and 319/320 bracket the two thresholds: below 180 takes the first colour, 180 to 319
  // the second, and 320 or more takes the failure colour.
  answers = {{service::captivePortalHost(), 179},
             {service::connectivityCheckHost(), 180},
             {service::aiApiHost(), 319},
             {service::encyclopediaHost(), 320},
             {"down.zorv.example", -1}};
  PingMultiNodeScreenState state(collaborators());
  state.start(QStringLiteral("en"));
  state.addTarget("Down", "down.zorv.example");
  // Before any cycle every row shows a dash in translucent black.
  EXPECT_EQ(state._resultText("Apple", nullptr), "—");
  EXPECT_EQ(state._resultColor("Apple"), QColor(0, 0, 0, 97));
  state._toggle();
  struct Case {
    const char* name;
    const char* text;
    QColor colour;
  };
  const Case cases[] = {
      {"Apple", "179 ms", QColor(0x43, 0xA0, 0x47)},
      {"Google", "180 ms", QColor(0xF5, 0x7C, 0x00)},
      {"OpenAI", "319 ms", QColor(0xF5, 0x7C, 0x00)},
      {"Wikipedia", "320 ms", QColor(0xEF, 0x53, 0x50)},
      {"Down", "Timeout/Failure", QColor(0xEF, 0x53, 0x50)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(state._resultText(c.name, nullptr), c.text) << c.name;
    EXPECT_EQ(state._resultColor(c.name), c.colour) << c.name;
  }
}

// Stop only clears the flag; a Start before the old loop sees it must not start a second loop.
TEST_F(PingScreenTest, StopThenStartKeepsOneLoop) {
  PingMultiNodeScreenState state(collaborators());
  state.start(QStringLiteral("en"));
  // Each cycle pings every target once, since no target here uses the handshake.
  const int perCycle = static_cast<int>(state.targets().size());
  state._toggle();
  EXPECT_EQ(httpCalls, perCycle);
  // Trace: the first cycle starts at 0, stop and start come at 300, and the loop wakes at 1200. It
  // finds the flag set again and runs cycle two, then cycle three at 2400.
  time.clock.advance(300);
  state._toggle();  // Stop
  state._toggle();  // Start, while the loop is still pausing
  EXPECT_TRUE(state.loopAlive());
  time.clock.advance(900);  // the rest of the 1.2 s pause
  EXPECT_EQ(httpCalls, 2 * perCycle);
  time.clock.advance(1200);
  EXPECT_EQ(httpCalls, 3 * perCycle);

  state._toggle();
  // After a full pause with the flag cleared, the loop ends without pinging again.
  time.clock.advance(1200);
  EXPECT_FALSE(state.loopAlive());
  EXPECT_EQ(httpCalls, 3 * perCycle);
  state._toggle();  // a new loop starts once the old one has ended
  EXPECT_EQ(httpCalls, 4 * perCycle);
}

// The page may go while its loop waits for answers or while it pauses between rounds; either
// way nothing is pinged after it.
TEST_F(PingScreenTest, LeavingThePageEndsTheLoop) {
  // With wait set, each ping awaits the shared Deferred, so the page goes mid-measurement. Without
  // it, pings answer 12 at once and the loop is pausing at 300 ms.
  for (const bool whileMeasuring : {true, false}) {
    SCOPED_TRACE(whileMeasuring ? "while measuring" : "while pausing");
    struct {
      int pings = 0;
      bool wait = false;
      Deferred<int> answer{};
    } pinger{.wait = whileMeasuring};
    auto c = collaborators();
    c.pingUrl = [&pinger](QUrl) {
      ++pinger.pings;
      // The coroutine holds copies: this closure goes with the page.
      return [](Deferred<int> answer, bool wait) -> QCoro::Task<int> {
        if (wait) co_return co_await answer;
        co_return 12;
      }(pinger.answer, pinger.wait);
    };
    auto page = std::make_unique<PingMultiNodeScreen>(c);
    page->state()._toggle();
    const int perCycle = static_cast<int>(page->state().targets().size());
    ASSERT_EQ(pinger.pings, perCycle);
    time.clock.advance(300);
    page.reset();
    pinger.answer.resolve(12);  // the answers arrive after the page went
    time.clock.advance(5000);
    // An unchanged count after 5 s means no cycle began once the page was destroyed.
    EXPECT_EQ(pinger.pings, perCycle);
  }
}

TEST_F(PingScreenTest, AddNodeDialogAddsOnAddOnly) {
  PingMultiNodeScreen page(collaborators());
  page.show();
  const auto before = page.state().targets().size();
  // Cancel runs first and must leave the list alone; only the confirm pass adds "Office".
  for (const bool confirm : {false, true}) {
    page._addNode();
    auto* dialog = page.findChild<QDialog*>(QStringLiteral("ping_add_dialog"));
    ASSERT_NE(dialog, nullptr);
    dialog->findChild<QLineEdit*>(QStringLiteral("ping_add_name"))->setText("Office");
    dialog->findChild<QLineEdit*>(QStringLiteral("ping_add_host"))->setText("office.zorv.example");
    dialog->findChild<QPushButton*>(QString::fromLatin1(confirm ? "ping_add_confirm" : "dialog_cancel"))
        ->click();
    VirtualClock::flush();
    EXPECT_EQ(page.state().targets().size(), before + (confirm ? 1 : 0));
  }
  EXPECT_EQ(page.state().targets().last().name, "Office");
}

TEST_F(PingScreenTest, RendersInEveryLanguage) {
  int rendered = 0;
  for (const QString& code : supportedLanguageCodes()) {
    auto* page = new PingMultiNodeScreen(collaborators());
    auto host = test::hostInLanguage(code, page);
    // One success and one failure make both result styles appear in each saved picture.
    answers = {{service::captivePortalHost(), 90}, {service::encyclopediaHost(), -1}};
    host->show();
    VirtualClock::flush();
    page->state()._toggle();
    VirtualClock::flush();
    const AppLocalizations* l10n = AppLocalizations::of(page);
    ASSERT_NE(l10n, nullptr);
    // The button shows the localized Stop text once a cycle is running.
    EXPECT_EQ(page->findChild<QPushButton*>(QStringLiteral("ping_start_stop"))->text(), l10n->btnStop());
    EXPECT_EQ(page->state().targets().first().name.contains(QStringLiteral("Yandex")), false);
    // Yandex is listed only under "ru" and never as the first row.
    EXPECT_EQ(names(page->state()).contains(QStringLiteral("Yandex")), code == "ru") << code.toStdString();
    EXPECT_EQ(page->layoutDirection(), code == "ar" || code == "fa" ? Qt::RightToLeft : Qt::LeftToRight)
        << code.toStdString();
    EXPECT_TRUE(test::savePicture(*host, QStringLiteral("ping_%1").arg(code)));
    // Stopping here leaves no loop running while the next language's page is built.
    page->state()._toggle();
    ++rendered;
  }
  EXPECT_EQ(rendered, supportedLanguageCodes().size());
}

}  // namespace
}  // namespace zorv
