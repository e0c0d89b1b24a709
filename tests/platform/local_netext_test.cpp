#include "platform/core/virtual_clock.h"
#include "platform/netext/local_netext_system.h"
#include "platform/netext/tunnel_provider_manager.h"
#include "platform/sysext/local_sysext_system.h"

#include "support/net_test_util.h"
#include "support/process_wait.h"
#include "support/test_certs.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace zorv::netext {
namespace {

QString goldenText() {
  QFile f(test::testDataPath(QStringLiteral("engine/plain_reality.json")));
  EXPECT_TRUE(f.open(QIODevice::ReadOnly));
  return QString::fromStdString(Json::parse(f.readAll().toStdString()).dump());
}

// The local system against the real zorv-tunnel-standin. Process I/O is real waiting, bounded;
// the system's own retry timers run on the virtual clock, moved along while waiting.
class LocalNetextTest : public testing::Test {
 protected:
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
  static bool processAlive(qint64 pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0; }

  bool waitFor(const std::function<bool()>& done) { return test::waitWithClock(time.clock, done); }

  // A saved tunnel-provider configuration carrying `text`, as the host saves one.
  std::shared_ptr<TunnelProviderManager> saveConfiguration(const QString& text, bool onDemand = false) {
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

  QString ask(const std::shared_ptr<TunnelProviderManager>& m, const char* word) {
    auto session = std::dynamic_pointer_cast<TunnelProviderSession>(m->connection());
    std::optional<std::optional<QByteArray>> reply;
    EXPECT_FALSE(session->sendProviderMessage(word, [&](std::optional<QByteArray> r) { reply = r; }));
    EXPECT_TRUE(waitFor([&] { return reply.has_value(); }));
    return reply && *reply ? QString::fromUtf8(**reply) : QStringLiteral("<none>");
  }

  std::optional<NetError> lastError(const std::shared_ptr<TunnelProviderManager>& m) {
    std::optional<std::optional<NetError>> out;
    m->connection()->fetchLastDisconnectError([&](std::optional<NetError> e) { out = e; });
    EXPECT_TRUE(waitFor([&] { return out.has_value(); }));
    return out ? *out : std::nullopt;
  }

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
  NotificationCenter::defaultCenter().addObserver(&seen, kVpnStatusDidChangeNotification,
                                                  [&](const Notification&) { seen << c->status(); });
  ASSERT_FALSE(c->startVpnTunnel());
  ASSERT_TRUE(waitFor([&] { return c->status() == VpnStatus::Connected; }));
  EXPECT_EQ(seen.first(), VpnStatus::Connecting);
  NotificationCenter::defaultCenter().removeObserver(&seen, kVpnStatusDidChangeNotification);

  EXPECT_TRUE(ask(m, "stats").startsWith(QStringLiteral("0|0|")));
  EXPECT_EQ(ask(m, "selfheal"), QString());
  const QString logs = ask(m, "logs");
  EXPECT_TRUE(logs.contains(QStringLiteral("accepted"))) << logs.toStdString();
  EXPECT_FALSE(logs.contains(QStringLiteral("0b1c2d3e")));

  const qint64 pid = standinPid();
  ASSERT_TRUE(processAlive(pid));
  c->stopVpnTunnel();
  ASSERT_TRUE(waitFor([&] { return c->status() == VpnStatus::Disconnected; }));
  EXPECT_FALSE(lastError(m));
  EXPECT_TRUE(waitFor([&] { return !processAlive(pid); })) << "the stand-in outlived its stop";
}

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
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(options.configurationsFile).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  system.reset();

  QFile f(options.configurationsFile);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write("{\"configurations\": [");
  f.close();
  system = std::make_unique<LocalNetextSystem>(options);
  EXPECT_TRUE(QFileInfo::exists(options.configurationsFile + QStringLiteral(".corrupt")));
  bool loaded = false;
  TunnelProviderManager::loadAllFromPreferences(
      [&](TunnelProviderManager::List list, std::optional<NetError>) {
        EXPECT_TRUE(list.empty());
        loaded = true;
      });
  EXPECT_TRUE(waitFor([&] { return loaded; }));
  // The next save writes a fresh file.
  saveConfiguration(goldenText());
  EXPECT_TRUE(QFileInfo::exists(options.configurationsFile));
}

TEST(LocalSysExtTest, ActivationFinishesOnlyWhenTheStandinIsThere) {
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
    sysext::LocalSysExtSystem local(c.program);
    auto delegate = std::make_shared<Recorder>();
    auto request = sysext::ExtensionRequest::activation(QStringLiteral("example.zorv.tunnel"));
    request->setDelegate(delegate);
    sysext::ExtensionManager::submitRequest(request);
    EXPECT_FALSE(delegate->finished || delegate->failure) << "answered inside the call";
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
