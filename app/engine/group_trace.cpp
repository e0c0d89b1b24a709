#include "app/engine/group_trace.h"

namespace zorv {

void GroupTrace::record(const OrderedMap<QString, int>& counts) {
  QStringList kinds;
  for (const auto& [kind, count] : counts)
    if (count > 0 && !kinds.contains(kind)) kinds << kind;
  _members = kinds;
}

}  // namespace zorv
