#include "platform/tunnel-extension/tunnel_standin.h"

#include "platform/core/text.h"
#include "platform/tunnel-extension/engine_format_checker.h"

#include <QFile>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace zorv::tunnel {

TunnelStandin::TunnelStandin() {
  armIdleExit();
}

TunnelStandin::~TunnelStandin() {
  // The sockets are our children and go after our members: they must not call back.
  for (QLocalSocket* socket : _decoders.keys()) socket->disconnect(this);
  _decoders.clear();
  stopListening();
  if (_lockFd >= 0) ::close(_lockFd);
}

namespace {

// What answers at a socket path.
enum class Answer { Someone, NoOne, Unknown };

// Connects to `address` without waiting. A listener whose queue is full (EAGAIN) is alive;
// only "refused" and "no such file" mean nobody listens there.
Answer probe(const sockaddr_un& address) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Answer::Unknown;
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  const int error = rc == 0 ? 0 : errno;
  ::close(fd);
  if (rc == 0 || error == EAGAIN || error == EWOULDBLOCK || error == EINPROGRESS) return Answer::Someone;
  if (error == ECONNREFUSED || error == ENOENT) return Answer::NoOne;
  errno = error;
  return Answer::Unknown;
}

// A path's type in words, for one that is not a socket.
QString notASocket(mode_t mode) {
  if (S_ISREG(mode)) return QStringLiteral("a regular file is at the path, not a socket");
  if (S_ISDIR(mode)) return QStringLiteral("a directory is at the path, not a socket");
  if (S_ISLNK(mode)) return QStringLiteral("a symbolic link is at the path, not a socket");
  if (S_ISFIFO(mode)) return QStringLiteral("a named pipe is at the path, not a socket");
  return QStringLiteral("a device or other special file is at the path, not a socket");
}

// The lock file's exclusive lock, held for a scope. A holder that keeps it past kLockWaitMs is
// stopped or stuck: the scope then goes on without it, deciding as a stand-in alone would.
class PathLock {
 public:
  explicit PathLock(int fd) {
    constexpr int kStepMs = 5;
    for (int waited = 0; fd >= 0; waited += kStepMs) {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        _fd = fd;
        return;
      }
      if (errno != EWOULDBLOCK || waited >= TunnelStandin::kLockWaitMs) return;
      const timespec step{0, kStepMs * 1'000'000L};
      ::nanosleep(&step, nullptr);
    }
  }
  ~PathLock() {
    if (_fd >= 0) ::flock(_fd, LOCK_UN);
  }
  PathLock(const PathLock&) = delete;
  PathLock& operator=(const PathLock&) = delete;
  bool held() const { return _fd >= 0; }

 private:
  int _fd = -1;
};

// Removes the file at `path` while it is still the one with this identity. It opens nothing,
// so a stand-in at its descriptor limit still can.
void removeIfStill(const QByteArray& path, dev_t device, ino_t inode) {
  struct stat now {};
  if (::lstat(path.constData(), &now) == 0 && now.st_dev == device && now.st_ino == inode)
    ::unlink(path.constData());
}

}  // namespace

bool TunnelStandin::listen(const QString& socketPath) {
  stopListening();
  _anotherAnswers = false;
  const QByteArray path = QFile::encodeName(socketPath);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.isEmpty() || static_cast<std::size_t>(path.size()) >= sizeof address.sun_path) {
    _listenError = QStringLiteral("the socket path is empty or too long");
    return false;
  }
  std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
  bool bound = false;
  auto failed = [&](const char* step) {
    _listenError =
        QStringLiteral("%1: %2").arg(QLatin1String(step), QString::fromLocal8Bit(std::strerror(errno)));
    if (bound) ::unlink(path.constData());
    if (_listenFd >= 0) ::close(_listenFd);
    _listenFd = -1;
    return false;
  };
  auto answered = [&] {
    _anotherAnswers = true;
    _listenError = QStringLiteral("another stand-in answers on this socket");
    return false;
  };
  // Opened once and never removed: a lock file that went away would let two stand-ins hold
  // "the" lock on two different files.
  if (_lockFd >= 0) ::close(_lockFd);
  _lockFd = ::open((path + ".lock").constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (_lockFd < 0) return failed("lock file");
  // Another stand-in starting at the same moment looks at the path only once this one has
  // taken it, or given up: never between its bind and its listen, when it would be refused.
  const PathLock lock(_lockFd);
  if (!lock.held()) note(QStringLiteral("stand-in: going on without the lock beside the socket"));
  _listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (_listenFd < 0) return failed("socket");
  // A socket file there is either a running stand-in's, which stays as it is, or one left by a
  // stand-in that did not end cleanly, which nobody answers on and which goes.
  struct stat old {};
  if (::lstat(path.constData(), &old) == 0) {
    if (!S_ISSOCK(old.st_mode)) {
      _listenError = notASocket(old.st_mode);
      ::close(_listenFd);
      _listenFd = -1;
      return false;
    }
    switch (probe(address)) {
      case Answer::Someone:
        ::close(_listenFd);
        _listenFd = -1;
        return answered();
      case Answer::Unknown:
        return failed("connect");
      case Answer::NoOne:
        ::unlink(path.constData());
        break;
    }
  } else if (errno != ENOENT) {
    return failed("stat");
  }
  if (::bind(_listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // Another stand-in starting at the same moment bound first.
    if (errno == EADDRINUSE && probe(address) == Answer::Someone) {
      ::close(_listenFd);
      _listenFd = -1;
      return answered();
    }
    return failed("bind");
  }
  bound = true;
  // The folder is the user's own; the socket is too.
  if (::chmod(path.constData(), S_IRUSR | S_IWUSR) != 0) return failed("chmod");
  // What the path names now, to know at the end whether it is still ours.
  struct stat self {};
  if (::lstat(path.constData(), &self) != 0) return failed("stat");
  if (::listen(_listenFd, SOMAXCONN) != 0) return failed("listen");
  _socketPath = socketPath;
  _boundDevice = self.st_dev;
  _boundInode = self.st_ino;
  writePidFile(path + ".pid");
  _acceptNotifier = std::make_unique<QSocketNotifier>(_listenFd, QSocketNotifier::Read);
  connect(_acceptNotifier.get(), &QSocketNotifier::activated, this, &TunnelStandin::onConnection);
  note(QStringLiteral("stand-in: listening"));
  return true;
}

void TunnelStandin::writePidFile(const QByteArray& path) {
  // A new file, whose identity is this stand-in's alone: one left there is from a stand-in that
  // no longer holds the path.
  ::unlink(path.constData());
  _pidFd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  struct stat st {};
  if (_pidFd >= 0 && ::fstat(_pidFd, &st) != 0) {
    ::close(_pidFd);
    _pidFd = -1;
  }
  // Without one it serves all the same; only a script cannot end it by id.
  if (_pidFd < 0) return;
  _pidDevice = st.st_dev;
  _pidInode = st.st_ino;
  const QByteArray line = QByteArray::number(static_cast<qint64>(::getpid())) + '\n';
  for (qsizetype at = 0; at < line.size();) {
    const ssize_t n = ::write(_pidFd, line.constData() + at, static_cast<std::size_t>(line.size() - at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    at += n;
  }
}

void TunnelStandin::stopListening() {
  if (_listenFd < 0) return;
  _acceptPause.cancel();
  _acceptPaused = false;
  _acceptNotifier.reset();
  const QByteArray path = QFile::encodeName(_socketPath);
  {
    // Not while another stand-in looks at the path; and only what is still our own.
    const PathLock lock(_lockFd);
    removeIfStill(path, _boundDevice, _boundInode);
    if (_pidFd >= 0) removeIfStill(path + ".pid", _pidDevice, _pidInode);
  }
  if (_pidFd >= 0) ::close(_pidFd);
  _pidFd = -1;
  ::close(_listenFd);
  _listenFd = -1;
}

void TunnelStandin::armIdleExit() {
  _idle.start(kIdleExitMs, [this] {
    if (_status != QLatin1String("disconnected")) return;
    note(QStringLiteral("stand-in: no session within %1 s, exiting").arg(kIdleExitMs / 1000));
    _ending = true;
    emit finished();
  });
}

void TunnelStandin::note(const QString& line) {
  _log << line;
}

void TunnelStandin::onConnection() {
  for (;;) {
    const int fd = ::accept4(_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int error = errno;
      // None waiting, or one that gave up before we took it.
      if (error == EAGAIN || error == EWOULDBLOCK) return;
      if (error == EINTR || error == ECONNABORTED) continue;
      // Out of descriptors (EMFILE, ENFILE) or another lasting failure: the connection stays
      // queued and the socket stays readable, so watching it now would only spin. Look again
      // after a pause; the queued ones are taken once descriptors are free.
      pauseAccepting(error);
      return;
    }
    if (_acceptPaused) {
      _acceptPaused = false;
      note(QStringLiteral("stand-in: taking connections again"));
    }
    auto* socket = new QLocalSocket(this);
    if (!socket->setSocketDescriptor(fd)) {
      ::close(fd);
      delete socket;
      continue;
    }
    // A connection is the host's once it says something: one that only looks whether a
    // stand-in answers (a second stand-in starting) takes nothing over.
    _decoders.insert(socket, {});
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { onReadable(socket); });
    connect(socket, &QLocalSocket::disconnected, this, [this, socket] {
      _decoders.remove(socket);
      socket->deleteLater();
    });
  }
}

void TunnelStandin::pauseAccepting(int error) {
  if (!_acceptNotifier) return;
  if (!_acceptPaused) {
    _acceptPaused = true;
    note(QStringLiteral("stand-in: cannot take a connection (%1); trying again every %2 ms")
             .arg(QString::fromLocal8Bit(std::strerror(error)))
             .arg(kAcceptPauseMs));
  }
  _acceptNotifier->setEnabled(false);
  _acceptPause.start(kAcceptPauseMs, [this] {
    if (_acceptNotifier) _acceptNotifier->setEnabled(true);
  });
}

void TunnelStandin::onReadable(QLocalSocket* socket) {
  auto it = _decoders.find(socket);
  if (it == _decoders.end()) return;
  const std::vector<Json> messages = it->feed(socket->readAll());
  bool bad = it->failed();
  for (const Json& m : messages) {
    if (!handle(socket, m)) {
      bad = true;
      break;
    }
  }
  // A bad frame, or a message whose fields do not read, ends that connection only.
  if (bad) {
    note(QStringLiteral("stand-in: dropped a connection that sent a bad frame"));
    socket->abort();
  }
}

void TunnelStandin::send(const Json& message) {
  if (_host && _host->state() == QLocalSocket::ConnectedState)
    _host->write(netext::encodeStandinFrame(message));
}

void TunnelStandin::setStatus(const QString& status, const QString& error) {
  _status = status;
  Json m = {{"type", "status"}, {"status", status.toStdString()}};
  if (!error.isEmpty()) m["error"] = error.toStdString();
  send(m);
}

std::optional<QString> TunnelStandin::checkConfiguration(const QByteArray& text) {
  const std::optional<QString> decoded = decodeUtf8Strict(text);
  if (!decoded) return QStringLiteral("the configuration is not UTF-8 text");
  const Json doc = Json::parse(text.constData(), text.constData() + text.size(), nullptr, false);
  if (doc.is_discarded()) return QStringLiteral("the configuration is not JSON");
  if (!doc.is_object()) return QStringLiteral("/: the configuration is not a JSON object");
  const FormatProblems problems = checkSingBoxConfigWithoutValues(doc);
  if (problems.empty()) return std::nullopt;
  QString error = QString::fromStdString(problems.front());
  if (problems.size() > 1) error += QStringLiteral(" (and %1 more)").arg(problems.size() - 1);
  return error;
}

QString TunnelStandin::reply(const QString& word) const {
  if (word == QLatin1String("stats")) {
    // It carries nothing, so zero bytes either way is the honest count.
    const std::int64_t seconds =
        _status == QLatin1String("connected") ? (clock().monotonicMs() - _connectedAtMs) / 1000 : 0;
    return QStringLiteral("0|0|%1").arg(seconds);
  }
  if (word == QLatin1String("selfheal")) return QString();
  if (word == QLatin1String("logs")) return _log.join(QLatin1Char('\n'));
  return QString();
}

bool TunnelStandin::handle(QLocalSocket* socket, const Json& message) {
  const std::optional<std::string> type = strictStringAt(message, "type");
  if (!type) return false;
  const std::optional<std::int64_t> id = strictIntegerAt(message, "id");
  const std::optional<std::string> body = strictStringAt(message, "body");
  if (*type == "message" && (!id || !body)) return false;
  if (socket != _host) _host = socket;
  if (*type == "status") {
    setStatus(_status);
  } else if (*type == "start") {
    const auto config = message.find("config");
    _idle.cancel();
    setStatus(QStringLiteral("connecting"));
    note(QStringLiteral("stand-in: session starting"));
    const std::optional<QString> error =
        config != message.end() && config->is_string()
            ? checkConfiguration(QByteArray::fromStdString(config->get<std::string>()))
            : std::optional<QString>(QStringLiteral("the start carried no configuration"));
    if (error) {
      note(QStringLiteral("stand-in: configuration refused: ") + *error);
      setStatus(QStringLiteral("disconnected"), QStringLiteral("invalid configuration: ") + *error);
      armIdleExit();
      return true;
    }
    _connectedAtMs = clock().monotonicMs();
    note(QStringLiteral("stand-in: configuration accepted, session up"));
    setStatus(QStringLiteral("connected"));
  } else if (*type == "stop") {
    note(QStringLiteral("stand-in: stopping"));
    setStatus(QStringLiteral("disconnected"));
    if (_host) _host->flush();
    _ending = true;
    emit finished();
  } else if (*type == "message") {
    send(Json{{"type", "reply"}, {"id", *id}, {"body", reply(QString::fromStdString(*body)).toStdString()}});
  }
  // Other types are for a newer stand-in; they change nothing here.
  return true;
}

}  // namespace zorv::tunnel
