#pragma once

// Addresses the client ships with, for the time before (or without) a configuration that
// lists its own: the entry addresses of the three built-in nodes and the CDN's probe pair.
// This is the one copy; the fetch relays, the lookups and the trust memory all read it.

#include <QString>
#include <QStringList>
#include <optional>

#include "platform/core/json_util.h"

namespace zorv {

// Built-in node ids, in table order.
inline constexpr const char* kBuiltinNodeIds[] = {"hk-1", "mr-1", "ft-1"};

// Node id -> two service entry addresses, in the order "hk-1", "mr-1", "ft-1".
const OrderedMap<QString, QStringList>& builtinEntryIps();

// The built-in list of one node, or none for a node the table does not hold.
std::optional<QStringList> builtinEntryIpsFor(const QString& nodeId);

// Two anycast addresses of the CDN in front of the service, used when the configuration names
// no probe addresses of its own.
const QStringList& builtinCdnProbeAddresses();

}  // namespace zorv
