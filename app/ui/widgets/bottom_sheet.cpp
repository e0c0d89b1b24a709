/*
 * Implements a modal bottom sheet as a full-window overlay. The sheet paints the scrim, and a
 * SheetPanel child paints the rounded white panel that holds _column. The sheet is parented to the
 * opening page's window and filters that window's events, re-placing itself on each resize.
 * Presses and releases are paired, so only a tap that starts and ends on the scrim closes it,
 * while the panel swallows clicks on its own background. The Tab order is confined to the panel's
 * focusable children and wraps around.
 */
#include "app/ui/widgets/bottom_sheet.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

namespace zorv {

namespace {

class SheetPanel : public QWidget {
 public:
  explicit SheetPanel(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("bottom_sheet_panel"));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    // Rounded at the top only: the bottom corners run past the window's edge.
    p.drawRoundedRect(QRectF(rect()).adjusted(0, 0, 0, kRadius), kRadius, kRadius);
  }
  // Taps on the panel's own background stay on the panel.
  void mousePressEvent(QMouseEvent* event) override { event->accept(); }
  void mouseReleaseEvent(QMouseEvent* event) override { event->accept(); }

 private:
  static constexpr double kRadius = 16;
};

}  // namespace

BottomSheet::BottomSheet(QWidget* page)
    : QWidget(page ? page->window() : nullptr),
      _panel(new SheetPanel(this)),
      _column(new QVBoxLayout(_panel)) {
  setAttribute(Qt::WA_DeleteOnClose);
  setObjectName(QStringLiteral("bottom_sheet"));
  setFocusPolicy(Qt::StrongFocus);
  _column->setContentsMargins(0, 16, 0, 16);
  _column->setSpacing(0);
  if (page) {
    setLayoutDirection(page->layoutDirection());
    // With WA_DeleteOnClose, closing here also deletes the sheet, so it never outlives its page.
    connect(page, &QObject::destroyed, this, &QWidget::close);
  }
  if (parentWidget()) parentWidget()->installEventFilter(this);
  // Kept hidden until present, so making a sheet does not yet cover the window.
  hide();
}

void BottomSheet::present() {
  // Placed before show, so the first frame already has the window's geometry.
  place();
  show();
  raise();
  // The first thing in the sheet that takes focus gets it, so the keyboard starts inside.
  setFocus(Qt::OtherFocusReason);
  // Focus sits on the sheet, which is not in the chain, so this moves it to the chain's first
  // widget.
  focusNextPrevChild(true);
}

void BottomSheet::place() {
  QWidget* window = parentWidget();
  if (!window) return;
  setGeometry(window->rect());
  const int width = std::min(window->width(), kMaxWidth);
  _panel->setFixedWidth(width);
  // The panel takes its content's preferred height, capped at the window's: content 300 tall in an
  // 800-tall window puts the panel at y 500.
  const int height = std::min(_panel->sizeHint().height(), window->height());
  _panel->setGeometry((window->width() - width) / 2, window->height() - height, width, height);
}

bool BottomSheet::onScrim(const QPointF& at) const {
  return !_panel->geometry().contains(at.toPoint());
}

void BottomSheet::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), kScrimColor);
}

void BottomSheet::mousePressEvent(QMouseEvent* event) {
  _pressedOnScrim = event->button() == Qt::LeftButton && onScrim(event->position());
  event->accept();
}

void BottomSheet::mouseReleaseEvent(QMouseEvent* event) {
  // Both ends must be on the scrim, so a drag from the panel that ends over the scrim does not
  // close the sheet.
  const bool tap = _pressedOnScrim && event->button() == Qt::LeftButton && onScrim(event->position());
  _pressedOnScrim = false;
  event->accept();
  if (tap) close();
}

void BottomSheet::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    close();
    return;
  }
  // Keys the sheet does not use go no further: the page below is out of reach while it is open.
  event->accept();
}

bool BottomSheet::focusNextPrevChild(bool next) {
  QList<QWidget*> chain;
  for (QWidget* w : _panel->findChildren<QWidget*>())
    if (w->isVisibleTo(this) && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus)) chain.append(w);
  // Returns true even with nothing focusable, so Tab never leaves the sheet.
  if (chain.isEmpty()) return true;
  const qsizetype at = chain.indexOf(focusWidget());
  const qsizetype n = chain.size();
  // With n 3 and focus at 2, next gives (2 + 1) % 3 = 0 and previous gives (2 + 2) % 3 = 1; adding
  // n - 1 steps back without going negative. Focus outside the chain starts at the first or last
  // widget.
  const qsizetype target = at < 0 ? (next ? 0 : n - 1) : (at + (next ? 1 : n - 1)) % n;
  chain[target]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
  return true;
}

bool BottomSheet::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) place();
  return QWidget::eventFilter(watched, event);
}

}  // namespace zorv
