#include "platform/core/virtual_clock.h"
#include "platform/engine/event_channel.h"
#include "platform/engine/in_process_messenger.h"
#include "platform/engine/method_channel.h"

#include "platform/channel_test_util.h"
#include "support/task_runner.h"

#include <gtest/gtest.h>

namespace zorv {
namespace {

using test::runTask;

const QString kStatus = QStringLiteral("com.zorv.vpn/tunnel/status");

// A stream handler that records what the engine asks of it and keeps every sink it was given.
class RecordingHandler : public StreamHandler {
 public:
  std::optional<ChannelError> onListen(const ChannelValue& arguments, EventSink sink) override {
    calls << QStringLiteral("listen ") + arguments.debugString();
    sinks.push_back(sink);
    if (initialEvent) sink.success(*initialEvent);
    return refuse;
  }
  std::optional<ChannelError> onCancel(const ChannelValue& arguments) override {
    calls << QStringLiteral("cancel ") + arguments.debugString();
    return std::nullopt;
  }
  EventSink& sink() { return sinks.back(); }

  QStringList calls;
  std::vector<EventSink> sinks;
  std::optional<ChannelValue> initialEvent;
  std::optional<ChannelError> refuse;
};

// Everything a stream emitted, in order.
struct Emitted {
  explicit Emitted(EventStream& stream) {
    QObject::connect(&stream, &EventStream::eventReceived, &stream,
                     [this](const ChannelValue& v) { log << v.debugString(); });
    QObject::connect(&stream, &EventStream::errorReceived, &stream, [this](const ChannelError& e) {
      log << QStringLiteral("error %1 %2 %3").arg(e.code, e.message, e.details.debugString());
    });
    QObject::connect(&stream, &EventStream::ended, &stream, [this] { log << QStringLiteral("end"); });
  }
  QStringList log;
};

class ChannelEventTest : public ::testing::Test {
 protected:
  ChannelEventTest() { EventChannel(pipe.host(), kStatus).setStreamHandler(handler); }

  InProcessMessenger pipe;
  std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
  EventChannel client{pipe.app(), kStatus};
};

TEST_F(ChannelEventTest, ListenDeliversInitialAndLaterEventsInOrderOnLaterTurns) {
  handler->initialEvent = "disconnected";
  auto stream = client.receiveBroadcastStream("args");
  Emitted emitted(*stream);
  EXPECT_TRUE(handler->calls.isEmpty()) << "listen reached the host inside receiveBroadcastStream";

  VirtualClock::flush();
  EXPECT_EQ(handler->calls, QStringList{"listen \"args\""});
  handler->sink().success("connecting");
  handler->sink().success("disconnected|text with | bars");
  handler->sink().error("oops", "went wrong", ChannelMap{{1, 2}});
  EXPECT_EQ(emitted.log, QStringList{"\"disconnected\""}) << "events must wait for the next turn";

  VirtualClock::flush();
  EXPECT_EQ(emitted.log, (QStringList{"\"disconnected\"", "\"connecting\"",
                                      "\"disconnected|text with | bars\"", "error oops went wrong {1: 2}"}));
}

TEST_F(ChannelEventTest, IsABroadcastStreamSharedByEveryListener) {
  auto first = client.receiveBroadcastStream();
  auto again = EventChannel(pipe.app(), kStatus).receiveBroadcastStream();
  EXPECT_EQ(first.get(), again.get());
  Emitted a(*first);
  Emitted b(*again);
  VirtualClock::flush();
  handler->sink().success("connected");
  VirtualClock::flush();
  EXPECT_EQ(handler->calls.size(), 1) << "one listen for both listeners";
  EXPECT_EQ(a.log, QStringList{"\"connected\""});
  EXPECT_EQ(b.log, QStringList{"\"connected\""});
}

TEST_F(ChannelEventTest, CancelReachesTheHostAndSilencesTheOldSink) {
  auto stream = client.receiveBroadcastStream(1);
  Emitted emitted(*stream);
  VirtualClock::flush();
  EventSink old = handler->sink();
  stream->cancel();
  EXPECT_FALSE(stream->isListening());
  VirtualClock::flush();
  EXPECT_EQ(handler->calls, (QStringList{"listen 1", "cancel 1"}));
  EXPECT_FALSE(old.isActive());
  old.success("late");
  VirtualClock::flush();
  EXPECT_TRUE(emitted.log.isEmpty());

  // Listening again gives a new stream, a new sink and a new initial event.
  handler->initialEvent = "connected";
  auto next = client.receiveBroadcastStream(2);
  EXPECT_NE(next.get(), stream.get());
  Emitted nextEmitted(*next);
  VirtualClock::flush();
  EXPECT_EQ(handler->calls.last(), QStringLiteral("listen 2"));
  EXPECT_EQ(nextEmitted.log, QStringList{"\"connected\""});
  old.success("still late");
  VirtualClock::flush();
  EXPECT_EQ(nextEmitted.log, QStringList{"\"connected\""});
}

TEST_F(ChannelEventTest, DroppingTheLastReferenceCancels) {
  client.receiveBroadcastStream();
  VirtualClock::flush();
  EXPECT_EQ(handler->calls, (QStringList{"listen null", "cancel null"}));
}

TEST_F(ChannelEventTest, EndOfStreamEndsTheStream) {
  auto stream = client.receiveBroadcastStream();
  Emitted emitted(*stream);
  VirtualClock::flush();
  handler->sink().success("a");
  handler->sink().endOfStream();
  handler->sink().success("after the end");
  VirtualClock::flush();
  EXPECT_EQ(emitted.log, (QStringList{"\"a\"", "end"}));
  EXPECT_FALSE(stream->isListening());
  EXPECT_FALSE(handler->sink().isActive());
}

TEST_F(ChannelEventTest, ARefusedListenOrAMissingHandlerArrivesAsAnErrorEvent) {
  handler->refuse = ChannelError{"denied", "not now", {}};
  auto stream = client.receiveBroadcastStream();
  Emitted emitted(*stream);
  VirtualClock::flush();
  EXPECT_EQ(emitted.log, QStringList{"error denied not now null"});
  EXPECT_FALSE(handler->sink().isActive());

  auto orphan = EventChannel(pipe.app(), "nobody/serves/this").receiveBroadcastStream();
  Emitted orphanEmitted(*orphan);
  VirtualClock::flush();
  ASSERT_EQ(orphanEmitted.log.size(), 1);
  EXPECT_TRUE(orphanEmitted.log[0].startsWith("error not_implemented"));
}

TEST_F(ChannelEventTest, HostSideFollowsListenAndCancelAsAProtocol) {
  // Speaks to the host side directly, as a second listener or a confused client would.
  MethodChannel raw(pipe.app(), kStatus);
  EXPECT_TRUE(runTask(raw.invokeMethod("listen", "a")).isNull());
  EXPECT_TRUE(runTask(raw.invokeMethod("listen", "b")).isNull());
  EXPECT_EQ(handler->calls, (QStringList{"listen \"a\"", "cancel null", "listen \"b\""}));
  EXPECT_FALSE(handler->sinks[0].isActive());
  EXPECT_TRUE(handler->sinks[1].isActive());

  EXPECT_TRUE(runTask(raw.invokeMethod("cancel")).isNull());
  try {
    runTask(raw.invokeMethod("cancel"));
    ADD_FAILURE() << "a cancel without a listener succeeded";
  } catch (const PlatformException& e) {
    EXPECT_EQ(e.code(), QStringLiteral("no_active_stream"));
  }
  EXPECT_THROW(runTask(raw.invokeMethod("pause")), NotImplementedException);
}

TEST_F(ChannelEventTest, UndecodableEventBecomesAnErrorEvent) {
  auto stream = client.receiveBroadcastStream();
  Emitted emitted(*stream);
  VirtualClock::flush();
  pipe.host().send(kStatus, QByteArray("\x00\x07", 2));
  VirtualClock::flush();
  ASSERT_EQ(emitted.log.size(), 1);
  EXPECT_TRUE(emitted.log[0].startsWith("error format_error"));
  EXPECT_TRUE(stream->isListening());
}

TEST_F(ChannelEventTest, SinksGoQuietWhenTheMessengerIsGone) {
  auto pipe2 = std::make_unique<InProcessMessenger>();
  auto recorder = std::make_shared<RecordingHandler>();
  EventChannel(pipe2->host(), kStatus).setStreamHandler(recorder);
  auto stream = EventChannel(pipe2->app(), kStatus).receiveBroadcastStream();
  VirtualClock::flush();
  ASSERT_EQ(recorder->sinks.size(), 1u);
  pipe2.reset();
  EXPECT_FALSE(recorder->sink().isActive());
  recorder->sink().success("into the void");
  EXPECT_FALSE(stream->isListening());
  stream.reset();
  VirtualClock::flush();
}

}  // namespace
}  // namespace zorv
