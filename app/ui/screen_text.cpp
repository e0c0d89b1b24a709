/*
 * Helpers shared by the pages: localised text from the nearest scope, following that scope's
 * changes, and building a framed page. framePage() gives a page its background and a title bar
 * named kTitleBarName. putInTitleBar() later finds that bar by its name, and addScrollingBody()
 * appends a scroll area under it in the same column, so both need framePage() to have run on the
 * page first.
 */
#include "app/ui/screen_text.h"

#include "app/ui/l10n_text.h"
#include "app/ui/widgets/scroll_bars.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPalette>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWidget>

namespace zorv {

QString screenText(const QWidget* widget, L10nKey key, const char* english) {
  return l10nText(AppLocalizations::of(widget), key, english);
}

// Checks the widget itself first, then each parent in turn, and returns the first scope found.
LocalizationScope* nearestLocalizationScope(const QWidget* widget) {
  for (const QWidget* w = widget; w; w = w->parentWidget())
    if (LocalizationScope* scope = LocalizationScope::find(w)) return scope;
  return nullptr;
}

void followCatalogue(QWidget* page, QPointer<LocalizationScope>& followed, std::function<void()> onChange) {
  LocalizationScope* scope = nearestLocalizationScope(page);
  // Same scope as before: nothing is rewired, so showing the page again and again never stacks a
  // second connection.
  if (scope == followed) return;
  // Removes every connection from the old scope to this page, not only its changed() one.
  if (followed) QObject::disconnect(followed, nullptr, page, nullptr);
  followed = scope;
  // The page is the connection's context, so the connection ends when the page is destroyed.
  if (scope) QObject::connect(scope, &LocalizationScope::changed, page, std::move(onChange));
}

PageFrame framePage(QWidget* page, const QString& titleObjectName) {
  page->setAutoFillBackground(true);
  QPalette pal = page->palette();
  pal.setColor(QPalette::Window, QColor(0xF1, 0xF2, 0xF4));
  page->setPalette(pal);
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* bar = new QWidget(page);
  bar->setObjectName(QString::fromLatin1(kTitleBarName));
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(20, 0, 20, 0);
  row->setSpacing(8);
  auto* title = new QLabel(bar);
  title->setObjectName(titleObjectName);
  title->setStyleSheet(QStringLiteral("font-size: 20px; font-weight: 600; padding: 16px 0;"));
  row->addWidget(title, 1);
  column->addWidget(bar);
  return {column, title};
}

bool putInTitleBar(QWidget* page, QWidget* leading) {
  auto* bar = page->findChild<QWidget*>(QString::fromLatin1(kTitleBarName));
  auto* row = bar ? qobject_cast<QHBoxLayout*>(bar->layout()) : nullptr;
  if (!row) return false;
  // The button sits near the leading edge and the title follows it, as in any app bar.
  row->setContentsMargins(8, 0, 20, 0);
  row->insertWidget(0, leading, 0, Qt::AlignVCenter);
  return true;
}

QVBoxLayout* addScrollingBody(const PageFrame& frame, const QString& bodyObjectName) {
  QWidget* page = frame.column->parentWidget();
  auto* scroll = new QScrollArea(page);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  useThinScrollBars(scroll);
  auto* body = new QWidget(scroll);
  body->setObjectName(bodyObjectName);
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  scroll->setWidget(body);
  frame.column->addWidget(scroll, 1);
  return column;
}

// Alpha is written as 0 to 255, as QColor::alpha() returns it; e.g. mutedTextColor() gives rgba(0,
// 0, 0, 138).
QString cssColor(const QColor& color) {
  return QStringLiteral("rgba(%1, %2, %3, %4)")
      .arg(color.red())
      .arg(color.green())
      .arg(color.blue())
      .arg(color.alpha());
}

}  // namespace zorv
