#pragma once

#include "app/l10n/app_localizations.h"

#include <QColor>
#include <QString>

#include <QPointer>
#include <functional>

class QLabel;
class QVBoxLayout;
class QWidget;

namespace zorv {

// The text of `key` in the catalogue in scope of `widget`, or `english` when there is none.
QString screenText(const QWidget* widget, L10nKey key, const char* english);

// The nearest localisation scope at or above `widget`, or null; a page follows its changed().
LocalizationScope* nearestLocalizationScope(const QWidget* widget);

// Keeps `followed` on the nearest scope of `page` and calls `onChange` on its changed(); call
// it whenever the page is shown, since the page may have moved in the tree.
void followCatalogue(QWidget* page, QPointer<LocalizationScope>& followed, std::function<void()> onChange);

// Gives a full page its background and title bar. The column holds the title bar, then the body.
struct PageFrame {
  QVBoxLayout* column;
  QLabel* title;
};
PageFrame framePage(QWidget* page, const QString& titleObjectName);
// The object name of a framed page's title bar.
inline constexpr const char* kTitleBarName = "page_title_bar";
// Puts `leading` (a back button) at the leading end of the title bar of `page`, before its title.
// False when the page has no title bar.
bool putInTitleBar(QWidget* page, QWidget* leading);
// Adds a scrolling body below the title, filling the rest of the page, and returns its column
// (no margins, no spacing). The body widget is named `bodyObjectName`.
QVBoxLayout* addScrollingBody(const PageFrame& frame, const QString& bodyObjectName);

// The look the pages share.
inline QColor primaryColor() {
  return QColor(0xF0, 0x55, 0x6B);
}
inline QColor mutedTextColor() {
  return QColor(0, 0, 0, 138);
}
// "color: rgba(...)" for a style sheet.
QString cssColor(const QColor& color);

}  // namespace zorv
