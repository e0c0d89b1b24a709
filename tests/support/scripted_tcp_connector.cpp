#include "scripted_tcp_connector.h"

#include "platform/core/clock.h"

namespace zorv::test {

namespace {
QCoro::Task<std::int64_t> play(ScriptedTcpConnector::Outcome outcome, std::int64_t timeoutMs,
                               std::shared_ptr<int> pending) {
  using Kind = ScriptedTcpConnector::Outcome::Kind;
  ++*pending;
  struct Done {
    std::shared_ptr<int> p;
    ~Done() { --*p; }
  } done{pending};
  const bool timesOut = outcome.kind == Kind::Hang || outcome.delayMs >= timeoutMs;
  co_await clock().sleep(timesOut ? timeoutMs : outcome.delayMs);
  if (timesOut)
    throw NetError(NetErrorKind::TimeoutConnect, QStringLiteral("not connected within %1 ms").arg(timeoutMs));
  if (outcome.kind == Kind::Fail) throw NetError(NetErrorKind::Connect, QStringLiteral("connection refused"));
  co_return outcome.delayMs;
}
}  // namespace

ScriptedTcpConnector::Outcome ScriptedTcpConnector::next(const QString& host) {
  auto it = _scripts.constFind(host);
  if (it == _scripts.constEnd() || it->isEmpty()) return _default;
  const int used = _used.value(host, 0);
  _used[host] = used + 1;
  return it->at(std::min<qsizetype>(used, it->size() - 1));
}

QCoro::Task<std::int64_t> ScriptedTcpConnector::connectTime(QString host, quint16 port,
                                                            std::int64_t timeoutMs) {
  _calls->append({host, port, timeoutMs, clock().monotonicMs()});
  return play(next(host), timeoutMs, _pending);
}

QCoro::Task<std::int64_t> ScriptedTcpConnector::tlsHandshakeTime(QString host, quint16 port,
                                                                 TlsHandshakeOptions options) {
  _calls->append({host, port, options.connectTimeoutMs, clock().monotonicMs()});
  return play(next(host), options.connectTimeoutMs, _pending);
}

}  // namespace zorv::test
