#pragma once

#include <QDialog>

class QVBoxLayout;

namespace zorv {

// A modal sheet that rises from the bottom of the window of `parent`. It is opened without a
// nested event loop and deletes itself once closed.
class BottomSheet : public QDialog {
  Q_OBJECT

 public:
  explicit BottomSheet(QWidget* parent);

  // The sheet's contents, top to bottom.
  QVBoxLayout* column() const { return _column; }
  // Shows the sheet along the bottom edge of the parent's window.
  void present();

 private:
  QVBoxLayout* _column;
};

}  // namespace zorv
