#include <QApplication>
#include <gtest/gtest.h>

#include "platform/engine/channel_errors.h"

// Every test binary runs inside one QApplication (offscreen), so event-loop, network and
// widget code all have what they need.
int main(int argc, char** argv) {
  // Tests may reach loopback addresses only, whoever starts them.
  qputenv("ZORV_LOOPBACK_ONLY", "1");
  qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("zorv-vpn-tests"));
  ::testing::InitGoogleTest(&argc, argv);
  // Answering a call twice and the like is a failure in every test build, not just a log line.
  zorv::setChannelMisuseHandler([](const QString& what) { ADD_FAILURE() << what.toStdString(); });
  return RUN_ALL_TESTS();
}
