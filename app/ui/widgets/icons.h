#pragma once

// The app's icons: each named by meaning and drawn from a glyph of the Material Icons font.
// Add a new icon as one line at the end of the table; say what it means when the name does not.

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPixmap>
#include <QString>

// X(name, code point in the Material Icons font, flipped in right-to-left layouts)
#define ZORV_ICONS(X)                                                                             \
  X(send, 0xe163, true)          /* the paper plane of Telegram links */                          \
  X(openInNew, 0xe89e, true)     /* the external-link arrow: the address opens outside the app */ \
  X(supportAgent, 0xf0e2, false) /* a person with a headset: help from a human */                 \
  X(signalOff, 0xe1da, false)    /* a crossed-out signal: no connection */                        \
  X(list, 0xe896, true)          /* the node list tab */                                          \
  X(speed, 0xe9e4, false)        /* the speed test tab, and the gauge with nothing measured */    \
  X(settings, 0xe8b8, false)     /* the settings gear */                                          \
  X(networkPing, 0xebca, false)  /* a signal bouncing off a node: the multi-node ping */          \
  X(troubleshoot, 0xe1d2, false) /* a magnifier over a graph: diagnostics */                      \
  X(arrowBack, 0xe5c4, true)     /* back to the page before */

namespace zorv {

enum class Icon : int {
#define ZORV_ICON_ENUM(name, codePoint, mirrored) name,
  ZORV_ICONS(ZORV_ICON_ENUM)
#undef ZORV_ICON_ENUM
};

struct IconGlyph {
  char32_t codePoint;
  // Icons that point along the reading direction are flipped in right-to-left layouts; the
  // font does not do it.
  bool mirrored;
};

IconGlyph iconGlyph(Icon icon);
// The icon font's family, loaded on first use; empty when the font file is missing.
QString iconFontFamily();
QFont iconFont(int pixelSize);
// `icon` drawn `pixelSize` wide in `color`, flipped when mirrored and `direction` is right to left.
QPixmap iconPixmap(Icon icon, int pixelSize, const QColor& color, Qt::LayoutDirection direction,
                   qreal devicePixelRatio = 1.0);
QIcon makeIcon(Icon icon, int pixelSize, const QColor& color, Qt::LayoutDirection direction);

}  // namespace zorv
