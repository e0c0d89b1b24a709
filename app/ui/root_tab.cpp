/*
 * Holds the one process-wide RootTab in a static slot that rootTab() fills on first use and
 * resetForTesting() empties; isTablet() measures the widget's window, not the widget.
 */
#include "app/ui/root_tab.h"

#include <QWidget>
#include <memory>

namespace zorv {

namespace {
std::unique_ptr<RootTab>& slot() {
  static std::unique_ptr<RootTab> tab;
  return tab;
}
}  // namespace

void RootTab::setValue(int index) {
  if (index == _value) return;
  _value = index;
  emit changed(index);
}

void RootTab::resetForTesting() {
  slot().reset();
}

RootTab& rootTab() {
  auto& tab = slot();
  if (!tab) tab = std::make_unique<RootTab>();
  return *tab;
}

bool isTablet(const QWidget* widget) {
  return widget && widget->window()->width() >= kTabletMinWidth;
}

}  // namespace zorv
