#include "platform/core/errors.h"
#include "platform/core/virtual_clock.h"
#include "platform/engine/in_process_messenger.h"
#include "platform/engine/method_channel.h"

#include "platform/channel_test_util.h"
#include "support/task_runner.h"

#include <gtest/gtest.h>

namespace zorv {
namespace {

using test::launch;
using test::runTask;
using test::ScopedMisuseRecorder;

const QString kChannel = QStringLiteral("com.zorv.vpn/tunnel");

class ChannelMethodTest : public ::testing::Test {
 protected:
  InProcessMessenger pipe;
  MethodChannel host{pipe.host(), kChannel};
  MethodChannel app{pipe.app(), kChannel};
};

TEST_F(ChannelMethodTest, EachKindOfAnswerReachesTheCallerAsItsOwnOutcome) {
  host.setMethodCallHandler([](const MethodCall& call, MethodResult result) {
    if (call.method == "status") {
      result.success("connected");
    } else if (call.method == "start") {
      result.error("bad_args", "start requires serverAddress and config", ChannelMap{{1, "why"}});
    } else if (call.method == "throws") {
      throw StateError("handler broke");
    } else {
      result.notImplemented();
    }
  });

  EXPECT_EQ(runTask(app.invokeMethod("status")), ChannelValue("connected"));

  try {
    runTask(app.invokeMethod("start", ChannelMap{}));
    ADD_FAILURE() << "no exception";
  } catch (const PlatformException& e) {
    EXPECT_EQ(e.code(), QStringLiteral("bad_args"));
    EXPECT_EQ(e.message(), QStringLiteral("start requires serverAddress and config"));
    EXPECT_EQ(e.details(), ChannelValue(ChannelMap{{1, "why"}}));
  }

  try {
    runTask(app.invokeMethod("Start"));
    ADD_FAILURE() << "no exception";
  } catch (const NotImplementedException& e) {
    EXPECT_EQ(e.method(), QStringLiteral("Start"));
    EXPECT_EQ(e.channel(), kChannel);
  }

  try {
    runTask(app.invokeMethod("throws"));
    ADD_FAILURE() << "no exception";
  } catch (const PlatformException& e) {
    EXPECT_EQ(e.code(), QStringLiteral("internal_error"));
    EXPECT_TRUE(e.message().contains("handler broke"));
  }
}

TEST_F(ChannelMethodTest, NoHandlerIsNotImplementedAndNotAPlatformError) {
  bool platformError = false;
  bool notImplemented = false;
  try {
    runTask(app.invokeMethod("status"));
  } catch (const PlatformException&) {
    platformError = true;
  } catch (const NotImplementedException&) {
    notImplemented = true;
  }
  EXPECT_TRUE(notImplemented);
  EXPECT_FALSE(platformError);
}

TEST_F(ChannelMethodTest, HandlerGetsTheCallAsSent) {
  MethodCall seen;
  host.setMethodCallHandler([&seen](const MethodCall& call, MethodResult result) {
    seen = call;
    result.success();
  });
  const ChannelValue args = ChannelMap{{"config", "{\"log\":{}}"}, {"killSwitch", "true"}, {7, 1.0}};
  EXPECT_TRUE(runTask(app.invokeMethod("start", args)).isNull());
  EXPECT_EQ(seen.method, QStringLiteral("start"));
  EXPECT_EQ(seen.arguments, args);
  EXPECT_EQ(seen.arguments.find("killSwitch")->asBool(), nullptr) << "the string stays a string";
}

TEST_F(ChannelMethodTest, CallsAndAnswersAreQueuedNotSynchronous) {
  int handled = 0;
  host.setMethodCallHandler([&handled](const MethodCall&, MethodResult result) {
    ++handled;
    result.success(1);
  });
  auto outcome = launch(app.invokeMethod("stats"));
  EXPECT_EQ(handled, 0) << "the handler ran inside invokeMethod";
  EXPECT_FALSE(outcome->done);
  VirtualClock::flush();
  EXPECT_EQ(handled, 1);
  ASSERT_TRUE(outcome->done);
  EXPECT_EQ(*outcome->value, ChannelValue(1));
}

TEST_F(ChannelMethodTest, OverlappingCallsAnsweredLaterEachGetTheirOwnAnswer) {
  std::vector<std::pair<MethodCall, MethodResult>> pending;
  host.setMethodCallHandler(
      [&pending](const MethodCall& call, MethodResult result) { pending.emplace_back(call, result); });
  auto first = launch(app.invokeMethod("stats", 1));
  auto second = launch(app.invokeMethod("stats", 2));
  VirtualClock::flush();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_FALSE(first->done);

  pending[1].second.success(pending[1].first.arguments);
  VirtualClock::flush();
  EXPECT_FALSE(first->done);
  ASSERT_TRUE(second->done);
  EXPECT_EQ(*second->value, ChannelValue(2));

  pending[0].second.error("load_failed", "no tunnel manager");
  VirtualClock::flush();
  ASSERT_TRUE(first->done);
  EXPECT_THROW(std::rethrow_exception(first->error), PlatformException);
}

TEST_F(ChannelMethodTest, ASecondAnswerIsCaughtAndNeverDelivered) {
  ScopedMisuseRecorder misuse;
  std::optional<MethodResult> kept;
  host.setMethodCallHandler([&kept](const MethodCall& call, MethodResult result) {
    if (call.method == "start") {
      result.error("sysext_needs_approval", "needs approval");
      kept = result;
    } else {
      result.success("first");
      result.error("late", "second");
    }
  });
  auto start = launch(app.invokeMethod("start"));
  EXPECT_EQ(runTask(app.invokeMethod("status")), ChannelValue("first"));
  ASSERT_TRUE(start->done);
  ASSERT_TRUE(kept);
  // The activation succeeds later and tries to answer the same call again.
  kept->success();
  kept->notImplemented();
  VirtualClock::flush();
  EXPECT_EQ(misuse.seen().size(), 3);
  EXPECT_TRUE(kept->answered());
  try {
    std::rethrow_exception(start->error);
  } catch (const PlatformException& e) {
    EXPECT_EQ(e.code(), QStringLiteral("sysext_needs_approval"));
  }
}

TEST_F(ChannelMethodTest, TheCallerMayDropItsChannelWhileACallIsUnderWay) {
  host.setMethodCallHandler([](const MethodCall& call, MethodResult result) { result.success(call.method); });
  auto outcome = [this] {
    MethodChannel temporary(pipe.app(), kChannel);
    return launch(temporary.invokeMethod("logs"));
  }();
  VirtualClock::flush();
  ASSERT_TRUE(outcome->done);
  EXPECT_EQ(*outcome->value, ChannelValue("logs"));
}

TEST_F(ChannelMethodTest, UndecodableBytesOnEitherSideBecomeErrors) {
  bool handlerRan = false;
  host.setMethodCallHandler([&handlerRan](const MethodCall&, MethodResult result) {
    handlerRan = true;
    result.success();
  });
  std::optional<QByteArray> reply;
  pipe.app().send(kChannel, QByteArray("\x07\x09truncated"),
                  [&reply](std::optional<QByteArray> r) { reply = r; });
  VirtualClock::flush();
  EXPECT_FALSE(handlerRan);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(std::get<ChannelError>(StandardMethodCodec::decodeEnvelope(*reply)).code,
            QStringLiteral("format_error"));

  pipe.host().setMessageHandler("garbled",
                                [](const QByteArray&, BinaryReply r) { r(QByteArray("\x00\xff", 2)); });
  EXPECT_THROW(runTask(MethodChannel(pipe.app(), "garbled").invokeMethod("status")), FormatError);
}

}  // namespace
}  // namespace zorv
