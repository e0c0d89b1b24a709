#include "host_fixture.h"

#include <random>

namespace zorv::host::test {
namespace {

class ProviderMessages : public HostFixture {
 protected:
  void SetUp() override {
    mine = net.addSaved(ourSaved());
    net.setStatus(mine->connection(), VpnStatus::Connected, false);
    registerChannel();
  }
  std::shared_ptr<Outcome> ask(const QString& method) {
    auto out = call(method);
    run(10);
    EXPECT_EQ(out->answers, 1);
    EXPECT_FALSE(out->error);
    return out;
  }
  std::shared_ptr<netext::TunnelProviderManager> mine;
};

TEST_F(ProviderMessages, StatsReplyTable) {
  struct Case {
    std::optional<QByteArray> reply;
    ChannelValue expected;
  };
  const ChannelValue map123 = ChannelMap{{"rx", "1"}, {"tx", "2"}, {"dur", "3"}};
  const Case cases[] = {
      {QByteArray("1|2|3"), map123},
      {QByteArray("1|2"), ChannelValue()},
      {QByteArray("1||3"), ChannelValue()},
      {QByteArray("1|2|3|4"), map123},
      {QByteArray("|1|2|3|"), map123},
      {QByteArray("10.5 MB|2 KB|00:01:02"),
       ChannelMap{{"rx", "10.5 MB"}, {"tx", "2 KB"}, {"dur", "00:01:02"}}},
      {QByteArray("1|2|\xff"), ChannelValue()},
      {QByteArray("1|2|\xed\xa0\x80"), ChannelValue()},
      {QByteArray(""), ChannelValue()},
      {std::nullopt, ChannelValue()},
  };
  for (const auto& c : cases) {
    net.setReply("stats", c.reply);
    auto out = ask(QStringLiteral("stats"));
    EXPECT_EQ(out->value, c.expected) << (c.reply ? c.reply->toStdString() : "<none>");
  }
  EXPECT_EQ(net.sentMessages.back(), QByteArray("stats"));
}

TEST_F(ProviderMessages, TextRepliesPassThroughOrAreNull) {
  struct Case {
    const char* method;
    std::optional<QByteArray> reply;
    ChannelValue expected;
  };
  const Case cases[] = {
      {"logs", QByteArray("engine started\nline 2 — ok"), "engine started\nline 2 — ok"},
      {"selfheal", QByteArray(""), ""},
      {"selfheal", std::nullopt, ChannelValue()},
      {"logs", QByteArray("bad \xc3"), ChannelValue()},
      {"logs", QByteArray("\xef\xbb\xbfwith a byte order mark"),
       QString(QChar(0xFEFF)) + QStringLiteral("with a byte order mark")},
  };
  for (const auto& c : cases) {
    net.setReply(c.method, c.reply);
    auto out = ask(QString::fromLatin1(c.method));
    EXPECT_EQ(out->value, c.expected) << c.method;
  }
}

TEST_F(ProviderMessages, ConnectionStatusDecidesWhetherAMessageIsSent) {
  net.setReply("stats", QByteArray("1|2|3"));
  net.setReply("logs", QByteArray("L"));
  net.setReply("selfheal", QByteArray("S"));
  struct Case {
    VpnStatus status;
    bool stats, text;
  };
  const Case cases[] = {
      {VpnStatus::Invalid, false, false},          {VpnStatus::Disconnected, false, false},
      {VpnStatus::Connecting, false, true},        {VpnStatus::Connected, true, true},
      {VpnStatus::Reasserting, false, true},       {VpnStatus::Disconnecting, false, false},
      {netext::vpnStatusFromRaw(9), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(netext::rawValue(c.status));
    net.setStatus(mine->connection(), c.status, false);
    net.sentMessages.clear();
    auto stats = ask(QStringLiteral("stats"));
    auto logs = ask(QStringLiteral("logs"));
    auto heal = ask(QStringLiteral("selfheal"));
    EXPECT_EQ(stats->value->isNull(), !c.stats);
    EXPECT_EQ(logs->value->isNull(), !c.text);
    EXPECT_EQ(heal->value->isNull(), !c.text);
    EXPECT_EQ(net.sentMessages.size(), static_cast<size_t>(c.stats) + 2 * static_cast<size_t>(c.text));
  }
}

TEST_F(ProviderMessages, FirstLookupCachesOurConfigurationAndLaterOnesDoNotLoad) {
  net.setReply("stats", QByteArray("1|2|3"));
  const int loads = net.callCount(Op::LoadAll);
  ask(QStringLiteral("stats"));
  EXPECT_EQ(net.callCount(Op::LoadAll), loads + 1);
  EXPECT_EQ(channel->cachedManager, mine);
  ask(QStringLiteral("stats"));
  ask(QStringLiteral("logs"));
  EXPECT_EQ(net.callCount(Op::LoadAll), loads + 1);
  // "status" always looks again.
  EXPECT_EQ(ask(QStringLiteral("status"))->value, ChannelValue("connected"));
  EXPECT_EQ(net.callCount(Op::LoadAll), loads + 2);
}

TEST_F(ProviderMessages, StatusFallsBackToTheCachedManager) {
  mine->removeFromPreferences([](std::optional<NetError>) {});
  run(10);
  EXPECT_EQ(ask(QStringLiteral("status"))->value, ChannelValue("disconnected"))
      << "nothing saved, nothing cached";
  channel->cachedManager = mine;
  EXPECT_EQ(ask(QStringLiteral("status"))->value, ChannelValue("disconnected"))
      << "the cached connection's word: a removed configuration has no tunnel";
  auto again = net.addSaved(ourSaved());
  net.setStatus(again->connection(), VpnStatus::Reasserting, false);
  EXPECT_EQ(ask(QStringLiteral("status"))->value, ChannelValue("reasserting"));
  EXPECT_EQ(channel->cachedManager, again);
  net.failCall(Op::LoadAll, net.callCount(Op::LoadAll) + 1, netError("denied"));
  EXPECT_EQ(ask(QStringLiteral("status"))->value, ChannelValue("reasserting"))
      << "a failed load is an empty list";
}

TEST_F(ProviderMessages, RefusedOrImpossibleMessagesAnswerNull) {
  net.setReply("stats", QByteArray("1|2|3"));
  net.failCall(Op::SendMessage, 1, netError("provider not running"));
  EXPECT_TRUE(ask(QStringLiteral("stats"))->value->isNull());

  // A connection that cannot carry messages.
  net.connectionsAreSessions = false;
  mine->removeFromPreferences([](std::optional<NetError>) {});
  run(10);
  auto plain = net.addSaved(ourSaved());
  net.setStatus(plain->connection(), VpnStatus::Connected, false);
  channel->cachedManager = plain;
  const auto sent = net.sentMessages.size();
  EXPECT_TRUE(ask(QStringLiteral("stats"))->value->isNull());
  EXPECT_EQ(net.sentMessages.size(), sent);
}

TEST_F(ProviderMessages, OverlappingCallsWithWorkerRepliesAreEachAnsweredOnceOnTheMainThread) {
  net.setDelivery(ScriptedNetextSystem::Delivery::Worker);
  net.setReply("stats", QByteArray("1|2|3"));
  net.setReply("logs", QByteArray("L"));
  std::vector<std::shared_ptr<Outcome>> outs;
  for (int i = 0; i < 5; ++i) {
    outs.push_back(call(QStringLiteral("stats")));
    outs.push_back(call(QStringLiteral("logs")));
    outs.push_back(call(QStringLiteral("status")));
  }
  run(50);
  for (const auto& o : outs) {
    EXPECT_EQ(o->answers, 1);
    EXPECT_FALSE(o->value->isNull());
  }
  EXPECT_EQ(hostSide.offMain, 0);
  EXPECT_EQ(misuse, 0);
}

TEST(ProviderReplyFuzz, RandomAndTruncatedBytesNeverCrash) {
  std::mt19937 rng(99);
  const QByteArray seeds[] = {"123|456|00:00:07", "ünïcödé|✓|∞", "a|b|c|d|e", ""};
  for (int i = 0; i < 20000; ++i) {
    QByteArray b;
    if (i % 2) {
      b = seeds[rng() % 4];
      b.truncate(static_cast<qsizetype>(rng() % (b.size() + 1)));
      if (!b.isEmpty()) b[static_cast<qsizetype>(rng() % b.size())] = static_cast<char>(rng());
    } else {
      for (int n = static_cast<int>(rng() % 24); n > 0; --n)
        b.append(static_cast<char>(rng() % 4 ? rng() : '|'));
    }
    const ChannelValue stats = decodeStatsReply(b);
    ASSERT_TRUE(stats.isNull() || (stats.isMap() && stats.asMap()->size() == 3u));
    const ChannelValue text = decodeTextReply(b);
    ASSERT_TRUE(text.isNull() || text.isString());
    if (text.isString()) {
      ASSERT_EQ(text.asString()->toUtf8(), b) << "valid text passes unchanged";
    }
  }
}

}  // namespace
}  // namespace zorv::host::test
