#pragma once

#include <QDialog>
#include <QDialogButtonBox>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace zorv {

// A modal dialog in the app's one dialog style: a title, the caller's content, then the actions
// Cancel and the confirming one, in that order, at the trailing end. It is at least kMinWidth
// wide, follows the layout direction of the page that opens it, and deletes itself once closed.
// It opens with the keyboard on the first widget of the content that takes it, so typing goes to
// the first field at once; Enter confirms and Escape cancels.
class AppDialog : public QDialog {
  Q_OBJECT

 public:
  static constexpr int kMinWidth = 280;

  // `confirmText` labels the confirming action; empty takes the toolkit's own OK label.
  AppDialog(QWidget* parent, const QString& title, const QString& confirmText = {});

  QLabel* title() const { return _title; }
  // The caller's widgets go here, between the title and the actions.
  QVBoxLayout* content() const { return _content; }
  QPushButton* cancelButton() const { return _cancel; }
  QPushButton* confirmButton() const { return _confirm; }

  // The toolkit's label of a standard button, in the app's language.
  static QString standardText(QDialogButtonBox::StandardButton button);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QLabel* _title;
  QVBoxLayout* _content;
  QPushButton* _cancel;
  QPushButton* _confirm;
};

}  // namespace zorv
