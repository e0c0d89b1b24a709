#pragma once

// Values the client ships with for the remote configuration: the service's own hosts and
// addresses used until a trusted configuration says otherwise. Each host can be overridden
// from the environment so the local service simulator can stand in for the service.

#include <QString>
#include <QStringList>

namespace zorv {

// The web-proxy host under the CDN domain (ZORV_WEBPROXY_HOST).
QString builtinWebproxyHost();
// Five public addresses the web-proxy host is reached through.
QStringList builtinWebproxyConnectIps();
// The public address of the built-in Shadowsocks server.
QString builtinShadowsocksServer();
// TLS server name for XHTTP, TUIC and Hysteria2 blocks that name none: a busy public site.
QString defaultTlsServerName();
// The public DNS resolver whose address the default health probe targets, and its secondary.
QString builtinResolverPrimary();
QString builtinResolverSecondary();

}  // namespace zorv
