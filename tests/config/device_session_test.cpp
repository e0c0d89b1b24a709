/*
 * Tests the start-up routine that loads, fetches and adopts the device VPN credential, and the
 * twelve-hour readiness window that narrows transports after a credential is minted. A fixture
 * wires CredentialState to a virtual clock, an in-memory preference store that can hold or fail
 * writes, a captured log, and fake gateway and relay servers; TearDown resets the global
 * singletons so no state carries into the next test. Each test seeds preference keys, routes a
 * fake /v1/session reply, runs the routine by pumping the event loop, then compares the stored
 * keys, the state fields and the log lines. Most tests are table-driven, with SCOPED_TRACE naming
 * the failing row.
 */
#include "app/config/device_session.h"
#include "app/config/remote_config_service.h"
#include "app/config/user_api.h"
#include "platform/core/network_policy.h"
#include "platform/core/preference_store.h"
#include "platform/core/virtual_clock.h"
#include "support/backend_mapping.h"
#include "support/fake_http_server.h"
#include "support/fake_tcp_listener.h"
#include "support/net_test_util.h"
#include "support/remote_config_reset.h"
#include "support/task_runner.h"
#include "support/test_certs.h"

#include <gtest/gtest.h>

namespace zorv {
namespace {

using test::FakeHttpServer;
using test::FakeResponse;
using test::pumpUntil;

// One hour in milliseconds, the unit of the virtual clock and of every mint time below.
constexpr std::int64_t kHour = 3'600'000;
// Written as device_id in SetUp; kOld and kNew are the credentials before and after a re-key, and
// the launch table asserts that none of the three ever appears in a log line.
const QString kDevice = QStringLiteral("6ba7b810-9dad-41d1-80b4-00c04fd430c8");
const QString kOld = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");
const QString kNew = QStringLiteral("7c9e6679-7425-40de-944b-e07fc1f90ae7");

// A store whose n-th write (1-based) fails, the view changing as usual.
class FailingStore : public MemoryPreferenceStore {
 public:
  // Compared with the running persist count, which is at least 1 after its increment, so the
  // default 0 never fails a write; tests set it to writeCount() plus an offset to count from the
  // launch.
  int failAt = 0;

 protected:
  // Arms a single failure before delegating to the base persist when this call is the failAt-th
  // one.
  QCoro::Task<void> persist() override {
    if (++_count == failAt) failNextWrites(1);
    return MemoryPreferenceStore::persist();
  }

 private:
  int _count = 0;
};

// Fixture whose CredentialState collaborators all point back into its own members, so each test
// can steer time, storage, logging and servers.
class DeviceSessionTest : public ::testing::Test {
 protected:
  // Order matters: the network is isolated and the gateway and relay hosts are mapped to the local
  // fake ports before any state exists, then device_id is seeded for the routine to read.
  void SetUp() override {
    test::resetRemoteConfig(prefs, true);
    test::isolateNetwork();
    test::mapGateway(gateway.port());
    test::mapRelay(QStringLiteral("203.0.113.5"), relayServer.port());
    resetState();
    test::runTask(prefs.setString(QStringLiteral("device_id"), kDevice));
  }
  // Clears the three process-wide singletons so a later test starts from defaults.
  void TearDown() override {
    CredentialState::resetForTesting();
    networkPolicy().resetForTesting();
    RemoteConfigService::resetForTesting();
  }
  // The lambdas read relays and onRestore when called rather than copying them, so a test may
  // change either after resetState and still have the change seen.
  void resetState() {
    CredentialState::resetForTesting(
        CredentialCollaborators{.clock = [this] { return time.clock.nowMs(); },
                                .preferences = &prefs,
                                .log = [this](const QString& line) { lines << line; },
                                .gatewayBase = [] { return QStringLiteral("https://api.zorv.example"); },
                                .fallbackBases = [this] { return relays; },
                                .restoreReportQueue = [this](PreferenceStore& store) { onRestore(store); }});
  }
  // Shorthand for the global credential state that the routine under test fills.
  static CredentialState& state() { return credentialState(); }
  std::int64_t now() const { return time.clock.nowMs(); }

  // Runs the start-up routine and, when it started one, the background check to its end.
  void launchWithoutWaiting() {
    // Waits only for the start-up task itself, not for any background request it may have begun.
    auto started = test::start(test::completed(_initDeviceSession()));
    ASSERT_TRUE(pumpUntil([&] { return started->done; }));
  }
  // Counts requests on both servers so that, when a server is reachable, it waits until at least
  // one new request arrives before pumping a further 60 so the background check can finish.
  void launch(bool reachable = true) {
    const auto asked = [&] { return gateway.requests().size() + relayServer.requests().size(); };
    const auto before = asked();
    auto started = test::start(test::completed(_initDeviceSession()));
    ASSERT_TRUE(pumpUntil([&] { return started->done; }));
    if (reachable) {
      EXPECT_TRUE(pumpUntil([&] { return asked() > before; }));
    }
    test::pumpFor(60);
  }

  // The credential keys as text, "-" for absent.
  QStringList storedKeys() const {
    QStringList out;
    for (const char* key : {CredentialState::kUuidKey, CredentialState::kUuidAtKey,
                            CredentialState::kReadyKey, CredentialState::kConfirmedKey}) {
      const QString k = QString::fromLatin1(key);
      if (auto s = prefs.getString(k))
        out << *s;
      else if (auto i = prefs.getInt(k))
        out << QString::number(*i);
      else if (auto l = prefs.getStringList(k))
        out << QLatin1Char('[') + l->join(QLatin1Char(',')) + QLatin1Char(']');
      else if (auto b = prefs.getBool(k))
        out << (*b ? QStringLiteral("true") : QStringLiteral("false"));
      else
        out << QStringLiteral("-");
    }
    return out;
  }

  // No-op by default; a test replaces it to observe or break the report-queue restore.
  std::function<void(PreferenceStore&)> onRestore = [](PreferenceStore&) {};
  ScopedVirtualClock time;
  FailingStore prefs;
  QStringList lines;
  QStringList relays;
  // Declared before gateway so the test CA is in place before the TLS fake server is built.
  test::ScopedTrustTestCa trust;
  FakeHttpServer gateway{FakeHttpServer::Options{.tls = true}};
  FakeHttpServer relayServer;
};

// The window is half-open, [mint, mint + 12 h): both bounds are checked to the millisecond, and a
// now before the mint, a mint of 0 or below, or an empty set all give no narrowing.
TEST(ReadinessWindow, NarrowsOnlyWithinTwelveHoursOfTheMint) {
  const QStringList set = {QStringLiteral("reality"), QStringLiteral("xhttp")};
  const std::int64_t mint = 1'700'000'000'000;
  struct Case {
    QStringList set;
    std::int64_t mintMs;
    std::int64_t nowMs;
    bool narrowed;
  };
  for (const Case& c : {Case{set, mint, mint, true}, Case{set, mint, mint + 12 * kHour - 1, true},
                        Case{set, mint, mint + 12 * kHour, false}, Case{set, mint, mint - 1, false},
                        Case{set, 0, 5, false}, Case{set, -5, -1, false}, Case{{}, mint, mint + 1, false}}) {
    // Narrowing returns the given set unchanged, otherwise an empty list.
    EXPECT_EQ(narrowedReadyTransports(c.set, c.mintMs, c.nowMs), c.narrowed ? c.set : QStringList())
        << c.mintMs << " " << c.nowMs;
  }
}

TEST_F(DeviceSessionTest, ReadinessWindowLiftsForGoodOnceOver) {
  state()._freshUuidReadyTransports = {QStringLiteral("reality")};
  // One millisecond short of twelve hours, so the set is still in force.
  state()._freshUuidMintMs = now() - 12 * kHour + 1;
  EXPECT_EQ(_narrowedReadyTransports(), QStringList{QStringLiteral("reality")});
  time.clock.advance(1);  // exactly 12 hours
  EXPECT_TRUE(_narrowedReadyTransports().isEmpty());
  // Once lifted, the set and the mint time are both cleared, so the narrowing cannot return.
  EXPECT_TRUE(state()._freshUuidReadyTransports.isEmpty());
  EXPECT_EQ(state()._freshUuidMintMs, 0);

  // A clock set back lifts it as well.
  state()._freshUuidReadyTransports = {QStringLiteral("xhttp")};
  // A mint one millisecond in the future means the clock went back, which lifts just as an expired
  // window does.
  state()._freshUuidMintMs = now() + 1;
  EXPECT_TRUE(_narrowedReadyTransports().isEmpty());
  EXPECT_EQ(state()._freshUuidMintMs, 0);
  // With no set there is nothing to lift: the mint time stays.
  state()._freshUuidMintMs = 42;
  EXPECT_TRUE(_narrowedReadyTransports().isEmpty());
  EXPECT_EQ(state()._freshUuidMintMs, 42);
}

// Each row seeds the stored credential, picks a gateway reply or none, launches, and checks the
// keys, the fields and the log; e.g. at 3 h the log shows 180m old and 720 − 180 = 540m left.
TEST_F(DeviceSessionTest, LaunchesLoadMintAndReKey) {
  const QString old = kOld, fresh = kNew;
  // Builds the JSON body as vpn_uuid plus the raw extra fields in rest.
  auto reply = [](const QString& uuid, const char* rest) {
    return FakeResponse{.body = "{\"vpn_uuid\": \"" + uuid.toUtf8() + "\"" + QByteArray(rest) + "}"};
  };
  struct Stored {
    QString uuid;  // empty: none
    std::optional<std::int64_t> ageMs;
    QStringList ready;
    bool confirmed = false;
  };
  struct Case {
    const char* name;
    Stored stored;
    std::optional<FakeResponse> gatewayReply;  // none: unreachable
    // Expected afterwards: the stored keys, the fields, the log.
    QStringList keys;
    QString deviceUuid;
    QStringList readySet;
    std::optional<std::int64_t> mintAgeMs;  // none: 0
    bool confirmed;
    QStringList log;
  };
  // Placeholder in expected keys replaced by the current time; "AT" is likewise replaced by the
  // seeded mint time.
  const QString nowText = QStringLiteral("NOW");
  const Case cases[] = {
      {"nothing reachable", {}, std::nullopt, {"-", "-", "-", "-"}, "", {}, {}, false, {}},
      {"fresh on two transports",
       {},
       reply(fresh, R"(, "fresh": true, "ready": ["reality", "XHTTP ", "reality"])"),
       {fresh, nowText, "[reality,xhttp,reality]", "-"},
       fresh,
       {"reality", "xhttp"},
       0,
       false,
       {}},
      {"fresh without readiness",
       {},
       reply(fresh, R"(, "fresh": true)"),
       {fresh, nowText, "[reality,shadowsocks,xhttp,cdn,webproxy]", "-"},
       "",
       {},
       {},
       false,
       {"credential minted but not yet announced as ready — using the shared identity this launch, as "
        "before"}},
      {"not fresh",
       {},
       reply(fresh, R"(, "ready": ["reality"])"),
       {fresh, nowText, "-", "-"},
       fresh,
       {},
       {},
       false,
       {}},
      {"3 h after the mint",
       {old, 3 * kHour, {"reality", "xhttp"}, false},
       reply(old, ""),
       {old, "AT", "[reality,xhttp]", "-"},
       old,
       {"reality", "xhttp"},
       3 * kHour,
       false,
       {"credential is 180m old — still narrowed to reality/xhttp until the node's fallback sync has run "
        "(lifts on its own in 540m)"}},
      {"13 h after the mint",
       {old, 13 * kHour, {"reality", "xhttp"}, true},
       reply(old, R"(, "fresh": true, "ready": ["cdn"])"),
       {old, "AT", "[reality,xhttp]", "true"},
       old,
       {},
       {},
       true,
       {}},
      {"same credential, gateway down",
       {old, 1 * kHour, {}, true},
       std::nullopt,
       {old, "AT", "-", "true"},
       old,
       {},
       1 * kHour,
       true,
       {}},
      {"re-key without readiness",
       {old, 1 * kHour, {"reality"}, true},
       reply(fresh, R"(, "fresh": true)"),
       {fresh, nowText, "[]", "false"},
       fresh,
       {},
       {},
       false,
       {"credential is 60m old — still narrowed to reality until the node's fallback sync has run (lifts on "
        "its "
        "own in 660m)",
        "device credential was re-keyed by the server — adopted, no readiness reported"}},
      {"re-key with readiness",
       {old, 20 * kHour, {}, true},
       reply(fresh, R"(, "fresh": false, "ready": ["Reality", "tuic"])"),
       {fresh, nowText, "[reality,tuic]", "false"},
       fresh,
       {"reality", "tuic"},
       0,
       false,
       {"device credential was re-keyed by the server — adopted, narrowed to reality/tuic until the node's "
        "fallback sync has run"}},
      {"mint time missing",
       {old, std::nullopt, {"reality"}, false},
       reply(old, ""),
       {old, "-", "[reality]", "-"},
       old,
       {},
       {},
       false,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears everything but device_id so each row starts from only its own seeded keys.
    for (const QString& k : prefs.keys())
      if (k != QStringLiteral("device_id")) test::runTask(prefs.remove(k));
    // The seeded mint time; with no age it equals now but is not written.
    const std::int64_t at = now() - c.stored.ageMs.value_or(0);
    if (!c.stored.uuid.isEmpty()) {
      test::runTask(prefs.setString(QStringLiteral("vpn_device_uuid"), c.stored.uuid));
      if (c.stored.ageMs) test::runTask(prefs.setInt(QStringLiteral("vpn_device_uuid_at"), at));
      if (!c.stored.ready.isEmpty())
        test::runTask(prefs.setStringList(QStringLiteral("vpn_device_uuid_ready"), c.stored.ready));
      if (c.stored.confirmed) test::runTask(prefs.setBool(QStringLiteral("vpn_device_uuid_confirmed"), true));
    }
    const int requestsBefore = static_cast<int>(gateway.requests().size());
    if (c.gatewayReply) gateway.route("/v1/session", *c.gatewayReply);
    // An unreachable row maps the gateway host to a closed port so the request fails instead of
    // hanging.
    test::mapGateway(c.gatewayReply ? gateway.port() : test::closedLoopbackPort());
    // A fresh state each row, so only the store carries the seeded credential into the launch.
    resetState();
    lines.clear();

    launch(c.gatewayReply.has_value());

    // A reachable gateway is asked exactly once per launch.
    EXPECT_EQ(gateway.requests().size(), requestsBefore + (c.gatewayReply ? 1 : 0));
    QStringList keys = c.keys;
    keys.replaceInStrings(QStringLiteral("NOW"), QString::number(now()));
    keys.replaceInStrings(QStringLiteral("AT"), QString::number(at));
    EXPECT_EQ(storedKeys(), keys);
    EXPECT_EQ(state()._deviceUuid, c.deviceUuid);
    EXPECT_EQ(state()._freshUuidReadyTransports, c.readySet);
    EXPECT_EQ(state()._freshUuidMintMs, c.mintAgeMs ? now() - *c.mintAgeMs : 0);
    EXPECT_EQ(state()._deviceUuidConfirmed, c.confirmed);
    // The device id is cached and passed to the configuration service as its install key.
    EXPECT_EQ(state()._deviceIdCache, kDevice);
    EXPECT_EQ(RemoteConfigService::instance()._installKey, kDevice);
    EXPECT_EQ(lines, c.log);
    // No log line may leak the device id or either credential.
    for (const QString& line : lines) {
      EXPECT_FALSE(line.contains(kOld) || line.contains(kNew) || line.contains(kDevice))
          << line.toStdString();
    }
  }
}

// A re-key writes several keys; the new credential and the reset of the give-up state must wait
// until all writes land.
TEST_F(DeviceSessionTest, ReKeyResetsTheGiveUpStateOnlyAfterEveryWrite) {
  test::runTask(prefs.setString(QStringLiteral("vpn_device_uuid"), kOld));
  test::runTask(prefs.setInt(QStringLiteral("vpn_device_uuid_at"), now() - kHour));
  gateway.route("/v1/session", FakeResponse{.body = R"({"vpn_uuid": ")" + kNew.toUtf8() + R"("})"});
  launchWithoutWaiting();
  // Set after the routine started, so only the re-key can clear them.
  state()._deviceUuidAbandoned = true;
  state()._dialsSinceUuidTraffic = 5;
  state()._deviceUuidConfirmed = true;
  prefs.holdWrites(true);
  // Holding writes parks each one, letting the test step through them one at a time.
  ASSERT_TRUE(pumpUntil([&] { return prefs.pendingWrites() == 1; }));
  // "vpn_device_uuid" is on its way: dials still use the credential they had.
  EXPECT_EQ(state()._deviceUuid, kOld);
  // Releasing three writes in turn, each followed by the next pending, shows the old credential
  // and the give-up flag survive every intermediate write.
  for (int write = 1; write <= 3; ++write) {
    prefs.releaseWrites();
    ASSERT_TRUE(pumpUntil([&] { return prefs.pendingWrites() == 1; })) << write;
    EXPECT_EQ(state()._deviceUuid, kOld) << write;
    EXPECT_TRUE(state()._deviceUuidAbandoned) << write;
  }
  EXPECT_FALSE(state()._deviceUuidConfirmed);  // set with its write
  prefs.holdWrites(false);
  // The last write lands: the new credential is adopted and the give-up counters are cleared.
  prefs.releaseWrites();
  EXPECT_EQ(state()._deviceUuid, kNew);
  EXPECT_FALSE(state()._deviceUuidAbandoned);
  EXPECT_EQ(state()._dialsSinceUuidTraffic, 0);
}

TEST_F(DeviceSessionTest, FailedWriteEndsTheRoutineAndKeepsWhatWasWritten) {
  struct Case {
    const char* name;
    bool storedBefore;
    int failAt;  // counted from the launch
    QStringList keys;
  };
  // A first launch writes the credential, its time, its ready list; a re-key adds the confirmation.
  const Case cases[] = {
      {"first launch, second write", false, 2, {kNew, "NOW", "-", "-"}},
      {"re-key, third write", true, 3, {kNew, "NOW", "[xhttp]", "true"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const QString& k : prefs.keys())
      if (k != QStringLiteral("device_id")) test::runTask(prefs.remove(k));
    if (c.storedBefore) {
      test::runTask(prefs.setString(QStringLiteral("vpn_device_uuid"), kOld));
      test::runTask(prefs.setInt(QStringLiteral("vpn_device_uuid_at"), now() - kHour));
      test::runTask(prefs.setBool(QStringLiteral("vpn_device_uuid_confirmed"), true));
    }
    gateway.route("/v1/session", FakeResponse{.body = R"({"vpn_uuid": ")" + kNew.toUtf8() +
                                                      R"(", "fresh": true, "ready": ["xhttp"]})"});
    resetState();
    lines.clear();
    // Offset from writes already made, so failAt counts only the launch's own writes.
    prefs.failAt = prefs.writeCount() + c.failAt;
    launch();
    QStringList keys = c.keys;
    keys.replaceInStrings(QStringLiteral("NOW"), QString::number(now()));
    // The failed write still changes the view, so the first row keeps the credential and its time,
    // and the re-key row keeps its ready list, with the seeded confirmation never overwritten.
    EXPECT_EQ(storedKeys(), keys);
    // Nothing after the failed write took effect.
    EXPECT_EQ(state()._deviceUuid, c.storedBefore ? kOld : QString());
    EXPECT_TRUE(state()._freshUuidReadyTransports.isEmpty());
    EXPECT_EQ(state()._deviceUuidConfirmed, c.storedBefore);
    EXPECT_TRUE(lines.isEmpty());
  }
}

TEST_F(DeviceSessionTest, ReportQueueIsRestoredBeforeTheCredentialIsLoaded) {
  test::runTask(prefs.setString(QStringLiteral("vpn_device_uuid"), kOld));
  test::runTask(prefs.setBool(QStringLiteral("vpn_device_uuid_confirmed"), true));
  gateway.route("/v1/session", FakeResponse{.body = R"({"vpn_uuid": ")" + kOld.toUtf8() + R"("})"});
  int calls = 0;
  onRestore = [&](PreferenceStore& store) {
    ++calls;
    EXPECT_EQ(&store, &prefs);
    EXPECT_TRUE(state()._deviceUuidConfirmed);  // vpn_device_uuid_confirmed was read before the restore
    // When the restore runs the credential is not yet loaded and no request has been sent.
    EXPECT_TRUE(state()._deviceUuid.isEmpty());
    EXPECT_TRUE(gateway.requests().isEmpty());
  };
  launch();
  // The restore runs exactly once per launch.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(state()._deviceUuid, kOld);

  // A failing restore ends the routine like any other failure.
  resetState();
  onRestore = [](PreferenceStore&) { throw std::runtime_error("queue unreadable"); };
  // kOld is still stored, yet the throwing restore stops the routine before it is loaded.
  launchWithoutWaiting();
  EXPECT_TRUE(state()._deviceUuid.isEmpty());
}

TEST_F(DeviceSessionTest, DeviceIdIsReadFromTheStoreEveryTime) {
  // Returns the id seeded in SetUp.
  EXPECT_EQ(test::runTask(_ensureDeviceIdCached()), kDevice);
  test::runTask(prefs.setString(QStringLiteral("device_id"), QStringLiteral("replaced-id-1234")));
  // A changed stored id is picked up on the next call, not served from the cache.
  EXPECT_EQ(test::runTask(_ensureDeviceIdCached()), QStringLiteral("replaced-id-1234"));
  EXPECT_EQ(state()._deviceIdCache, QStringLiteral("replaced-id-1234"));
  // The configuration service keeps the first install key it was given.
  EXPECT_EQ(RemoteConfigService::instance()._installKey, kDevice);
}

TEST_F(DeviceSessionTest, RelayCredentialIsUsedWhenTheGatewayFails) {
  // Read through fallbackBases at call time, so setting it after SetUp takes effect.
  relays = {QStringLiteral("http://203.0.113.5:8080")};
  // A 503 from the gateway sends the request on to the relay.
  gateway.route("/v1/session", FakeResponse{.status = 503});
  relayServer.route("/v1/session", FakeResponse{.body = R"({"vpn_uuid": ")" + kNew.toUtf8() + R"("})"});
  launch();
  EXPECT_EQ(state()._deviceUuid, kNew);
  ASSERT_EQ(relayServer.requests().size(), 1);
  // The relay receives the device id with refetch set to true.
  EXPECT_EQ(relayServer.requests().first().body,
            R"({"device_id":")" + kDevice.toUtf8() + R"(","refetch":true})");
}

}  // namespace
}  // namespace zorv
