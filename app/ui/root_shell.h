#pragma once

// The four top-level pages behind a navigation rail (wide windows) or a bottom bar (narrow
// ones). Every page stays alive; only the selected one shows.

#include "app/l10n/app_localizations.h"

#include <QColor>
#include <QPixmap>
#include <QWidget>
#include <array>
#include <functional>

class QStackedWidget;
class QFrame;

namespace zorv {

class NavigationRail;
class BottomNavigationBar;

// One row of the tab table.
struct RootPage {
  L10nKey label;
  const char* fallback;  // English, for when no catalogue is in scope
  std::function<QPixmap(int size, const QColor& color, Qt::LayoutDirection direction)> icon;
  std::function<QWidget*()> build;
};

// Home, Nodes, Test and Settings, in tab order.
const std::array<RootPage, 4>& rootPages();

class RootShell : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kExtendedRailMinWidth = 1000;

  explicit RootShell(QWidget* parent = nullptr);
  ~RootShell() override;

  int index() const { return _index; }
  bool wide() const { return _wide; }
  QStackedWidget* pages() const { return _stack; }
  NavigationRail* rail() const { return _rail; }
  BottomNavigationBar* bottomBar() const { return _bar; }
  // How often the shell rebuilt for a tab or width change.
  int rebuilds() const { return _rebuilds; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void onRootTab(int index);
  void rebuild();
  void retranslate();
  void afterFirstFrame();

  int _index;
  bool _wide = false;
  bool _firstFrameAsked = false;
  int _rebuilds = 0;
  QStackedWidget* _stack;
  NavigationRail* _rail;
  QFrame* _divider;
  BottomNavigationBar* _bar;
};

}  // namespace zorv
