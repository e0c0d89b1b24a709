#include "platform/core/private_file.h"
#include "platform/core/virtual_clock.h"
#include "platform/desktop/unified_log.h"
#include "platform/netext/local_netext_system.h"
#include "platform/netext/tunnel_provider_manager.h"
#include "platform/sysext/local_sysext_system.h"
#include "platform/tunnel-extension/tunnel_standin.h"

#include "support/net_test_util.h"
#include "support/process_wait.h"
#include "support/qt_message_capture.h"
#include "support/qt_printers.h"
#include "support/test_certs.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTemporaryDir>
#include <QThread>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <sys/stat.h>

namespace zorv::netext {

// Lets gtest assertions on VpnStatus print the raw value instead of the object's bytes.
inline void PrintTo(VpnStatus s, std::ostream* os) {
  *os << "status " << rawValue(s);
}

namespace {

// Round-trips the test data file through Json parse and dump, so the configContent handed to the
// system is the compact serialized form; a failed open is recorded as a test failure.
QString goldenText() {
  QFile f(test::testDataPath(QStringLiteral("engine/plain_reality.json")));
  EXPECT_TRUE(f.open(QIODevice::ReadOnly));
  return QString::fromStdString(Json::parse(f.readAll().toStdString()).dump());
}

// The local system against the real zorv-tunnel-standin. Process I/O is real waiting, bounded;
// the system's own retry timers run on the virtual clock, moved along while waiting.
class LocalNetextTest : public testing::Test {
 protected:
  // Both paths sit inside the per-test temporary directory, so each test starts with no saved file
  // and its own socket. The observer is keyed by the fixture and counts every status-change
  // notification.
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    options.configurationsFile = dir.filePath(QStringLiteral("data/vpn-configurations.json"));
    options.socketPath = dir.filePath(QStringLiteral("t.sock"));
    options.standinProgram = QStringLiteral(ZORV_TUNNEL_STANDIN_PROGRAM);
    NotificationCenter::defaultCenter().addObserver(this, kVpnStatusDidChangeNotification,
                                                    [this](const Notification&) { ++notifications; });
  }
  void TearDown() override {
    NotificationCenter::defaultCenter().removeObserver(this, kVpnStatusDidChangeNotification);
    system.reset();
    if (const qint64 pid = standinPid(); pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }

  qint64 standinPid() const {
    QFile f(options.socketPath + QStringLiteral(".pid"));
    return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed().toLongLong() : 0;
  }
  // Signal 0 only checks that the process exists. Non-positive pids are rejected first, because
  // kill with 0 or a negative pid addresses process groups.
  static bool processAlive(qint64 pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0; }

  // The wait is real and bounded; meanwhile the virtual clock is advanced, so the system's retry
  // timers can fire.
  bool waitFor(const std::function<bool()>& done) { return test::waitWithClock(time.clock, done); }

  // A saved tunnel-provider configuration carrying `text`, as the host saves one.
  std::shared_ptr<TunnelProviderManager> saveConfiguration(const QString& text, bool onDemand = false) {
    // The manager is enabled and carries a provider protocol whose providerConfiguration key
    // "configContent" holds the text. When onDemand is set, exactly one connect rule is added. The
    // save's callback must report no error, and a missing callback fails the wait.
    auto m = TunnelProviderManager::create();
    auto p = std::make_shared<TunnelProviderProtocol>();
    p->providerBundleIdentifier = QStringLiteral("example.zorv.tunnel");
    p->serverAddress = QStringLiteral("Zorv");
    p->providerConfiguration.set(QStringLiteral("configContent"), text);
    m->protocolConfiguration = p;
    m->enabled = true;
    m->onDemandEnabled = onDemand;
    if (onDemand) m->onDemandRules.push_back(std::make_shared<OnDemandRuleConnect>());
    bool saved = false;
    m->saveToPreferences([&](std::optional<NetError> e) {
      EXPECT_FALSE(e);
      saved = true;
    });
    EXPECT_TRUE(waitFor([&] { return saved; }));
    return m;
  }

  // What the system's loadAll answers.
  TunnelProviderManager::List loadAll() {
    // The optional separates "not answered yet" from an empty list. The error argument is ignored,
    // and a timeout returns an empty list.
    std::optional<TunnelProviderManager::List> found;
    TunnelProviderManager::loadAllFromPreferences(
        [&](TunnelProviderManager::List list, std::optional<NetError>) { found = std::move(list); });
    EXPECT_TRUE(waitFor([&] { return found.has_value(); }));
    return found.value_or(TunnelProviderManager::List());
  }

  QString ask(const std::shared_ptr<TunnelProviderManager>& m, const char* word) {
    auto session = std::dynamic_pointer_cast<TunnelProviderSession>(m->connection());
    std::optional<std::optional<QByteArray>> reply;
    EXPECT_FALSE(session->sendProviderMessage(word, [&](std::optional<QByteArray> r) { reply = r; }));
    EXPECT_TRUE(waitFor([&] { return reply.has_value(); }));
    return reply && *reply ? QString::fromUtf8(**reply) : QStringLiteral("<none>");
  }

  std::optional<NetError> lastError(const std::shared_ptr<TunnelProviderManager>& m) {
    // Same nested pattern: outer set means the fetch answered, inner holds the disconnect error
    // itself, if any.
    std::optional<std::optional<NetError>> out;
    m->connection()->fetchLastDisconnectError([&](std::optional<NetError> e) { out = e; });
    EXPECT_TRUE(waitFor([&] { return out.has_value(); }));
    return out ? *out : std::nullopt;
  }

  // Drives the clock that waitFor advances.
  ScopedVirtualClock time;
  QTemporaryDir dir;
  LocalNetextSystem::Options options;
  std::unique_ptr<LocalNetextSystem> system;
  int notifications = 0;
};

TEST_F(LocalNetextTest, GoldenConfigurationRunsThroughTheRealStandin) {
  system = std::make_unique<LocalNetextSystem>(options);
  auto m = saveConfiguration(goldenText());
  auto c = m->connection();
  QList<VpnStatus> seen;
  // Records the status at each notification, so the exact sequence of changes can be compared.
  NotificationCenter::defaultCenter().addObserver(&seen, kVpnStatusDidChangeNotification,
                                                  [&](const Notification&) { seen << c->status(); });
  // Capture starts before the tunnel is started, so all four tunnel transitions land in it.
  desktop::LogCapture log;
  ASSERT_FALSE(c->startVpnTunnel());
  ASSERT_TRUE(waitFor([&] { return c->status() == VpnStatus::Connected; }));
  // The fresh stand-in's answer to the linking query ("disconnected") must not show in between.
  EXPECT_EQ(seen, QList<VpnStatus>({VpnStatus::Connecting, VpnStatus::Connected}));
  NotificationCenter::defaultCenter().removeObserver(&seen, kVpnStatusDidChangeNotification);

  // On a fresh tunnel the stats reply begins "0|0|" and selfheal answers with empty text.
  EXPECT_TRUE(ask(m, "stats").startsWith(QStringLiteral("0|0|")));
  EXPECT_EQ(ask(m, "selfheal"), QString());
  const QString logs = ask(m, "logs");
  EXPECT_TRUE(logs.contains(QStringLiteral("accepted"))) << logs.toStdString();
  EXPECT_FALSE(logs.contains(QStringLiteral("0b1c2d3e")));

  // The pid is taken while the tunnel is up, so the test can check that this same process exits
  // after the stop.
  const qint64 pid = standinPid();
  ASSERT_TRUE(processAlive(pid));
  c->stopVpnTunnel();
  ASSERT_TRUE(waitFor([&] { return c->status() == VpnStatus::Disconnected; }));
  // A stop that was asked for leaves no last disconnect error.
  EXPECT_FALSE(lastError(m));
  EXPECT_TRUE(waitFor([&] { return !processAlive(pid); })) << "the stand-in outlived its stop";
  // Every change of the tunnel is in the system's log, so a run shows when it came up.
  EXPECT_EQ(log.startingWith(QStringLiteral("netext: tunnel")),
            QStringList({"netext: tunnel connecting", "netext: tunnel connected",
                         "netext: tunnel disconnecting", "netext: tunnel disconnected"}));
}

// The log level value is invalid. The error must point at /log/level by its JSON pointer and must
// not repeat the value.
TEST_F(LocalNetextTest, InvalidTextDisconnectsWithThePointerAndNoValue) {
  system = std::make_unique<LocalNetextSystem>(options);
  auto m = saveConfiguration(QStringLiteral(R"({"log":{"level":"secret-level-7"}})"));
  auto c = m->connection();
  ASSERT_FALSE(c->startVpnTunnel());
  ASSERT_TRUE(waitFor([&] { return c->status() == VpnStatus::Connecting; }));
  ASSERT_TRUE(waitFor([&] { return c->status() == VpnStatus::Disconnected; }));
  const auto error = lastError(m);
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->description.contains(QStringLiteral("/log/level"))) << error->description.toStdString();
  EXPECT_FALSE(error->description.contains(QStringLiteral("secret-level-7")));
}

TEST_F(LocalNetextTest, AKilledStandinIsADropAndOnDemandBringsItBack) {
  for (const bool onDemand : {false, true}) {
    SCOPED_TRACE(onDemand ? "on-demand on" : "on-demand off");
    system = std::make_unique<LocalNetextSystem>(options);
    auto m = saveConfiguration(goldenText(), onDemand);
    auto c = m->connection();
    ASSERT_FALSE(c->startVpnTunnel());
    ASSERT_TRUE(waitFor([&] { return c->status() == VpnStatus::Connected; }));
    const qint64 pid = standinPid();
    ASSERT_TRUE(processAlive(pid));
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    if (!onDemand) {
      ASSERT_TRUE(waitFor([&] { return c->status() == VpnStatus::Disconnected; }));
      const auto error = lastError(m);
      ASSERT_TRUE(error);
      EXPECT_TRUE(error->description.contains(QStringLiteral("unexpectedly")));
    } else {
      // Comparing against the killed pid proves a new process rewrote the pid file, rather than
      // the stale file being read.
      ASSERT_TRUE(waitFor([&] { return standinPid() != pid && processAlive(standinPid()); }));
      ASSERT_TRUE(waitFor([&] { return c->status() == VpnStatus::Connected; }));
    }
    system.reset();
    if (processAlive(standinPid())) ::kill(static_cast<pid_t>(standinPid()), SIGKILL);
    QFile::remove(options.configurationsFile);
  }
}

TEST_F(LocalNetextTest, TheNextSystemFindsTheRunningStandin) {
  system = std::make_unique<LocalNetextSystem>(options);
  auto m = saveConfiguration(goldenText());
  ASSERT_FALSE(m->connection()->startVpnTunnel());
  ASSERT_TRUE(waitFor([&] { return m->connection()->status() == VpnStatus::Connected; }));
  const qint64 pid = standinPid();
  system.reset();  // the program quits; the tunnel stays up
  ASSERT_TRUE(processAlive(pid));

  system = std::make_unique<LocalNetextSystem>(options);
  TunnelProviderManager::List found;
  bool loaded = false;
  TunnelProviderManager::loadAllFromPreferences(
      [&](TunnelProviderManager::List list, std::optional<NetError>) {
        found = std::move(list);
        loaded = true;
      });
  ASSERT_TRUE(waitFor([&] { return loaded; }));
  ASSERT_EQ(found.size(), 1u);
  auto c = found[0]->connection();
  EXPECT_TRUE(waitFor([&] { return c->status() == VpnStatus::Connected; }));
  EXPECT_TRUE(ask(found[0], "stats").startsWith(QStringLiteral("0|0|")));
  EXPECT_EQ(standinPid(), pid);
}

TEST_F(LocalNetextTest, ConfigurationsFileIsUserOnlyAndACorruptOneIsSetAside) {
  system = std::make_unique<LocalNetextSystem>(options);
  saveConfiguration(goldenText());
  // The saved file's permission bits, masked with 0777, must be exactly 0600: read and write for
  // the owner only.
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(options.configurationsFile).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  system.reset();

  QFile f(options.configurationsFile);
  // A truncated JSON array cannot be parsed. The next system moves the file to the ".corrupt" name
  // and loads nothing.
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write("{\"configurations\": [");
  f.close();
  system = std::make_unique<LocalNetextSystem>(options);
  EXPECT_TRUE(QFileInfo::exists(options.configurationsFile + QStringLiteral(".corrupt")));
  EXPECT_TRUE(loadAll().empty());
  // The next save writes a fresh file.
  saveConfiguration(goldenText());
  EXPECT_TRUE(QFileInfo::exists(options.configurationsFile));
}

TEST_F(LocalNetextTest, AnUnreadableConfigurationsFileStaysAndASaveFails) {
  system = std::make_unique<LocalNetextSystem>(options);
  saveConfiguration(goldenText());
  system.reset();
  // Keeps the file's bytes from before the failing read, to prove later that nothing rewrote them.
  const QByteArray before = [&] {
    QFile f(options.configurationsFile);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }();
  ASSERT_FALSE(before.isEmpty());
  {
    // The reader hook makes every read fail with an I/O error. It is cleared right after
    // construction, so only the system's start-up read fails.
    setFileReaderForTesting([](const QString&) {
      return FileRead{FileRead::Outcome::Failed, {}, QStringLiteral("Input/output error")};
    });
    test::QtMessageCapture log;
    system = std::make_unique<LocalNetextSystem>(options);
    setFileReaderForTesting(nullptr);
    const QStringList lines = log.startingWith(QStringLiteral("private file: "));
    // Exactly one "private file: " line must appear, naming both the file and the read error.
    ASSERT_EQ(lines.size(), 1) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines[0].contains(options.configurationsFile) && lines[0].contains("Input/output error"))
        << lines[0].toStdString();
  }
  EXPECT_TRUE(loadAll().empty());
  // The host's save then fails (its "save_failed"), and the file keeps what it held.
  auto m = TunnelProviderManager::create();
  m->protocolConfiguration = std::make_shared<TunnelProviderProtocol>();
  std::optional<std::optional<NetError>> saved;
  m->saveToPreferences([&](std::optional<NetError> e) { saved = e; });
  ASSERT_TRUE(waitFor([&] { return saved.has_value(); }));
  EXPECT_TRUE(saved->has_value());
  QFile f(options.configurationsFile);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), before);
  EXPECT_FALSE(QFileInfo::exists(options.configurationsFile + QStringLiteral(".corrupt")));
}

TEST_F(LocalNetextTest, ConfigurationsThatAreNotAListAreLogged) {
  // The data directory does not exist yet in a fresh temporary directory, so it is created before
  // writing the file.
  QDir().mkpath(QFileInfo(options.configurationsFile).absolutePath());
  QFile f(options.configurationsFile);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(R"({"nextId": 2, "configurations": {"id": "cfg-1"}})");
  f.close();
  desktop::LogCapture log;
  system = std::make_unique<LocalNetextSystem>(options);
  // A "configurations" value that is an object rather than a list yields exactly one netext log
  // line, naming the file.
  EXPECT_EQ(log.startingWith(QStringLiteral("netext: ")),
            QStringList(QStringLiteral("netext: %1: \"configurations\" is not a list; no saved configuration "
                                       "could be read")
                            .arg(options.configurationsFile)));
}

// Tracing the data: of five entries, {"id": 3} (id not a string), 7 (not an object) and the entry
// without an id are skipped, which makes 3. In cfg-1's rules, kind 5 and the bare string "rule"
// are skipped, which makes 2. Interfaces of "x" and 1.5 read as Any, and onDemandEnabled "yes"
// reads as absent. In cfg-2, the string protocol and the object rules read as absent, leaving only
// the id.
TEST_F(LocalNetextTest, FieldsOfTheWrongTypeInTheSavedFileReadAsAbsent) {
  // One readable configuration among entries that cannot stand, each with one field of another
  // type than the writer puts there.
  const char* file = R"({"nextId": 2147483647, "configurations": [
    {"id": "cfg-1", "description": "Zorv VPN", "enabled": true, "onDemandEnabled": "yes",
     "onDemandRules": [{"kind": "connect", "interface": "x"}, {"kind": 5, "interface": 1}, "rule",
                       {"kind": "disconnect", "interface": 2}, {"kind": "connect", "interface": 1.5}],
     "protocol": {"kind": 3, "providerBundleIdentifier": 7, "serverAddress": ["Zorv"],
                  "excludeLocalNetworks": true,
                  "providerConfiguration": {"configContent": "{}", "selfHeal": true}}},
    {"id": 3}, 7, {"description": "no id"}, {"id": "cfg-2", "protocol": "tunnel-provider",
     "onDemandRules": {"kind": "connect"}}
  ]})";
  QDir().mkpath(QFileInfo(options.configurationsFile).absolutePath());
  QFile f(options.configurationsFile);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(file);
  f.close();

  desktop::LogCapture log;
  system = std::make_unique<LocalNetextSystem>(options);
  EXPECT_EQ(
      log.startingWith(QStringLiteral("netext: ")),
      QStringList(QStringLiteral("netext: %1: skipped 3 saved configurations and 2 on-demand rules that "
                                 "could not be read")
                      .arg(options.configurationsFile)));
  TunnelProviderManager::List found;
  TunnelProviderManager::loadAllFromPreferences(
      [&](TunnelProviderManager::List list, std::optional<NetError>) { found = std::move(list); });
  // Waits until something is loaded, then requires exactly the two readable entries.
  ASSERT_TRUE(waitFor([&] { return !found.empty(); }));
  ASSERT_EQ(found.size(), 2u);

  ManagerSnapshot first = ManagerSnapshot::tunnelProvider(QString());
  first.id = QStringLiteral("cfg-1");
  first.localizedDescription = QStringLiteral("Zorv VPN");
  first.enabled = true;
  first.onDemandRules = {{RuleSnapshot::Kind::Connect, InterfaceTypeMatch::Any},
                         {RuleSnapshot::Kind::Disconnect, InterfaceTypeMatch::WiFi},
                         {RuleSnapshot::Kind::Connect, InterfaceTypeMatch::Any}};
  // The numeric providerBundleIdentifier reads as absent. The snapshot expects configContent alone
  // in providerConfiguration.
  first.protocol->providerBundleIdentifier.reset();
  first.protocol->excludeLocalNetworks = true;
  first.protocol->providerConfiguration.set(QStringLiteral("configContent"), QStringLiteral("{}"));
  EXPECT_EQ(found[0]->snapshot(), first);
  ManagerSnapshot second;
  second.id = QStringLiteral("cfg-2");
  EXPECT_EQ(found[1]->snapshot(), second);

  // Saving still works, under an id that does not run past the largest int.
  auto m = saveConfiguration(goldenText());
  EXPECT_TRUE(m->systemId.startsWith(QStringLiteral("cfg-"))) << m->systemId.toStdString();
}

// The test in the stand-in's place: it accepts the local system's link and writes the frames.
class FakeStandin {
 public:
  // removeServer clears any stale socket at the path, so listen can bind there before the system
  // links to it.
  explicit FakeStandin(const QString& path) {
    QLocalServer::removeServer(path);
    EXPECT_TRUE(_server.listen(path));
  }
  // The link the local system opened.
  bool accept() {
    // The peer and decoder are reset so nothing from an earlier link mixes into this one.
    _peer = nullptr;
    _decoder = StandinFrameDecoder();
    return test::pumpUntil([&] {
      if (!_peer && _server.hasPendingConnections()) _peer = _server.nextPendingConnection();
      return _peer && _peer->state() == QLocalSocket::ConnectedState;
    });
  }
  void send(const Json& m) { _peer->write(encodeStandinFrame(m)); }
  // The QPointer turns null if the socket object is deleted; that, or any state other than
  // connected, counts as a drop.
  bool dropped() const { return !_peer || _peer->state() != QLocalSocket::ConnectedState; }
  // Every message the system sent so far.
  const std::vector<Json>& received() {
    // Each call drains the bytes received so far through the decoder and adds them to the list,
    // which keeps every earlier message.
    if (_peer)
      for (Json& m : _decoder.feed(_peer->readAll())) _received.push_back(std::move(m));
    return _received;
  }

 private:
  QLocalServer _server;
  QPointer<QLocalSocket> _peer;
  StandinFrameDecoder _decoder;
  std::vector<Json> _received;
};

// The stand-in in this process, and a connection to it as the local system makes one.
class StandinPeer {
 public:
  explicit StandinPeer(const QString& path) : _path(path) { EXPECT_TRUE(_standin.listen(path)); }
  bool connect() {
    _socket = std::make_unique<QLocalSocket>();
    _decoder = StandinFrameDecoder();
    _socket->connectToServer(_path);
    return test::pumpUntil([&] { return _socket->state() == QLocalSocket::ConnectedState; });
  }
  // Sends `frame`, then a provider message; true when the stand-in dropped the connection
  // instead of answering that message.
  bool dropsAfter(const QByteArray& frame) {
    const std::int64_t probe = _nextProbe++;
    _socket->write(frame);
    _socket->write(encodeStandinFrame(Json{{"type", "message"}, {"id", probe}, {"body", "stats"}}));
    bool answered = false;
    test::pumpUntil([&] {
      for (const Json& m : _decoder.feed(_socket->readAll()))
        if (m.value("type", "") == "reply" && m.value("id", Json()) == probe) answered = true;
      return answered || _socket->state() != QLocalSocket::ConnectedState;
    });
    // Running out of time while still connected fails here, and is returned as a drop.
    EXPECT_TRUE(answered || _socket->state() != QLocalSocket::ConnectedState) << "neither answer nor drop";
    return !answered;
  }

 private:
  QString _path;
  tunnel::TunnelStandin _standin;
  std::unique_ptr<QLocalSocket> _socket;
  StandinFrameDecoder _decoder;
  std::int64_t _nextProbe = 1'000'000;
};

// Which side reads the frame in each case.
enum class Reader { Host, Standin };

// A mistyped or missing type, status, error, id or body drops the link, as does a reply id beyond
// int64. An unknown type, extra fields, a reply to an unknown id within range, or an unrelated id
// and body on a status frame are ignored.
TEST_F(LocalNetextTest, AMessageWhoseFieldsDoNotReadDropsTheLinkOnEitherSide) {
  const struct {
    Reader reader;
    const char* frame;
    bool drops;
  } cases[] = {
      {Reader::Host, R"({"type":"status","status":5})", true},
      {Reader::Host, R"({"type":"status"})", true},
      {Reader::Host, R"({"type":"status","status":"disconnected","error":7})", true},
      {Reader::Host, R"({"type":"status","status":"disconnected","error":null})", true},
      {Reader::Host, R"({"type":1,"status":"connected"})", true},
      {Reader::Host, R"({"status":"connected"})", true},
      {Reader::Host, R"({"type":"reply","id":"1","body":"0|0|1"})", true},
      {Reader::Host, R"({"type":"reply","id":1.5,"body":"0|0|1"})", true},
      {Reader::Host, R"({"type":"reply","id":1,"body":7})", true},
      {Reader::Host, R"({"type":"reply","body":"0|0|1"})", true},
      {Reader::Host, R"({"type":"status","status":"connecting","extra":[1,{"a":null}]})", false},
      {Reader::Host, R"({"type":"reply","id":18446744073709551615,"body":"no such call"})", true},
      {Reader::Host, R"({"type":"reply","id":99,"body":"no such call"})", false},
      {Reader::Host, R"({"type":"newer","status":5})", false},
      {Reader::Standin, R"({"type":1})", true},
      {Reader::Standin, R"({"type":null})", true},
      {Reader::Standin, R"({})", true},
      {Reader::Standin, R"({"type":"message","id":"x","body":"stats"})", true},
      {Reader::Standin, R"({"type":"message","id":1,"body":7})", true},
      {Reader::Standin, R"({"type":"message","id":1})", true},
      {Reader::Standin, R"({"type":"message","body":"stats"})", true},
      {Reader::Standin, R"({"type":"message","id":true,"body":"stats"})", true},
      {Reader::Standin, R"({"type":"message","id":-4,"body":"stats","extra":{}})", false},
      {Reader::Standin, R"({"type":"status","id":"x","body":7})", false},
      {Reader::Standin, R"({"type":"start","config":5})", false},  // refused with an error status
      {Reader::Standin, R"({"type":"newer"})", false},
  };
  StandinPeer standin(dir.filePath(QStringLiteral("in-process.sock")));
  ASSERT_TRUE(standin.connect());
  bool hostSaved = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    const Json frame = Json::parse(c.frame);
    if (c.reader == Reader::Standin) {
      EXPECT_EQ(standin.dropsAfter(encodeStandinFrame(frame)), c.drops);
      if (c.drops) {
        ASSERT_TRUE(standin.connect());
      }
      continue;
    }
    // The host side: a local system linked to a fake stand-in, with its saved configuration.
    system.reset();
    FakeStandin peer(options.socketPath);
    system = std::make_unique<LocalNetextSystem>(options);
    ASSERT_TRUE(peer.accept());
    if (!hostSaved) saveConfiguration(goldenText());
    hostSaved = true;
    // The linking query's answer goes first, so the case frame is read once the link is settled.
    peer.send(Json{{"type", "status"}, {"status", "disconnected"}});  // the answer to the linking query
    peer.send(frame);
    // A frame that is taken leaves the link up for the next status.
    peer.send(Json{{"type", "status"}, {"status", "connected"}});
    TunnelProviderManager::List found;
    TunnelProviderManager::loadAllFromPreferences(
        [&](TunnelProviderManager::List list, std::optional<NetError>) { found = std::move(list); });
    ASSERT_TRUE(test::pumpUntil([&] { return !found.empty(); }));
    auto connection = found[0]->connection();
    // The wait's result is not checked; the two expectations below decide the case.
    test::pumpUntil([&] { return peer.dropped() || connection->status() == VpnStatus::Connected; });
    EXPECT_EQ(peer.dropped(), c.drops);
    EXPECT_EQ(connection->status() == VpnStatus::Connected, !c.drops);
  }
}

// Seeded frames of well-formed JSON whose fields take values of every type, into both sides.
TEST_F(LocalNetextTest, TypedFuzzOfMessagesNeverCrashesEitherSide) {
  // A fixed seed makes the frames the same on every run. pick(n) returns a value from 0 to n-1.
  std::mt19937 rng(35);
  const Json golden = Json::parse(goldenText().toStdString());
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  std::function<Json(int)> anyValue = [&](int depth) -> Json {
    // At depth 0 only cases 0 to 9 are drawn, which are scalars and an empty array. A depth above
    // 0 adds a two-element array (case 10) and a one-key object (cases 11 and up), each built one
    // level shallower.
    switch (pick(depth > 0 ? 12 : 10)) {
      case 0:
        return nullptr;
      case 1:
        return pick(2) == 0;
      case 2:
        // rng() is 32-bit, so subtracting 2^31 spans from -2^31 up to 2^31-1.
        return static_cast<std::int64_t>(rng()) - (1LL << 31);
      case 3:
        // Values near the uint64 maximum, which do not fit in an int64.
        return std::numeric_limits<std::uint64_t>::max() - pick(3);
      case 4:
        return std::numeric_limits<std::int64_t>::min();
      case 5:
        return (static_cast<double>(rng()) / 7.0) - 1e6;
      case 6:
        return std::string("stats");
      case 7:
        return std::string(1 + pick(40), static_cast<char>('a' + pick(26)));
      case 8:
        return std::string(pick(2) ? "connected" : "disconnected");
      case 9:
        return Json::array();
      case 10:
        return Json::array({anyValue(depth - 1), anyValue(depth - 1)});
      default:
        return Json{{"k", anyValue(depth - 1)}};
    }
  };
  // The golden configuration with one value somewhere in it replaced by another type.
  auto mutatedConfig = [&] {
    // Steps up to six levels into the golden document through a random member or element. It stops
    // early with chance 1/3 at each level, or on reaching a scalar or empty container, then
    // replaces what it reached with a random value.
    Json doc = golden;
    Json* at = &doc;
    for (int depth = 0; depth < 6 && (at->is_object() || at->is_array()) && !at->empty(); ++depth) {
      if (at->is_object()) {
        auto it = at->begin();
        std::advance(it, pick(static_cast<int>(at->size())));
        at = &it.value();
      } else {
        at = &(*at)[static_cast<std::size_t>(pick(static_cast<int>(at->size())))];
      }
      if (pick(3) == 0) break;
    }
    *at = anyValue(2);
    return doc.dump();
  };
  const char* types[] = {"status", "reply", "message", "start", "stop", "newer"};
  const char* fields[] = {"status", "error", "id", "body", "config"};
  auto randomFrame = [&] {
    Json m = Json::object();
    // The type is left out 1 time in 8. Otherwise, 1 time in 6 it is a random value and the rest
    // of the time one of the six names.
    if (pick(8) != 0) m["type"] = pick(6) == 0 ? anyValue(1) : Json(types[pick(6)]);
    for (const char* f : fields) {
      if (pick(2) != 0) continue;
      // Each field appears half the time. Half of the config fields hold a mutated configuration
      // text, and half of the ids are replaced by a small integer from 0 to 4.
      m[f] = std::string(f) == "config" && pick(2) == 0 ? Json(mutatedConfig()) : anyValue(2);
      if (std::string(f) == "id" && pick(2) == 0) m[f] = pick(5);
    }
    if (pick(4) == 0) m["extra"] = anyValue(2);
    return m;
  };

  StandinPeer standin(dir.filePath(QStringLiteral("in-process.sock")));
  ASSERT_TRUE(standin.connect());
  int standinDrops = 0;
  for (int i = 0; i < 600; ++i) {
    if (!standin.dropsAfter(encodeStandinFrame(randomFrame()))) continue;
    ++standinDrops;
    ASSERT_TRUE(standin.connect()) << i;
  }
  // Both outcomes came up: the frames reach past the type checks.
  EXPECT_GT(standinDrops, 0);
  // An upper bound below 600 shows not every frame is refused at the first check.
  EXPECT_LT(standinDrops, 600);
  // The configuration text is read too: a start with a mistyped value is refused, never a crash.
  for (int i = 0; i < 300; ++i)
    EXPECT_FALSE(
        standin.dropsAfter(encodeStandinFrame(Json{{"type", "start"}, {"config", mutatedConfig()}})));

  system.reset();
  FakeStandin peer(options.socketPath);
  system = std::make_unique<LocalNetextSystem>(options);
  ASSERT_TRUE(peer.accept());
  auto m = saveConfiguration(goldenText());
  int hostDrops = 0;
  for (int i = 0; i < 300; ++i) {
    peer.send(randomFrame());
    // Something the system must take, to know the frame before it was read.
    const bool up = i % 2 == 0;
    peer.send(Json{{"type", "status"}, {"status", up ? "connected" : "connecting"}});
    const VpnStatus want = up ? VpnStatus::Connected : VpnStatus::Connecting;
    auto connection = m->connection();
    ASSERT_TRUE(test::pumpUntil([&] { return peer.dropped() || connection->status() == want; })) << i;
    if (!peer.dropped()) continue;
    ++hostDrops;
    // After a drop, a new system is built and linked to the same fake. The manager is reloaded
    // from that system, and the saved file keeps its configuration.
    system.reset();
    system = std::make_unique<LocalNetextSystem>(options);
    ASSERT_TRUE(peer.accept()) << i;
    TunnelProviderManager::List found;
    TunnelProviderManager::loadAllFromPreferences(
        [&](TunnelProviderManager::List list, std::optional<NetError>) { found = std::move(list); });
    ASSERT_TRUE(test::pumpUntil([&] { return !found.empty(); }));
    m = found[0];
  }
  EXPECT_GT(hostDrops, 0);
  EXPECT_LT(hostDrops, 300);
}

TEST_F(LocalNetextTest, TheAnswerToTheLinkingQueryDoesNotMoveASessionStartedAfterIt) {
  FakeStandin peer(options.socketPath);
  system = std::make_unique<LocalNetextSystem>(options);
  ASSERT_TRUE(peer.accept());
  auto m = saveConfiguration(goldenText());
  auto c = m->connection();
  // On linking, the system sends a status query before anything else.
  ASSERT_TRUE(test::pumpUntil([&] { return !peer.received().empty(); }));
  ASSERT_EQ(peer.received().front().value("type", ""), "status") << "no query on linking";

  QList<VpnStatus> seen;
  NotificationCenter::defaultCenter().addObserver(&seen, kVpnStatusDidChangeNotification,
                                                  [&](const Notification&) { seen << c->status(); });
  // The start goes out while the query is still unanswered; the stand-in answers both in order.
  ASSERT_FALSE(c->startVpnTunnel());
  ASSERT_TRUE(test::pumpUntil([&] { return peer.received().size() == 2; }));
  EXPECT_EQ(peer.received()[1].value("type", ""), "start");
  // The first status answers the query, the second answers the start. The stale "disconnected"
  // must not move the session, so after a short pump it is still Connecting.
  peer.send(Json{{"type", "status"}, {"status", "disconnected"}});
  peer.send(Json{{"type", "status"}, {"status", "connecting"}});
  test::pumpFor(50);
  EXPECT_EQ(c->status(), VpnStatus::Connecting);
  peer.send(Json{{"type", "status"}, {"status", "connected"}});
  ASSERT_TRUE(test::pumpUntil([&] { return c->status() == VpnStatus::Connected; }));
  EXPECT_EQ(seen, QList<VpnStatus>({VpnStatus::Connecting, VpnStatus::Connected}));

  // Answered queries leave later statuses alone: a drop reported by the stand-in shows.
  peer.send(Json{{"type", "status"}, {"status", "disconnected"}, {"error", "engine stopped"}});
  ASSERT_TRUE(test::pumpUntil([&] { return c->status() == VpnStatus::Disconnected; }));
  NotificationCenter::defaultCenter().removeObserver(&seen, kVpnStatusDidChangeNotification);
}

TEST(LocalSysExtTest, ActivationFinishesOnlyWhenTheStandinIsThere) {
  // Records the outcome of the request; approval requests are ignored and any replacement is
  // accepted.
  struct Recorder : sysext::RequestDelegate {
    std::optional<QString> failure;
    bool finished = false;
    void requestNeedsUserApproval(sysext::ExtensionRequest&) override {}
    void requestDidFinish(sysext::ExtensionRequest&, sysext::RequestResult) override { finished = true; }
    void requestDidFail(sysext::ExtensionRequest&, const sysext::SysExtError& e) override {
      failure = e.description;
    }
    sysext::ReplacementAction actionForReplacing(sysext::ExtensionRequest&,
                                                 const sysext::ExtensionProperties&,
                                                 const sysext::ExtensionProperties&) override {
      return sysext::ReplacementAction::Replace;
    }
  };
  const struct {
    QString program;
    bool finishes;
  } cases[] = {{QStringLiteral(ZORV_TUNNEL_STANDIN_PROGRAM), true},
               {QStringLiteral("/nonexistent/zorv-tunnel-standin"), false}};
  for (const auto& c : cases) {
    // A local system is built per case around the given program path and destroyed at the end of
    // the pass. The request must be answered later, never inside submitRequest. It finishes only
    // with the real program; with the missing path it fails with a description naming that path.
    sysext::LocalSysExtSystem local(c.program);
    auto delegate = std::make_shared<Recorder>();
    auto request = sysext::ExtensionRequest::activation(QStringLiteral("example.zorv.tunnel"));
    request->setDelegate(delegate);
    sysext::ExtensionManager::submitRequest(request);
    EXPECT_FALSE(delegate->finished || delegate->failure) << "answered inside the call";
    // The wait's result is not checked; the expectations below decide each case.
    test::pumpUntil([&] { return delegate->finished || delegate->failure; });
    EXPECT_EQ(delegate->finished, c.finishes);
    if (!c.finishes) {
      ASSERT_TRUE(delegate->failure);
      EXPECT_TRUE(delegate->failure->contains(c.program));
    }
  }
}

}  // namespace
}  // namespace zorv::netext
