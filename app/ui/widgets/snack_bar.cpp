/*
 * Shows one short message at a time along the bottom of a window. Each bar is a direct child of
 * the window and follows its resizes. A bar being removed is marked "leaving" so that current()
 * skips it while its deletion is still pending.
 */
#include "app/ui/widgets/snack_bar.h"

#include <QEvent>

namespace zorv {

namespace {
const QString kName = QStringLiteral("snack_bar");
}

SnackBar::SnackBar(QWidget* window, const QString& text) : QLabel(text, window) {
  setObjectName(kName);
  setWordWrap(true);
  setStyleSheet(
      QStringLiteral("background: #323232; color: white; border-radius: 4px; padding: 14px 16px; "
                     "font-size: 14px;"));
  window->installEventFilter(this);
}

SnackBar* SnackBar::current(QWidget* context) {
  if (!context) return nullptr;
  for (auto* bar : context->window()->findChildren<SnackBar*>(kName, Qt::FindDirectChildrenOnly))
    if (!bar->property("leaving").toBool()) return bar;
  return nullptr;
}

SnackBar* SnackBar::show(QWidget* context, const QString& text, std::int64_t durationMs) {
  if (!context) return nullptr;
  if (SnackBar* old = current(context)) {
    old->setProperty("leaving", true);
    old->hide();
    old->deleteLater();
  }
  auto* bar = new SnackBar(context->window(), text);
  bar->place();
  // The qualified call is needed because the static show hides the inherited one.
  bar->QLabel::show();
  bar->raise();
  bar->_timer.start(durationMs, [bar] {
    bar->setProperty("leaving", true);
    bar->hide();
    bar->deleteLater();
  });
  return bar;
}

void SnackBar::place() {
  QWidget* window = parentWidget();
  const int margin = 12;
  const int width = window->width() - 2 * margin;
  // The width never drops below 100, even in a tiny window.
  setFixedWidth(qMax(width, 100));
  adjustSize();
  // Example: a 400x600 window and a 48-high bar give width 376, placed at (12, 540).
  move(margin, window->height() - height() - margin);
}

bool SnackBar::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) place();
  return QLabel::eventFilter(watched, event);
}

}  // namespace zorv
