#pragma once

#include <QString>
#include <vector>

#include <qcoro/qcorotask.h>

namespace zorv::desktop {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Completes once the text is on the clipboard.
  virtual QCoro::Task<void> setText(QString text) = 0;
};

class QtClipboard : public Clipboard {
 public:
  QCoro::Task<void> setText(QString text) override;
};

// Records every text it is given, in order.
class RecordingClipboard : public Clipboard {
 public:
  QCoro::Task<void> setText(QString text) override;

  std::vector<QString> texts;
};

}  // namespace zorv::desktop
