#pragma once

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QObject>
#include <QPointer>

namespace zorv::host {

// The application's delegate: the reopen behaviour and the "Show Main Window" menu item.
// The menus it works on are the ones the main window's menu bar holds.
class AppDelegate : public QObject {
  Q_OBJECT
 public:
  // The application's main menu and its Window menu; either may be absent.
  void setMenus(QMenuBar* mainMenu, QMenu* windowMenu) {
    _mainMenu = mainMenu;
    _windowMenu = windowMenu;
  }

  void applicationDidFinishLaunching() { installShowMainWindowMenuItem(); }
  bool applicationShouldTerminateAfterLastWindowClosed() const { return false; }
  // Launching the program again while it runs lands here.
  bool applicationShouldHandleReopen(bool hasVisibleWindows);
  void reopenMainWindow() { showMainWindow(); }
  bool applicationSupportsSecureRestorableState() const { return true; }

  void showMainWindow();
  void installShowMainWindowMenuItem();

  static inline const char* const kShowMainWindowTitle = "Show Main Window";

 private:
  QPointer<QMenuBar> _mainMenu;
  QPointer<QMenu> _windowMenu;
};

}  // namespace zorv::host
