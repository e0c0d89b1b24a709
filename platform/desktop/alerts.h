#pragma once

#include <QString>
#include <QStringList>
#include <deque>
#include <vector>

namespace zorv::desktop {

enum class AlertStyle { Warning, Informational, Critical };

struct Alert {
  AlertStyle style = AlertStyle::Warning;
  QString messageText;
  QString informativeText;
  QStringList buttons;  // first is the default button
};

// Responses of a modal alert: the first button answers 1000, the second 1001, and so on.
inline constexpr int kAlertFirstButtonReturn = 1000;
inline constexpr int kAlertSecondButtonReturn = 1001;

class AlertPresenter {
 public:
  virtual ~AlertPresenter() = default;
  // Shows the alert modally and returns the response of the button that dismissed it.
  virtual int runModal(const Alert& alert) = 0;
};

// A Qt message box.
class QtAlertPresenter : public AlertPresenter {
 public:
  int runModal(const Alert& alert) override;
};

// Records what was shown and answers from a script (then with `defaultResponse`).
class ScriptedAlertPresenter : public AlertPresenter {
 public:
  int runModal(const Alert& alert) override;

  std::vector<Alert> shown;
  std::deque<int> responses;
  int defaultResponse = kAlertSecondButtonReturn;
};

}  // namespace zorv::desktop
