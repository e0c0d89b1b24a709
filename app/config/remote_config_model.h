#pragma once

// Value types of the remote configuration: the server list, the per-transport connection
// blocks, the CDN fronts and the measured live routes. Every parser is lenient: it never
// throws, and a malformed block yields no record (std::nullopt) so the caller keeps what it had.

#include "platform/core/json_util.h"

#include <QMap>
#include <QString>
#include <QStringList>
#include <chrono>
#include <cstdint>
#include <optional>

namespace zorv {

// The seven transport names, in their canonical order.
inline const QStringList& transportNames() {
  static const QStringList kNames = {QStringLiteral("reality"),     QStringLiteral("cdn"),
                                     QStringLiteral("shadowsocks"), QStringLiteral("hysteria2"),
                                     QStringLiteral("tuic"),        QStringLiteral("xhttp"),
                                     QStringLiteral("webproxy")};
  return kNames;
}
inline bool isTransportName(const QString& name) {
  return transportNames().contains(name);
}

// "Number, rounded" for configuration keys: a JSON number (never a numeric string) rounded
// half away from zero. Values beyond int64 saturate so range checks and clamps still apply.
std::optional<std::int64_t> roundedConfigNumber(const Json& obj, const char* key);

// The Shadowsocks method every block must name.
inline constexpr const char* kShadowsocksMethod = "2022-blake3-aes-128-gcm";

// One entry of `servers`. fromJson always yields a record; entries with an empty id are
// skipped by the caller.
struct RemoteServer {
  QString id;
  QString flag = QStringLiteral("\U0001F310");
  QString city;
  QMap<QString, QString> cityI18n;
  std::int64_t ping = 0;
  QString link;
  QString transport = QStringLiteral("reality-tcp");
  QString regionGroup;

  static RemoteServer fromJson(const Json& v);
  bool operator==(const RemoteServer&) const = default;
};

// The web-proxy transport block.
struct WebproxyConfig {
  QString sni;
  int port = 8443;
  // Dialled in place of `port` when above 0.
  int premiumPort = 0;
  QString path = QStringLiteral("/live/stream");
  QStringList connectIps;

  static std::optional<WebproxyConfig> fromJson(const Json& v);
  // The block the client ships with, used until a trusted configuration carries one.
  static WebproxyConfig builtinDefault();
  bool operator==(const WebproxyConfig&) const = default;
};

struct XhttpConfig {
  QString server;
  int port = 8448;
  int premiumPort = 0;
  QString sni;
  QString path = QStringLiteral("/xh");
  QString cert;

  static std::optional<XhttpConfig> fromJson(const Json& v);
  bool operator==(const XhttpConfig&) const = default;
};

struct TuicConfig {
  QString server;
  int port = 8446;
  int premiumPort = 0;
  QString sni;
  QString cert;

  static std::optional<TuicConfig> fromJson(const Json& v);
  bool operator==(const TuicConfig&) const = default;
};

struct ShadowsocksConfig {
  QString server;
  int port = 0;
  int premiumPort = 0;
  QString method = QString::fromLatin1(kShadowsocksMethod);
  // Base64 of a 16-byte key. A secret: never log it.
  QString password;

  static std::optional<ShadowsocksConfig> fromJson(const Json& v);
  static ShadowsocksConfig builtinDefault();
  bool operator==(const ShadowsocksConfig&) const = default;
};

struct Hysteria2Config {
  QString server;
  // Not range-checked: the server side decides what a port means here.
  int port = 443;
  int premiumPort = 0;
  QString password;
  // Obfuscation password; empty means none.
  QString obfs;
  QString sni;
  // Pinned certificate (PEM), or empty for none.
  QString cert;

  static std::optional<Hysteria2Config> fromJson(const Json& v);
  // The trimmed PEM text when its first certificate is one whole DER object, else "".
  static QString _plausiblePem(const QString& text);
  bool operator==(const Hysteria2Config&) const = default;
};

// One front host of the CDN carrier.
struct CdnFront {
  QString hostname;
  int weight = 100;
  QStringList connectIps;

  static std::optional<CdnFront> fromJson(const Json& v);
  bool operator==(const CdnFront&) const = default;
};

// A route the backend measured recently.
struct LiveRoute {
  QString transport;
  QString serverId;
  QString ip;
  int kbps = 0;
  std::chrono::seconds age{0};
  // Set by an operator rather than measured.
  bool admin = false;

  static std::optional<LiveRoute> fromJson(const Json& v);
  bool operator==(const LiveRoute&) const = default;
};

// One node's own transport blocks (a value of `node_transports`).
struct NodeTransports {
  std::optional<ShadowsocksConfig> shadowsocks;
  std::optional<Hysteria2Config> hysteria2;
  std::optional<TuicConfig> tuic;
  std::optional<XhttpConfig> xhttp;
  std::optional<WebproxyConfig> webproxy;

  // Parses each block from the same-named key; anything but an object gives no blocks.
  static NodeTransports fromJson(const Json& v);
  bool hasAny() const { return shadowsocks || hysteria2 || tuic || xhttp || webproxy; }
  bool operator==(const NodeTransports&) const = default;
};

}  // namespace zorv
