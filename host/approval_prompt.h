#pragma once

#include "platform/desktop/alerts.h"

#include <QStringList>

namespace zorv::host {

// The alert that explains where to allow the tunnel extension, in Russian when the first
// preferred language is Russian and in English otherwise.
desktop::Alert approvalAlertFor(const QStringList& preferredLanguages);

// Shows the alert modally; its first button opens the extension settings.
void showApprovalAlert();

// Opens the first of the settings pages that the desktop can open.
void openExtensionSettings();

}  // namespace zorv::host
