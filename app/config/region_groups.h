#pragma once

// The members of every region group of a server list, from one walk of that list. For
// callers that ask about many groups at once (the node list, the automatic node choice):
// asking RemoteConfigService::groupMembers for each group walks every server each time.

#include "app/config/remote_config_model.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

namespace zorv {

class RegionGroups {
 public:
  explicit RegionGroups(const QList<RemoteServer>& servers);

  // The ids of the group's member servers in list order; the same answer as
  // RemoteConfigService::groupMembers on the list this was built from (empty for an id
  // without the "grp:" prefix or a group nobody is in).
  QStringList membersOf(const QString& groupId) const { return _members.value(groupId); }

  // True while `servers` is still the very list this was built from: any change to that list
  // since (a new configuration, an edit in place) gives false.
  bool builtFrom(const QList<RemoteServer>& servers) const { return _servers.isSharedWith(servers); }

 private:
  // Held, not copied: it keeps the list's data alive, so a later write to the service's list
  // detaches it and builtFrom notices.
  QList<RemoteServer> _servers;
  QHash<QString, QStringList> _members;
};

}  // namespace zorv
