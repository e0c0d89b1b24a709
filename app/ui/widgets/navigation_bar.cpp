/*
 * Draws the app's top-level destinations as a vertical rail or a bottom bar. NavigationBase keeps
 * the destinations and selected index and paints one destination into a given icon area and label
 * area; each subclass only lays out those areas through destinationRect and its paint event. A
 * release over a destination reports its index without changing the selection, so the owner must
 * call setSelectedIndex to move the highlight.
 */
#include "app/ui/widgets/navigation_bar.h"

#include "app/ui/theme.h"
#include "app/ui/widgets/app_style.h"

#include <QMouseEvent>
#include <QPainter>

namespace zorv {

namespace {
constexpr int kIconSize = 24;
constexpr int kPillWidth = 56;
constexpr int kPillHeight = 32;
constexpr int kRailItemHeight = 72;
constexpr int kExtendedItemHeight = 56;
}  // namespace

NavigationBase::NavigationBase(QWidget* parent) : QWidget(parent) {
  // Both paint events fill their whole rect first, so Qt need not clear the background.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setCursor(Qt::PointingHandCursor);
}

void NavigationBase::setDestinations(QVector<NavDestination> destinations) {
  _destinations = std::move(destinations);
  updateGeometry();
  update();
}

void NavigationBase::setSelectedIndex(int index) {
  if (index == _selected) return;
  _selected = index;
  update();
}

void NavigationBase::mouseReleaseEvent(QMouseEvent* event) {
  for (int i = 0; i < _destinations.size(); ++i) {
    // The first rect containing the release point wins; a release outside every rect is ignored,
    // and no matching press is required.
    if (destinationRect(i).contains(event->position().toPoint())) {
      emit destinationSelected(i);
      return;
    }
  }
}

void NavigationBase::paintDestination(QPainter& p, int index, const QRect& iconArea, const QRect& labelArea,
                                      Qt::Alignment labelAlign) const {
  const AppTheme& t = appTheme();
  const bool selected = index == _selected;
  if (selected) {
    // The selection pill is 56x32, centred on the icon area, and a radius of 16 makes its short
    // ends full semicircles.
    const QRectF pill(iconArea.center().x() - kPillWidth / 2.0, iconArea.center().y() - kPillHeight / 2.0,
                      kPillWidth, kPillHeight);
    p.setPen(Qt::NoPen);
    p.setBrush(t.secondaryContainer);
    p.drawRoundedRect(pill, kPillHeight / 2.0, kPillHeight / 2.0);
  }
  const QColor iconColor = selected ? t.onPrimaryContainer : t.onSurfaceVariant;
  const NavDestination& d = _destinations[index];
  if (d.icon) {
    const QPixmap pm = d.icon(kIconSize, iconColor, layoutDirection());
    // The icon is placed one pixel right of and below the icon area's centre.
    p.drawPixmap(QRect(iconArea.center().x() - kIconSize / 2 + 1, iconArea.center().y() - kIconSize / 2 + 1,
                       kIconSize, kIconSize),
                 pm);
  }
  // An area with no width is invalid and skips the label: an extended rail narrower than 80 leaves
  // none, since the label gives up 72 plus 8.
  if (labelArea.isValid()) {
    QFont f = font();
    f.setPixelSize(12);
    f.setWeight(selected ? QFont::DemiBold : QFont::Medium);
    p.setFont(f);
    p.setPen(selected ? t.onSurface : t.onSurfaceVariant);
    // AlignAbsolute stops Qt from swapping left and right in right-to-left layouts, because the
    // callers have already chosen the side.
    p.drawText(
        labelArea,
        static_cast<int>(labelAlign) | Qt::AlignAbsolute | Qt::TextSingleLine | textDirectionFlag(this),
        QFontMetrics(f).elidedText(d.label, Qt::ElideRight, labelArea.width()));
  }
}

NavigationRail::NavigationRail(QWidget* parent) : NavigationBase(parent) {
  setMinimumWidth(kMinWidth);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
}

void NavigationRail::setExtended(bool extended) {
  if (extended == _extended) return;
  _extended = extended;
  setFixedWidth(_extended ? kMinExtendedWidth : kMinWidth);
  updateGeometry();
  update();
}

QSize NavigationRail::sizeHint() const {
  return QSize(_extended ? kMinExtendedWidth : kMinWidth, kLeading + kRailItemHeight * _destinations.size());
}

QRect NavigationRail::destinationRect(int index) const {
  // Rows stack below the 12 px leading: extended index 2 starts at 12 + 2·56 = 124 and is 56 high,
  // compact index 2 starts at 156 and is 72 high.
  const int h = _extended ? kExtendedItemHeight : kRailItemHeight;
  return QRect(0, kLeading + index * h, width(), h);
}

void NavigationRail::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.fillRect(rect(), Qt::white);
  const bool rtl = layoutDirection() == Qt::RightToLeft;
  for (int i = 0; i < _destinations.size(); ++i) {
    const QRect area = destinationRect(i);
    if (_extended) {
      // Extended rows keep the icon centred in a 72 px column at the start side. At width 200,
      // left to right, the icon sits at x 24 and the 120-wide label starts at 72; right to left
      // puts the icon at 151 and the label at 8.
      const int iconX = rtl ? area.right() - kMinWidth / 2 - kIconSize / 2 : kMinWidth / 2 - kIconSize / 2;
      const QRect icon(iconX, area.center().y() - kIconSize / 2, kIconSize, kIconSize);
      const QRect label =
          rtl ? QRect(area.left() + 8, area.top(), area.width() - kMinWidth - 8, area.height())
              : QRect(kMinWidth, area.top(), area.width() - kMinWidth - 8, area.height());
      paintDestination(p, i, icon, label, (rtl ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter);
    } else {
      const QRect icon(area.center().x() - kIconSize / 2, area.top() + 8, kIconSize, kPillHeight);
      const QRect label(area.left() + 2, area.top() + 8 + kPillHeight + 4, area.width() - 4, 18);
      paintDestination(p, i, icon, label, Qt::AlignHCenter | Qt::AlignTop);
    }
  }
}

BottomNavigationBar::BottomNavigationBar(QWidget* parent) : NavigationBase(parent) {
  setFixedHeight(kHeight);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize BottomNavigationBar::sizeHint() const {
  return QSize(NavigationRail::kMinExtendedWidth, kHeight);
}

QRect BottomNavigationBar::destinationRect(int index) const {
  // Clamping to 1 avoids dividing by zero when there are no destinations.
  const int n = std::max<int>(1, _destinations.size());
  const int w = width() / n;
  // Right to left reverses the order: at width 400 with four destinations, index 0 covers x 300 to
  // 399. Any remainder of the integer division lies outside every tap area.
  const int visual = layoutDirection() == Qt::RightToLeft ? n - 1 - index : index;
  return QRect(visual * w, 0, w, height());
}

void BottomNavigationBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.fillRect(rect(), appTheme().surface);
  for (int i = 0; i < _destinations.size(); ++i) {
    const QRect area = destinationRect(i);
    const QRect icon(area.center().x() - kIconSize / 2, 12, kIconSize, kPillHeight);
    const QRect label(area.left() + 2, 12 + kPillHeight + 4, area.width() - 4, 18);
    paintDestination(p, i, icon, label, Qt::AlignHCenter | Qt::AlignTop);
  }
}

}  // namespace zorv
