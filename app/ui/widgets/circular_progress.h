#pragma once

#include <QColor>
#include <QWidget>

class QVariantAnimation;

namespace zorv {

// An indeterminate circular progress indicator: an arc that turns while the widget is shown.
class CircularProgress : public QWidget {
  Q_OBJECT

 public:
  explicit CircularProgress(const QColor& color, int diameter = 40, QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  QColor _color;
  int _diameter;
  qreal _turn = 0;  // 0..1 of a full turn
  QVariantAnimation* _animation;
};

}  // namespace zorv
