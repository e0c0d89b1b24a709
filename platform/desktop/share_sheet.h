#pragma once

#include <QRect>
#include <QString>
#include <vector>

namespace zorv::desktop {

// Hands text to the user to send elsewhere. `anchor` is the on-screen rectangle of what was
// tapped, where a popover would point; sharing never reports failure.
class ShareSheet {
 public:
  virtual ~ShareSheet() = default;
  virtual void share(const QString& text, const QString& subject, const QRect& anchor) = 0;
};

// The desktop has no share sheet: a save dialog offers the text as a file named after the
// subject, and without a widget application the text goes to the clipboard.
class QtShareSheet : public ShareSheet {
 public:
  void share(const QString& text, const QString& subject, const QRect& anchor) override;
};

// Records every share.
class RecordingShareSheet : public ShareSheet {
 public:
  struct Shared {
    QString text;
    QString subject;
    QRect anchor;
  };
  void share(const QString& text, const QString& subject, const QRect& anchor) override;

  std::vector<Shared> shared;
};

}  // namespace zorv::desktop
