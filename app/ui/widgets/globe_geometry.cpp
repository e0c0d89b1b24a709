/*
 * Computes the shapes of both globes without painting: disc, chord latitudes and meridians for the
 * spinning globe, and fixed latitudes with one meridian ellipse for the icon. Everything derives
 * from the canvas size and, for the spinning globe, the rotation angle.
 */
#include "app/ui/widgets/globe_geometry.h"

#include <cmath>
#include <numbers>

namespace zorv {

SpinGlobeGeometry spinGlobeGeometry(double w, double h, double rotation) {
  SpinGlobeGeometry g;
  g.center = QPointF(w / 2, h / 2);
  g.radius = w / 2 - 6;
  const double r = g.radius;
  const QPointF c = g.center;
  g.gradientSquare = QRectF(c.x() - r, c.y() - r, 2 * r, 2 * r);
  constexpr double kPi = std::numbers::pi;
  for (int i = -4; i <= 4; ++i) {
    // Latitudes reach at most 0.95 of the pole angle, and each is a chord of the circle; i = 0
    // gives the full diameter through the centre.
    const double a = (i / 5.0) * (kPi / 2) * 0.95;
    g.latitudes.append(QLineF(c.x() - r * std::cos(a), c.y() - r * std::sin(a), c.x() + r * std::cos(a),
                              c.y() - r * std::sin(a)));
  }
  for (int j = 0; j <= 5; ++j) {
    const double m = rotation + j * kPi / 3;
    // Only meridians facing the viewer are kept, and cos m = 0 is excluded: at rotation 0, j = 0,
    // 1 and 5 survive, with j = 0 a straight vertical line.
    if (!(std::cos(m) > 0)) continue;
    SpinGlobeMeridian meridian{j, {}};
    for (int k = -16; k <= 16; ++k) {
      const double t = (k / 16.0) * (kPi / 2);
      meridian.points.append(QPointF(c.x() + r * std::cos(t) * std::sin(m), c.y() + r * std::sin(t)));
    }
    g.meridians.append(std::move(meridian));
  }
  return g;
}

GlobeIconGeometry globeIconGeometry(double w, double h) {
  GlobeIconGeometry g;
  g.center = QPointF(w / 2, h / 2);
  g.radius = w / 2 - 1.1;
  const double r = g.radius;
  const QPointF c = g.center;
  for (double f : {-0.62, -0.22, 0.22, 0.62}) {
    // Half the chord at height r·f, so each line ends exactly on the circle.
    const double half = r * std::sqrt(1 - f * f);
    g.latitudes.append(QLineF(c.x() - half, c.y() + r * f, c.x() + half, c.y() + r * f));
  }
  const double width = 0.95 * r;
  g.meridian = QRectF(c.x() - width / 2, c.y() - r, width, 2 * r);
  return g;
}

QPointF alignmentPoint(const QRectF& square, double x, double y) {
  // Example: square (0, 0, 100, 100) at (-0.3, -0.4) gives (35, 30).
  return QPointF(square.center().x() + x * square.width() / 2, square.center().y() + y * square.height() / 2);
}

}  // namespace zorv
