#include "platform/desktop/package_info.h"

namespace zorv::desktop {

PackageInformation packageInformation() {
  return {QStringLiteral(ZORV_APP_VERSION), QStringLiteral(ZORV_BUILD_NUMBER)};
}

}  // namespace zorv::desktop
