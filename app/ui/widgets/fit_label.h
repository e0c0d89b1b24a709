#pragma once

#include <QLabel>

namespace zorv {

// One line of text that shrinks its font to fit its width rather than wrap or clip.
class FitLabel : public QLabel {
  Q_OBJECT
 public:
  explicit FitLabel(const QString& text = {}, QWidget* parent = nullptr);
  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;
  // The scale the text is drawn at (1 when it fits as it is).
  double scale() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace zorv
