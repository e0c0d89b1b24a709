#include "app/ui/screen_text.h"

#include <QWidget>

namespace zorv {

QString screenText(const QWidget* widget, L10nKey key, const char* english) {
  const AppLocalizations* l10n = AppLocalizations::of(widget);
  return l10n ? l10n->text(key) : QString::fromUtf8(english);
}

LocalizationScope* nearestLocalizationScope(const QWidget* widget) {
  for (const QWidget* w = widget; w; w = w->parentWidget())
    if (LocalizationScope* scope = LocalizationScope::find(w)) return scope;
  return nullptr;
}

QString cssColor(const QColor& color) {
  return QStringLiteral("rgba(%1, %2, %3, %4)")
      .arg(color.red())
      .arg(color.green())
      .arg(color.blue())
      .arg(color.alpha());
}

}  // namespace zorv
