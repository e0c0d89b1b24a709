#pragma once

#include "platform/core/clock.h"
#include "platform/core/json_util.h"
#include "platform/netext/standin_link.h"

#include <QLocalSocket>
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QStringList>
#include <cstdint>
#include <memory>
#include <optional>
#include <sys/types.h>

namespace zorv::tunnel {

// The packet-tunnel extension's stand-in: takes the engine configuration over the local
// socket, checks it, reports status and answers "stats", "selfheal" and "logs". It carries no
// traffic. Like the real extension it outlives the program that started it; it ends after a
// stop, or when no session starts within kIdleExitMs.
class TunnelStandin : public QObject {
  Q_OBJECT
 public:
  static constexpr std::int64_t kIdleExitMs = 10'000;
  // How long the listening socket goes unwatched when a connection cannot be taken (out of
  // descriptors): long enough to cost no CPU, short enough to answer soon after.
  static constexpr std::int64_t kAcceptPauseMs = 100;
  // The program's exit code when another stand-in already answers on its socket.
  static constexpr int kExitAnotherAnswers = 3;

  TunnelStandin();
  ~TunnelStandin() override;

  // How long one stand-in waits for another to finish taking or leaving the path.
  static constexpr int kLockWaitMs = 2000;

  // Listens on `socketPath` and writes this process's id to `socketPath` + ".pid", so a run
  // script can end it by id. False when it cannot, and when something already answers there
  // (anotherAnswers()): a running stand-in's socket is left as it is. Only a socket file that
  // nobody answers on (one left by a stand-in that did not end cleanly) is replaced; anything
  // else at the path is named in listenError(). The socket and pid files go with this object,
  // but only while each is still the one made here: those put there later by another
  // stand-in stay.
  //
  // Stand-ins on one path take turns through `socketPath` + ".lock", a file that stays: one
  // holds it while it looks at and takes the path, and while it removes its files at the end.
  bool listen(const QString& socketPath);
  QString listenError() const { return _listenError; }
  bool anotherAnswers() const { return _anotherAnswers; }

  QString status() const { return _status; }
  // Its own log lines; never the configuration text.
  const QStringList& logLines() const { return _log; }

  // The answer to one provider message word.
  QString reply(const QString& word) const;
  // What a start with `text` ends in: nullopt when valid, else the error (a JSON pointer and
  // the problem, never a value).
  static std::optional<QString> checkConfiguration(const QByteArray& text);

 signals:
  // Time to exit: a stop came, or nothing started in time.
  void finished();

 private:
  void onConnection();
  void stopListening();
  void writePidFile(const QByteArray& path);
  void pauseAccepting(int error);
  void onReadable(QLocalSocket* socket);
  // False when the message cannot be taken (a field missing or of another type).
  bool handle(QLocalSocket* socket, const Json& message);
  void setStatus(const QString& status, const QString& error = {});
  void send(const Json& message);
  void note(const QString& line);
  void armIdleExit();

  // The listening socket is our own rather than a QLocalServer's: that one deletes whatever
  // file is at its path when it closes, even one a later stand-in bound.
  int _listenFd = -1;
  std::unique_ptr<QSocketNotifier> _acceptNotifier;
  QString _socketPath;
  dev_t _boundDevice = 0;
  ino_t _boundInode = 0;
  int _lockFd = -1;
  // Held open so that, while this process runs, its inode number names no other file: the
  // same identity at the path at the end means the file is still the one written here.
  int _pidFd = -1;
  dev_t _pidDevice = 0;
  ino_t _pidInode = 0;
  QString _listenError;
  bool _anotherAnswers = false;
  bool _acceptPaused = false;  // logged once per spell, until a connection is taken again
  Timer _acceptPause;
  QPointer<QLocalSocket> _host;  // the connection that spoke last; statuses go there
  QHash<QLocalSocket*, netext::StandinFrameDecoder> _decoders;
  QString _status = QStringLiteral("disconnected");
  std::int64_t _connectedAtMs = 0;
  QStringList _log;
  Timer _idle;
  bool _ending = false;
};

}  // namespace zorv::tunnel
