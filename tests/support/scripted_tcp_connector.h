#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <cstdint>
#include <memory>

#include "platform/core/sockets.h"

namespace zorv::test {

// A TcpConnector whose answers are scripted per address and play out on the process clock:
// answer after a delay (that delay is the measured time), fail after a delay, or hang until
// the caller's deadline. Calls are recorded. Install it with setTcpConnectorForTesting.
class ScriptedTcpConnector : public TcpConnector {
 public:
  struct Outcome {
    enum class Kind { Answer, Fail, Hang } kind = Kind::Fail;
    std::int64_t delayMs = 0;
  };
  static Outcome answer(std::int64_t ms) { return {Outcome::Kind::Answer, ms}; }
  static Outcome fail(std::int64_t afterMs = 0) { return {Outcome::Kind::Fail, afterMs}; }
  static Outcome hang() { return {Outcome::Kind::Hang, 0}; }

  struct Call {
    QString host;
    quint16 port;
    std::int64_t timeoutMs;
    std::int64_t atMs;  // monotonic time of the call
  };

  // Every attempt to `host` gets `outcome`.
  void script(const QString& host, Outcome outcome) { _scripts[host] = {outcome}; }
  // Successive attempts to `host` take the outcomes in turn; the last one repeats.
  void script(const QString& host, QList<Outcome> outcomes) { _scripts[host] = std::move(outcomes); }
  // What unscripted hosts get (refused at once unless changed).
  void setDefault(Outcome outcome) { _default = outcome; }

  const QList<Call>& calls() const { return *_calls; }
  // Attempts whose outcome has not played out yet.
  int pending() const { return *_pending; }

  QCoro::Task<std::int64_t> connectTime(QString host, quint16 port, std::int64_t timeoutMs) override;
  QCoro::Task<std::int64_t> tlsHandshakeTime(QString host, quint16 port,
                                             TlsHandshakeOptions options) override;

 private:
  Outcome next(const QString& host);

  QHash<QString, QList<Outcome>> _scripts;
  QHash<QString, int> _used;
  Outcome _default = fail();
  // Shared with attempts still running, so they never touch a connector that is gone.
  std::shared_ptr<QList<Call>> _calls = std::make_shared<QList<Call>>();
  std::shared_ptr<int> _pending = std::make_shared<int>(0);
};

}  // namespace zorv::test
