#include "platform/desktop/url_opener.h"

#include "platform/core/network_policy.h"
#include "platform/desktop/unified_log.h"

#include <QDesktopServices>

namespace zorv::desktop {

bool QtUrlOpener::open(const QUrl& url) {
  if (networkPolicy().loopbackOnly()) {
    // A browser would leave loopback. Scheme and host only: a path or query may carry a token.
    logLine(QStringLiteral("url opener: not opening %1://%2 in loopback-only mode")
                .arg(url.scheme(), url.host()));
    return false;
  }
  return QDesktopServices::openUrl(url);
}

bool RecordingUrlOpener::open(const QUrl& url) {
  attempted.push_back(url);
  return !failing.contains(url.toString());
}

}  // namespace zorv::desktop
