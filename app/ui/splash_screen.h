#pragma once

#include "platform/core/clock.h"

#include <QWidget>

class QLabel;

namespace zorv {

class SpinGlobe;

// The first page: the brand gradient, the spinning globe and the name. 1.4 s after it is made
// it asks to be replaced by the root shell.
class SplashScreen : public QWidget {
  Q_OBJECT
 public:
  static constexpr std::int64_t kShowMs = 1400;
  static constexpr std::int64_t kTurnMs = 3000;
  static constexpr std::int64_t kFrameMs = 16;

  explicit SplashScreen(QWidget* parent = nullptr);
  SpinGlobe* globe() const { return _globe; }
  // `_spin`'s value (0 to 1) at monotonic time `nowMs`, for a spin that started at `startMs`.
  static double spinValue(std::int64_t startMs, std::int64_t nowMs);

 signals:
  // The splash's time is up.
  void finished();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void tick();
  void placeChildren();

  SpinGlobe* _globe;
  QLabel* _title;
  Timer _replaceTimer;
  Timer _spin;
  std::int64_t _spinStart = -1;
};

}  // namespace zorv
