#include "app/ui/widgets/app_style.h"

#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QStyleFactory>

namespace zorv {

AppStyle::AppStyle(QStyle* base) : QProxyStyle(base) {}

int AppStyle::directionalFlags(const QWidget* widget, int flags) {
  if (!widget || widget->layoutDirection() != Qt::RightToLeft) return flags;
  flags &= ~Qt::TextForceLeftToRight;
  flags |= Qt::TextForceRightToLeft;
  // A label hands over the edge its text's first letter points to; its own alignment says which
  // edge it meant. Other widgets already resolve their alignment by their layout direction.
  if (const auto* label = qobject_cast<const QLabel*>(widget)) {
    const Qt::Alignment horizontal =
        QStyle::visualAlignment(Qt::RightToLeft, label->alignment() & Qt::AlignHorizontal_Mask);
    flags &= ~static_cast<int>(Qt::AlignHorizontal_Mask);
    flags |= static_cast<int>(horizontal) | Qt::AlignAbsolute;
  }
  return flags;
}

void AppStyle::drawItemText(QPainter* painter, const QRect& rect, int flags, const QPalette& palette,
                            bool enabled, const QString& text, QPalette::ColorRole textRole) const {
  const auto* widget = painter ? dynamic_cast<const QWidget*>(painter->device()) : nullptr;
  QProxyStyle::drawItemText(painter, rect, directionalFlags(widget, flags), palette, enabled, text, textRole);
}

int textDirectionFlag(const QWidget* widget) {
  return widget && widget->layoutDirection() == Qt::RightToLeft ? Qt::TextForceRightToLeft : 0;
}

void installAppStyle() {
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
  if (qobject_cast<AppStyle*>(QApplication::style())) return;
  // A fresh copy of whatever style the application runs with, so the look stays the platform's.
  QStyle* base = QStyleFactory::create(QApplication::style()->name());
  QApplication::setStyle(new AppStyle(base));
}

}  // namespace zorv
