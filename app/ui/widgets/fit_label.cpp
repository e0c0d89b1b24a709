#include "app/ui/widgets/fit_label.h"

#include "app/ui/widgets/app_style.h"

#include <QPainter>

namespace zorv {

FitLabel::FitLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
  setWordWrap(false);
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
}

QSize FitLabel::minimumSizeHint() const {
  return QSize(0, fontMetrics().height());
}

QSize FitLabel::sizeHint() const {
  return QSize(fontMetrics().horizontalAdvance(text()), fontMetrics().height());
}

double FitLabel::scale() const {
  const int natural = fontMetrics().horizontalAdvance(text());
  if (natural <= 0 || natural <= contentsRect().width()) return 1.0;
  return static_cast<double>(contentsRect().width()) / natural;
}

void FitLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::TextAntialiasing);
  p.setPen(palette().color(foregroundRole()));
  const QRectF area = contentsRect();
  const double s = scale();
  const double naturalWidth = fontMetrics().horizontalAdvance(text());
  p.translate(area.center());
  p.scale(s, s);
  const QRectF box(-naturalWidth / 2, -area.height() / (2 * s), naturalWidth, area.height() / s);
  p.drawText(box, Qt::AlignCenter | Qt::TextSingleLine | textDirectionFlag(this), text());
}

}  // namespace zorv
