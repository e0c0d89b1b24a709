#pragma once

// The painted globes: the splash's spinning one and the small one of the first tab.

#include <QColor>
#include <QWidget>

class QPainter;

namespace zorv {

// Paints the spinning globe into a w x h canvas.
void paintSpinGlobe(QPainter& painter, double width, double height, double rotation);
// Paints the globe icon into a w x h canvas in `color`.
void paintGlobeIcon(QPainter& painter, double width, double height, const QColor& color);

class SpinGlobe : public QWidget {
  Q_OBJECT
 public:
  explicit SpinGlobe(QWidget* parent = nullptr);
  double rotation() const { return _rotation; }
  // Repaints only when the angle changes.
  void setRotation(double radians);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  double _rotation = 0;
};

// An icon-sized globe; black and 24 wide unless told otherwise.
class GlobeIcon : public QWidget {
  Q_OBJECT
 public:
  explicit GlobeIcon(QWidget* parent = nullptr);
  void setColor(const QColor& color);
  void setIconSize(int size);
  const QColor& color() const { return _color; }
  QSize sizeHint() const override { return {_size, _size}; }
  // The icon as a pixmap, for bars that take icons.
  static QPixmap pixmap(int size, const QColor& color, qreal devicePixelRatio = 1.0);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor _color = Qt::black;
  int _size = 24;
};

}  // namespace zorv
