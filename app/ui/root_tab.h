#pragma once

#include <QObject>

class QWidget;

namespace zorv {

// The selected top-level page (0 to 3), shared by the whole process; it outlives any shell.
class RootTab : public QObject {
  Q_OBJECT
 public:
  int value() const { return _value; }
  // Notifies only when the value changes.
  void setValue(int index);
  static void resetForTesting();

 signals:
  void changed(int index);

 private:
  int _value = 0;
};

// Created on first use with 0.
RootTab& rootTab();

// A window at least 700 wide is a wide one.
inline constexpr int kTabletMinWidth = 700;
bool isTablet(const QWidget* widget);

}  // namespace zorv
