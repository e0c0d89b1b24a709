/*
 * Builds a tappable list row from four child labels in a horizontal row, with title and subtitle
 * stacked in the stretching middle. Icon choices are kept as specs rather than pixmaps, so
 * renderIcons can redraw both icons whenever one is set or the layout direction changes. Mouse and
 * key handlers turn a completed left click inside the row, or an activation key, into clicked().
 */
#include "app/ui/widgets/list_tile.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QVBoxLayout>

namespace zorv {

namespace {

QLabel* makeLabel(QWidget* parent, const char* name) {
  auto* label = new QLabel(parent);
  label->setObjectName(QString::fromLatin1(name));
  return label;
}

}  // namespace

// The labels are created in the initializer list with this widget as their parent, which owns
// them.
ListTile::ListTile(QWidget* parent)
    : QWidget(parent),
      _leading(makeLabel(this, "leading")),
      _title(makeLabel(this, "title")),
      _subtitle(makeLabel(this, "subtitle")),
      _trailing(makeLabel(this, "trailing")) {
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  setMinimumHeight(56);

  QFont titleFont = font();
  titleFont.setPixelSize(16);
  _title->setFont(titleFont);
  QFont subtitleFont = font();
  subtitleFont.setPixelSize(14);
  _subtitle->setFont(subtitleFont);
  QPalette muted = _subtitle->palette();
  muted.setColor(QPalette::WindowText, QColor::fromRgba(0x8A000000));
  _subtitle->setPalette(muted);
  _subtitle->setWordWrap(true);
  // Subtitle and icons stay hidden until their setters give them content.
  _subtitle->hide();
  _leading->hide();
  _trailing->hide();

  auto* texts = new QVBoxLayout;
  texts->setContentsMargins(0, 0, 0, 0);
  texts->setSpacing(2);
  texts->addWidget(_title);
  texts->addWidget(_subtitle);

  // The row follows the layout direction: in right-to-left the leading icon is on the right.
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 8, 16, 8);
  row->setSpacing(16);
  row->addWidget(_leading, 0, Qt::AlignVCenter);
  row->addLayout(texts, 1);
  row->addWidget(_trailing, 0, Qt::AlignVCenter);
}

void ListTile::setLeadingIcon(Icon icon, const QColor& color, int pixelSize) {
  // Both icons are redrawn, not just this one; the stored spec lets a later direction change
  // redraw it.
  _leadingIcon = IconSpec{icon, color, pixelSize};
  renderIcons();
}

void ListTile::setTrailingIcon(Icon icon, const QColor& color, int pixelSize) {
  _trailingIcon = IconSpec{icon, color, pixelSize};
  renderIcons();
}

void ListTile::setTitle(const QString& text) {
  _title->setText(text);
}

void ListTile::setSubtitle(const QString& text) {
  _subtitle->setText(text);
  _subtitle->setVisible(!text.isEmpty());
}

void ListTile::renderIcons() {
  // An unset spec hides its label; a set one gets a pixmap for the current direction and pixel
  // ratio, and the label is fixed to exactly that size.
  const auto render = [this](QLabel* label, const std::optional<IconSpec>& icon) {
    label->setVisible(icon.has_value());
    if (!icon) return;
    label->setPixmap(
        iconPixmap(icon->icon, icon->pixelSize, icon->color, layoutDirection(), devicePixelRatioF()));
    label->setFixedSize(icon->pixelSize, icon->pixelSize);
  };
  render(_leading, _leadingIcon);
  render(_trailing, _trailingIcon);
}

void ListTile::changeEvent(QEvent* event) {
  // Mirrored glyphs have to be redrawn when the direction flips.
  if (event->type() == QEvent::LayoutDirectionChange) renderIcons();
  QWidget::changeEvent(event);
}

void ListTile::mousePressEvent(QMouseEvent* event) {
  // Every press records whether it was the left button, so a right press followed by a left
  // release does not count.
  _pressed = event->button() == Qt::LeftButton;
  event->accept();
}

void ListTile::mouseReleaseEvent(QMouseEvent* event) {
  // A tap needs the release to be left as well and inside the tile; _pressed is cleared on every
  // release, tap or not.
  const bool tap =
      _pressed && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
  _pressed = false;
  event->accept();
  if (tap) emit clicked();
}

void ListTile::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
    emit clicked();
    return;
  }
  QWidget::keyPressEvent(event);
}

}  // namespace zorv
