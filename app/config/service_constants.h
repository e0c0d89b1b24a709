#pragma once

// Host names, addresses and lists that belong to the service rather than to any one module.
// Host names sit under zorv.example; the service simulator's run overrides them through the
// environment variables named beside each one.

#include <QMap>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace zorv::service {

// The value of environment variable `name`, or `fallback` when it is unset or empty.
QString fromEnvironment(const char* name, const QString& fallback);

// Backend API gateway (ZORV_API_HOST).
QString apiGatewayHost();
// The service's CDN origin serving payload and speed endpoints (ZORV_PAYLOAD_HOST).
QString payloadHost();

// Defaults of the remote configuration, used until a trusted configuration says otherwise.
// The web-proxy host under the CDN domain (ZORV_WEBPROXY_HOST).
QString builtinWebproxyHost();
// Five public addresses the web-proxy host is reached through.
QStringList builtinWebproxyConnectIps();
// The public address of the built-in Shadowsocks server.
QString builtinShadowsocksServer();
// TLS server name for XHTTP, TUIC and Hysteria2 blocks that name none: a busy public site.
QString defaultTlsServerName();
// The busy public site the built-in default REALITY link borrows its TLS server name from
// (ZORV_REALITY_CAMOUFLAGE_HOST).
QString realityCamouflageHost();
// The public DNS resolver whose address the default health probe targets, and its secondary.
QString builtinResolverPrimary();
QString builtinResolverSecondary();

// Advertising and tracking domain suffixes rejected when ad blocking is on (22 entries).
const QStringList& adDomainSuffixes();
// The operating system's private-relay host names, whose lookups are refused so traffic
// cannot bypass the tunnel through the relay (4 entries).
const QStringList& privateRelayHosts();
// Public DoH resolver used by the engine's remote DNS server when the user set none.
inline constexpr const char* kRemoteDnsResolverIpv4 = "1.1.1.1";
// Second public resolver, plain UDP, used by the engine to resolve its own outbound hosts.
inline constexpr const char* kBootstrapDnsResolverIpv4 = "8.8.8.8";

// Public endpoints the measuring pages time (latency, diagnostics, multi-node ping). Each is
// overridable through the environment variable named beside it.
// A large Russian web portal: its home page is a ping reference target, and its name is the
// fixed TLS server name every handshake timing sends (ZORV_WEB_PORTAL_HOST).
QString webPortalHost();
// A computer maker's captive-portal success page (ZORV_CAPTIVE_PORTAL_HOST).
QString captivePortalHost();
// The public HTTPS endpoint answering 204 on "/generate_204" (ZORV_CONNECTIVITY_CHECK_HOST).
QString connectivityCheckHost();
// "https://" + that host + "/generate_204".
QUrl connectivityCheckUrl();
// A public CDN with a zero-byte download endpoint "/__down?bytes=0" (ZORV_PUBLIC_CDN_HOST).
QString publicCdnHost();
// The root of a public AI web API (ZORV_AI_API_HOST).
QString aiApiHost();
// An online encyclopedia's home page (ZORV_ENCYCLOPEDIA_HOST).
QString encyclopediaHost();

// Endpoints the tunnel's own health and route checks use.
// A public name-based check answering 204 on plain HTTP "/generate_204" (ZORV_CONNECTIVITY_204_HOST).
QString nameCheckHost();
// An HTTPS echo answering the caller's public IPv4 address as plain text on "/" (ZORV_ECHO_HOST).
QString exitEchoHost();
// Two STUN servers of different operators, on UDP 19302 and 3478 (ZORV_STUN_HOST,
// ZORV_STUN_HOST_2).
QString stunHostPrimary();
QString stunHostSecondary();

// Public links the app opens outside itself: deployment values, placeholders until the
// service names its own.
// The origin of the service's web site, without a trailing slash (ZORV_SITE_ORIGIN).
QString siteOrigin();
// The public Telegram channel of each language that has one (ru, en, tr, ar, id, hi, th, ms).
const QMap<QString, QString>& telegramChannelLinks();
// The support bot, opened when no personal link for this device can be had.
QString telegramSupportBotLink();
// The address the Feedback tile writes to, under the service's domain (ZORV_SUPPORT_EMAIL).
QString supportEmail();

}  // namespace zorv::service
