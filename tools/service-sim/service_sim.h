#pragma once

#include "tools/service-sim/http_server.h"

#include <QHash>
#include <QObject>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QStringList>
#include <QUdpSocket>
#include <functional>
#include <memory>

namespace zorv::sim {

// What a name or address is served as; the net map sends it to the matching listener.
enum class Role {
  Https,  // :443 to the HTTPS listener (gateway, CDN, checks, echo, pages, entry addresses)
  Http,   // :80 to the plain listener (name-based 204 check)
  Relay,  // an entry address: :8080 plain (the node relay) and :443 TLS
  Stun,   // UDP 19302 and 3478
};

struct ServedName {
  QString name;
  Role role;
};

// The names and addresses the simulator answers for, from the service constants and the
// built-in entry table, plus the public endpoints the measuring code times.
QList<ServedName> servedNames();

// A stand-in for the service's backend, CDN and the public endpoints the client measures,
// on 127.0.0.1 only. Every request is answered from the path (the echo host answers by name);
// nothing about a request's body or device is logged.
class ServiceSimulator : public QObject {
  Q_OBJECT
 public:
  struct Options {
    QSslCertificate certificate;
    QSslKey key;
    // One line per request (method, route, status); stderr when unset.
    std::function<void(const QString&)> log;
    // Total rate of every body byte both listeners move, in bytes per second; 0: no cap.
    std::int64_t rateCapBytesPerSecond = 0;
  };
  explicit ServiceSimulator(Options options);
  ~ServiceSimulator() override;

  quint16 httpsPort() const { return _https->port(); }
  quint16 httpPort() const { return _http->port(); }
  quint16 stunPort() const { return _stun.localPort(); }

  // "host:port=127.0.0.1:port" entries, comma-separated, for ZORV_NET_MAP.
  QString netMap() const;

  // The configuration document the gateway and relays serve.
  static QByteArray configDocument();
  // The address the echo service reports as the caller's.
  static QString echoAddress() { return QStringLiteral("203.0.113.7"); }

  // Counters for tests and the run's log.
  int reportsReceived() const { return _reports; }
  int sessionsMinted() const { return static_cast<int>(_sessions.size()); }

 private:
  Response handle(const Request& r);
  Response handleJsonPost(const Request& r, const QString& route);
  void onStun();
  void log(const Request& r, const QString& route, int status) const;

  Options _options;
  std::unique_ptr<HttpServer> _https;
  std::unique_ptr<HttpServer> _http;
  QUdpSocket _stun;
  QHash<QString, QString> _sessions;  // device id -> vpn_uuid
  int _reports = 0;
};

// Largest body /speed/down and /__down will generate, and largest upload /speed/up takes.
inline constexpr std::int64_t kMaxDownloadBytes = 100'000'000;
inline constexpr std::int64_t kMaxUploadBytes = 64LL * 1024 * 1024;

}  // namespace zorv::sim
