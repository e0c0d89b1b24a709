#include "app/config/remote_config_service.h"

namespace zorv {

namespace {
const QString kPlacedCcKey = QStringLiteral("remote_config_placed_cc_v1");
}  // namespace

QCoro::Task<void> RemoteConfigService::_savePlacedCc(QString cc) {
  // The store is taken before the first suspension; nothing of this object is touched after it.
  PreferenceStore& store = prefs();
  try {
    co_await store.setString(kPlacedCcKey, cc);
  } catch (...) {
    // The country is already in memory; a failed write only costs the restart memory.
  }
}

}  // namespace zorv
