/*
 * Draws the splash page: a vertical gradient fill, the globe centred, and the rich-text name
 * placed low on the page. The constructor arms _replaceTimer to emit finished after kShowMs. The
 * first show records a monotonic start time and starts a kFrameMs periodic tick, which turns the
 * globe by spinValue. The spin's angle therefore comes from elapsed time, not from a count of
 * ticks. Each resize re-places both children.
 */
#include "app/ui/splash_screen.h"

#include "app/ui/widgets/globe.h"

#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <numbers>

namespace zorv {

SplashScreen::SplashScreen(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("splash_screen"));
  _globe = new SpinGlobe(this);
  _globe->setObjectName(QStringLiteral("splash_globe"));
  _title = new QLabel(this);
  _title->setObjectName(QStringLiteral("splash_title"));
  QFont f = font();
  f.setPixelSize(26);
  f.setLetterSpacing(QFont::AbsoluteSpacing, 1.5);
  _title->setFont(f);
  _title->setTextFormat(Qt::RichText);
  _title->setText(
      QStringLiteral("<span style=\"color:#ffffff; font-weight:800\">Zorv</span>"
                     "<span style=\"color:#ffffff; font-weight:300\"> VPN</span>"));
  _title->adjustSize();
  // Armed in the constructor, not on show, so the kShowMs count starts when the widget is made.
  _replaceTimer.start(kShowMs, [this] { emit finished(); });
}

// Wraps elapsed time into one kTurnMs turn: start 1000, now 5500 gives elapsed 4500, 4500 % 3000 =
// 1500, value 0.5; a now earlier than start is clamped to elapsed 0.
double SplashScreen::spinValue(std::int64_t startMs, std::int64_t nowMs) {
  const std::int64_t elapsed = std::max<std::int64_t>(0, nowMs - startMs);
  return static_cast<double>(elapsed % kTurnMs) / kTurnMs;
}

void SplashScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Only the first show starts the spin; later shows keep the original start time and the running
  // timer.
  if (_spinStart >= 0) return;
  _spinStart = clock().monotonicMs();
  _spin.startPeriodic(kFrameMs, [this] { tick(); });
}

void SplashScreen::tick() {
  // The 0 to 1 value is scaled to radians, so 0.5 gives a half turn, π.
  _globe->setRotation(spinValue(_spinStart, clock().monotonicMs()) * 2 * std::numbers::pi);
}

void SplashScreen::paintEvent(QPaintEvent*) {
  QPainter p(this);
  QLinearGradient g(0, 0, 0, height());
  g.setColorAt(0, QColor(255, 111, 134));
  g.setColorAt(1, QColor(225, 66, 88));
  p.fillRect(rect(), g);
}

void SplashScreen::resizeEvent(QResizeEvent*) {
  placeChildren();
}

void SplashScreen::placeChildren() {
  _globe->move((width() - _globe->width()) / 2, (height() - _globe->height()) / 2);
  const QSize t = _title->sizeHint();
  _title->resize(t);
  // Alignment y = 0.82: 82 % of the way from the centre to the bottom edge.
  const double top = (height() - t.height()) * (1 + 0.82) / 2;
  _title->move((width() - t.width()) / 2, static_cast<int>(top));
}

}  // namespace zorv
