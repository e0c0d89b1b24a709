#pragma once

#include <QString>

namespace zorv::netext {

// An error reported by the VPN system.
struct NetError {
  QString domain = QStringLiteral("zorv.netext");
  int code = 0;
  QString description;

  const QString& localizedDescription() const { return description; }
  bool operator==(const NetError&) const = default;
};

}  // namespace zorv::netext
