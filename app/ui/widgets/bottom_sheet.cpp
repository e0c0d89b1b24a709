#include "app/ui/widgets/bottom_sheet.h"

#include <QVBoxLayout>

namespace zorv {

BottomSheet::BottomSheet(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint), _column(new QVBoxLayout(this)) {
  setAttribute(Qt::WA_DeleteOnClose);
  setObjectName(QStringLiteral("bottom_sheet"));
  setStyleSheet(
      QStringLiteral("zorv--BottomSheet { background: white; border-top-left-radius: 16px; "
                     "border-top-right-radius: 16px; }"));
  _column->setContentsMargins(0, 16, 0, 16);
  _column->setSpacing(0);
  if (parent) setLayoutDirection(parent->layoutDirection());
}

void BottomSheet::present() {
  adjustSize();
  if (QWidget* host = parentWidget() ? parentWidget()->window() : nullptr) {
    const int width = host->width();
    const int height = qMin(sizeHint().height(), host->height());
    resize(width, height);
    move(host->mapToGlobal(QPoint(0, host->height() - height)));
  }
  open();
}

}  // namespace zorv
