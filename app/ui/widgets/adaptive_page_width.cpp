/*
 * Wraps one child and sets its geometry by hand. Outside tablet mode the child takes the whole
 * rect; in tablet mode it gets a centred, full-height strip capped at _maxWidth. Placement reruns
 * on resize, show and layout requests.
 */
#include "app/ui/widgets/adaptive_page_width.h"

#include "app/ui/root_tab.h"

#include <QEvent>

namespace zorv {

AdaptivePageWidth::AdaptivePageWidth(QWidget* child, double maxWidth, QWidget* parent)
    : QWidget(parent), _child(child), _maxWidth(maxWidth) {
  _child->setParent(this);
}

QSize AdaptivePageWidth::sizeHint() const {
  return _child->sizeHint();
}

QSize AdaptivePageWidth::minimumSizeHint() const {
  // A minimum width of 0 lets the wrapper shrink below the child's minimum; only the height is
  // kept.
  return QSize(0, _child->minimumSizeHint().height());
}

void AdaptivePageWidth::resizeEvent(QResizeEvent*) {
  place();
}

bool AdaptivePageWidth::event(QEvent* event) {
  // The window may change width while this page keeps its own (a rail appearing beside it).
  if (event->type() == QEvent::Show || event->type() == QEvent::LayoutRequest) place();
  return QWidget::event(event);
}

void AdaptivePageWidth::place() {
  if (!isTablet(this)) {
    _child->setGeometry(rect());
    return;
  }
  // Width 1000 with a maximum of 600 puts the child at x 200, 600 wide.
  const int w = std::min(width(), static_cast<int>(_maxWidth));
  _child->setGeometry((width() - w) / 2, 0, w, height());
}

}  // namespace zorv
