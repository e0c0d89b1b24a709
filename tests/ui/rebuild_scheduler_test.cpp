#include "app/ui/rebuild_scheduler.h"
#include "platform/core/virtual_clock.h"

#include <gtest/gtest.h>

#include <QObject>
#include <memory>

namespace zorv {
namespace {

TEST(RebuildScheduler, AtMostOneRebuildPerFrameAndNeverInsideTheNotification) {
  ScopedVirtualClock time;
  QObject page;
  int runs = 0;
  RebuildScheduler rebuild(&page, [&] { ++runs; });
  constexpr std::int64_t kFrame = RebuildScheduler::kFrameMs;

  rebuild.request();
  EXPECT_EQ(runs, 0) << "not inside the notifier's own change";
  VirtualClock::flush();
  EXPECT_EQ(runs, 1) << "a quiet page rebuilds on the next turn, without waiting a frame";

  // A flood within the frame: one rebuild, when the frame is over.
  for (int i = 0; i < 1000; ++i) rebuild.request();
  time.clock.advance(kFrame - 1);
  EXPECT_EQ(runs, 1);
  time.clock.advance(1);
  EXPECT_EQ(runs, 2);

  // Notifications on every millisecond for ten frames: one rebuild a frame.
  for (int ms = 0; ms < 10 * kFrame; ++ms) {
    rebuild.request();
    time.clock.advance(1);
  }
  EXPECT_EQ(runs, 12);

  // Running at once takes the pending rebuild with it.
  rebuild.request();
  rebuild.runNow();
  EXPECT_EQ(runs, 13);
  time.clock.advance(5 * kFrame);
  EXPECT_EQ(runs, 13);
  EXPECT_FALSE(rebuild.pending());
}

TEST(RebuildScheduler, NothingRunsForAPageThatIsGone) {
  ScopedVirtualClock time;
  int runs = 0;
  auto page = std::make_unique<QObject>();
  auto rebuild = std::make_unique<RebuildScheduler>(page.get(), [&] { ++runs; });
  rebuild->request();  // queued for the next turn
  rebuild.reset();
  page.reset();
  VirtualClock::flush();
  time.clock.advance(RebuildScheduler::kFrameMs * 2);
  EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace zorv
