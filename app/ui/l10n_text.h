#pragma once

#include "app/l10n/app_localizations.h"

#include <QString>

namespace zorv {

// The catalogue's text for `key`, or the English one where no catalogue is in scope.
inline QString l10nText(const AppLocalizations* l10n, L10nKey key, const char* english) {
  return l10n ? l10n->text(key) : QString::fromUtf8(english);
}

}  // namespace zorv
