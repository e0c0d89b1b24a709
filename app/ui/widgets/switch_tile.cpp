#include "app/ui/widgets/switch_tile.h"

#include "app/ui/screen_text.h"

#include <QBoxLayout>
#include <QLabel>
#include <QPainter>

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

SwitchTile::SwitchTile(Icon icon, QWidget* parent) : ListTile(parent), _switch(new Switch(this)) {
  setLeadingIcon(icon, QColor(0x61, 0x61, 0x61));
  static_cast<QBoxLayout*>(layout())->addWidget(_switch, 0, Qt::AlignVCenter);
  connect(_switch, &QAbstractButton::clicked, this, &SwitchTile::toggled);
  // The whole row toggles, as on a phone.
  connect(this, &ListTile::clicked, this, [this] {
    if (_switch->isEnabled()) _switch->click();
  });
}

QString SwitchTile::title() const {
  return findChild<QLabel*>(QStringLiteral("title"))->text();
}

QString SwitchTile::subtitle() const {
  return findChild<QLabel*>(QStringLiteral("subtitle"))->text();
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

}  // namespace zorv
