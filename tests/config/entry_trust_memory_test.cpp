#include <gtest/gtest.h>

#include <random>

#include "app/config/builtin_entries.h"
#include "app/config/remote_config_service.h"
#include "platform/core/preference_store.h"
#include "platform/core/virtual_clock.h"
#include "support/remote_config_reset.h"

namespace zorv {
namespace {

constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kHour = 60 * kMinute;

NodeIpMap ipMap(std::initializer_list<std::pair<const char*, QStringList>> items) {
  NodeIpMap m;
  for (const auto& [k, v] : items) m.set(QString::fromLatin1(k), v);
  return m;
}

class TrustMemoryTest : public testing::Test {
 protected:
  void SetUp() override { test::resetRemoteConfig(store); }
  void TearDown() override { RemoteConfigService::resetForTesting(); }
  RemoteConfigService& svc() { return RemoteConfigService::instance(); }
  std::int64_t now() const { return vc.clock.nowMs(); }
  QString stored() const { return store.getString("vpn_entry_seen_v1").value_or(QString()); }
  int writes() {
    VirtualClock::flush();
    return store.writeCount();
  }
  std::int64_t seenAt(const QString& node, const QString& address) {
    const auto* m = svc()._entrySeen.get(node);
    const std::int64_t* t = m ? m->get(address) : nullptr;
    return t ? *t : -1;
  }

  ScopedVirtualClock vc;
  MemoryPreferenceStore store;
};

TEST_F(TrustMemoryTest, TrustedSightingsAreWrittenWhenNewOrAtMostEveryFiveMinutes) {
  auto& s = svc();
  const NodeIpMap list = ipMap({{"hk-1", {"20.0.0.1", "20.0.0.2"}}});
  const std::int64_t t0 = now();

  s._noteEntrySeen(list);  // t0: new addresses
  EXPECT_EQ(writes(), 1);
  EXPECT_EQ(stored(), QString(R"({"hk-1":{"20.0.0.1":%1,"20.0.0.2":%1}})").arg(t0));

  vc.clock.advance(kMinute);  // +1 min, nothing new
  s._noteEntrySeen(list);
  EXPECT_EQ(writes(), 1);
  EXPECT_EQ(seenAt("hk-1", "20.0.0.1"), t0 + kMinute);  // memory refreshed all the same

  vc.clock.advance(4 * kMinute);  // +5 min after the first write
  s._noteEntrySeen(list);
  EXPECT_EQ(writes(), 2);
  EXPECT_EQ(stored(), QString(R"({"hk-1":{"20.0.0.1":%1,"20.0.0.2":%1}})").arg(t0 + 5 * kMinute));

  vc.clock.advance(kMinute);  // a new address writes at once
  s._noteEntrySeen(ipMap({{"hk-1", {"20.0.0.3"}}}));
  EXPECT_EQ(writes(), 3);
  EXPECT_EQ(s._entrySeenSavedAt, t0 + 6 * kMinute);
}

TEST_F(TrustMemoryTest, TrustedApplyRecordsSightingsAsTheyArrived) {
  auto& s = svc();
  ASSERT_TRUE(
      s._apply(Json::parse(R"({"entry_ips": {"hk-1": [" 21.0.0.1", "10.0.0.1"], "mr-1": []}})"), true));
  EXPECT_EQ(seenAt("hk-1", " 21.0.0.1"), now());  // not trimmed, not validated
  EXPECT_EQ(seenAt("hk-1", "10.0.0.1"), now());
  EXPECT_EQ(svc()._entrySeen.get("mr-1"), nullptr);
  EXPECT_EQ(writes(), 1);
}

TEST_F(TrustMemoryTest, WriteFailureKeepsMemoryAndNextWriteGoesThrough) {
  auto& s = svc();
  store.failNextWrites(1);
  s._noteEntrySeen(ipMap({{"hk-1", {"22.0.0.1"}}}));
  VirtualClock::flush();
  EXPECT_EQ(seenAt("hk-1", "22.0.0.1"), now());
  EXPECT_FALSE(s._entrySeenSaving);
  s._noteEntrySeen(ipMap({{"hk-1", {"22.0.0.2"}}}));
  VirtualClock::flush();
  EXPECT_TRUE(stored().contains("22.0.0.2"));
}

TEST_F(TrustMemoryTest, JsonHoldsOnlySightingsOfTheLastHour) {
  auto& s = svc();
  const std::int64_t t0 = now();
  s._noteEntrySeen(ipMap({{"old", {"23.0.0.1"}}, {"mixed", {"23.0.0.2"}}}));
  vc.clock.advance(30 * kMinute);
  s._noteEntrySeen(ipMap({{"mixed", {"23.0.0.3"}}}));
  vc.clock.advance(30 * kMinute);  // the first sightings are exactly an hour old: still fresh
  EXPECT_EQ(s.entrySeenJson(), QString(R"({"old":{"23.0.0.1":%1},"mixed":{"23.0.0.2":%1,"23.0.0.3":%2}})")
                                   .arg(t0)
                                   .arg(t0 + 30 * kMinute));
  vc.clock.advance(1);
  EXPECT_EQ(s.entrySeenJson(), QString(R"({"mixed":{"23.0.0.3":%1}})").arg(t0 + 30 * kMinute));
  vc.clock.advance(kHour);
  EXPECT_EQ(s.entrySeenJson(), "{}");
}

TEST_F(TrustMemoryTest, RestoreSkipsStaleMalformedAndClampsFutureStamps) {
  auto& s = svc();
  const std::int64_t t = now();
  const QString text = QString(R"({
      "hk-1": {"a-fresh": %1, "b-stale": %2, "c-future": %3, "d-text": "%4", "e-word": "soon",
               "f-zero": 0, "g-negative": -5, "h-float": 1.5, "i-bool": true, "j-null": null,
               "k-edge": %5, "l-huge": 18446744073709551615},
      "mr-1": ["24.0.0.1"],
      "ft-1": "x",
      "de-1": {}
    })")
                           .arg(t - 10 * kMinute)
                           .arg(t - 2 * kHour)
                           .arg(t + kHour)
                           .arg(t - kMinute)
                           .arg(t - kHour);
  s.restoreEntrySeen(text);
  EXPECT_EQ(seenAt("hk-1", "a-fresh"), t - 10 * kMinute);
  EXPECT_EQ(seenAt("hk-1", "b-stale"), -1);
  EXPECT_EQ(seenAt("hk-1", "c-future"), t);
  EXPECT_EQ(seenAt("hk-1", "d-text"), t - kMinute);
  EXPECT_EQ(seenAt("hk-1", "k-edge"), t - kHour);
  EXPECT_EQ(seenAt("hk-1", "l-huge"), t);
  for (const char* skipped : {"e-word", "f-zero", "g-negative", "h-float", "i-bool", "j-null"})
    EXPECT_EQ(seenAt("hk-1", skipped), -1) << skipped;
  EXPECT_EQ(s._entrySeen.size(), 1u);  // node values that are not objects, or empty, add nothing
}

TEST_F(TrustMemoryTest, RestoreNeverLowersAKnownTimeAndIgnoresNonObjects) {
  auto& s = svc();
  const std::int64_t t = now();
  s._entrySeen["hk-1"].set("25.0.0.1", t - kMinute);
  s._entrySeen["hk-1"].set("25.0.0.2", t - 20 * kMinute);
  s.restoreEntrySeen(
      QString(R"({"hk-1": {"25.0.0.1": %1, "25.0.0.2": %2}})").arg(t - 5 * kMinute).arg(t - 2 * kMinute));
  EXPECT_EQ(seenAt("hk-1", "25.0.0.1"), t - kMinute);      // stored one is older: kept ours
  EXPECT_EQ(seenAt("hk-1", "25.0.0.2"), t - 2 * kMinute);  // stored one is newer: taken

  for (const QString& junk :
       {QString(), QString(""), QString("[1,2]"), QString("\"x\""), QString("{"), QString("null")})
    s.restoreEntrySeen(junk);
  EXPECT_EQ(s._entrySeen.size(), 1u);
  EXPECT_EQ(s._entrySeen.get("hk-1")->size(), 2u);
}

TEST_F(TrustMemoryTest, WrittenSightingsRestoreIntoAFreshService) {
  svc()._noteEntrySeen(ipMap({{"hk-1", {"26.0.0.1"}}, {"ft-1", {"26.0.0.2", "26.0.0.3"}}}));
  VirtualClock::flush();
  const QString text = stored();
  const SightingMap before = svc()._entrySeen;

  test::resetRemoteConfig(store);
  vc.clock.advance(10 * kMinute);
  svc().restoreEntrySeen(text);
  EXPECT_EQ(svc()._entrySeen, before);
}

TEST_F(TrustMemoryTest, RestoreSurvivesGarbageAndKeepsWhatIsRemembered) {
  auto& s = svc();
  s._noteEntrySeen(ipMap({{"hk-1", {"27.0.0.1", "27.0.0.2"}}, {"mr-1", {"27.0.0.3"}}}));
  const SightingMap before = s._entrySeen;
  const std::string valid =
      QString(R"({"hk-1":{"27.0.0.1":%1,"27.0.0.9":"%1"},"mr-1":{"27.0.0.3":%1},"x":[{"y":1}]})")
          .arg(now() - 1000)
          .toStdString();

  std::mt19937 rng(12345);
  auto check = [&](const std::string& bytes) {
    s.restoreEntrySeen(QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size())));
    for (const auto& [node, seen] : before)
      for (const auto& [address, at] : seen) {
        const std::int64_t* kept = s._entrySeen.get(node) ? s._entrySeen.get(node)->get(address) : nullptr;
        ASSERT_TRUE(kept) << address.toStdString();
        ASSERT_GE(*kept, at);
      }
  };
  for (std::size_t cut = 0; cut <= valid.size(); ++cut) check(valid.substr(0, cut));
  const std::string alphabet = "{}[]\":,0123456789.-+eE truenullfalse\\u00\x01\xff";
  for (int round = 0; round < 2000; ++round) {
    std::string bytes;
    const int len = static_cast<int>(rng() % 64);
    if (round % 2) {
      for (int i = 0; i < len; ++i) bytes.push_back(static_cast<char>(rng() % 256));
    } else {
      bytes = valid;
      for (int i = 0; i < 4; ++i) bytes[rng() % bytes.size()] = alphabet[rng() % alphabet.size()];
    }
    check(bytes);
  }
}

TEST_F(TrustMemoryTest, NarrowingTrustsBuiltInsOnlyUntilTheFirstTrustedEntryList) {
  auto& s = svc();
  const QString builtin = builtinEntryIps().value("hk-1").first();
  const NodeIpMap relayed =
      ipMap({{"hk-1", {" " + builtin, builtin, "30.0.0.1", "10.0.0.1"}}, {"nowhere", {"30.0.0.2"}}});
  EXPECT_EQ(s._narrowEntryIps(relayed), ipMap({{"hk-1", {builtin}}}));

  ASSERT_TRUE(s._apply(Json::parse(R"({"entry_ips": {"hk-1": ["30.0.0.1", " 30.0.0.5 "]}})"), true));
  EXPECT_EQ(s._narrowEntryIps(relayed), ipMap({{"hk-1", {"30.0.0.1"}}}));  // built-ins no longer count
  EXPECT_EQ(s._narrowEntryIps(ipMap({{"hk-1", {"30.0.0.5", "30.0.0.1"}}})),
            ipMap({{"hk-1", {"30.0.0.5", "30.0.0.1"}}}));  // relayed order, trimmed trust

  // A pool address is trusted too, and a sighting keeps an address trusted for an hour after
  // the trusted list dropped it.
  s.entryPool.set("hk-1", {" 30.0.0.7"});
  vc.clock.advance(10 * kMinute);
  ASSERT_TRUE(s._apply(Json::parse(R"({"entry_ips": {"hk-1": ["30.0.0.5"]}})"), true));
  const NodeIpMap later = ipMap({{"hk-1", {"30.0.0.1", "30.0.0.7", "30.0.0.8"}}});
  EXPECT_EQ(s._narrowEntryIps(later), ipMap({{"hk-1", {"30.0.0.1", "30.0.0.7"}}}));
  vc.clock.advance(50 * kMinute + 1);
  EXPECT_EQ(s._narrowEntryIps(later), ipMap({{"hk-1", {"30.0.0.7"}}}));
}

TEST_F(TrustMemoryTest, UntrustedApplyNarrowsAndRecordsSightings) {
  auto& s = svc();
  ASSERT_TRUE(s._apply(Json::parse(R"({"entry_ips": {"hk-1": ["31.0.0.1", "31.0.0.2"]}})"), true));
  const int written = writes();
  ASSERT_TRUE(s._apply(
      Json::parse(R"({"entry_ips": {"hk-1": ["31.0.0.2", "31.0.0.9"], "mr-1": ["31.0.0.1"]}})"), false));
  EXPECT_EQ(s.entryIps, ipMap({{"hk-1", {"31.0.0.2"}}}));
  EXPECT_EQ(s._untrustedSeen.get("hk-1")->keys(), std::vector<QString>{"31.0.0.2"});
  EXPECT_EQ(s._untrustedFirstAt, now());
  EXPECT_EQ(writes(), written);  // untrusted sightings are never persisted

  // Nothing survives narrowing: the entry list stays.
  ASSERT_TRUE(s._apply(Json::parse(R"({"entry_ips": {"hk-1": ["31.0.0.9"]}})"), false));
  EXPECT_EQ(s.entryIps, ipMap({{"hk-1", {"31.0.0.2"}}}));
}

TEST_F(TrustMemoryTest, WithdrawalNeedsAnHourOfUntrustedSightings) {
  auto& s = svc();
  EXPECT_FALSE(s._untrustedWithdrew("hk-1", "32.0.0.1", now()));

  const std::int64_t t0 = now();
  s._noteUntrustedEntrySeen(ipMap({{"hk-1", {"32.0.0.1", "32.0.0.2"}}}));
  vc.clock.advance(kHour - 1);
  s._noteUntrustedEntrySeen(ipMap({{"hk-1", {"32.0.0.1"}}}));
  // Span just under an hour: nothing counts as withdrawn, not even an address never listed.
  EXPECT_FALSE(s._untrustedWithdrew("hk-1", "32.0.0.9", now()));
  EXPECT_FALSE(s._untrustedWithdrew("hk-1", "32.0.0.2", now() + 5 * kHour));

  vc.clock.advance(1);
  s._noteUntrustedEntrySeen(ipMap({{"hk-1", {"32.0.0.1"}}}));
  EXPECT_EQ(s._untrustedFirstAt, t0);
  struct Case {
    const char* node;
    const char* address;
    std::int64_t at;
    bool withdrew;
  } cases[] = {
      {"hk-1", "32.0.0.1", now(), false},          // listed just now
      {"hk-1", "32.0.0.2", t0 + kHour, false},     // last listed exactly an hour ago
      {"hk-1", "32.0.0.2", t0 + kHour + 1, true},  // more than an hour ago
      {"hk-1", "32.0.0.9", now(), true},           // never listed for this node
      {"mr-1", "32.0.0.1", now(), true},           // listed for another node only
  };
  for (const auto& c : cases)
    EXPECT_EQ(s._untrustedWithdrew(c.node, c.address, c.at), c.withdrew) << c.node << " " << c.address;
}

TEST_F(TrustMemoryTest, QuarantineLastsThirtyMinutesAndExpiredEntriesArePurged) {
  auto& s = svc();
  const std::int64_t t0 = now();
  s.noteEntryDead("  33.0.0.1 ");
  s.noteEntryDead("   ");
  s.noteEntryDead("");
  ASSERT_EQ(s._entryDeadUntil.size(), 1u);
  EXPECT_EQ(*s._entryDeadUntil.get("33.0.0.1"), t0 + 30 * kMinute);

  vc.clock.advance(10 * kMinute);
  s.noteEntryDead("33.0.0.2");
  EXPECT_EQ(s._entryDeadUntil.size(), 2u);

  vc.clock.advance(20 * kMinute);  // 33.0.0.1 ends exactly now: purged by the next quarantine
  s.noteEntryDead("33.0.0.3");
  EXPECT_EQ(s._entryDeadUntil.keys(), (std::vector<QString>{"33.0.0.2", "33.0.0.3"}));

  s.noteEntryDead("33.0.0.2");  // quarantining again extends it
  EXPECT_EQ(*s._entryDeadUntil.get("33.0.0.2"), now() + 30 * kMinute);
}

TEST(TrustMemoryClock, EveryTimeComesFromTheInjectedClock) {
  ScopedVirtualClock processClock;  // must not be the one read
  MemoryPreferenceStore store;
  std::int64_t fake = 5'000'000;
  RemoteConfigService::Collaborators c;
  c.clock = [&fake] { return fake; };
  c.preferences = &store;
  RemoteConfigService::resetForTesting(c);
  auto& s = RemoteConfigService::instance();
  s._noteEntrySeen(ipMap({{"hk-1", {"34.0.0.1"}}}));
  s._noteUntrustedEntrySeen(ipMap({{"hk-1", {"34.0.0.1"}}}));
  s.noteEntryDead("34.0.0.1");
  EXPECT_EQ(*s._entrySeen.get("hk-1")->get("34.0.0.1"), fake);
  EXPECT_EQ(s._untrustedFirstAt, fake);
  EXPECT_EQ(*s._entryDeadUntil.get("34.0.0.1"), fake + 30 * kMinute);
  EXPECT_EQ(s.entrySeenJson(), R"({"hk-1":{"34.0.0.1":5000000}})");
  fake += kHour + 1;
  EXPECT_EQ(s.entrySeenJson(), "{}");
  RemoteConfigService::resetForTesting();
}

}  // namespace
}  // namespace zorv
