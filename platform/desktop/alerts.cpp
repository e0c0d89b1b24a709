#include "platform/desktop/alerts.h"

#include "platform/desktop/main_queue.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>

namespace zorv::desktop {

void QtAlertPresenter::present(const Alert& alert, Dismissed dismissed) {
  auto* box = new QMessageBox();
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::ApplicationModal);
  switch (alert.style) {
    case AlertStyle::Informational:
      box->setIcon(QMessageBox::Information);
      break;
    case AlertStyle::Critical:
      box->setIcon(QMessageBox::Critical);
      break;
    case AlertStyle::Warning:
      box->setIcon(QMessageBox::Warning);
      break;
  }
  box->setText(alert.messageText);
  box->setInformativeText(alert.informativeText);
  std::vector<QAbstractButton*> buttons;
  for (qsizetype i = 0; i < alert.buttons.size(); ++i) {
    auto role = i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole;
    buttons.push_back(box->addButton(alert.buttons[i], role));
  }
  if (buttons.empty()) buttons.push_back(box->addButton(QMessageBox::Ok));
  box->setDefaultButton(qobject_cast<QPushButton*>(buttons.front()));
  QObject::connect(box, &QMessageBox::finished, box, [box, buttons, dismissed = std::move(dismissed)](int) {
    // Closed without a button (Escape) counts as the last button, which is the cancel one.
    int response = kAlertFirstButtonReturn + static_cast<int>(buttons.size()) - 1;
    for (size_t i = 0; i < buttons.size(); ++i)
      if (box->clickedButton() == buttons[i]) response = kAlertFirstButtonReturn + static_cast<int>(i);
    if (dismissed) postToMain([dismissed, response] { dismissed(response); });
  });
  box->show();
}

void ScriptedAlertPresenter::present(const Alert& alert, Dismissed dismissed) {
  shown.push_back(alert);
  int response = defaultResponse;
  if (!responses.empty()) {
    response = responses.front();
    responses.pop_front();
  }
  if (dismissed) postToMain([dismissed = std::move(dismissed), response] { dismissed(response); });
}

}  // namespace zorv::desktop
