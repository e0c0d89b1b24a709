#pragma once

// Material-style top-level navigation: a side rail for wide windows and a bottom bar for narrow
// ones. Both show the same destinations and report taps; the owner sets the selection.

#include <QColor>
#include <QPixmap>
#include <QString>
#include <QVector>
#include <QWidget>
#include <functional>

namespace zorv {

struct NavDestination {
  QString label;
  // The icon at `size` in `color` for the layout direction.
  std::function<QPixmap(int size, const QColor& color, Qt::LayoutDirection direction)> icon;
};

class NavigationBase : public QWidget {
  Q_OBJECT
 public:
  explicit NavigationBase(QWidget* parent = nullptr);
  void setDestinations(QVector<NavDestination> destinations);
  const QVector<NavDestination>& destinations() const { return _destinations; }
  int selectedIndex() const { return _selected; }
  void setSelectedIndex(int index);
  // The destination's tap area, for tests and accessibility.
  virtual QRect destinationRect(int index) const = 0;

 signals:
  void destinationSelected(int index);

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void paintDestination(QPainter& p, int index, const QRect& iconArea, const QRect& labelArea,
                        Qt::Alignment labelAlign) const;

  QVector<NavDestination> _destinations;
  int _selected = 0;
};

class NavigationRail : public NavigationBase {
  Q_OBJECT
 public:
  static constexpr int kMinWidth = 72;
  static constexpr int kMinExtendedWidth = 200;
  static constexpr int kLeading = 12;

  explicit NavigationRail(QWidget* parent = nullptr);
  bool extended() const { return _extended; }
  // Extended: labels beside the icons; otherwise each label under its icon.
  void setExtended(bool extended);
  QRect destinationRect(int index) const override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool _extended = false;
};

class BottomNavigationBar : public NavigationBase {
  Q_OBJECT
 public:
  static constexpr int kHeight = 80;
  explicit BottomNavigationBar(QWidget* parent = nullptr);
  QRect destinationRect(int index) const override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace zorv
