#include "app/ui/widgets/switch_tile.h"

#include "app/ui/screen_text.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

namespace zorv {

Switch::Switch(QWidget* parent) : QAbstractButton(parent) {
  setCheckable(true);
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize Switch::sizeHint() const {
  return {52, 32};
}

void Switch::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const bool on = isChecked();
  QColor track = on ? primaryColor() : QColor(0xE0, 0xE0, 0xE0);
  QColor thumb = on ? QColor(Qt::white) : QColor(0x75, 0x75, 0x75);
  if (!isEnabled()) {
    track.setAlpha(on ? 110 : 60);
    thumb.setAlpha(on ? 255 : 110);
  }
  const QRectF r = QRectF(rect()).adjusted(2, 4, -2, -4);
  p.setPen(Qt::NoPen);
  p.setBrush(track);
  p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
  const qreal d = r.height() - 6;
  // The thumb sits at the end the reading direction calls "on".
  const bool atRight = on != (layoutDirection() == Qt::RightToLeft);
  const qreal x = atRight ? r.right() - 3 - d : r.left() + 3;
  p.setBrush(thumb);
  p.drawEllipse(QRectF(x, r.top() + 3, d, d));
}

SwitchTile::SwitchTile(Icon icon, QWidget* parent)
    : QWidget(parent),
      _icon(icon),
      _leading(new QLabel(this)),
      _title(new QLabel(this)),
      _subtitle(new QLabel(this)),
      _switch(new Switch(this)) {
  _leading->setObjectName(QStringLiteral("leading"));
  _title->setObjectName(QStringLiteral("title"));
  _subtitle->setObjectName(QStringLiteral("subtitle"));
  _title->setWordWrap(true);
  _subtitle->setWordWrap(true);
  _title->setStyleSheet(QStringLiteral("font-size: 15px;"));
  _subtitle->setStyleSheet(QStringLiteral("font-size: 13px; color: %1;").arg(cssColor(mutedTextColor())));
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  texts->addWidget(_title);
  texts->addWidget(_subtitle);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 8, 16, 8);
  row->setSpacing(16);
  row->addWidget(_leading, 0, Qt::AlignVCenter);
  row->addLayout(texts, 1);
  row->addWidget(_switch, 0, Qt::AlignVCenter);
  connect(_switch, &QAbstractButton::clicked, this, &SwitchTile::toggled);
  renderIcon();
}

void SwitchTile::setTitle(const QString& text) {
  _title->setText(text);
}

void SwitchTile::setSubtitle(const QString& text) {
  _subtitle->setText(text);
  _subtitle->setVisible(!text.isEmpty());
}

QString SwitchTile::title() const {
  return _title->text();
}

QString SwitchTile::subtitle() const {
  return _subtitle->text();
}

void SwitchTile::setChecked(bool on) {
  _switch->setChecked(on);
}

bool SwitchTile::isChecked() const {
  return _switch->isChecked();
}

void SwitchTile::setLocked(bool locked) {
  _switch->setEnabled(!locked);
}

bool SwitchTile::isLocked() const {
  return !_switch->isEnabled();
}

void SwitchTile::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LayoutDirectionChange) renderIcon();
}

void SwitchTile::mouseReleaseEvent(QMouseEvent* event) {
  // The whole row toggles, as on a phone.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) &&
      _switch->isEnabled())
    _switch->click();
  QWidget::mouseReleaseEvent(event);
}

void SwitchTile::renderIcon() {
  _leading->setPixmap(
      iconPixmap(_icon, 24, QColor(0x61, 0x61, 0x61), layoutDirection(), devicePixelRatioF()));
}

}  // namespace zorv
