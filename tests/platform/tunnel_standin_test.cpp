#include "platform/core/virtual_clock.h"
#include "platform/netext/standin_link.h"
#include "platform/tunnel-extension/tunnel_standin.h"

#include "support/net_test_util.h"
#include "support/test_certs.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <QtEndian>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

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
  // Starts a session with the golden configuration; true once the stand-in reports it up.
  bool startSession() {
    socket.write(encodeStandinFrame(Json{{"type", "start"}, {"config", goldenConfig().toStdString()}}));
    bool up = false;
    pumpUntil([&] {
      for (const Json& m : decoder.feed(socket.readAll()))
        if (m.value("type", "") == "status" && m.value("status", "") == "connected") up = true;
      return up;
    });
    return up;
  }
  // The stand-in's answer to the provider message `word`.
  QString reply(const char* word) {
    static int nextId = 1;
    const int id = nextId++;
    socket.write(encodeStandinFrame(Json{{"type", "message"}, {"id", id}, {"body", word}}));
    std::optional<std::string> body;
    pumpUntil([&] {
      for (const Json& m : decoder.feed(socket.readAll()))
        if (m.value("type", "") == "reply" && m.value("id", -1) == id) body = m.value("body", "");
      return body.has_value();
    });
    return QString::fromStdString(body.value_or("<none>"));
  }
  QLocalSocket socket;
  StandinFrameDecoder decoder;
};

// A folder of its own for each test that runs the stand-in program, and what it finds there.
struct StandinFolder {
  StandinFolder() { EXPECT_TRUE(dir.isValid()); }
  qint64 pidInFile() const {
    QFile f(path + QStringLiteral(".pid"));
    return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed().toLongLong() : 0;
  }
  // The socket file's inode, 0 when there is none.
  ino_t socketInode() const {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISSOCK(st.st_mode) ? st.st_ino : 0;
  }
  void start(QProcess& p) const {
    p.start(QStringLiteral(ZORV_TUNNEL_STANDIN_PROGRAM), {QStringLiteral("--socket"), path});
  }
  // Starts the program and waits until it listens and its pid file names it.
  bool launch(QProcess& p) const {
    start(p);
    return p.waitForStarted(5000) && pumpUntil([&] { return pidInFile() == p.processId(); });
  }
  QTemporaryDir dir;
  QString path = dir.filePath(QStringLiteral("t.sock"));
};

// Ends a program still running at the end of a test.
struct KillAtEnd {
  ~KillAtEnd() {
    for (QProcess* p : processes)
      if (p->state() != QProcess::NotRunning) {
        p->kill();
        p->waitForFinished(5000);
      }
  }
  std::vector<QProcess*> processes;
};

// Waits for a program told to stop to end. The reply to the stop comes just before the end, so
// the test may have seen the end already while it waited for that reply.
bool endsAfterItsStop(QProcess& p) {
  return p.state() == QProcess::NotRunning || p.waitForFinished(5000);
}

// A stand-in started while another one answers on its socket leaves that one's socket and pid
// file alone and exits at once; the running one goes on serving its host on the same link.
TEST(StandinProgram, ASecondStandinLeavesARunningOneAloneAndExitsAtOnce) {
  StandinFolder folder;
  QProcess first, second;
  KillAtEnd end{{&first, &second}};
  ASSERT_TRUE(folder.launch(first));
  StandinLink host(folder.path);
  ASSERT_TRUE(host.startSession());
  const ino_t socket = folder.socketInode();
  ASSERT_NE(socket, 0u);

  QElapsedTimer took;
  took.start();
  folder.start(second);
  ASSERT_TRUE(second.waitForFinished(5000)) << "the second stand-in is still running";
  EXPECT_LT(took.elapsed(), 3000);
  EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.exitCode(), tunnel::TunnelStandin::kExitAnotherAnswers);
  const QString said = QString::fromLocal8Bit(second.readAllStandardError());
  EXPECT_TRUE(said.contains(QStringLiteral("another stand-in answers"))) << said.toStdString();

  EXPECT_EQ(folder.pidInFile(), first.processId());
  EXPECT_EQ(folder.socketInode(), socket) << "the running stand-in's socket was replaced";
  // The probe's connection came and went; the host's link is still the one served.
  EXPECT_EQ(host.reply("stats").section(QLatin1Char('|'), 0, 1), QStringLiteral("0|0"));
  EXPECT_EQ(host.statusAfter(Json{{"type", "status"}}), "connected");
  EXPECT_EQ(StandinLink(folder.path).statusAfter(Json{{"type", "status"}}), "connected");

  ASSERT_EQ(host.statusAfter(Json{{"type", "stop"}}), "disconnected");
  ASSERT_TRUE(endsAfterItsStop(first));
  EXPECT_FALSE(QFile::exists(folder.path));
  EXPECT_FALSE(QFile::exists(folder.path + QStringLiteral(".pid")));
}

// A stand-in program forked by the test, released with the others at one barrier.
struct Forked {
  pid_t pid = -1;
  std::optional<int> status;  // the wait status once it has ended
  // True once it has ended; reaps it.
  bool ended() {
    if (status) return true;
    int s = 0;
    if (::waitpid(pid, &s, WNOHANG) == pid) status = s;
    return status.has_value();
  }
  bool exitedWith(int code) const { return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code; }
  std::string how() const {
    if (!status) return "still running";
    if (WIFEXITED(*status)) return "exit code " + std::to_string(WEXITSTATUS(*status));
    return "signal " + std::to_string(WTERMSIG(*status));
  }
};

// Two stand-ins started at the same instant on one path: exactly one takes the path and serves;
// the other finds it answering and exits with code 3. The one that serves owns the socket and
// pid file, and takes both with it when it ends.
TEST(StandinProgram, OfTwoStartedAtTheSameInstantExactlyOneServes) {
  constexpr int kPairs = 300;
  // Pairs started at once, each pair in a folder of its own.
  constexpr int kBatch = 50;
  const QByteArray program = QByteArrayLiteral(ZORV_TUNNEL_STANDIN_PROGRAM);
  struct Pair {
    StandinFolder folder;
    QByteArray path = QFile::encodeName(folder.path);
    Forked standins[2];
    Forked* loser = nullptr;  // the first of the two to end
    Forked* survivor = nullptr;
    std::string wrong;  // what went wrong, if anything
    QString said(int i) const {
      QFile f(folder.dir.filePath(QStringLiteral("stderr-%1").arg(i)));
      return f.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(f.readAll()).trimmed() : QString();
    }
  };
  int bad = 0;
  std::string firstBad;
  for (int started = 0; started < kPairs; started += kBatch) {
    std::vector<std::unique_ptr<Pair>> pairs;
    // Whatever is left running at the end goes, whichever check failed.
    struct KillForkedAtEnd {
      std::vector<std::unique_ptr<Pair>>& pairs;
      ~KillForkedAtEnd() {
        for (auto& pair : pairs)
          for (Forked& s : pair->standins)
            if (s.pid > 0 && !s.ended()) {
              ::kill(s.pid, SIGKILL);
              ::waitpid(s.pid, nullptr, 0);
            }
      }
    } killAtEnd{pairs};
    int barrier[2];
    ASSERT_EQ(::pipe2(barrier, O_CLOEXEC), 0);
    for (int p = 0; p < kBatch; ++p) {
      pairs.push_back(std::make_unique<Pair>());
      Pair& pair = *pairs.back();
      char* argv[] = {const_cast<char*>(program.constData()), const_cast<char*>("--socket"),
                      const_cast<char*>(pair.path.constData()), nullptr};
      for (int i = 0; i < 2; ++i) {
        const QByteArray errPath =
            QFile::encodeName(pair.folder.dir.filePath(QStringLiteral("stderr-%1").arg(i)));
        const int err = ::open(errPath.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(err, 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
          // Only async-signal-safe calls between fork and exec.
          ::close(barrier[1]);
          char b;
          while (::read(barrier[0], &b, 1) < 0 && errno == EINTR) {
          }
          ::dup2(err, STDERR_FILENO);
          ::execv(argv[0], argv);
          ::_exit(127);
        }
        ::close(err);
        ASSERT_GT(pid, 0);
        pair.standins[i].pid = pid;
      }
    }
    // Every child waits for the end of the pipe; closing its last writer starts them all.
    ::close(barrier[0]);
    ::close(barrier[1]);

    // A loser finds the other answering and goes at once; two that both listen end only when
    // they idle out.
    ASSERT_TRUE(pumpUntil(
        [&] {
          bool all = true;
          for (auto& pair : pairs)
            for (int i = 0; i < 2 && !pair->loser; ++i)
              if (pair->standins[i].ended()) {
                pair->loser = &pair->standins[i];
                pair->survivor = &pair->standins[1 - i];
              }
          for (auto& pair : pairs) all = all && pair->loser;
          return all;
        },
        60'000))
        << "neither stand-in of a pair ended";
    for (auto& pair : pairs) {
      if (!pair->loser->exitedWith(tunnel::TunnelStandin::kExitAnotherAnswers)) {
        pair->wrong = "the first to end had " + pair->loser->how();
      } else if (pair->survivor->ended()) {
        pair->wrong = "the other one ended too, with " + pair->survivor->how();
      } else if (pair->folder.pidInFile() != pair->survivor->pid) {
        pair->wrong =
            "the pid file names " + std::to_string(pair->folder.pidInFile()) + ", not the one running";
      } else if (StandinLink(pair->folder.path).statusAfter(Json{{"type", "status"}}) != "disconnected") {
        pair->wrong = "the one running does not answer on the socket";
      } else {
        ::kill(pair->survivor->pid, SIGTERM);
      }
    }
    pumpUntil(
        [&] {
          for (auto& pair : pairs)
            if (pair->wrong.empty() && !pair->survivor->ended()) return false;
          return true;
        },
        30'000);
    for (auto& pair : pairs) {
      if (pair->wrong.empty()) {
        if (!pair->survivor->ended()) {
          pair->wrong = "the one running did not end on SIGTERM";
        } else if (!pair->survivor->exitedWith(0)) {
          pair->wrong = "the one running ended on SIGTERM with " + pair->survivor->how();
        } else if (pair->folder.socketInode() != 0 ||
                   QFile::exists(pair->folder.path + QStringLiteral(".pid"))) {
          pair->wrong = "the one that served left its socket or pid file";
        }
      }
      if (!pair->wrong.empty() && bad++ == 0) {
        firstBad = pair->wrong + "; they said: [" + pair->said(0).toStdString() + "] [" +
                   pair->said(1).toStdString() + "]";
      }
    }
  }
  EXPECT_EQ(bad, 0) << "of " << kPairs << " pairs; the first: " << firstBad;
}

// A socket file nobody answers on (its stand-in was killed) is taken over; one whose listener
// is alive but too busy to take the probe now (EAGAIN) is not.
TEST(StandinProgram, OnlyASocketNobodyAnswersOnIsTakenOver) {
  StandinFolder folder;
  QProcess killed, next, beside;
  KillAtEnd end{{&killed, &next, &beside}};
  ASSERT_TRUE(folder.launch(killed));
  ::kill(static_cast<pid_t>(killed.processId()), SIGKILL);
  ASSERT_TRUE(killed.waitForFinished(5000));
  ASSERT_NE(folder.socketInode(), 0u) << "a killed stand-in leaves its socket file";

  ASSERT_TRUE(folder.launch(next)) << "the refused socket was not taken over";
  EXPECT_EQ(StandinLink(folder.path).statusAfter(Json{{"type", "status"}}), "disconnected");
  ::kill(static_cast<pid_t>(next.processId()), SIGTERM);
  ASSERT_TRUE(next.waitForFinished(5000));
  ASSERT_EQ(folder.socketInode(), 0u);

  // A listener that never accepts, with its queue full: a connect to it fails with EAGAIN.
  const QByteArray path = QFile::encodeName(folder.path);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  std::vector<int> queued;
  bool full = false;
  for (int i = 0; i < 16 && !full; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      full = errno == EAGAIN;
      ::close(fd);
    } else {
      queued.push_back(fd);
    }
  }
  ASSERT_TRUE(full) << "the listener's queue did not fill";
  const ino_t busy = folder.socketInode();
  folder.start(beside);
  ASSERT_TRUE(beside.waitForFinished(5000)) << "a stand-in took the socket of a busy listener";
  EXPECT_EQ(beside.exitCode(), tunnel::TunnelStandin::kExitAnotherAnswers);
  EXPECT_EQ(folder.socketInode(), busy);
  for (int fd : queued) ::close(fd);
  ::close(listener);
}

// Something at the path that is not a socket is named for what it is, and left as it is.
TEST(StandinProgram, AFileOrFolderAtThePathIsNamedAndLeftAlone) {
  const struct {
    const char* name;
    bool folder;
    const char* said;
  } cases[] = {{"a regular file", false, "a regular file"}, {"a directory", true, "a directory"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandinFolder folder;
    if (c.folder) {
      ASSERT_TRUE(QDir().mkdir(folder.path));
    } else {
      QFile f(folder.path);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write("mine\n");
    }
    QProcess p;
    KillAtEnd end{{&p}};
    folder.start(p);
    ASSERT_TRUE(p.waitForFinished(5000));
    EXPECT_EQ(p.exitCode(), 1);
    const QString said = QString::fromLocal8Bit(p.readAllStandardError());
    EXPECT_TRUE(said.contains(QLatin1String(c.said))) << said.toStdString();
    EXPECT_FALSE(said.contains(QStringLiteral("in use"))) << said.toStdString();
    const QFileInfo there(folder.path);
    if (c.folder) {
      EXPECT_TRUE(there.isDir());
    } else {
      QFile f(folder.path);
      ASSERT_TRUE(f.open(QIODevice::ReadOnly));
      EXPECT_EQ(f.readAll(), QByteArray("mine\n"));
    }
    EXPECT_FALSE(QFile::exists(folder.path + QStringLiteral(".pid")));
  }
}

// The descriptors a process holds, from /proc.
int openDescriptors(qint64 pid) {
  DIR* d = ::opendir(QByteArray("/proc/" + QByteArray::number(pid) + "/fd").constData());
  if (!d) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer build's UBSan runtime checks a vptr it has not met before through a pipe,
// which a process at its descriptor limit cannot open: it then takes a sound object for one
// of the wrong type and aborts the stand-in.
constexpr const char* kNotSanitizedAtTheLimit = "a sanitized stand-in cannot run at its descriptor limit";
#else
constexpr const char* kNotSanitizedAtTheLimit = nullptr;
#endif

constexpr rlim_t kDescriptorLimit = 64;

// Starts the program with a limit of kDescriptorLimit descriptors and links to it until its
// table is full; the links it cannot take wait in its listening socket's queue.
testing::AssertionResult launchAtItsDescriptorLimit(const StandinFolder& folder, QProcess& p,
                                                    std::vector<std::unique_ptr<QLocalSocket>>& held) {
  p.setChildProcessModifier([] {
    const rlimit limit{kDescriptorLimit, kDescriptorLimit};
    ::setrlimit(RLIMIT_NOFILE, &limit);
  });
  if (!folder.launch(p)) return testing::AssertionFailure() << "it did not start";
  for (rlim_t i = 0; i < kDescriptorLimit + 32; ++i) {
    held.push_back(std::make_unique<QLocalSocket>());
    held.back()->connectToServer(folder.path);
  }
  if (!pumpUntil([&] {
        for (const auto& s : held)
          if (s->state() != QLocalSocket::ConnectedState) return false;
        return true;
      }))
    return testing::AssertionFailure() << "not every link connected";
  if (!pumpUntil([&] { return openDescriptors(p.processId()) >= static_cast<int>(kDescriptorLimit); }))
    return testing::AssertionFailure() << "it holds " << openDescriptors(p.processId()) << " descriptors";
  return testing::AssertionSuccess();
}

// SIGTERM and SIGINT end a stand-in as a stop does: it exits normally, and its socket and pid
// file go with it, also when it has no descriptor left to open them with.
TEST(StandinProgram, TerminationSignalsEndItCleanly) {
  const struct {
    const char* name;
    int signal;
    bool atTheLimit;
  } cases[] = {{"SIGTERM", SIGTERM, false},
               {"SIGINT", SIGINT, false},
               {"SIGTERM at its descriptor limit", SIGTERM, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.atTheLimit && kNotSanitizedAtTheLimit) GTEST_SKIP() << c.name << ": " << kNotSanitizedAtTheLimit;
    StandinFolder folder;
    QProcess p;
    KillAtEnd end{{&p}};
    std::vector<std::unique_ptr<QLocalSocket>> held;
    std::optional<StandinLink> host;
    if (c.atTheLimit) {
      ASSERT_TRUE(launchAtItsDescriptorLimit(folder, p, held));
    } else {
      ASSERT_TRUE(folder.launch(p));
      host.emplace(folder.path);
      ASSERT_TRUE(host->startSession());
    }
    ::kill(static_cast<pid_t>(p.processId()), c.signal);
    ASSERT_TRUE(p.waitForFinished(5000));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit) << "killed by the signal";
    EXPECT_EQ(p.exitCode(), 0);
    EXPECT_FALSE(QFile::exists(folder.path)) << "the socket file stayed";
    EXPECT_FALSE(QFile::exists(folder.path + QStringLiteral(".pid"))) << "the pid file stayed";
  }
}

// The socket file of a running stand-in was removed (by hand, or a cleaner of /tmp), and a
// second stand-in took the free path. When the first ends, by a stop or by SIGTERM, the socket
// and the pid file are the second one's, and they stay.
TEST(StandinProgram, AStandinThatEndsLeavesTheSocketAndPidFileOfTheOneThatTookItsPlace) {
  for (const bool bySignal : {false, true}) {
    SCOPED_TRACE(bySignal ? "ended by SIGTERM" : "ended by a stop");
    StandinFolder folder;
    QProcess first, second;
    KillAtEnd end{{&first, &second}};
    ASSERT_TRUE(folder.launch(first));
    StandinLink toFirst(folder.path);
    ASSERT_EQ(toFirst.statusAfter(Json{{"type", "status"}}), "disconnected");

    ASSERT_TRUE(QFile::remove(folder.path));
    ASSERT_TRUE(folder.launch(second));
    StandinLink toSecond(folder.path);
    ASSERT_TRUE(toSecond.startSession());

    if (bySignal) {
      ::kill(static_cast<pid_t>(first.processId()), SIGTERM);
    } else {
      ASSERT_EQ(toFirst.statusAfter(Json{{"type", "stop"}}), "disconnected");
    }
    ASSERT_TRUE(endsAfterItsStop(first));
    EXPECT_EQ(folder.pidInFile(), second.processId()) << "the pid file of the running stand-in is gone";
    EXPECT_EQ(StandinLink(folder.path).statusAfter(Json{{"type", "status"}}), "connected")
        << "the running stand-in can no longer be reached";

    // Its own socket and pid file go with it.
    ASSERT_EQ(toSecond.statusAfter(Json{{"type", "stop"}}), "disconnected");
    ASSERT_TRUE(endsAfterItsStop(second));
    EXPECT_FALSE(QFile::exists(folder.path));
    EXPECT_FALSE(QFile::exists(folder.path + QStringLiteral(".pid")));
  }
}

// The CPU time (user and system) a process has used, in milliseconds, from /proc.
double cpuMs(qint64 pid) {
  QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!f.open(QIODevice::ReadOnly)) return -1;
  const QByteArray stat = f.readAll();
  // The fields after the command name in parentheses start at the third, the state;
  // utime and stime are the 14th and 15th.
  const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
  if (fields.size() < 13) return -1;
  const double ticks = fields[11].toDouble() + fields[12].toDouble();
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// At its descriptor limit, with connections still queued, the stand-in does not spin on the
// listening socket: it looks again now and then, costing next to no CPU, logs it once, and
// answers as soon as descriptors are free again.
TEST(StandinProgram, AtTheDescriptorLimitItWaitsInsteadOfSpinning) {
  if (kNotSanitizedAtTheLimit) GTEST_SKIP() << kNotSanitizedAtTheLimit;
  StandinFolder folder;
  QProcess p;
  KillAtEnd end{{&p}};
  // More connections than it can hold: it takes them until its table is full; the rest wait
  // in the listening socket's queue.
  std::vector<std::unique_ptr<QLocalSocket>> held;
  ASSERT_TRUE(launchAtItsDescriptorLimit(folder, p, held));
  const qint64 pid = p.processId();

  // Held at the limit for a second, it uses a small part of that second.
  const double cpuBefore = cpuMs(pid);
  QElapsedTimer wall;
  wall.start();
  QThread::msleep(1000);
  const double cpuUsed = cpuMs(pid) - cpuBefore;
  const double wallMs = static_cast<double>(wall.elapsed());
  ASSERT_GE(cpuBefore, 0);
  EXPECT_LT(cpuUsed, 0.1 * wallMs) << "it used " << cpuUsed << " ms of CPU in " << wallMs << " ms";
  EXPECT_EQ(p.state(), QProcess::Running);

  // Descriptors free up, all at once (the links close while it is stopped, so it takes no
  // connection while only some are free): it answers a new link soon after.
  ::kill(static_cast<pid_t>(pid), SIGSTOP);
  held.clear();
  ::kill(static_cast<pid_t>(pid), SIGCONT);
  QElapsedTimer answered;
  answered.start();
  StandinLink link(folder.path);
  EXPECT_EQ(link.statusAfter(Json{{"type", "status"}}), "disconnected");
  EXPECT_LT(answered.elapsed(), 2000);
  const QString logs = link.reply("logs");
  EXPECT_EQ(logs.count(QStringLiteral("cannot take a connection")), 1) << logs.toStdString();

  ::kill(static_cast<pid_t>(pid), SIGTERM);
  ASSERT_TRUE(p.waitForFinished(5000));
  EXPECT_EQ(p.exitCode(), 0);
}

}  // namespace
}  // namespace zorv
