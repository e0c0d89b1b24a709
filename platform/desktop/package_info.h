#pragma once

#include <QString>

namespace zorv::desktop {

// The app's version and build number, as the build recorded them.
struct PackageInformation {
  QString version;
  QString buildNumber;
};

PackageInformation packageInformation();

}  // namespace zorv::desktop
