/*
 * Draws a speedometer dial and animates its reading. gaugeGeometry turns an area and a 0..1
 * fraction into every point, angle and stroke width, and GaugePainter::paint draws those parts
 * with QPainter. SpeedGauge holds the reading, peak, colour and label, and animates its shown
 * reading toward target() with a QVariantAnimation whose frames trigger repaints. Each paint draws
 * the dial, then a centred column of number, "Mbps" and label. Each line of that column is first
 * outlined in the window colour, so the dial under it is hidden.
 */
#include "app/ui/speed_gauge.h"

#include <QFont>
#include <QGlyphRun>
#include <QPainter>
#include <QPainterPath>
#include <QRawFont>
#include <QTextLayout>
#include <algorithm>
#include <cmath>
#include <numbers>

namespace zorv {

namespace {

// Lengths below are given for a 220-wide dial and scaled by s = width / 220; a 150-wide dial has s
// ≈ 0.68, so the 14 arc stroke becomes about 9.5.
constexpr double kDesignWidth = 220;
const QColor kTrack(0xEE, 0xEE, 0xEE);
const QColor kTick(0xBD, 0xBD, 0xBD);
const QColor kUnitText(0, 0, 0, 115);
const QColor kMutedText(0, 0, 0, 138);

// The y axis grows downward, so growing angles turn clockwise on screen: 90° lands straight below
// the centre.
QPointF onCircle(QPointF c, double radius, double degrees) {
  const double a = degrees * std::numbers::pi / 180.0;
  return {c.x() + radius * std::cos(a), c.y() + radius * std::sin(a)};
}

// Clockwise-on-screen degrees to Qt's counter-clockwise sixteenths.
int toQt(double clockwiseDegrees) {
  // Negating turns clockwise into Qt's counter-clockwise, and ×16 gives sixteenths: the 135° start
  // becomes -2160 and the 270° sweep becomes -4320, an arc from lower-left over the top to
  // lower-right.
  return static_cast<int>(std::lround(-clockwiseDegrees * 16.0));
}

}  // namespace

GaugeGeometry gaugeGeometry(double width, double height, double f) {
  // The clamp keeps the value arc and needle inside the track for any input.
  f = std::clamp(f, 0.0, 1.0);
  GaugeGeometry g;
  g.s = width / kDesignWidth;
  g.centre = QPointF(width / 2, height / 2);
  // The 12·s margin holds the whole 14·s stroke, half of which lies outside the radius, inside the
  // area.
  g.radius = width / 2 - 12 * g.s;
  g.arcStroke = 14 * g.s;
  g.valueSweepDegrees = g.trackSweepDegrees * f;
  g.qtStart = toQt(g.startDegrees);
  g.qtTrackSpan = toQt(g.trackSweepDegrees);
  g.qtValueSpan = toQt(g.valueSweepDegrees);
  g.valueAngleDegrees = g.startDegrees + g.valueSweepDegrees;
  g.tickStroke = 2 * g.s;
  // Eleven ticks sit every 27°. Ticks 0, 5 and 10 are long: the start, the top (135 + 135 = 270°)
  // and the end.
  for (int i = 0; i <= 10; ++i) {
    const double a = g.startDegrees + g.trackSweepDegrees * (i / 10.0);
    g.longTick[i] = i == 0 || i == 5 || i == 10;
    const double length = g.longTick[i] ? 15 : 9;
    // Each tick runs inward from 2·s inside the arc's radius to 15·s (long) or 9·s (short) inside
    // it.
    g.ticks[i] =
        QLineF(onCircle(g.centre, g.radius - 2 * g.s, a), onCircle(g.centre, g.radius - length * g.s, a));
  }
  // The needle starts 16·s on the far side of the centre (angle + 180), so a short tail shows past
  // the hub. It stops 20·s short of the arc.
  g.needle = QLineF(onCircle(g.centre, 16 * g.s, g.valueAngleDegrees + 180),
                    onCircle(g.centre, g.radius - 20 * g.s, g.valueAngleDegrees));
  g.needleStroke = 4 * g.s;
  g.hubRadius = 9 * g.s;
  g.hubInnerRadius = 4 * g.s;
  return g;
}

double GaugePainter::fraction() const {
  // Written as !(max > 0) so a NaN scale end also yields 0.
  if (!(max > 0)) return 0.0;
  return std::clamp(value / max, 0.0, 1.0);
}

void GaugePainter::paint(QPainter& p, double width, double height) const {
  // For example, a value of 37.5 on a scale of 50 gives a fraction of 0.75, a 202.5° value sweep
  // and a needle at 337.5°.
  const GaugeGeometry g = gaugeGeometry(width, height, fraction());
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF arcBox(g.centre.x() - g.radius, g.centre.y() - g.radius, 2 * g.radius, 2 * g.radius);

  p.setPen(QPen(kTrack, g.arcStroke, Qt::SolidLine, Qt::RoundCap));
  p.drawArc(arcBox, g.qtStart, g.qtTrackSpan);
  // A zero span is skipped, so the round cap does not leave a coloured dot at the start of an
  // empty reading.
  if (g.qtValueSpan != 0) {
    p.setPen(QPen(color, g.arcStroke, Qt::SolidLine, Qt::RoundCap));
    p.drawArc(arcBox, g.qtStart, g.qtValueSpan);
  }

  p.setPen(QPen(kTick, g.tickStroke, Qt::SolidLine, Qt::FlatCap));
  for (const QLineF& tick : g.ticks) p.drawLine(tick);

  // The needle and hub are drawn after the ticks, so they cover them.
  p.setPen(QPen(color, g.needleStroke, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(g.needle);

  p.setPen(Qt::NoPen);
  p.setBrush(color);
  p.drawEllipse(g.centre, g.hubRadius, g.hubRadius);
  p.setBrush(Qt::white);
  p.drawEllipse(g.centre, g.hubInnerRadius, g.hubInnerRadius);
  p.restore();
}

// Every animation frame stores the interpolated reading in _shown and repaints.
SpeedGauge::SpeedGauge(double side, QWidget* parent) : QWidget(parent), _side(side) {
  _anim.setDuration(kReadingAnimationMs);
  _anim.setEasingCurve(readingCurve());
  connect(&_anim, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    _shown = v.toDouble();
    update();
  });
  // The widget is a fixed square of `side` pixels, rounded.
  setFixedSize(sizeHint());
}

// The steps are ascending, so the first match is the smallest fitting one: 37 gives 50, 1000 gives
// 1000, and 1500 gives 1000, which target() then clamps to.
double SpeedGauge::niceMax(double v) {
  for (double step : {10.0, 25.0, 50.0, 100.0, 250.0, 500.0, 1000.0})
    if (step >= v) return step;
  return 1000.0;
}

QString SpeedGauge::formatReading(double mbps) {
  // For example, 42.37 gives "42.4" and 123.6 gives "124".
  return QString::number(mbps, 'f', mbps >= 100 ? 0 : 1);
}

QEasingCurve SpeedGauge::readingCurve() {
  QEasingCurve curve(QEasingCurve::BezierSpline);
  // The curve starts at full slope and flattens toward the end: an ease-out.
  curve.addCubicBezierSegment(QPointF(0, 0), QPointF(0.58, 1), QPointF(1, 1));
  return curve;
}

double SpeedGauge::target() const {
  // scaleEnd already rounds max(value, peak) up, so this clamp only changes negative readings (to
  // 0) and readings above 1000.
  return std::clamp(_value, 0.0, scaleEnd());
}

void SpeedGauge::setValues(double value, bool dim, double peak, const QColor& color, const QString& label) {
  const double before = target();
  // This is computed before the fields change, so it compares the old look with the new one.
  const bool look = _dim != dim || _color != color || _label != label || _peak != peak;
  _value = value;
  _dim = dim;
  _peak = peak;
  _color = color;
  _label = label;
  const double next = target();
  // The first reading, or the first after rebuild(), jumps straight to its value with no
  // animation.
  if (!_built) {
    _built = true;
    _shown = next;
  } else if (next != before) {
    // The animation restarts from what is drawn now, so a new value during an animation continues
    // from the needle's current place.
    _anim.stop();
    _anim.setStartValue(_shown);
    _anim.setEndValue(next);
    _anim.start();
  }
  // A repaint is asked for only when the look or the target changed.
  if (look || next != before) update();
}

void SpeedGauge::rebuild() {
  // Stopping keeps late frames of an old animation from overwriting the reading that the next
  // setValues sets directly.
  _anim.stop();
  _built = false;
}

void SpeedGauge::setSide(double side) {
  if (side == _side) return;
  _side = side;
  setFixedSize(sizeHint());
  update();
}

QString SpeedGauge::numberText() const {
  return _dim ? QStringLiteral("—") : formatReading(_shown);
}

QSize SpeedGauge::sizeHint() const {
  const int px = static_cast<int>(std::lround(_side));
  return {px, px};
}

void SpeedGauge::paintEvent(QPaintEvent*) {
  QPainter p(this);
  paint(p);
}

void SpeedGauge::paint(QPainter& p) const {
  // The dial is laid out in a square of the shorter side.
  const double side = std::min(width(), height());
  GaugePainter(_shown, scaleEnd(), _color).paint(p, side, side);

  // The number, "Mbps" and the label as one compact column centred on the dial, above the
  // needle and the hub: each line is ringed in the page's colour first, so whatever of the
  // dial lies under it is cut back and the text reads clearly.
  const double numberPx = 0.17 * side;
  QFont number = font();
  number.setPixelSize(std::max(1, static_cast<int>(std::lround(numberPx))));
  number.setWeight(QFont::Bold);
  QFont unit = font();
  unit.setPixelSize(std::max(1, static_cast<int>(std::lround(0.32 * numberPx))));
  QFont label = font();
  label.setPixelSize(std::max(1, static_cast<int>(std::lround(0.34 * numberPx))));
  const QFontMetricsF nm(number), um(unit), lm(label);
  const double gap = 0.02 * side;
  // The three lines plus the gap form one block, and y starts half that block above the centre.
  const double total = nm.height() + um.height() + gap + lm.height();
  // The window colour is used so the text looks cut out of the dial.
  const QColor halo = palette().color(QPalette::Window);
  double y = side / 2 - total / 2;
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  // Each line is drawn across the full side width and moves y down by its own height.
  auto line = [&](const QFont& f, const QFontMetricsF& m, const QColor& c, const QString& text) {
    paintRingedLine(p, f, c, halo, text, QRectF(0, y, side, m.height()));
    y += m.height();
  };
  line(number, nm, _color, numberText());
  line(unit, um, kUnitText, QStringLiteral("Mbps"));
  y += gap;
  line(label, lm, kMutedText, _label);
  p.restore();
}

void SpeedGauge::paintRingedLine(QPainter& p, const QFont& font, const QColor& color, const QColor& halo,
                                 const QString& text, const QRectF& box) const {
  // A single unwrapped QTextLayout line supplies glyph runs for the halo and keeps the widget's
  // text direction.
  QTextLayout layout(text, font);
  QTextOption option(Qt::AlignHCenter);
  option.setTextDirection(layoutDirection());
  option.setWrapMode(QTextOption::NoWrap);
  layout.setTextOption(option);
  layout.beginLayout();
  QTextLine textLine = layout.createLine();
  // Making the line as wide as the box lets AlignHCenter centre the text within it.
  if (textLine.isValid()) textLine.setLineWidth(box.width());
  layout.endLayout();
  const QPointF origin = box.topLeft();

  QPainterPath outline;
  // Glyph outlines are gathered at their layout positions, offset by the box's top-left, so the
  // halo matches the text that is drawn later.
  for (const QGlyphRun& run : layout.glyphRuns()) {
    const QRawFont raw = run.rawFont();
    const QList<quint32> glyphs = run.glyphIndexes();
    const QList<QPointF> positions = run.positions();
    for (qsizetype i = 0; i < glyphs.size() && i < positions.size(); ++i)
      outline.addPath(raw.pathForGlyph(glyphs[i]).translated(origin + positions[i]));
  }
  // The halo is 16% of the font's pixel size and at least 3: about 5.9 for a 37 px number.
  const double ring = std::max(3.0, 0.16 * font.pixelSize());
  // Stroking and then filling the outline gives a solid halo blob; the coloured text is then drawn
  // on top of it.
  p.strokePath(outline, QPen(halo, ring, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.fillPath(outline, halo);
  p.setPen(color);
  layout.draw(&p, origin);
}

}  // namespace zorv
