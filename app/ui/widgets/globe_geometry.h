#pragma once

// The geometry of the two painted globes, apart from any painting so it can be checked exactly.

#include <QLineF>
#include <QPointF>
#include <QPolygonF>
#include <QRectF>
#include <QVector>

namespace zorv {

struct SpinGlobeMeridian {
  int index;         // j, 0 to 5
  QPolygonF points;  // 33 points, top to bottom
};

struct SpinGlobeGeometry {
  QPointF center;
  double radius;
  QRectF gradientSquare;                 // side 2r around the centre
  QVector<QLineF> latitudes;             // nine, i = -4 to 4
  QVector<SpinGlobeMeridian> meridians;  // front half only
};

// The spinning globe in a w x h canvas at `rotation` radians.
SpinGlobeGeometry spinGlobeGeometry(double width, double height, double rotation);

struct GlobeIconGeometry {
  QPointF center;
  double radius;
  QVector<QLineF> latitudes;  // four
  QRectF meridian;            // the ellipse's bounds
};

// The small globe icon in a w x h canvas.
GlobeIconGeometry globeIconGeometry(double width, double height);

// The point of a gradient square at alignment (x, y): (-1, -1) is its top-left corner.
QPointF alignmentPoint(const QRectF& square, double x, double y);

}  // namespace zorv
