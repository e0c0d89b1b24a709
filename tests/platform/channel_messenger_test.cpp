#include "platform/core/virtual_clock.h"
#include "platform/engine/in_process_messenger.h"

#include "platform/channel_test_util.h"

#include <gtest/gtest.h>

namespace zorv {
namespace {

using test::ScopedMisuseRecorder;

struct Received {
  QStringList messages;
  QList<std::optional<QByteArray>> replies;
};

BinaryReply recordReply(std::shared_ptr<Received> into) {
  return [into](std::optional<QByteArray> reply) { into->replies << reply; };
}

TEST(ChannelMessengerTest, DeliversInOrderOnALaterTurnNeverInsideSend) {
  InProcessMessenger pipe;
  auto got = std::make_shared<Received>();
  pipe.host().setMessageHandler("ch", [got](const QByteArray& message, BinaryReply reply) {
    got->messages << QString::fromUtf8(message);
    reply(message.toUpper());
  });
  for (const char* m : {"one", "two", "three"}) pipe.app().send("ch", m, recordReply(got));
  EXPECT_TRUE(got->messages.isEmpty());

  VirtualClock::flush();
  EXPECT_EQ(got->messages, (QStringList{"one", "two", "three"}));
  ASSERT_EQ(got->replies.size(), 3);
  EXPECT_EQ(got->replies[0], QByteArray("ONE"));
  EXPECT_EQ(got->replies[2], QByteArray("THREE"));
}

TEST(ChannelMessengerTest, AReplyNeverArrivesInsideTheHandlerThatAnswers) {
  InProcessMessenger pipe;
  bool replied = false;
  bool repliedInsideHandler = true;
  pipe.host().setMessageHandler("ch", [&](const QByteArray&, BinaryReply reply) {
    reply(QByteArray("ok"));
    repliedInsideHandler = replied;
  });
  pipe.app().send("ch", "x", [&](std::optional<QByteArray>) { replied = true; });
  VirtualClock::flush();
  EXPECT_TRUE(replied);
  EXPECT_FALSE(repliedInsideHandler);
}

TEST(ChannelMessengerTest, NoHandlerOnTheOtherSideMeansNotImplemented) {
  InProcessMessenger pipe;
  auto got = std::make_shared<Received>();
  // A handler on the sender's own side does not serve what that side sends.
  pipe.app().setMessageHandler("ch", [got](const QByteArray& m, BinaryReply) { got->messages << m; });
  pipe.app().send("ch", "x", recordReply(got));
  pipe.app().send("unknown", "y", recordReply(got));
  pipe.host().setMessageHandler("gone", [](const QByteArray&, BinaryReply r) { r(QByteArray("z")); });
  pipe.host().setMessageHandler("gone", {});
  pipe.app().send("gone", "z", recordReply(got));
  VirtualClock::flush();
  EXPECT_TRUE(got->messages.isEmpty());
  EXPECT_EQ(got->replies, (QList<std::optional<QByteArray>>{std::nullopt, std::nullopt, std::nullopt}));
}

TEST(ChannelMessengerTest, TheHandlerInPlaceAtDeliveryServesTheMessage) {
  InProcessMessenger pipe;
  auto got = std::make_shared<Received>();
  pipe.app().send("ch", "early", recordReply(got));
  // Registered after the send but before the loop turns, as the host does at start-up.
  pipe.host().setMessageHandler("ch", [](const QByteArray& m, BinaryReply r) { r(m); });
  VirtualClock::flush();
  EXPECT_EQ(got->replies, (QList<std::optional<QByteArray>>{QByteArray("early")}));
}

TEST(ChannelMessengerTest, ASecondAnswerIsMisuseAndIsDropped) {
  ScopedMisuseRecorder misuse;
  InProcessMessenger pipe;
  auto got = std::make_shared<Received>();
  pipe.host().setMessageHandler("ch", [](const QByteArray&, BinaryReply reply) {
    reply(QByteArray("first"));
    reply(QByteArray("second"));
  });
  pipe.app().send("ch", "x", recordReply(got));
  VirtualClock::flush();
  EXPECT_EQ(got->replies, (QList<std::optional<QByteArray>>{QByteArray("first")}));
  EXPECT_EQ(misuse.seen().size(), 1);
}

TEST(ChannelMessengerTest, DestroyedPipeDropsQueuedMessagesAndLateReplies) {
  auto got = std::make_shared<Received>();
  BinaryReply kept;
  {
    InProcessMessenger pipe;
    pipe.host().setMessageHandler("keep", [&kept](const QByteArray&, BinaryReply reply) { kept = reply; });
    pipe.app().send("keep", "x", recordReply(got));
    VirtualClock::flush();
    ASSERT_TRUE(kept);
    pipe.host().setMessageHandler("ch", [got](const QByteArray& m, BinaryReply) { got->messages << m; });
    pipe.app().send("ch", "never", recordReply(got));
  }
  kept(QByteArray("too late"));
  VirtualClock::flush();
  EXPECT_TRUE(got->messages.isEmpty());
  EXPECT_TRUE(got->replies.isEmpty());
}

}  // namespace
}  // namespace zorv
