#pragma once

#include "platform/desktop/alerts.h"

#include <QStringList>
#include <functional>

namespace zorv::host {

// The alert that explains where to allow the tunnel extension, in Russian when the first
// preferred language is Russian and in English otherwise.
desktop::Alert approvalAlertFor(const QStringList& preferredLanguages);

// Shows the alert without blocking; its first button opens the extension settings. `dismissed`
// runs once the user has closed it (after the settings page was asked for).
void showApprovalAlert(std::function<void()> dismissed = {});

// Opens the first of the settings pages that the desktop can open.
void openExtensionSettings();

}  // namespace zorv::host
