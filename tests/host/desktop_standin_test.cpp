#include <gtest/gtest.h>

#include "platform/desktop/alerts.h"
#include "platform/desktop/system_info.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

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

// The message box is shown and the call returns at once; the answer comes from its finished signal.
TEST(QtAlertPresenter, ReturnsAtOnceAndAnswersWithTheButtonThatClosedIt) {
  struct Case {
    int click;  // index of the button clicked, -1 for Escape
    int response;
  };
  for (const Case c : {Case{0, kAlertFirstButtonReturn}, Case{1, kAlertSecondButtonReturn}, Case{-1, 1001}}) {
    QtAlertPresenter presenter;
    int response = 0;
    presenter.present(Alert{AlertStyle::Informational, "Allow", "Details", {"Open", "Cancel"}},
                      [&](int r) { response = r; });
    QPointer<QMessageBox> box;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* b = qobject_cast<QMessageBox*>(w); b && b->isVisible()) box = b;
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text(), "Allow");
    EXPECT_EQ(response, 0);
    if (c.click < 0)
      box->reject();
    else
      box->buttons().at(c.click)->click();
    for (int i = 0; i < 5 && response == 0; ++i) QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(response, c.response) << c.click;
    EXPECT_FALSE(box) << "the box deletes itself once closed";
  }
}

}  // namespace
}  // namespace zorv::desktop
