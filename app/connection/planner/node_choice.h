#pragma once

// Automatic node choice: which server to dial when the user leaves the choice to the app, when a
// region group has nothing dialable, and when a dial escalates to another server. It prefers
// servers with unbenched entry addresses, keeps the last good server when the configuration
// asks for that, and otherwise races TCP connects to a few entry addresses of every server.
// Reads only; nothing here is written.

#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace zorv {

// What the choice reads from the failure memory. Empty members read the failure memory itself
// (its bench test and last good node); tests may pass their own.
struct NodeChoiceCollaborators {
  std::function<bool(const QString& address)> ipPenalized{};
  std::function<QString()> lastGoodNode{};
};

// Installs the collaborators (the composition root and tests); empty members take the defaults.
void setNodeChoiceCollaborators(NodeChoiceCollaborators collaborators);
void resetNodeChoiceForTesting();

// Whole-run bound of the ping race, and the per-connect deadline of one ping attempt.
inline constexpr std::int64_t kNodeRaceBoundMs = 4000;
inline constexpr std::int64_t kTcpPingTimeoutMs = 2000;
inline constexpr quint16 kTcpPingPort = 443;
// Entry addresses pinged per server.
inline constexpr int kNodeRaceAddressesPerServer = 3;

// The addresses of `pool` the endpoint bench does not hold, in pool order.
QStringList _liveIps(const QStringList& pool);

// The members worth dialing: those with a live non-spare address, else those with any live
// address.
QStringList _dialableGroupMembers(const QStringList& members);

// A server id (or, in the rare case nothing else fits, a group id), or none.
QCoro::Task<std::optional<QString>> _pickBestNodeId(std::optional<QString> stay = std::nullopt);

// The faster of two TCP connects to address:443 in whole milliseconds, or none when both fail;
// each connect gets `timeoutMs`.
QCoro::Task<std::optional<std::int64_t>> _tcpPingMs(QString address,
                                                    std::int64_t timeoutMs = kTcpPingTimeoutMs);

}  // namespace zorv
