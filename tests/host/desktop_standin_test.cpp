#include <gtest/gtest.h>

#include "platform/desktop/system_info.h"

namespace zorv::desktop {
namespace {

TEST(QtSystemInfo, VersionComesFromTheEnvironmentOrDefaultsToCurrent) {
  struct Case {
    const char* env;
    int major, minor;
  };
  const Case cases[] = {{"13.2", 13, 2}, {"12", 12, 0}, {"junk", 14, 0}, {"", 14, 0}};
  const QByteArray before = qgetenv("ZORV_OS_VERSION");
  for (const auto& c : cases) {
    qputenv("ZORV_OS_VERSION", c.env);
    const OsVersion v = QtSystemInfo().osVersion();
    EXPECT_EQ(v.major, c.major) << c.env;
    EXPECT_EQ(v.minor, c.minor) << c.env;
  }
  if (before.isEmpty())
    qunsetenv("ZORV_OS_VERSION");
  else
    qputenv("ZORV_OS_VERSION", before);
  EXPECT_TRUE((OsVersion{13, 0, 0}).atLeast(13));
  EXPECT_FALSE((OsVersion{12, 7, 0}).atLeast(13));
  EXPECT_TRUE((OsVersion{14, 0, 0}).atLeast(13, 5));
}

}  // namespace
}  // namespace zorv::desktop
