#pragma once

#include "platform/core/clock.h"

#include <QLabel>
#include <cstdint>

namespace zorv {

// A short message along the bottom of a window that goes away by itself on the clock. A new
// one replaces the one showing in the same window.
class SnackBar : public QLabel {
  Q_OBJECT

 public:
  static constexpr std::int64_t kDefaultDurationMs = 4000;

  // Shows `text` over the window of `context` for `durationMs`.
  static SnackBar* show(QWidget* context, const QString& text, std::int64_t durationMs = kDefaultDurationMs);
  // The one showing over the window of `context`, or null.
  static SnackBar* current(QWidget* context);

 private:
  SnackBar(QWidget* window, const QString& text);
  void place();
  bool eventFilter(QObject* watched, QEvent* event) override;

  Timer _timer;
};

}  // namespace zorv
