#pragma once

#include "app/config/remote_config_service.h"
#include "platform/core/preference_store.h"

namespace zorv::test {

// Gives the test a fresh configuration service that persists into `store`. A quiet one keeps
// its log lines and secrets out of the process-wide connection log.
inline void resetRemoteConfig(PreferenceStore& store, bool quiet = false) {
  RemoteConfigService::Collaborators c;
  c.preferences = &store;
  if (quiet) {
    c.log = [](const QString&) {};
    c.registerSecrets = [](const QStringList&) {};
  }
  RemoteConfigService::resetForTesting(c);
}

}  // namespace zorv::test
