#pragma once

#include <QString>
#include <QStringList>

#include "platform/core/json_util.h"

namespace zorv {

// The transport kinds the last engine configuration held: the dial kind alone for a dial
// without a failover group, else every kind present in the group. Read by the dial planner's
// cross-transport check and by the engine-log evidence.
class GroupTrace {
 public:
  // Keeps the kinds whose count is above 0, in map order.
  static void record(const OrderedMap<QString, int>& counts);
  static const QStringList& members() { return _members; }
  static bool contains(const QString& kind) { return _members.contains(kind); }
  static void resetForTesting() { _members.clear(); }

 private:
  static inline QStringList _members;
};

}  // namespace zorv
