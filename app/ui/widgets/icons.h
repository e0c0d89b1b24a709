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
  X(arrowBack, 0xe5c4, true)     /* back to the page before */                                    \
  X(autoChoice, 0xea0b, false)   /* a bolt: the app picks for the user */                         \
  X(check, 0xe5ca, false)        /* the mark of the current choice */                             \
  X(killSwitch, 0xe9e0, false)   /* a shield: traffic held back when the tunnel drops */          \
  X(reconnect, 0xe863, false)    /* circling arrows: the tunnel comes back by itself */           \
  X(adBlock, 0xe14b, false)      /* a barred circle: ads and trackers refused */                  \
  X(language, 0xe894, false)     /* the app's language */                                         \
  X(chevron, 0xe5cc, true)       /* opens a further choice */                                     \
  X(protocol, 0xe8d4, false)     /* swap arrows: the transport carrying the tunnel */             \
  X(logs, 0xef6e, false)         /* a receipt: the connection log */                              \
  X(share, 0xe80d, false)        /* hands something to another app */                             \
  X(link, 0xe157, false)         /* a link to copy or import */                                   \
  X(copy, 0xe14d, false)         /* puts the text on the clipboard */                             \
  X(dns, 0xe875, false)          /* the name server */                                            \
  X(split, 0xf184, true)         /* a forking route: traffic split around the tunnel */           \
  X(website, 0xe80b, false)      /* a globe: sites on the web */                                  \
  X(info, 0xe88e, false)         /* facts about the app */                                        \
  X(privacy, 0xf0dc, false)      /* the privacy policy */                                         \
  X(feedback, 0xe87f, false)     /* a message to the makers */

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
