#pragma once

#include "platform/desktop/alerts.h"
#include "platform/desktop/clipboard.h"
#include "platform/desktop/share_sheet.h"
#include "platform/desktop/system_info.h"
#include "platform/desktop/url_opener.h"

namespace zorv::desktop {

// The desktop facilities the host uses, swappable for tests. The pointers are never null;
// whoever installs another object keeps ownership and calls resetForTesting() when done.
struct DesktopServices {
  AlertPresenter* alerts;
  UrlOpener* urls;
  SystemInfo* system;
  ShareSheet* share;
  Clipboard* clipboard;

  void resetForTesting();
};

DesktopServices& services();

}  // namespace zorv::desktop
