/*
 * A node's city name in a language, else its default city.
 */
#include "app/ui/l10n_text.h"

namespace zorv {

QString localizedNodeCity(const ServerNode& node, const QString& lang) {
  return node.names.value(lang, node.city);
}

}  // namespace zorv
