#include "app/ui/widgets/app_dialog.h"

#include "app/ui/theme.h"

#include <QHBoxLayout>
#include <QLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace zorv {

namespace {

// The first widget of `layout`, in layout order, that takes the keyboard by Tab.
QWidget* firstTabStop(const QLayout* layout) {
  for (int i = 0; i < layout->count(); ++i) {
    QLayoutItem* item = layout->itemAt(i);
    if (const QLayout* inner = item->layout()) {
      if (QWidget* found = firstTabStop(inner)) return found;
    } else if (QWidget* w = item->widget();
               w && !w->isHidden() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus)) {
      return w;
    }
  }
  return nullptr;
}

}  // namespace

QString AppDialog::standardText(QDialogButtonBox::StandardButton button) {
  QDialogButtonBox box;
  return box.addButton(button)->text();
}

AppDialog::AppDialog(QWidget* parent, const QString& title, const QString& confirmText)
    : QDialog(parent),
      _title(new QLabel(title, this)),
      _content(new QVBoxLayout),
      _cancel(new QPushButton(standardText(QDialogButtonBox::Cancel), this)),
      _confirm(
          new QPushButton(confirmText.isEmpty() ? standardText(QDialogButtonBox::Ok) : confirmText, this)) {
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(title);
  // A dialog is a window of its own and would take the application's direction otherwise.
  if (parent) setLayoutDirection(parent->layoutDirection());
  setMinimumWidth(kMinWidth);
  // A window does not inherit the page's palette: give it the app's, on a white surface.
  QPalette surface = appPalette();
  surface.setColor(QPalette::Window, appTheme().surface);
  setPalette(surface);

  _title->setObjectName(QStringLiteral("dialog_title"));
  _title->setStyleSheet(QStringLiteral("font-size: 20px; font-weight: 500;"));
  _title->setWordWrap(true);
  _cancel->setObjectName(QStringLiteral("dialog_cancel"));
  _confirm->setObjectName(QStringLiteral("dialog_confirm"));
  // Text buttons in the brand colour, as dialog actions are.
  for (QPushButton* action : {_cancel, _confirm}) {
    action->setFlat(true);
    action->setCursor(Qt::PointingHandCursor);
    action->setStyleSheet(
        QStringLiteral("QPushButton { color: #F0556B; font-weight: 600; border: none; "
                       "padding: 8px 12px; border-radius: 18px; }"
                       "QPushButton:hover { background: rgba(240, 85, 107, 20); }"));
  }
  _cancel->setAutoDefault(false);
  _confirm->setDefault(true);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 24, 24, 16);
  column->setSpacing(16);
  column->addWidget(_title);
  _content->setSpacing(8);
  column->addLayout(_content);
  auto* actions = new QHBoxLayout;
  actions->setSpacing(8);
  actions->addStretch(1);
  actions->addWidget(_cancel);
  actions->addWidget(_confirm);
  column->addLayout(actions);

  connect(_cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(_confirm, &QPushButton::clicked, this, &QDialog::accept);
}

void AppDialog::showEvent(QShowEvent* event) {
  // The actions are made before the caller's content, so they lead the tab chain, and a dialog
  // whose chain starts with a push button hands the keyboard to its default button on show.
  // Placed here first, the keyboard stays with the content.
  if (!focusWidget())
    if (QWidget* first = firstTabStop(_content)) first->setFocus(Qt::TabFocusReason);
  QDialog::showEvent(event);
}

}  // namespace zorv
