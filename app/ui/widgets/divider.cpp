/*
 * Paints a one-pixel kColor line at the vertical middle of a fixed-height strip that stretches
 * across.
 */
#include "app/ui/widgets/divider.h"

#include <QPainter>

namespace zorv {

Divider::Divider(int height, QWidget* parent) : QWidget(parent) {
  // Heights below 1 are raised to 1.
  setFixedHeight(std::max(1, height));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void Divider::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(QRect(0, (height() - 1) / 2, width(), 1), kColor);
}

}  // namespace zorv
