#pragma once

#include <QColor>
#include <QWidget>

namespace zorv {

// A horizontal divider: a 1-pixel line across the full width, centred in a space of `height`.
class Divider : public QWidget {
  Q_OBJECT

 public:
  static inline const QColor kColor{0, 0, 0, 31};

  explicit Divider(int height = 1, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;
};

}  // namespace zorv
