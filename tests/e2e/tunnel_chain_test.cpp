#include "host/host_ids.h"
#include "host/tunnel_channel.h"
#include "platform/core/http_client.h"
#include "platform/core/network_policy.h"
#include "platform/core/virtual_clock.h"
#include "platform/engine/in_process_messenger.h"
#include "platform/engine/method_channel.h"
#include "platform/netext/local_netext_system.h"
#include "platform/sysext/local_sysext_system.h"
#include "tools/service-sim/service_sim.h"

#include "support/net_test_util.h"
#include "support/process_wait.h"
#include "support/test_certs.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <csignal>
#include <gtest/gtest.h>

namespace zorv {
namespace {

// The App's calls through the host's tunnel channel, the local VPN system, the real stand-in
// process, with the simulator answering the network. Process I/O is bounded real waiting;
// the host's timers run on the virtual clock, moved along no faster than real time.
class TunnelChainTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    netext::LocalNetextSystem::Options o;
    // The configuration store and the socket live in the temporary directory, so tests share no
    // files.
    o.configurationsFile = dir.filePath(QStringLiteral("vpn-configurations.json"));
    o.socketPath = dir.filePath(QStringLiteral("t.sock"));
    o.standinProgram = QStringLiteral(ZORV_TUNNEL_STANDIN_PROGRAM);
    vpn = std::make_unique<netext::LocalNetextSystem>(o);
    // The channel has to be registered on the host end before the app side invokes anything.
    channel.registerWith(pipe.host());
    sim = std::make_unique<sim::ServiceSimulator>(sim::ServiceSimulator::Options{
        test::testServerCertificate(), test::testServerKey(), [](const QString&) {}});
    for (const NetMapping& m : NetworkPolicy::parseMap(sim->netMap()))
      networkPolicy().addMapping(m.host, m.port, m.target, m.targetPort);
  }
  void TearDown() override {
    networkPolicy().resetForTesting();
    QFile pid(dir.filePath(QStringLiteral("t.sock.pid")));
    if (pid.open(QIODevice::ReadOnly))
      ::kill(static_cast<pid_t>(pid.readAll().trimmed().toLongLong()), SIGKILL);
  }

  // Runs a task while the virtual clock moves. An error from the task is rethrown so a refused
  // call fails the test, and a missing value comes back as T{}.
  template <typename T>
  T await(QCoro::Task<T> task) {
    auto started = test::start(std::move(task));
    EXPECT_TRUE(waitFor([&] { return started->done; }));
    if (started->error) std::rethrow_exception(started->error);
    return started->value.value_or(T{});
  }
  bool waitFor(const std::function<bool()>& done) { return test::waitWithClock(time.clock, done); }
  ChannelValue call(const char* method, ChannelValue arguments = {}) {
    return await(app.invokeMethod(QString::fromLatin1(method), std::move(arguments)));
  }

  // Members are built in this order, so the clock and the trusted CA exist before the VPN system,
  // the channel and the simulator that rely on them.
  ScopedVirtualClock time;
  test::ScopedTrustTestCa trust;
  QTemporaryDir dir;
  std::unique_ptr<netext::LocalNetextSystem> vpn;
  sysext::LocalSysExtSystem extensions{QStringLiteral(ZORV_TUNNEL_STANDIN_PROGRAM)};
  InProcessMessenger pipe;
  host::TunnelChannel channel;
  MethodChannel app{pipe.app(), host::kMethodChannelName};
  std::unique_ptr<sim::ServiceSimulator> sim;
};

TEST_F(TunnelChainTest, StartStatusStatsStop) {
  QFile golden(test::testDataPath(QStringLiteral("engine/plain_reality.json")));
  ASSERT_TRUE(golden.open(QIODevice::ReadOnly));
  // Parsing and dumping sends the golden configuration as compact JSON text.
  const QString config = QString::fromStdString(Json::parse(golden.readAll().toStdString()).dump());

  EXPECT_EQ(call("status"), ChannelValue("disconnected"));
  // A refused start would throw here.
  call("start", ChannelMap{{"config", config}, {"serverAddress", "tunnel.zorv.example"}});
  // Connecting is asynchronous, so status is polled until it reports connected.
  ASSERT_TRUE(waitFor([&] { return call("status") == ChannelValue("connected"); }));

  const ChannelValue stats = call("stats");
  ASSERT_TRUE(stats.isMap()) << "stats answered null";
  // rx and tx come back as strings, "0" on a fresh tunnel.
  EXPECT_EQ(*stats.find(QStringLiteral("rx")), ChannelValue("0"));
  EXPECT_EQ(*stats.find(QStringLiteral("tx")), ChannelValue("0"));
  const ChannelValue logs = call("logs");
  ASSERT_TRUE(logs.isString());
  EXPECT_FALSE(logs.asString()->contains(QStringLiteral("0b1c2d3e"))) << "the engine text reached the logs";

  // What the tunnel probe asks while the tunnel is up, answered by the simulator.
  HttpClient client;
  // Sent while the tunnel is up, and answered by the simulator through the policy mapping.
  EXPECT_EQ(await(client.get(QUrl(QStringLiteral("https://1.1.1.1/generate_204")))).status, 204);

  call("stop");
  EXPECT_TRUE(waitFor([&] { return call("status") == ChannelValue("disconnected"); }));
}

}  // namespace
}  // namespace zorv
