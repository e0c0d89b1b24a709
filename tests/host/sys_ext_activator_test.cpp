/*
 * Tests for the system-extension activator, the legacy deactivation, the approval alert and the
 * log output. sys is the scripted system-extension system from HostFixture. Its scripts say how
 * each kind of request ends, and clearing them leaves requests pending so that a test can send
 * approval, replacement, failure and finish events by hand. The alert tests pick answers through
 * alerts.responses, and urls.failing makes chosen settings addresses fail to open, which shows the
 * order in which they are tried. The last test sends stderr to a temporary file to read back what
 * logLine writes.
 */
#include "host_fixture.h"

#include <cstdio>
#include <unistd.h>

#include <QTemporaryFile>

#include "host/approval_prompt.h"
#include "host/sys_ext_activator.h"

namespace zorv::host::test {
namespace {

using Event = ScriptedSysExtSystem::Event;

class Activation : public HostFixture {};

TEST_F(Activation, ReportsOnceAndSurvivesOnlyUntilItsRequestFinishes) {
  // With no scripts, the activation request stays pending until the test drives it.
  sys.scripts.clear();
  int done = 0, approvals = 0;
  std::optional<sysext::SysExtError> outcome;
  std::weak_ptr<SysExtActivator> weak;
  {
    auto activator = SysExtActivator::create();
    weak = activator;
    activator->activate([&] { ++approvals; },
                        [&](std::optional<sysext::SysExtError> e) {
                          ++done;
                          outcome = e;
                        });
  }
  ASSERT_FALSE(weak.expired()) << "kept alive by its own reference while the request is pending";
  auto request = sys.latest(Kind::Activation, kProviderBundleId);
  ASSERT_TRUE(request);
  sys.needsApproval(request);
  // Approval is reported twice, and each report must reach the approval callback.
  sys.needsApproval(request);
  run(10);
  EXPECT_EQ(approvals, 2) << "every approval report calls back";
  EXPECT_FALSE(weak.expired());

  // A replacement question arrives while the request is still open. The recorded answer below
  // shows it was answered with Replace.
  sys.askReplace(request, {kProviderBundleId, "5", "5.0"}, {kProviderBundleId, "3", "3.0"});
  sys.fail(request, {7, "user rejected"});
  // A failure followed by a finish still completes the activation only once, with the failure's
  // error.
  sys.finish(request);
  run(10);
  EXPECT_EQ(done, 1);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->description, "user rejected");
  EXPECT_EQ(sys.replacementAnswers,
            std::vector<sysext::ReplacementAction>{sysext::ReplacementAction::Replace});
  EXPECT_TRUE(weak.expired()) << "released once done";
  // The log line has the failure text appended after the tag.
  EXPECT_TRUE(log.contains("[zorvtrace] didFailWithError: user rejected"));
  EXPECT_TRUE(
      log.contains("[zorvtrace] requestNeedsUserApproval — macOS waiting for user to allow in Settings"));
}

TEST_F(Activation, LegacyDeactivationOnlyLogsWhateverHappens) {
  // Deactivation is run once with a script that finishes and once with one that fails. Either way
  // it only writes to the log.
  for (auto event : {Event::finish(), Event::fail({4, "extension not found"})}) {
    sys.scripts[Kind::Deactivation] = {event};
    log.clear();
    deactivateLegacy();
    auto request = sys.latest(Kind::Deactivation, kLegacyBundleId);
    ASSERT_TRUE(request);
    run(10);
    EXPECT_FALSE(request->delegate()) << "its activator is released after the outcome";
    EXPECT_EQ(log.lines().first(), "[zorvtrace] deactivating legacy sysext com.zorv.vpn.tunnel");
    // Exactly two lines: the header, then one line for the outcome.
    EXPECT_EQ(log.lines().size(), 2);
  }
  EXPECT_TRUE(log.contains("[zorvtrace] didFailWithError: extension not found"));
}

// Only the first preferred language decides the text. Any "ru" code with or without a region picks
// Russian, the match is case-sensitive (so "RU" does not count), and an empty list falls back to
// English.
TEST(ApprovalAlert, LanguageTable) {
  struct Case {
    QStringList languages;
    bool russian;
  };
  const Case cases[] = {
      {{"ru-RU", "en-US"}, true}, {{"ru"}, true}, {{"ru-KZ"}, true},  {{"uk-UA", "ru-RU"}, false},
      {{"en-GB"}, false},         {{}, false},    {{"de-DE"}, false}, {{"RU"}, false},
  };
  for (const auto& c : cases) {
    const desktop::Alert a = approvalAlertFor(c.languages);
    SCOPED_TRACE(c.languages.join(",").toStdString());
    EXPECT_EQ(a.style, desktop::AlertStyle::Informational);
    if (c.russian) {
      EXPECT_EQ(a.messageText, "Разрешите системное расширение Zorv VPN");
      EXPECT_EQ(a.buttons, (QStringList{"Открыть Системные настройки", "Отмена"}));
      EXPECT_EQ(
          a.informativeText,
          "macOS требует разрешения, прежде чем Zorv VPN сможет создать VPN-туннель.\n\nОткройте «Основные» "
          "→ "
          "«Объекты входа и расширения» → «Сетевые расширения» и включите «Zorv VPN Tunnel». Затем нажмите "
          "«Подключить» ещё раз.");
    } else {
      EXPECT_EQ(a.messageText, "Allow the Zorv VPN system extension");
      EXPECT_EQ(a.buttons, (QStringList{"Open System Settings", "Cancel"}));
      EXPECT_EQ(a.informativeText,
                "macOS needs your permission before Zorv VPN can create its tunnel.\n\nOpen General → Login "
                "Items & "
                "Extensions → Network Extensions, turn on “Zorv VPN Tunnel”, then press Connect again.");
    }
  }
}

// The first button tries three settings addresses in a fixed order and stops at the first that
// opens, or after all three fail. Any other response opens nothing. The alert is closed exactly
// once in every row.
TEST_F(Activation, ButtonAndUrlTable) {
  const QString login = "x-apple.systempreferences:com.apple.LoginItems-Settings.extension";
  const QString extensions = "x-apple.systempreferences:com.apple.ExtensionsPreferences";
  const QString security = "x-apple.systempreferences:com.apple.preference.security?Security";
  struct Case {
    int response;
    QSet<QString> failing;
    QStringList attempted;
  };
  const Case cases[] = {
      {desktop::kAlertFirstButtonReturn, {}, {login}},
      {desktop::kAlertFirstButtonReturn, {login}, {login, extensions}},
      {desktop::kAlertFirstButtonReturn, {login, extensions}, {login, extensions, security}},
      {desktop::kAlertFirstButtonReturn, {login, extensions, security}, {login, extensions, security}},
      {desktop::kAlertSecondButtonReturn, {}, {}},
      {1002, {}, {}},
  };
  // The language is set once for every row. The message check after the loop shows the alert is
  // built from these system languages.
  systemInfo.languages = {"ru-RU"};
  for (const auto& c : cases) {
    urls.attempted.clear();
    urls.failing = c.failing;
    alerts.responses = {c.response};
    int dismissed = 0;
    showApprovalAlert([&] { ++dismissed; });
    // The alert is answered only when the run loop turns, so nothing is opened during the call
    // itself.
    EXPECT_TRUE(urls.attempted.empty()) << "nothing happens before the user answers";
    run(0);
    EXPECT_EQ(dismissed, 1);
    QStringList attempted;
    for (const auto& u : urls.attempted) attempted.append(u.toString());
    EXPECT_EQ(attempted, c.attempted) << c.response;
  }
  EXPECT_EQ(alerts.shown.back().messageText, "Разрешите системное расширение Zorv VPN");
}

TEST(UnifiedLog, LinesGoToStderrWithTheTagIntact) {
  QTemporaryFile file;
  ASSERT_TRUE(file.open());
  // Buffered output is flushed before the descriptor is swapped, and again before it is restored,
  // so each line lands in the file that was current when it was written.
  std::fflush(stderr);
  const int saved = dup(fileno(stderr));
  ASSERT_GE(saved, 0);
  ASSERT_GE(dup2(file.handle(), fileno(stderr)), 0);
  desktop::logLine(QStringLiteral("[zorvtrace] TunnelChannel.start() called"));
  desktop::logLine(QStringLiteral("[zorvtrace] didFailWithError: ошибка"));
  std::fflush(stderr);
  dup2(saved, fileno(stderr));
  close(saved);
  file.seek(0);
  // Each line ends with a newline, and non-ASCII text comes out as UTF-8 unchanged.
  EXPECT_EQ(QString::fromUtf8(file.readAll()),
            "[zorvtrace] TunnelChannel.start() called\n[zorvtrace] didFailWithError: ошибка\n");
}

}  // namespace
}  // namespace zorv::host::test
