#pragma once

// What the planner must not dial again and what it should remember: the endpoint bench, the
// CDN bench, transport deaths, the last good transport, failed server leads, and what of it
// survives a restart on the same network.

#include "app/connection/planner/planner_state.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>

#include <qcoro/qcorotask.h>

namespace zorv {

class PreferenceStore;

inline constexpr const char* kEndpointBenchKey = "vpn_endpoint_bench";
inline constexpr const char* kLastGoodTransportKey = "vpn_last_good_transport";
inline constexpr const char* kLastGoodTransportAtKey = "vpn_last_good_transport_at";
inline constexpr const char* kBadTransportsKey = "vpn_bad_transports";
inline constexpr const char* kLastGoodNodeKey = "vpn_last_good_node";
inline constexpr const char* kLastGoodIpKey = "vpn_last_good_ip";

inline constexpr std::int64_t kEndpointBenchMs = 2LL * 60 * 1000;
inline constexpr std::int64_t kNodeBenchMs = 5LL * 60 * 1000;
inline constexpr std::int64_t kCdnBenchMs = 5LL * 60 * 1000;
inline constexpr std::int64_t kRestoredBenchCapMs = 5LL * 60 * 1000;
inline constexpr std::int64_t kTransportDeathMs = 30LL * 60 * 1000;
inline constexpr std::int64_t kUntrustedVerdictMs = 2LL * 60 * 1000;
inline constexpr int kFailedLeadCap = 24;

// The bench test; an entry expires lazily and is still benched at exactly its end.
bool _ipPenalized(const QString& address);
// Benches an entry address, unstamped, unless it is benched already; true when this call did.
bool _benchEntryIp(const QString& address, std::int64_t until, const QString& reason);
bool transportVerdictIsTrustworthy(std::int64_t now, std::optional<std::int64_t> at);

// The controller's hook before a failover: benches what the failed dial named.
void _penalizeLastDialedEndpoint();
// A user connect (both true), a settings connect (no voiding) or a verified payload (neither).
void _resetTransportChain(bool userInitiated = true, bool voidEvidence = true);
void _onNetworkChanged();
void _rememberGoodTransport(const QString& transport);
void _rememberBadTransport(const QString& transport);

// The first 16 hex digits of SHA-256 of the network digest; "" when there is none. Synchronous,
// so a save stamps its entries with the network it read in the same step.
QString _benchNetworkKey();

QCoro::Task<void> _persistEndpointBench();
QCoro::Task<void> _persistTransportMemory();
// Start-up: the last good node, address and transport, the transport deaths, then the bench.
QCoro::Task<void> _loadLastGood();
QCoro::Task<void> _restoreEndpointBench(PreferenceStore& preferences);

void _voidEngineEvidence();
void _endpointBenchVoided();

// Whether the dial should go back to the last good exit address of this node.
bool _stickyLastGoodLeads(const QString& nodeId, const QStringList& pool);

}  // namespace zorv
