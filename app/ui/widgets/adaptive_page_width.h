#pragma once

#include <QWidget>

namespace zorv {

// On a wide window the page sits at the top centre, no wider than `maxWidth`; on a narrow one
// it takes the whole width.
class AdaptivePageWidth : public QWidget {
  Q_OBJECT
 public:
  AdaptivePageWidth(QWidget* child, double maxWidth, QWidget* parent = nullptr);
  QWidget* child() const { return _child; }
  double maxWidth() const { return _maxWidth; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void place();

  QWidget* _child;
  double _maxWidth;
};

}  // namespace zorv
