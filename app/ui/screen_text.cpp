#include "app/ui/screen_text.h"

#include "app/ui/l10n_text.h"

#include <QLabel>
#include <QPalette>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWidget>

namespace zorv {

QString screenText(const QWidget* widget, L10nKey key, const char* english) {
  return l10nText(AppLocalizations::of(widget), key, english);
}

LocalizationScope* nearestLocalizationScope(const QWidget* widget) {
  for (const QWidget* w = widget; w; w = w->parentWidget())
    if (LocalizationScope* scope = LocalizationScope::find(w)) return scope;
  return nullptr;
}

void followCatalogue(QWidget* page, QPointer<LocalizationScope>& followed, std::function<void()> onChange) {
  LocalizationScope* scope = nearestLocalizationScope(page);
  if (scope == followed) return;
  if (followed) QObject::disconnect(followed, nullptr, page, nullptr);
  followed = scope;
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
  auto* title = new QLabel(page);
  title->setObjectName(titleObjectName);
  title->setStyleSheet(QStringLiteral("font-size: 20px; font-weight: 600; padding: 16px 20px;"));
  column->addWidget(title);
  return {column, title};
}

QVBoxLayout* addScrollingBody(const PageFrame& frame, const QString& bodyObjectName) {
  QWidget* page = frame.title->parentWidget();
  auto* scroll = new QScrollArea(page);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  auto* body = new QWidget(scroll);
  body->setObjectName(bodyObjectName);
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  scroll->setWidget(body);
  frame.column->addWidget(scroll, 1);
  return column;
}

QString cssColor(const QColor& color) {
  return QStringLiteral("rgba(%1, %2, %3, %4)")
      .arg(color.red())
      .arg(color.green())
      .arg(color.blue())
      .arg(color.alpha());
}

}  // namespace zorv
