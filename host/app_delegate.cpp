#include "host/app_delegate.h"

#include "host/main_flutter_window.h"

#include <QApplication>

namespace zorv::host {

namespace {
// Marks the menu item, so it is found again whatever its title says.
const char* const kReopenAction = "reopenMainWindow:";
}  // namespace

bool AppDelegate::applicationShouldHandleReopen(bool) {
  showMainWindow();
  return true;
}

void AppDelegate::showMainWindow() {
  QWidget* window = nullptr;
  const QWidgetList windows = QApplication::topLevelWidgets();
  for (QWidget* w : windows) {
    if (qobject_cast<MainFlutterWindow*>(w)) {
      window = w;
      break;
    }
  }
  if (!window) {
    for (QWidget* w : windows) {
      if (w->isWindow() && !qobject_cast<QMenu*>(w)) {
        window = w;
        break;
      }
    }
  }
  if (window) {
    if (window->isMinimized()) window->showNormal();
    window->show();
    window->raise();
    window->activateWindow();
  }
}

void AppDelegate::installShowMainWindowMenuItem() {
  QMenu* target = _windowMenu;
  if (!target && _mainMenu) {
    const QList<QAction*> items = _mainMenu->actions();
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
      if ((*it)->menu()) {
        target = (*it)->menu();
        break;
      }
    }
  }
  if (!target) return;
  for (QAction* a : target->actions())
    if (a->property(kReopenAction).toBool()) return;
  const QList<QAction*> before = target->actions();
  auto* item = new QAction(QString::fromLatin1(kShowMainWindowTitle), target);
  item->setProperty(kReopenAction, true);
  connect(item, &QAction::triggered, this, &AppDelegate::reopenMainWindow);
  QAction* first = before.isEmpty() ? nullptr : before.first();
  target->insertAction(first, item);
  target->insertSeparator(first);
}

}  // namespace zorv::host
