#pragma once

#include <QHostAddress>
#include <QList>
#include <QString>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

#include <qcoro/qcorotask.h>

namespace zorv {

// Why a network operation failed, in words callers and log lines can name.
enum class NetErrorKind {
  Lookup,            // the name did not resolve (or the policy has no answer for it)
  Connect,           // no connection: refused, unreachable, or refused by the policy
  Tls,               // handshake or certificate check failed
  TimeoutConnect,    // connection (TCP, and TLS for https) not up in time
  TimeoutHead,       // response head not in time
  TimeoutBody,       // body not complete in time
  TimeoutHandshake,  // TLS handshake over an open connection not done in time
  Cap,               // body passed its cap
  Aborted,           // closed by the caller
  Decode,            // body is not valid UTF-8
  Protocol,          // the peer broke off or answered something that is not HTTP
};

// "lookup", "connect", "tls", "timeout-connect", "timeout-head", "timeout-body",
// "timeout-handshake", "cap", "aborted", "decode", "protocol".
QString netErrorKindName(NetErrorKind kind);

class NetError : public std::runtime_error {
 public:
  NetError(NetErrorKind kind, const QString& message)
      : std::runtime_error((netErrorKindName(kind) + QStringLiteral(": ") + message).toStdString()),
        _kind(kind),
        _message(message) {}
  NetErrorKind kind() const { return _kind; }
  QString kindName() const { return netErrorKindName(_kind); }
  const QString& message() const { return _message; }
  bool isTimeout() const {
    return _kind == NetErrorKind::TimeoutConnect || _kind == NetErrorKind::TimeoutHead ||
           _kind == NetErrorKind::TimeoutBody || _kind == NetErrorKind::TimeoutHandshake;
  }

 private:
  NetErrorKind _kind;
  QString _message;
};

// One entry of the destination map: connections to (host, port) go to (target, targetPort).
struct NetMapping {
  QString host;  // a lower-case name, or an address in canonical text form
  quint16 port = 0;
  QHostAddress target;  // always a loopback address
  quint16 targetPort = 0;
};

// Where a connection to a destination actually goes.
struct NetRoute {
  QString host;  // what to dial: the mapped address, an address, or a name for the system resolver
  quint16 port = 0;
  bool mapped = false;
};

// Decides where every socket of the process may go. Tests, the end-to-end suite and the
// local run turn on loopback-only mode, in which nothing leaves 127.0.0.0/8 (or ::1): a
// destination must be a loopback address or be mapped onto one, and names are answered from
// the map without asking any resolver.
class NetworkPolicy {
 public:
  // Reads ZORV_LOOPBACK_ONLY ("1" turns the mode on) and ZORV_NET_MAP.
  NetworkPolicy();

  bool loopbackOnly() const { return _loopbackOnly; }
  void setLoopbackOnly(bool on) { _loopbackOnly = on; }

  const std::vector<NetMapping>& mappings() const { return _mappings; }
  // Adds or replaces the entry for (host, port). Throws ArgumentError when the target is not
  // a loopback address or the host is empty.
  void addMapping(const QString& host, quint16 port, const QHostAddress& target, quint16 targetPort);
  void clearMappings() { _mappings.clear(); }

  // Parses a map text: entries "host:port=address:port" separated by commas, semicolons or
  // white space; IPv6 addresses in brackets. Throws FormatError naming the bad entry.
  static std::vector<NetMapping> parseMap(const QString& text);

  // Where a connection to (host, port) goes. Throws NetError: Lookup for a name the
  // loopback-only policy cannot answer, Connect for an address it does not allow.
  NetRoute route(const QString& host, quint16 port) const;

  // The addresses of a name. An address literal answers itself; a mapped name answers its
  // targets; in loopback-only mode nothing else is looked up (NetError Lookup), otherwise the
  // system resolver is asked.
  QCoro::Task<QList<QHostAddress>> resolve(QString host) const;

  // Back to the state the environment describes.
  void resetForTesting();

 private:
  void loadEnvironment();
  const NetMapping* find(const QString& host, quint16 port) const;

  bool _loopbackOnly = false;
  std::vector<NetMapping> _mappings;
};

// The process-wide policy.
NetworkPolicy& networkPolicy();

// Lower-cased, without a trailing dot; addresses in canonical form ("::1", "127.0.0.1").
QString normalizedHost(const QString& host);

}  // namespace zorv
