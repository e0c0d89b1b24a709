#include "app/config/region_groups.h"

#include "app/config/remote_config_service.h"

namespace zorv {

RegionGroups::RegionGroups(const QList<RemoteServer>& servers) : _servers(servers) {
  // Walked through the const argument: a non-const walk of _servers would detach it from the
  // list it was built from.
  for (const RemoteServer& s : servers)
    if (!s.regionGroup.isEmpty()) _members[RemoteConfigService::groupIdForRegion(s.regionGroup)].append(s.id);
}

}  // namespace zorv
