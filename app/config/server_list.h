#pragma once

// The rows a user or the automatic node choice picks from: the configured servers, each
// region group merged into one row, or the built-in fallback nodes when none are configured.

#include "app/config/server_node.h"

#include <QList>
#include <QString>

namespace zorv {

// hk-1, mr-1 and ft-1, in that order.
const QList<ServerNode>& fallbackNodes();

// The built-in node's ping for its id, else 100.
int _defaultPing(const QString& nodeId);

// A fresh list of rows from the process-wide configuration. A group row stands at its first
// member's place, with that member's flag, the region text as its city and the smallest
// member ping.
QList<ServerNode> serverList();

}  // namespace zorv
