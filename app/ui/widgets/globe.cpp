/*
 * Paints two globes with QPainter from geometry built in globe_geometry: a shaded globe whose
 * meridians turn with a rotation angle, and a flat outlined icon. The free paint functions take
 * the canvas size, so the widgets' paint events and GlobeIcon::pixmap share one drawing path.
 * SpinGlobe and GlobeIcon hold only what their painter needs, and their setters schedule a repaint
 * when it changes.
 */
#include "app/ui/widgets/globe.h"

#include "app/ui/widgets/globe_geometry.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QRadialGradient>
#include <numbers>

namespace zorv {

namespace {

QColor white(double opacity) {
  QColor c(Qt::white);
  c.setAlphaF(opacity);
  return c;
}

// A radial gradient over `square` whose centre and radius are given relative to the square.
QRadialGradient squareGradient(const QRectF& square, double ax, double ay, double radius) {
  // Centre and focal point coincide, and the radius is relative to the shorter side, so on the
  // spin globe's 2r square a factor of 1.1 reaches 2.2r, well past the disc.
  const QPointF centre = alignmentPoint(square, ax, ay);
  QRadialGradient g(centre, radius * std::min(square.width(), square.height()), centre);
  g.setSpread(QGradient::PadSpread);
  return g;
}

QPen roundPen(const QColor& color, double width) {
  QPen pen(color, width);
  pen.setCapStyle(Qt::RoundCap);
  return pen;
}

}  // namespace

void paintSpinGlobe(QPainter& p, double w, double h, double rotation) {
  const SpinGlobeGeometry g = spinGlobeGeometry(w, h, rotation);
  p.save();
  p.setRenderHint(QPainter::Antialiasing);

  // Alignment (-0.3, -0.4) puts the light centre above and to the left of the disc's centre.
  QRadialGradient body = squareGradient(g.gradientSquare, -0.3, -0.4, 1.1);
  body.setColorAt(0.0, QColor(0xFF, 0x9D, 0xAB));
  body.setColorAt(0.55, QColor(0xF0, 0x55, 0x6B));
  body.setColorAt(1.0, QColor(203, 57, 79));
  p.setPen(Qt::NoPen);
  p.setBrush(body);
  p.drawEllipse(g.center, g.radius, g.radius);

  // Grid lines end on the rim and their round caps would poke past it, so they are clipped to the
  // disc; the inner restore drops the clip before the highlight and outline.
  p.save();
  QPainterPath disc;
  disc.addEllipse(g.center, g.radius, g.radius);
  p.setClipPath(disc);
  p.setBrush(Qt::NoBrush);
  p.setPen(roundPen(white(0.92), 3.2));
  for (const QLineF& line : g.latitudes) p.drawLine(line);
  p.setPen(roundPen(white(0.85), 3.0));
  for (const SpinGlobeMeridian& m : g.meridians) p.drawPolyline(m.points);
  p.restore();

  // Painted over the grid, so the lines fade under it near the upper left.
  QRadialGradient highlight = squareGradient(g.gradientSquare, -0.4, -0.5, 0.9);
  highlight.setColorAt(0.0, white(0.28));
  highlight.setColorAt(1.0, white(0.0));
  p.setPen(Qt::NoPen);
  p.setBrush(highlight);
  p.drawEllipse(g.center, g.radius, g.radius);

  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(white(0.85), 2.5));
  p.drawEllipse(g.center, g.radius, g.radius);
  p.restore();
}

void paintGlobeIcon(QPainter& p, double w, double h, const QColor& color) {
  const GlobeIconGeometry g = globeIconGeometry(w, h);
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(roundPen(color, 1.7));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(g.center, g.radius, g.radius);
  p.save();
  QPainterPath disc;
  disc.addEllipse(g.center, g.radius, g.radius);
  p.setClipPath(disc);
  for (const QLineF& line : g.latitudes) p.drawLine(line);
  p.drawEllipse(g.meridian);
  p.restore();
  p.restore();
}

SpinGlobe::SpinGlobe(QWidget* parent) : QWidget(parent) {
  // At 200 wide, spinGlobeGeometry gives a radius of 94, and everything outside the disc stays
  // transparent.
  setFixedSize(200, 200);
  setAttribute(Qt::WA_TranslucentBackground);
}

void SpinGlobe::setRotation(double radians) {
  if (radians == _rotation) return;
  _rotation = radians;
  update();
}

void SpinGlobe::paintEvent(QPaintEvent*) {
  QPainter p(this);
  paintSpinGlobe(p, width(), height(), _rotation);
}

GlobeIcon::GlobeIcon(QWidget* parent) : QWidget(parent) {
  setFixedSize(_size, _size);
}

void GlobeIcon::setColor(const QColor& color) {
  if (color == _color) return;
  _color = color;
  update();
}

void GlobeIcon::setIconSize(int size) {
  _size = size;
  setFixedSize(size, size);
  update();
}

void GlobeIcon::paintEvent(QPaintEvent*) {
  QPainter p(this);
  paintGlobeIcon(p, width(), height(), _color);
}

QPixmap GlobeIcon::pixmap(int size, const QColor& color, qreal devicePixelRatio) {
  // Sized in device pixels but painted in logical units: size 24 at ratio 2 gives a 48x48 image
  // shown as 24x24.
  QPixmap pm(QSize(size, size) * devicePixelRatio);
  pm.setDevicePixelRatio(devicePixelRatio);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  paintGlobeIcon(p, size, size, color);
  return pm;
}

}  // namespace zorv
