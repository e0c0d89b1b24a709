#pragma once

#include <QColor>
#include <QEasingCurve>
#include <QLineF>
#include <QPointF>
#include <QString>
#include <QVariantAnimation>
#include <QWidget>
#include <array>

class QPainter;

namespace zorv {

// Where everything of a gauge dial goes in an area of width w and height h. Angles are in
// degrees measured clockwise on screen from the positive x axis; the `qt` values are what
// QPainter's arcs take (counter-clockwise, sixteenths of a degree).
struct GaugeGeometry {
  double s = 0;  // w ÷ 220: every length scales with it
  QPointF centre;
  double radius = 0;
  double arcStroke = 0;
  double startDegrees = 135;
  double trackSweepDegrees = 270;
  double valueSweepDegrees = 0;
  int qtStart = 0;
  int qtTrackSpan = 0;
  int qtValueSpan = 0;
  double valueAngleDegrees = 135;
  std::array<QLineF, 11> ticks{};
  std::array<bool, 11> longTick{};
  double tickStroke = 0;
  QLineF needle;
  double needleStroke = 0;
  double hubRadius = 0;
  double hubInnerRadius = 0;
};

// The dial's geometry for a reading at fraction f of the scale (clamped to 0..1).
GaugeGeometry gaugeGeometry(double width, double height, double f);

// Paints a dial: track, value arc, ticks, needle and hub.
class GaugePainter {
 public:
  GaugePainter(double value, double max, QColor color) : value(value), max(max), color(color) {}
  void paint(QPainter& painter, double width, double height) const;
  bool shouldRepaint(const GaugePainter& old) const {
    return old.value != value || old.max != max || old.color != color;
  }
  // The reading's fraction of the scale, 0 when the scale end is not above 0.
  double fraction() const;

  double value;
  double max;
  QColor color;
};

// A speed dial: the reading in Mbps over an arc scaled to a round maximum. The reading moves to
// each new value over 650 ms with an ease-out; a new dial starts at its value.
class SpeedGauge : public QWidget {
  Q_OBJECT
 public:
  explicit SpeedGauge(double side, QWidget* parent = nullptr);

  // The first of 10, 25, 50, 100, 250, 500, 1000 not below `v`; 1000 above that.
  static double niceMax(double v);
  // No decimals from 100 upward, one below.
  static QString formatReading(double mbps);
  static QEasingCurve readingCurve();
  static constexpr int kReadingAnimationMs = 650;

  void setValues(double value, bool dim, double peak, const QColor& color, const QString& label);
  void setSide(double side);
  // The dial counts as newly built again: its next reading shows at once, unanimated.
  void rebuild();

  double value() const { return _value; }
  double peak() const { return _peak; }
  bool dim() const { return _dim; }
  const QString& label() const { return _label; }
  double side() const { return _side; }
  double scaleEnd() const { return niceMax(std::max(_value, _peak)); }
  double target() const;
  // The reading drawn now (between readings while animating).
  double shownReading() const { return _shown; }
  // "—" when dim, else the shown reading.
  QString numberText() const;
  QVariantAnimation& readingAnimation() { return _anim; }

  QSize sizeHint() const override;
  // Paints the dial and its number column at the widget's size.
  void paint(QPainter& painter) const;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  // One line of the number column, centred in `box` and ringed in `halo`.
  void paintRingedLine(QPainter& p, const QFont& font, const QColor& color, const QColor& halo,
                       const QString& text, const QRectF& box) const;

  double _side;
  double _value = 0;
  bool _dim = false;
  double _peak = 0;
  QColor _color;
  QString _label;
  double _shown = 0;
  bool _built = false;
  QVariantAnimation _anim;
};

}  // namespace zorv
