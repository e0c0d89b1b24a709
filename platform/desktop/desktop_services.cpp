#include "platform/desktop/desktop_services.h"

namespace zorv::desktop {

namespace {
QtAlertPresenter gAlerts;
QtUrlOpener gUrls;
QtSystemInfo gSystem;
QtShareSheet gShare;
QtClipboard gClipboard;
}  // namespace

void DesktopServices::resetForTesting() {
  alerts = &gAlerts;
  urls = &gUrls;
  system = &gSystem;
  share = &gShare;
  clipboard = &gClipboard;
}

DesktopServices& services() {
  static DesktopServices s{&gAlerts, &gUrls, &gSystem, &gShare, &gClipboard};
  return s;
}

}  // namespace zorv::desktop
