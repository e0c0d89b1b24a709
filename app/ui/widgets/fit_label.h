#pragma once

#include <QString>
#include <QWidget>

namespace zorv {

// One line of text that shrinks its font to fit its width rather than wrap or clip. It is as
// tall as its font and as wide as the layout makes it, so a new text only repaints it: a value
// that changes every second (a timer, a rate) never sets the page's layouts going again.
class FitLabel : public QWidget {
  Q_OBJECT
 public:
  explicit FitLabel(const QString& text = {}, QWidget* parent = nullptr);

  const QString& text() const { return _text; }
  void setText(const QString& text);

  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;
  // The scale the text is drawn at (1 when it fits as it is).
  double scale() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString _text;
};

}  // namespace zorv
