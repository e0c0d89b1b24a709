#pragma once

#include <QString>
#include <QStringList>

namespace zorv::desktop {

struct OsVersion {
  int major = 0;
  int minor = 0;
  int patch = 0;
  bool atLeast(int maj, int min = 0) const { return major > maj || (major == maj && minor >= min); }
};

class SystemInfo {
 public:
  virtual ~SystemInfo() = default;
  // The user's preferred languages, most preferred first ("ru-RU", "en-GB"...).
  virtual QStringList preferredLanguages() const = 0;
  // The version of the desktop system the host behaves as running on.
  virtual OsVersion osVersion() const = 0;
};

// Languages from the Qt locale. The version is read from ZORV_OS_VERSION ("13.2") when set;
// otherwise the stand-in presents itself as a current system (14.0), since every feature the
// host gates on a version is available here.
class QtSystemInfo : public SystemInfo {
 public:
  QStringList preferredLanguages() const override;
  OsVersion osVersion() const override;
};

class FixedSystemInfo : public SystemInfo {
 public:
  QStringList preferredLanguages() const override { return languages; }
  OsVersion osVersion() const override { return version; }

  QStringList languages{QStringLiteral("en-US")};
  OsVersion version{14, 0, 0};
};

}  // namespace zorv::desktop
