#include "platform/core/virtual_clock.h"
#include "platform/netext/standin_link.h"
#include "platform/tunnel-extension/tunnel_standin.h"

#include "support/net_test_util.h"
#include "support/test_certs.h"

#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtEndian>
#include <gtest/gtest.h>

namespace zorv {
namespace {

using netext::encodeStandinFrame;
using netext::StandinFrameDecoder;
using test::pumpUntil;

QByteArray goldenConfig() {
  QFile f(test::testDataPath(QStringLiteral("engine/plain_reality.json")));
  EXPECT_TRUE(f.open(QIODevice::ReadOnly));
  return QByteArray::fromStdString(Json::parse(f.readAll().toStdString()).dump());
}

TEST(StandinConfigCheck, NamesThePointerAndTheProblemNeverTheValue) {
  const Json golden = Json::parse(goldenConfig().toStdString());
  Json badFingerprint = golden;
  badFingerprint["outbounds"][0]["tls"]["utls"]["fingerprint"] = "secret-fp-0001";
  Json unknownTag = golden;
  unknownTag["route"]["final"] = "secret-tag-0002";
  Json wrongType = golden;
  wrongType["outbounds"][0]["server_port"] = "secret-port-0003";
  const struct {
    const char* name;
    QByteArray text;
    const char* error;  // nullptr: accepted
    const char* secret;
  } cases[] = {
      {"golden", goldenConfig(), nullptr, nullptr},
      {"not UTF-8", QByteArray("{\"log\":\"\xff\"}"), "not UTF-8", nullptr},
      {"not JSON", "{\"log\":", "not JSON", nullptr},
      {"not an object", "[1,2]", "not a JSON object", nullptr},
      {"value outside its set", QByteArray::fromStdString(badFingerprint.dump()),
       "/outbounds/0/tls/utls/fingerprint", "secret-fp-0001"},
      {"dangling tag", QByteArray::fromStdString(unknownTag.dump()), "/route/final", "secret-tag-0002"},
      {"wrong type", QByteArray::fromStdString(wrongType.dump()), "/outbounds/0/server_port",
       "secret-port-0003"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<QString> error = tunnel::TunnelStandin::checkConfiguration(c.text);
    if (!c.error) {
      EXPECT_FALSE(error) << error->toStdString();
      continue;
    }
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->contains(QString::fromLatin1(c.error))) << error->toStdString();
    if (c.secret) {
      EXPECT_FALSE(error->contains(QString::fromLatin1(c.secret))) << error->toStdString();
    }
  }
}

TEST(StandinFrames, ReassembleAcrossReadsAndFailOnBadFrames) {
  const QByteArray two = encodeStandinFrame(Json{{"type", "status"}}) + encodeStandinFrame(Json{{"n", 2}});
  StandinFrameDecoder byteByByte;
  std::vector<Json> got;
  for (char b : two)
    for (Json& m : byteByByte.feed(QByteArray(1, b))) got.push_back(std::move(m));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1]["n"], 2);

  QByteArray oversize(4, '\0');
  qToBigEndian(netext::kMaxStandinFrameBytes + 1, oversize.data());
  const struct {
    const char* name;
    QByteArray bytes;
  } bad[] = {
      {"over the cap", oversize},
      {"not JSON", QByteArray::fromHex("00000002") + "{x"},
      {"not an object", QByteArray::fromHex("00000003") + "[1]"},
  };
  for (const auto& c : bad) {
    StandinFrameDecoder d;
    EXPECT_TRUE(d.feed(c.bytes + two).empty()) << c.name;
    EXPECT_TRUE(d.failed()) << c.name;
    EXPECT_TRUE(d.feed(two).empty()) << c.name << ": a failed decoder took more frames";
  }
}

TEST(StandinFrames, RandomAndTruncatedBytesNeverCrash) {
  QRandomGenerator rng(25);
  const QByteArray valid = encodeStandinFrame(Json{{"type", "reply"}, {"id", 7}, {"body", "0|0|1"}});
  for (int i = 0; i < 3000; ++i) {
    QByteArray bytes;
    if (i % 3 == 0) {
      bytes = valid.left(rng.bounded(valid.size() + 1));
    } else {
      bytes.resize(rng.bounded(64));
      for (auto& b : bytes) b = static_cast<char>(rng.bounded(256));
      if (i % 3 == 1 && bytes.size() >= 4) bytes[0] = bytes[1] = 0;  // plausible small lengths
    }
    StandinFrameDecoder d;
    for (const Json& m : d.feed(bytes)) EXPECT_TRUE(m.is_object());
  }
}

// The stand-in in this process, spoken to over a real local socket; its timers run on the
// virtual clock.
class StandinSession : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    path = dir.filePath(QStringLiteral("t.sock"));
    ASSERT_TRUE(standin.listen(path));
    client.connectToServer(path);
    ASSERT_TRUE(pumpUntil([&] { return client.state() == QLocalSocket::ConnectedState; }));
    QObject::connect(&standin, &tunnel::TunnelStandin::finished, [this] { ++finished; });
  }

  Json next() {
    pumpUntil([&] {
      for (Json& m : decoder.feed(client.readAll())) inbox.push_back(std::move(m));
      return !inbox.empty();
    });
    if (inbox.empty()) return Json();
    Json m = inbox.front();
    inbox.erase(inbox.begin());
    return m;
  }
  QString ask(const char* word, int id) {
    client.write(encodeStandinFrame(Json{{"type", "message"}, {"id", id}, {"body", word}}));
    const Json r = next();
    EXPECT_EQ(r.value("id", -1), id);
    return QString::fromStdString(r.value("body", std::string("<none>")));
  }

  ScopedVirtualClock time;
  QTemporaryDir dir;
  QString path;
  tunnel::TunnelStandin standin;
  QLocalSocket client;
  StandinFrameDecoder decoder;
  std::vector<Json> inbox;
  int finished = 0;
};

TEST_F(StandinSession, GoldenStartConnectsAndAnswersWithoutTheText) {
  const QByteArray config = goldenConfig();
  client.write(encodeStandinFrame(Json{{"type", "start"}, {"config", config.toStdString()}}));
  EXPECT_EQ(next()["status"], "connecting");
  EXPECT_EQ(next()["status"], "connected");
  EXPECT_EQ(ask("stats", 1), QStringLiteral("0|0|0"));
  time.clock.advance(65'000);
  EXPECT_EQ(ask("stats", 2), QStringLiteral("0|0|65"));
  EXPECT_EQ(ask("selfheal", 3), QString());
  const QString logs = ask("logs", 4);
  EXPECT_TRUE(logs.contains(QStringLiteral("accepted"))) << logs.toStdString();
  EXPECT_FALSE(logs.contains(QStringLiteral("0b1c2d3e"))) << "the log holds the configuration";
  EXPECT_EQ(finished, 0) << "a running session ended on the idle timer";

  client.write(encodeStandinFrame(Json{{"type", "stop"}}));
  EXPECT_EQ(next()["status"], "disconnected");
  EXPECT_EQ(finished, 1);
}

TEST_F(StandinSession, InvalidTextDisconnectsWithThePointerAndIdlesOut) {
  client.write(
      encodeStandinFrame(Json{{"type", "start"}, {"config", R"({"log":{"level":"secret-level-1"}})"}}));
  EXPECT_EQ(next()["status"], "connecting");
  const Json down = next();
  EXPECT_EQ(down["status"], "disconnected");
  const QString error = QString::fromStdString(down.value("error", std::string()));
  EXPECT_TRUE(error.contains(QStringLiteral("/log/level"))) << error.toStdString();
  EXPECT_FALSE(error.contains(QStringLiteral("secret-level-1")));
  EXPECT_FALSE(ask("logs", 1).contains(QStringLiteral("secret-level-1")));
  time.clock.advance(tunnel::TunnelStandin::kIdleExitMs - 1);
  EXPECT_EQ(finished, 0);
  time.clock.advance(1);
  EXPECT_EQ(finished, 1);
}

TEST_F(StandinSession, NoSessionWithinTenSecondsEnds) {
  time.clock.advance(tunnel::TunnelStandin::kIdleExitMs - 1);
  EXPECT_EQ(finished, 0);
  time.clock.advance(1);
  EXPECT_EQ(finished, 1);
}

TEST_F(StandinSession, ABadFrameDropsThatConnectionOnly) {
  client.write(QByteArray::fromHex("7fffffff") + "junk");
  ASSERT_TRUE(pumpUntil([&] { return client.state() == QLocalSocket::UnconnectedState; }));
  QLocalSocket again;
  again.connectToServer(path);
  ASSERT_TRUE(pumpUntil([&] { return again.state() == QLocalSocket::ConnectedState; }));
  again.write(encodeStandinFrame(Json{{"type", "status"}}));
  StandinFrameDecoder d;
  std::vector<Json> got;
  ASSERT_TRUE(pumpUntil([&] {
    for (Json& m : d.feed(again.readAll())) got.push_back(std::move(m));
    return !got.empty();
  }));
  EXPECT_EQ(got[0]["status"], "disconnected");
}

// One link to a stand-in program, spoken to frame by frame.
struct StandinLink {
  explicit StandinLink(const QString& path) {
    socket.connectToServer(path);
    pumpUntil([&] { return socket.state() == QLocalSocket::ConnectedState; });
  }
  // The next status the stand-in sends after `message`.
  std::string statusAfter(const Json& message) {
    socket.write(encodeStandinFrame(message));
    std::string status;
    pumpUntil([&] {
      for (const Json& m : decoder.feed(socket.readAll()))
        if (m.value("type", "") == "status") status = m.value("status", "");
      return !status.empty();
    });
    return status;
  }
  QLocalSocket socket;
  StandinFrameDecoder decoder;
};

// A stand-in started by hand on the socket of one still running takes the path over. When the
// first one ends, the socket and the pid file are the second one's, and they must stay.
TEST(StandinProgram, AStandinThatEndsLeavesTheSocketAndPidFileOfTheOneThatTookItsPlace) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("t.sock"));
  auto pidFile = [&] {
    QFile f(path + QStringLiteral(".pid"));
    return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed().toLongLong() : 0;
  };
  auto launch = [&](QProcess& p) {
    p.start(QStringLiteral(ZORV_TUNNEL_STANDIN_PROGRAM), {QStringLiteral("--socket"), path});
    return p.waitForStarted(5000) && pumpUntil([&] { return pidFile() == p.processId(); });
  };
  QProcess first, second;
  ASSERT_TRUE(launch(first));
  StandinLink toFirst(path);
  ASSERT_EQ(toFirst.statusAfter(Json{{"type", "status"}}), "disconnected");

  ASSERT_TRUE(launch(second));
  StandinLink toSecond(path);
  toSecond.statusAfter(Json{{"type", "start"}, {"config", goldenConfig().toStdString()}});
  ASSERT_TRUE(pumpUntil([&] {
    return StandinLink(path).statusAfter(Json{{"type", "status"}}) == "connected";
  }));

  ASSERT_EQ(toFirst.statusAfter(Json{{"type", "stop"}}), "disconnected");
  ASSERT_TRUE(first.waitForFinished(5000));
  EXPECT_EQ(pidFile(), second.processId()) << "the pid file of the running stand-in is gone";
  EXPECT_EQ(StandinLink(path).statusAfter(Json{{"type", "status"}}), "connected")
      << "the running stand-in can no longer be reached";

  // Its own socket and pid file go with it.
  ASSERT_EQ(toSecond.statusAfter(Json{{"type", "stop"}}), "disconnected");
  ASSERT_TRUE(second.waitForFinished(5000));
  EXPECT_FALSE(QFile::exists(path));
  EXPECT_FALSE(QFile::exists(path + QStringLiteral(".pid")));
}

}  // namespace
}  // namespace zorv
