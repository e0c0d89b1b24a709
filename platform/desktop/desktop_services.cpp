#include "platform/desktop/desktop_services.h"

namespace zorv::desktop {

namespace {
QtAlertPresenter gAlerts;
QtUrlOpener gUrls;
QtSystemInfo gSystem;
}  // namespace

void DesktopServices::resetForTesting() {
  alerts = &gAlerts;
  urls = &gUrls;
  system = &gSystem;
}

DesktopServices& services() {
  static DesktopServices s{&gAlerts, &gUrls, &gSystem};
  return s;
}

}  // namespace zorv::desktop
