#include "platform/desktop/system_info.h"

#include <QLocale>

namespace zorv::desktop {

QStringList QtSystemInfo::preferredLanguages() const {
  return QLocale::system().uiLanguages();
}

OsVersion QtSystemInfo::osVersion() const {
  const QString text = qEnvironmentVariable("ZORV_OS_VERSION");
  if (text.isEmpty()) return OsVersion{14, 0, 0};
  const QStringList parts = text.split(QLatin1Char('.'));
  OsVersion v;
  bool ok = false;
  v.major = parts.value(0).toInt(&ok);
  if (!ok) return OsVersion{14, 0, 0};
  v.minor = parts.value(1).toInt();
  v.patch = parts.value(2).toInt();
  return v;
}

}  // namespace zorv::desktop
