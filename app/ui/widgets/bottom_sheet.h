#pragma once

#include <QColor>
#include <QPointer>
#include <QWidget>

class QVBoxLayout;

namespace zorv {

// A modal sheet that rises from the bottom of the window of the page that opens it. A scrim over
// the rest of the window dims what the sheet covers; a tap on the scrim, or Escape, closes the
// sheet. While it is open, pointer and keyboard stay inside it. It deletes itself once closed,
// and closes when the page that opened it goes away.
class BottomSheet : public QWidget {
  Q_OBJECT

 public:
  static inline const QColor kScrimColor{0, 0, 0, 138};
  static constexpr int kMaxWidth = 640;

  explicit BottomSheet(QWidget* page);

  // The sheet's contents, top to bottom.
  QVBoxLayout* column() const { return _column; }
  // The white panel along the bottom edge that holds the contents.
  QWidget* panel() const { return _panel; }
  // Shows the sheet over the whole window and moves the keyboard focus into it.
  void present();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool focusNextPrevChild(bool next) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void place();
  bool onScrim(const QPointF& at) const;

  QWidget* _panel;
  QVBoxLayout* _column;
  bool _pressedOnScrim = false;
};

}  // namespace zorv
