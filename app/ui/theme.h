#pragma once

// The app's one light theme: every colour role derives from the brand seed, with the primary
// pinned to the seed itself.

#include <QColor>
#include <QPalette>

class QWidget;

namespace zorv {

struct AppTheme {
  QColor primary;  // exactly the seed
  QColor onPrimary;
  QColor primaryContainer;
  QColor onPrimaryContainer;
  QColor secondaryContainer;  // the selection pill of the navigation bars
  QColor surface;             // cards and bars
  QColor onSurface;
  QColor onSurfaceVariant;
  QColor outlineVariant;  // dividers
  QColor page;            // the page background
};

inline const QColor kBrandColor{0xF0, 0x55, 0x6B};
inline const QColor kPageColor{0xF1, 0xF2, 0xF4};

// The theme generated from `seed`.
AppTheme themeFromSeed(const QColor& seed);
const AppTheme& appTheme();
QPalette appPalette();
// Sets the palette on `root`, which its children inherit, and makes the app's style the
// application's (see AppStyle).
void applyAppTheme(QWidget* root);

}  // namespace zorv
