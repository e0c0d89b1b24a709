/*
 * Builds the app's single theme from HSL tones of the brand seed and caches it in a function-local
 * static. It maps the theme's roles onto a QPalette, which applyAppTheme sets on a root widget
 * after installing the app style.
 */
#include "app/ui/theme.h"

#include "app/ui/widgets/app_style.h"

#include <QWidget>
#include <algorithm>

namespace zorv {

namespace {

// The seed's hue at a given lightness, with its saturation capped the way tonal palettes do.
QColor tone(const QColor& seed, double lightness, double maxSaturation) {
  const QColor hsl = seed.toHsl();
  const double saturation = std::min<double>(hsl.hslSaturationF(), maxSaturation);
  // Qt reports a hue of -1 for achromatic colours; clamping to 0 keeps the fromHslF input in
  // range.
  return QColor::fromHslF(std::max(0.0f, hsl.hslHueF()), static_cast<float>(saturation),
                          static_cast<float>(lightness));
}

}  // namespace

AppTheme themeFromSeed(const QColor& seed) {
  AppTheme t;
  t.primary = seed;
  t.onPrimary = Qt::white;
  t.primaryContainer = tone(seed, 0.90, 1.0);
  t.onPrimaryContainer = tone(seed, 0.12, 1.0);
  // Only lightness and a saturation cap change: a seed with saturation 0.8 under cap 0.35 yields
  // the same hue at saturation 0.35 and lightness 0.90.
  t.secondaryContainer = tone(seed, 0.90, 0.35);
  t.surface = Qt::white;
  t.onSurface = tone(seed, 0.10, 0.08);
  t.onSurfaceVariant = tone(seed, 0.30, 0.10);
  t.outlineVariant = tone(seed, 0.82, 0.10);
  t.page = kPageColor;
  return t;
}

const AppTheme& appTheme() {
  // Built on the first call only; every later call returns the same object.
  static const AppTheme theme = themeFromSeed(kBrandColor);
  return theme;
}

QPalette appPalette() {
  const AppTheme& t = appTheme();
  QPalette p;
  p.setColor(QPalette::Window, t.page);
  p.setColor(QPalette::WindowText, t.onSurface);
  p.setColor(QPalette::Base, t.surface);
  p.setColor(QPalette::AlternateBase, t.page);
  p.setColor(QPalette::Text, t.onSurface);
  p.setColor(QPalette::Button, t.primary);
  p.setColor(QPalette::ButtonText, t.onPrimary);
  p.setColor(QPalette::Highlight, t.primary);
  p.setColor(QPalette::HighlightedText, t.onPrimary);
  p.setColor(QPalette::Link, t.primary);
  p.setColor(QPalette::PlaceholderText, t.onSurfaceVariant);
  p.setColor(QPalette::Mid, t.outlineVariant);
  return p;
}

void applyAppTheme(QWidget* root) {
  installAppStyle();
  root->setPalette(appPalette());
  // With auto-fill on, the root paints its Window colour, the page colour, behind its children.
  root->setAutoFillBackground(true);
}

}  // namespace zorv
