/*
 * Tests for the tunnel method channel and its argument decoders. A parameterised table feeds start
 * arguments through the channel. Rejected arguments must be answered with bad_args before any
 * system call, and accepted ones must save exactly the decoded provider flags and on-demand state.
 * Further fixture tests cover method names, a second start while one is in flight, and the channel
 * being destroyed while a start is still open. call returns an outcome that records how many times
 * the call was answered, its error code and message, and whether it was marked not implemented. A
 * fuzz test with a fixed seed feeds random values and damaged encoded bytes straight to
 * decodeStartArguments and decodeKeepOnDemand.
 */
#include "host_fixture.h"

#include <functional>
#include <random>

#include "platform/core/errors.h"

namespace zorv::host::test {
namespace {

// Every rejected start gets this exact message, whichever field was wrong.
const QString kBadArgs = QStringLiteral("start requires serverAddress and config");

// One row of the start-decoding table. The expected flags apply only when bad is false.
struct DecodeCase {
  const char* name;
  ChannelValue args;
  bool bad;
  // When accepted: the provider flags and the on-demand state that reach the saved configuration.
  const char* selfHeal = "off";
  const char* keepAwake = "off";
  bool onDemand = true;
};

// The case's name in test listings and failures, not its bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) {
  *os << c.name;
}

// base holds the arguments for config "CFG", and with() copies it and adds or overrides keys. Only
// a real bool changes a flag. On-demand stays on unless reconnectOnDrop is exactly false, and
// killSwitch true turns it back on. For example, killSwitch true with reconnectOnDrop false gives
// on, while killSwitch "true" with the same gives off.
std::vector<DecodeCase> decodeCases() {
  const ChannelValue base = startArgs(QStringLiteral("CFG"));
  auto with = [&](std::initializer_list<ChannelMap::Entry> extra) {
    ChannelMap m = *base.asMap();
    for (const auto& [k, v] : extra) m.set(k, v);
    return ChannelValue(m);
  };
  ChannelMap nonStringKey = *base.asMap();
  nonStringKey.set(ChannelValue(7), "x");
  return {
      {"list instead of map", ChannelList{"CFG", "203.0.113.7:443"}, true},
      {"string instead of map", "CFG", true},
      {"null", ChannelValue(), true},
      {"map with a non-string key", ChannelValue(nonStringKey), true},
      {"empty map", ChannelMap{}, true},
      {"serverAddress missing", ChannelMap{{"config", "CFG"}}, true},
      {"config missing", ChannelMap{{"serverAddress", "h:1"}}, true},
      {"config a number", ChannelMap{{"config", 42}, {"serverAddress", "h:1"}}, true},
      {"serverAddress bytes", ChannelMap{{"config", "CFG"}, {"serverAddress", QByteArray("h:1")}}, true},
      {"defaults", base, false, "off", "off", true},
      {"killSwitch string true is not a bool", with({{"killSwitch", "true"}, {"reconnectOnDrop", false}}),
       false, "off", "off", false},
      {"killSwitch 1 is not a bool", with({{"killSwitch", 1}, {"reconnectOnDrop", false}}), false, "off",
       "off", false},
      {"killSwitch true", with({{"killSwitch", true}, {"reconnectOnDrop", false}}), false, "off", "off",
       true},
      {"reconnectOnDrop false", with({{"reconnectOnDrop", false}}), false, "off", "off", false},
      {"reconnectOnDrop string means default true", with({{"reconnectOnDrop", "false"}}), false, "off", "off",
       true},
      {"selfHeal and keepEngineAwake", with({{"selfHeal", true}, {"keepEngineAwake", true}}), false, "on",
       "on", true},
      {"selfHeal 1.0 is not a bool", with({{"selfHeal", 1.0}}), false, "off", "off", true},
  };
}

class StartDecode : public HostFixture, public ::testing::WithParamInterface<DecodeCase> {};

// Each row sends one start through the channel and checks either that it was rejected before any
// work began or the exact configuration that was saved.
TEST_P(StartDecode, AnswersBadArgsBeforeAnySystemCallOrPassesExactFlags) {
  const DecodeCase& c = GetParam();
  registerChannel();
  const int loadsBefore = net.callCount(Op::LoadAll);
  auto out = call(QStringLiteral("start"), c.args);
  // 2000 ms gives an accepted start time to finish activation, saving and starting the tunnel.
  run(2000);
  ASSERT_EQ(out->answers, 1);
  if (c.bad) {
    EXPECT_EQ(out->code(), "bad_args");
    EXPECT_EQ(out->message(), kBadArgs);
    EXPECT_TRUE(out->error->details.isNull());
    // No LoadAll, submission or save happened, so bad arguments are answered before any system
    // call.
    EXPECT_EQ(net.callCount(Op::LoadAll), loadsBefore);
    EXPECT_TRUE(sys.submitted.empty());
    EXPECT_TRUE(net.saves.empty());
    EXPECT_FALSE(channel->startInFlight);
    return;
  }
  ASSERT_FALSE(out->error) << out->message().toStdString();
  // A successful start answers with a null value.
  EXPECT_TRUE(out->value->isNull());
  ASSERT_EQ(ours().size(), 1u);
  const ManagerSnapshot saved = ours().front();
  const auto& cfg = saved.protocol->providerConfiguration;
  EXPECT_EQ(cfg.value("configContent"), "CFG");
  EXPECT_EQ(cfg.value("selfHeal"), c.selfHeal);
  EXPECT_EQ(cfg.value("keepEngineAwake"), c.keepAwake);
  EXPECT_EQ(cfg.value("onDemand"), c.onDemand ? "on" : "off");
  EXPECT_EQ(saved.onDemandEnabled, c.onDemand);
  // When on-demand is on, the saved configuration holds exactly one on-demand rule, and none when
  // it is off.
  EXPECT_EQ(saved.onDemandRules.size(), c.onDemand ? 1u : 0u);
  ASSERT_EQ(net.startOptions.size(), 1u);
  EXPECT_EQ(net.startOptions[0].value("configContent"), "CFG");
}

// gtest accepts only letters, digits and underscores in parameter names, so every other character
// becomes '_'. For example, "killSwitch 1 is not a bool" becomes "killSwitch_1_is_not_a_bool". The
// char is cast to unsigned char because isalnum needs a value that is not negative.
INSTANTIATE_TEST_SUITE_P(Table, StartDecode, ::testing::ValuesIn(decodeCases()), [](const auto& info) {
  std::string n = info.param.name;
  for (char& ch : n)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

// Method names are matched case-sensitively. Each call is answered once as not implemented, and
// none of them loads or submits anything.
TEST_F(HostFixture, UnknownOrMiscasedMethodsAreNotImplementedAndChangeNothing) {
  registerChannel();
  const int loads = net.callCount(Op::LoadAll);
  auto a = call(QStringLiteral("Start"), startArgs());
  auto b = call(QStringLiteral("STATUS"));
  auto c = call(QStringLiteral("reboot"));
  run(100);
  for (const auto& o : {a, b, c}) {
    EXPECT_EQ(o->answers, 1);
    EXPECT_TRUE(o->notImplemented);
  }
  EXPECT_EQ(net.callCount(Op::LoadAll), loads);
  EXPECT_TRUE(sys.submitted.empty());
}

TEST_F(HostFixture, SecondStartWhileFirstIsWorkingIsRefusedAndFirstAnswersOnce) {
  registerChannel();
  // With no scripts, the first start's activation stays pending, which keeps that start in flight.
  sys.scripts.clear();  // activation stays pending
  auto first = call(QStringLiteral("start"), startArgs());
  run(10);
  ASSERT_TRUE(channel->startInFlight);
  auto second = call(QStringLiteral("start"), startArgs());
  run(10);
  // The second start is refused at once, while the first stays unanswered.
  EXPECT_EQ(second->code(), "start_in_flight");
  EXPECT_EQ(second->message(), "A connection attempt is already in progress");
  EXPECT_FALSE(first->done());
  EXPECT_TRUE(log.contains("[zorvtrace] start() ignored — an activation/start is already in flight"));
  sys.finish(sys.latest(Kind::Activation, kProviderBundleId));
  run(1000);
  EXPECT_EQ(first->answers, 1);
  EXPECT_FALSE(first->error);
  EXPECT_FALSE(channel->startInFlight);
  // Two requests are submitted: the activation plus a deactivation of the legacy extension.
  EXPECT_EQ(sys.submitted.size(), 2u) << "one activation and one legacy deactivation";
  EXPECT_EQ(misuse, 0);
}

// Only a map whose keepOnDemand is the boolean true keeps on-demand. A string, a number, null or a
// list all give false.
TEST_F(HostFixture, StopDecodesKeepOnDemandOnlyFromABoolean) {
  struct Case {
    ChannelValue args;
    bool keep;
  };
  const Case cases[] = {
      {ChannelValue(), false},
      {ChannelMap{{"keepOnDemand", true}}, true},
      {ChannelMap{{"keepOnDemand", "true"}}, false},
      {ChannelMap{{"keepOnDemand", 1}}, false},
      {ChannelList{true}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decodeKeepOnDemand(c.args), c.keep) << c.args.debugString().toStdString();
}

TEST_F(HostFixture, ChannelDestroyedBeforeMessengerAnswersItsStartAndStopsServing) {
  registerChannel();
  sys.scripts.clear();
  auto pending = call(QStringLiteral("start"), startArgs());
  run(10);
  ASSERT_TRUE(channel->startInFlight);
  // Destroying the channel answers the pending start with start_failed and unregisters the
  // handler, so later calls come back as not implemented.
  channel.reset();
  run(10);
  EXPECT_EQ(pending->answers, 1);
  EXPECT_EQ(pending->code(), "start_failed");
  auto later = call(QStringLiteral("status"));
  run(10);
  EXPECT_TRUE(later->notImplemented);
  // The activation finishing afterwards touches nothing that is gone.
  sys.finish(sys.latest(Kind::Activation, kProviderBundleId));
  run(1000);
  EXPECT_EQ(pending->answers, 1);
  // The activation finishes after the channel is gone, and nothing is saved or answered a second
  // time.
  EXPECT_TRUE(net.saves.empty());
  EXPECT_EQ(misuse, 0);
}

TEST_F(HostFixture, ChannelDestroyedDuringTheCleanUpStillAnswersTheStart) {
  registerChannel();
  // Late delivery at 500 ms holds back the system replies, so the channel is destroyed before its
  // clean-up completes.
  net.setDelivery(ScriptedNetextSystem::Delivery::Late, 500);
  auto pending = call(QStringLiteral("start"), startArgs());
  run(10);
  channel.reset();
  run(1000);
  EXPECT_EQ(pending->answers, 1);
  EXPECT_EQ(pending->code(), "start_failed");
  EXPECT_TRUE(sys.submitted.empty());
}

TEST(StartArgumentsFuzz, RandomValuesNeverCrashTheDecoder) {
  // The fixed seed makes every run produce the same values.
  std::mt19937 rng(1234);
  std::function<ChannelValue(int)> randomValue = [&](int depth) -> ChannelValue {
    // Beyond depth 2 only scalar kinds (cases 0 to 5) are drawn, which bounds how deep lists and
    // maps can nest.
    switch (rng() % (depth > 2 ? 6 : 8)) {
      case 0:
        return ChannelValue();
      case 1:
        return ChannelValue(rng() % 2 == 0);
      case 2:
        // Subtracting 2^30 spreads the integers over negative values as well as positive ones.
        return ChannelValue(static_cast<std::int64_t>(rng()) - (1 << 30));
      case 3:
        return ChannelValue(static_cast<double>(rng()) / 7.0);
      case 4: {
        // Strings are drawn from real argument names, so random maps sometimes carry the keys the
        // decoder looks for.
        static const char* keys[] = {"config",   "serverAddress",   "killSwitch",
                                     "selfHeal", "reconnectOnDrop", "x"};
        return ChannelValue(QString::fromLatin1(keys[rng() % 6]));
      }
      case 5: {
        QByteArray b;
        for (int i = 0, n = static_cast<int>(rng() % 8); i < n; ++i) b.append(static_cast<char>(rng()));
        return ChannelValue(b);
      }
      case 6: {
        ChannelList l;
        for (int i = 0, n = static_cast<int>(rng() % 4); i < n; ++i) l.push_back(randomValue(depth + 1));
        return ChannelValue(l);
      }
      default: {
        ChannelMap m;
        // Keys are random values of any kind, so maps can also have keys that are not strings.
        for (int i = 0, n = static_cast<int>(rng() % 6); i < n; ++i)
          m.set(randomValue(depth + 1), randomValue(depth + 1));
        return ChannelValue(m);
      }
    }
  };
  int accepted = 0;
  for (int i = 0; i < 5000; ++i) {
    const ChannelValue v = randomValue(0);
    if (auto r = decodeStartArguments(v)) {
      ++accepted;
      // Any accepted value must have held a string config.
      EXPECT_TRUE(v.find("config")->isString());
    }
    decodeKeepOnDemand(v);
  }
  // Also bytes off the wire, decoded by the codec first.
  for (int i = 0; i < 3000; ++i) {
    QByteArray bytes = StandardMessageCodec::encode(startArgs());
    // The valid encoding is cut to a random length from 0 to its full size, and sometimes one byte
    // is also overwritten.
    bytes.truncate(static_cast<qsizetype>(rng() % (bytes.size() + 1)));
    if (!bytes.isEmpty() && rng() % 2)
      bytes[static_cast<qsizetype>(rng() % bytes.size())] = static_cast<char>(rng());
    try {
      // A FormatError from the codec is allowed, while any other exception fails the test.
      decodeStartArguments(StandardMessageCodec::decode(bytes));
    } catch (const FormatError&) {
    }
  }
  // The count of accepted values is only reported and is not checked.
  SUCCEED() << accepted << " random values were accepted";
}

}  // namespace
}  // namespace zorv::host::test
