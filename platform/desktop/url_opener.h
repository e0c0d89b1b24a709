#pragma once

#include <QSet>
#include <QString>
#include <QUrl>
#include <vector>

namespace zorv::desktop {

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // Asks the desktop to open the address; false when nothing could open it.
  virtual bool open(const QUrl& url) = 0;
};

class QtUrlOpener : public UrlOpener {
 public:
  bool open(const QUrl& url) override;
};

// Records every address it is asked to open; those listed in `failing` do not open.
class RecordingUrlOpener : public UrlOpener {
 public:
  bool open(const QUrl& url) override;

  std::vector<QUrl> attempted;
  QSet<QString> failing;
};

}  // namespace zorv::desktop
