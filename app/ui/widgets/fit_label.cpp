/*
 * Paints one line of text and scales it down uniformly when its natural width exceeds the contents
 * width. The ignored horizontal policy and a height taken from the font keep text changes to a
 * repaint. scale() computes the factor, and paintEvent applies it to the painter around the area's
 * centre.
 */
#include "app/ui/widgets/fit_label.h"

#include "app/ui/widgets/app_style.h"

#include <QPainter>

namespace zorv {

FitLabel::FitLabel(const QString& text, QWidget* parent) : QWidget(parent), _text(text) {
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  setAccessibleName(text);
}

void FitLabel::setText(const QString& text) {
  if (text == _text) return;
  _text = text;
  setAccessibleName(text);
  // The layouts read only the height, which the font decides; a policy that reads the width
  // needs them asked again.
  if (sizePolicy().horizontalPolicy() != QSizePolicy::Ignored) updateGeometry();
  update();
}

QSize FitLabel::minimumSizeHint() const {
  return QSize(0, fontMetrics().height());
}

QSize FitLabel::sizeHint() const {
  return QSize(fontMetrics().horizontalAdvance(_text), fontMetrics().height());
}

double FitLabel::scale() const {
  const int natural = fontMetrics().horizontalAdvance(_text);
  // Empty text, or text that fits, draws at 1; a natural width of 200 in a width of 150 gives
  // 0.75.
  if (natural <= 0 || natural <= contentsRect().width()) return 1.0;
  return static_cast<double>(contentsRect().width()) / natural;
}

void FitLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::TextAntialiasing);
  p.setPen(palette().color(foregroundRole()));
  const QRectF area = contentsRect();
  const double s = scale();
  const double naturalWidth = fontMetrics().horizontalAdvance(_text);
  p.translate(area.center());
  p.scale(s, s);
  // The box is sized in pre-scale units, so after scaling it spans the area's height: an area 20
  // tall at scale 0.5 gets a box 40 tall.
  const QRectF box(-naturalWidth / 2, -area.height() / (2 * s), naturalWidth, area.height() / s);
  p.drawText(box, Qt::AlignCenter | Qt::TextSingleLine | textDirectionFlag(this), _text);
}

}  // namespace zorv
