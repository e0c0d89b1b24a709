#include "platform/desktop/alerts.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>

namespace zorv::desktop {

int QtAlertPresenter::runModal(const Alert& alert) {
  QMessageBox box;
  switch (alert.style) {
    case AlertStyle::Informational:
      box.setIcon(QMessageBox::Information);
      break;
    case AlertStyle::Critical:
      box.setIcon(QMessageBox::Critical);
      break;
    case AlertStyle::Warning:
      box.setIcon(QMessageBox::Warning);
      break;
  }
  box.setText(alert.messageText);
  box.setInformativeText(alert.informativeText);
  std::vector<QAbstractButton*> buttons;
  for (qsizetype i = 0; i < alert.buttons.size(); ++i) {
    auto role = i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole;
    buttons.push_back(box.addButton(alert.buttons[i], role));
  }
  if (buttons.empty()) buttons.push_back(box.addButton(QMessageBox::Ok));
  box.setDefaultButton(qobject_cast<QPushButton*>(buttons.front()));
  box.exec();
  for (size_t i = 0; i < buttons.size(); ++i)
    if (box.clickedButton() == buttons[i]) return kAlertFirstButtonReturn + static_cast<int>(i);
  // Closed without a button (Escape): the same as the last button, which is the cancel one.
  return kAlertFirstButtonReturn + static_cast<int>(buttons.size()) - 1;
}

int ScriptedAlertPresenter::runModal(const Alert& alert) {
  shown.push_back(alert);
  if (responses.empty()) return defaultResponse;
  int r = responses.front();
  responses.pop_front();
  return r;
}

}  // namespace zorv::desktop
