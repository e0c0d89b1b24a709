/*
 * Draws an indeterminate spinner. A looping 1200 ms QVariantAnimation from 0 to 1 writes _turn and
 * repaints. paintEvent then draws a three-quarter arc rotated by that fraction. The animation runs
 * only between show and hide.
 */
#include "app/ui/widgets/circular_progress.h"

#include <QPainter>
#include <QVariantAnimation>

namespace zorv {

CircularProgress::CircularProgress(const QColor& color, int diameter, QWidget* parent)
    : QWidget(parent), _color(color), _diameter(diameter), _animation(new QVariantAnimation(this)) {
  setFixedSize(diameter, diameter);
  _animation->setStartValue(0.0);
  _animation->setEndValue(1.0);
  _animation->setDuration(1200);
  _animation->setLoopCount(-1);
  connect(_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    _turn = v.toReal();
    update();
  });
}

QSize CircularProgress::sizeHint() const {
  return {_diameter, _diameter};
}

void CircularProgress::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  _animation->start();
}

void CircularProgress::hideEvent(QHideEvent* event) {
  _animation->stop();
  QWidget::hideEvent(event);
}

void CircularProgress::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The stroke is a tenth of the diameter, at least 2 (40 gives 4), and the rect is inset by a
  // full stroke so the round caps stay inside.
  const qreal stroke = std::max(2.0, _diameter / 10.0);
  const QRectF box = QRectF(rect()).adjusted(stroke, stroke, -stroke, -stroke);
  p.setPen(QPen(_color, stroke, Qt::SolidLine, Qt::RoundCap));
  // Qt counts angles in sixteenths of a degree, counter-clockwise; a negative start turns clockwise.
  const int start = static_cast<int>(-_turn * 360 * 16) + 90 * 16;
  p.drawArc(box, start, -270 * 16);
}

}  // namespace zorv
