#pragma once

#include <QString>
#include <QStringList>
#include <deque>
#include <functional>
#include <vector>

namespace zorv::desktop {

enum class AlertStyle { Warning, Informational, Critical };

struct Alert {
  AlertStyle style = AlertStyle::Warning;
  QString messageText;
  QString informativeText;
  QStringList buttons;  // first is the default button
};

// Responses of an alert: the first button answers 1000, the second 1001, and so on.
inline constexpr int kAlertFirstButtonReturn = 1000;
inline constexpr int kAlertSecondButtonReturn = 1001;

class AlertPresenter {
 public:
  using Dismissed = std::function<void(int response)>;
  virtual ~AlertPresenter() = default;
  // Shows the alert, blocking input to the other windows, and returns at once; `dismissed`
  // gets the response of the button that closed it, on the main thread on a later turn.
  // No nested event loop runs, so nothing else resumes inside the caller.
  virtual void present(const Alert& alert, Dismissed dismissed) = 0;
};

// A Qt message box.
class QtAlertPresenter : public AlertPresenter {
 public:
  void present(const Alert& alert, Dismissed dismissed) override;
};

// Records what was shown and answers from a script (then with `defaultResponse`) on the next
// turn of the main loop.
class ScriptedAlertPresenter : public AlertPresenter {
 public:
  void present(const Alert& alert, Dismissed dismissed) override;

  std::vector<Alert> shown;
  std::deque<int> responses;
  int defaultResponse = kAlertSecondButtonReturn;
};

}  // namespace zorv::desktop
