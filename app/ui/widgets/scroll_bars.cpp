/*
 * Restyles both scroll bars of a scroll area through per-bar style sheets, one for each
 * orientation, written as mirror images of each other.
 */
#include "app/ui/widgets/scroll_bars.h"

#include <QAbstractScrollArea>
#include <QScrollBar>

namespace zorv {

// A 3 px radius on a 6 px bar rounds the handle fully, zero-size add-line and sub-line remove the
// arrow buttons, and add-page and sub-page without a background leave the track clear.
void useThinScrollBars(QAbstractScrollArea* area) {
  // Set on the bars themselves, so nothing else inside the area takes on a style sheet.
  area->verticalScrollBar()->setStyleSheet(QStringLiteral(
      "QScrollBar:vertical { background: transparent; width: 6px; margin: 0; }"
      "QScrollBar::handle:vertical { background: #BDBDBD; border-radius: 3px; min-height: 32px; }"
      "QScrollBar::handle:vertical:hover, QScrollBar::handle:vertical:pressed { background: #9E9E9E; }"
      "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; border: none; "
      "background: none; }"
      "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }"));
  area->horizontalScrollBar()->setStyleSheet(QStringLiteral(
      "QScrollBar:horizontal { background: transparent; height: 6px; margin: 0; }"
      "QScrollBar::handle:horizontal { background: #BDBDBD; border-radius: 3px; min-width: 32px; }"
      "QScrollBar::handle:horizontal:hover, QScrollBar::handle:horizontal:pressed { background: #9E9E9E; }"
      "QScrollBar::add-line:horizontal, QScrollBar::sub-line:horizontal { width: 0; border: none; "
      "background: none; }"
      "QScrollBar::add-page:horizontal, QScrollBar::sub-page:horizontal { background: none; }"));
}

}  // namespace zorv
