#include "platform/desktop/url_opener.h"

#include <QDesktopServices>

namespace zorv::desktop {

bool QtUrlOpener::open(const QUrl& url) {
  return QDesktopServices::openUrl(url);
}

bool RecordingUrlOpener::open(const QUrl& url) {
  attempted.push_back(url);
  return !failing.contains(url.toString());
}

}  // namespace zorv::desktop
