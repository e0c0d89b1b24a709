#include <gtest/gtest.h>

#include <QMap>
#include <QSet>
#include <random>

#include "app/config/endpoint_assignment.h"

namespace zorv {
namespace {

OrderedMap<QString, int> counts(std::initializer_list<std::pair<const char*, int>> items) {
  OrderedMap<QString, int> m;
  for (const auto& [k, v] : items) m.set(QString::fromLatin1(k), v);
  return m;
}

TEST(Ipv4Key, PacksFourOctetsOrGivesMinusOne) {
  struct Case {
    const char* text;
    std::int64_t key;
  } cases[] = {
      {"1.2.3.4", 0x01020304},
      {"01.2.3.4", 0x01020304},  // a leading zero within three characters is fine
      {"255.255.255.255", 0xFFFFFFFFLL},
      {"0.0.0.0", 0},
      {"1.2.3", -1},
      {"1.2.3.4.5", -1},
      {"1.2.3.256", -1},
      {"1..3.4", -1},
      {"0001.2.3.4", -1},
      {"+1.2.3.4", -1},
      {" 1.2.3.4", -1},
      {"a.b.c.d", -1},
      {"", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(ipv4Key(QString::fromLatin1(c.text)), c.key) << c.text;
}

TEST(SortedEntryPool, TrimsDropsRepeatsAndSortsNumericallyWithNonAddressesFirst) {
  EXPECT_EQ(sortedEntryPool({" 10.0.0.2", "10.0.0.10", "", "10.0.0.2", "x"}),
            (QStringList{"x", "10.0.0.2", "10.0.0.10"}));
  EXPECT_EQ(sortedEntryPool({"b", "9.9.9.9", "a", "  ", "1.0.0.200", "1.0.0.3"}),
            (QStringList{"a", "b", "1.0.0.3", "1.0.0.200", "9.9.9.9"}));
}

TEST(DialableEntryAddress, RejectsLocalRangesButKeepsDocumentationRanges) {
  struct Case {
    const char* text;
    bool dialable;
  } cases[] = {
      {"8.8.8.8", true},       {" 8.8.8.8 ", true},    {"203.0.113.5", true},     {"198.51.100.1", true},
      {"192.0.2.1", true},     {"198.18.0.1", true},   {"100.63.255.1", true},    {"100.128.0.1", true},
      {"172.15.0.1", true},    {"172.32.0.1", true},   {"223.255.255.255", true}, {"0.1.2.3", false},
      {"10.1.2.3", false},     {"127.0.0.1", false},   {"224.0.0.1", false},      {"255.255.255.255", false},
      {"100.64.0.1", false},   {"100.127.9.9", false}, {"169.254.1.1", false},    {"172.16.0.1", false},
      {"172.31.255.1", false}, {"192.168.1.1", false}, {"host.example", false},   {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isDialableEntryAddress(QString::fromLatin1(c.text)), c.dialable) << c.text;
}

TEST(DialablePool, RealityKeepsEverythingOtherTransportsDropPrivate) {
  const QStringList mixed{"8.8.8.8", "192.168.1.1", "1.1.1.1"};
  EXPECT_EQ(dialablePool(mixed, "reality"), mixed);
  EXPECT_EQ(dialablePool(mixed, "hysteria2"), (QStringList{"8.8.8.8", "1.1.1.1"}));
  EXPECT_EQ(dialablePool(mixed), (QStringList{"8.8.8.8", "1.1.1.1"}));

  // Nothing to drop: the very same list comes back (shared data, no copy).
  const QStringList clean{"9.9.9.9", "1.1.1.1"};
  const QStringList same = dialablePool(clean, "tuic");
  EXPECT_EQ(same, clean);
  EXPECT_TRUE(same.constData() == clean.constData());
}

// Golden scores computed outside this code:
//   printf 'abc\0reality\0001.2.3.4' | sha256sum  (19 bytes)
//     -> 4a719f0a37916c15...; top bit already 0 -> 0x4a719f0a37916c15 = 5364243497405738005
//   printf 'dev-7\0hysteria2\000203.0.113.9' | sha256sum  (27 bytes)
//     -> ad501466cb246076...; 0xad.. & 0x7fff.. = 0x2d501466cb246076 = 3265132161570988150
//   printf 'S\xc3\xa3o\0tuic\0001.1.1.1' | sha256sum  (17 bytes: "São" is 4 UTF-8 bytes)
//     -> db49d6800362535b...; with the top bit cleared 0x5b49d6800362535b = 6578024576052253531
TEST(HrwScore, MatchesIndependentlyComputedDigests) {
  EXPECT_EQ(hrwScore("abc", "reality", "1.2.3.4"), 5364243497405738005LL);
  EXPECT_EQ(hrwScore("dev-7", "hysteria2", "203.0.113.9"), 3265132161570988150LL);
  EXPECT_EQ(hrwScore(QStringLiteral("S\u00e3o"), "tuic", "1.1.1.1"), 6578024576052253531LL);
  // The separators matter: moving a character across a NUL changes the score.
  EXPECT_NE(hrwScore("ab", "creality", "1.2.3.4"), hrwScore("abc", "reality", "1.2.3.4"));
}

TEST(HrwOrder, SortsByScoreDescendingThenTextAndKeepsRepeats) {
  QStringList pool;
  for (int i = 1; i <= 20; ++i) pool << QStringLiteral("5.6.7.%1").arg(i);
  pool << "5.6.7.3";  // a repeat has equal scores and stays next to its twin
  const QStringList order = hrwOrder("dev", "tuic", pool);
  ASSERT_EQ(order.size(), pool.size());
  for (int i = 1; i < order.size(); ++i) {
    const auto prev = hrwScore("dev", "tuic", order[i - 1]);
    const auto cur = hrwScore("dev", "tuic", order[i]);
    EXPECT_TRUE(prev > cur || (prev == cur && order[i - 1] <= order[i])) << i;
  }
  EXPECT_EQ(order.count("5.6.7.3"), 2);
  // Another device orders the same pool differently.
  EXPECT_NE(hrwOrder("other-device", "tuic", pool), order);
  EXPECT_TRUE(hrwOrder("dev", "tuic", {}).isEmpty());
}

TEST(AssignEndpoints, EmptyAndSingleEndpoint) {
  EXPECT_TRUE(assignEndpoints("k", {}).empty());
  const auto one = assignEndpoints("k", {"1.1.1.1"});
  ASSERT_EQ(one.size(), 5u);
  int i = 0;
  for (const auto& [kind, endpoint] : one) {
    EXPECT_EQ(kind, kEndpointKindOrder[static_cast<std::size_t>(i++)]);
    EXPECT_EQ(endpoint, "1.1.1.1");
  }
}

TEST(AssignEndpoints, TwoEndpointsSpreadFarKindsTogether) {
  // Whatever the other hash orders say, the pattern follows from hysteria2's first choice.
  for (const char* key : {"device-a", "device-b", "device-c", "device-d"}) {
    const QStringList endpoints{"4.4.4.4", "8.8.4.4"};
    const QString e1 = hrwOrder(key, "hysteria2", endpoints).first();
    const QString e2 = e1 == endpoints[0] ? endpoints[1] : endpoints[0];
    const auto m = assignEndpoints(key, endpoints);
    EXPECT_EQ(*m.get("hysteria2"), e1) << key;
    EXPECT_EQ(*m.get("tuic"), e2) << key;         // the empty one
    EXPECT_EQ(*m.get("xhttp"), e1) << key;        // spread 2 beats 1
    EXPECT_EQ(*m.get("reality"), e2) << key;      // fewer kinds
    EXPECT_EQ(*m.get("shadowsocks"), e1) << key;  // spread 2 beats 1
  }
}

TEST(AssignEndpoints, FiveOrMoreEndpointsGiveEachKindItsOwnFirstFreeInHashOrder) {
  QStringList pool;
  for (int i = 1; i <= 7; ++i) pool << QStringLiteral("20.0.0.%1").arg(i);
  for (const char* key : {"k1", "k2", "k3"}) {
    const auto m = assignEndpoints(key, pool);
    QSet<QString> taken;
    for (const QString& kind : kEndpointKindOrder) {
      QString expected;
      for (const QString& e : hrwOrder(key, kind, pool))
        if (!taken.contains(e)) {
          expected = e;
          break;
        }
      EXPECT_EQ(*m.get(kind), expected) << key << " " << kind.toStdString();
      taken.insert(expected);
    }
    EXPECT_EQ(taken.size(), 5);
  }
}

TEST(AssignEndpoints, ThreeEndpointsBalanceLoad) {
  const QStringList pool{"30.0.0.1", "30.0.0.2", "30.0.0.3"};
  for (const char* key : {"a", "b", "c", "d", "e"}) {
    QMap<QString, int> load;
    for (const auto& [kind, e] : assignEndpoints(key, pool)) load[e]++;
    EXPECT_EQ(load.size(), 3) << key;
    for (int n : load) EXPECT_LE(n, 2) << key;
  }
}

TEST(EndpointOrderFor, HomeRunnerUpProvenThenRest) {
  const QStringList pool{"40.0.0.1", "40.0.0.2", "40.0.0.3", "40.0.0.4", "40.0.0.5", "40.0.0.6"};
  const QString key = "dev-42";
  const QStringList order = hrwOrder(key, "xhttp", pool);
  const QString home = *assignEndpoints(key, pool).get("xhttp");
  QString runnerUp;
  for (const QString& e : order)
    if (e != home) {
      runnerUp = e;
      break;
    }
  // Pick a proven address that comes last in hash order so that its move is visible.
  QString provenLate = order.last();
  if (provenLate == home || provenLate == runnerUp) provenLate = order[order.size() - 2];

  const QStringList got = endpointOrderFor(key, "xhttp", pool, {"99.9.9.9", provenLate, home});
  ASSERT_EQ(got.size(), pool.size());
  EXPECT_EQ(got[0], home);
  EXPECT_EQ(got[1], runnerUp);
  EXPECT_EQ(got[2], provenLate);  // the address outside the pool is ignored, home listed once
  EXPECT_FALSE(got.contains("99.9.9.9"));
  QStringList rest = order;
  rest.removeAll(home);
  rest.removeAll(runnerUp);
  rest.removeAll(provenLate);
  EXPECT_EQ(got.mid(3), rest);
}

TEST(EndpointOrderFor, KindWithoutAssignmentStartsAtHashFirstAndEmptyPoolIsEmpty) {
  const QStringList pool{"50.0.0.1", "50.0.0.2", "50.0.0.3"};
  EXPECT_EQ(endpointOrderFor("dev", "cdn", pool, {}), hrwOrder("dev", "cdn", pool));
  EXPECT_TRUE(endpointOrderFor("dev", "reality", {}, {"1.1.1.1"}).isEmpty());
  EXPECT_EQ(endpointOrderFor("dev", "reality", {"7.7.7.7"}, {"7.7.7.7"}), QStringList{"7.7.7.7"});
}

// One memo asked a long random run of questions drawn from a small set, so that every
// question comes back many times after others that differ from it in one input only (key,
// kind, pool or proven addresses): every answer is the one the plain functions give.
TEST(RendezvousMemo, AnswersLikeTheFunctionsWhateverWasAskedBefore) {
  // The last key holds a NUL, the separator inside the digested bytes.
  const QStringList keys{"dev-a", "", QStringLiteral("dev-a") + QChar(0) + QStringLiteral("x")};
  const QStringList kinds{"hysteria2", "reality", "shadowsocks", "cdn"};
  const QList<QStringList> pools{
      {"9.0.0.1", "9.0.0.2", "9.0.0.3", "9.0.0.4", "9.0.0.5", "9.0.0.6"},
      {"9.0.0.1", "9.0.0.2", "9.0.0.3"},
      {"9.0.0.4", "9.0.0.5", "9.0.0.6", "9.0.0.7", "x"},
      {"9.0.0.7"},
      {},
  };
  const QList<QStringList> provens{
      {}, {"9.0.0.6", "9.0.0.5", "9.0.0.4", "9.0.0.3"}, {"9.0.0.1", "9.0.0.7", "x"}, {"8.8.8.8"}};
  std::mt19937 rng(137);
  auto any = [&](const auto& list) { return list[static_cast<qsizetype>(rng() % list.size())]; };
  RendezvousMemo memo;
  for (int i = 0; i < 3000; ++i) {
    const QString key = any(keys);
    const QString kind = any(kinds);
    const QStringList pool = any(pools);
    const QStringList proven = any(provens);
    switch (rng() % 4) {
      case 0:
      case 1:
        ASSERT_EQ(memo.endpointOrderFor(key, kind, pool, proven), endpointOrderFor(key, kind, pool, proven))
            << i;
        break;
      case 2:
        ASSERT_EQ(memo.assignment(key, pool), assignEndpoints(key, pool)) << i;
        break;
      default: {
        // Kept scores against ones worked out afresh.
        const QStringList kept = hrwOrder(key, kind, pool);
        const std::int64_t keptScore = pool.isEmpty() ? 0 : hrwScore(key, kind, pool.last());
        resetHrwScoresForTesting();
        ASSERT_EQ(kept, hrwOrder(key, kind, pool)) << i;
        if (!pool.isEmpty()) {
          ASSERT_EQ(keptScore, hrwScore(key, kind, pool.last())) << i;
        }
      }
    }
  }
}

// Every kind's order of one pool, asked again and again by builds of their own, costs one
// digest per kind and address; a full store of scores starts afresh and answers the same.
TEST(RendezvousMemo, WorksEachScoreOutOnce) {
  resetHrwScoresForTesting();
  const QStringList pool{"40.0.0.1", "40.0.0.2", "40.0.0.3", "40.0.0.4", "40.0.0.5", "40.0.0.6"};
  for (int round = 0; round < 3; ++round) {
    RendezvousMemo memo;
    for (const QString& kind : kEndpointKindOrder) memo.endpointOrderFor("dev", kind, pool, {"40.0.0.6"});
  }
  EXPECT_EQ(hrwDigestsForTesting(), 5 * 6);
  RendezvousMemo().endpointOrderFor("other-dev", "tuic", pool, {});
  EXPECT_EQ(hrwDigestsForTesting(), 2 * 5 * 6);

  const std::int64_t score = hrwScore("dev", "tuic", "40.0.0.1");
  for (int i = 0; i < 20'000; ++i) hrwScore("fill", "x", QString::number(i));
  EXPECT_EQ(hrwScore("dev", "tuic", "40.0.0.1"), score);
  EXPECT_EQ(hrwDigestsForTesting(), 2 * 5 * 6 + 20'000 + 1);
  resetHrwScoresForTesting();
}

TEST(PlanGroupBudget, WorkedExample) {
  const auto budget = planGroupBudget(counts({{"hysteria2", 3}, {"reality", 6}, {"shadowsocks", 2}}),
                                      counts({{"reality", 1}}), {"reality"});
  EXPECT_EQ(budget, counts({{"reality", 3}, {"hysteria2", 3}, {"shadowsocks", 2}}));
}

TEST(PlanGroupBudget, Cases) {
  struct Case {
    const char* name;
    OrderedMap<QString, int> available, minimums;
    QStringList priority;
    OrderedMap<QString, int> expected;
  } cases[] = {
      {"seed is not capped and nothing is added",
       counts({{"reality", 6}, {"hysteria2", 6}}),
       counts({{"reality", 6}, {"hysteria2", 4}}),
       {},
       counts({{"reality", 6}, {"hysteria2", 4}})},
      {"minimum above availability is cut; unknown kind keeps its minimum",
       counts({{"tuic", 1}}),
       counts({{"tuic", 5}, {"xhttp", 2}, {"reality", 0}}),
       {},
       counts({{"tuic", 1}, {"xhttp", 2}})},
      {"everything fits under the cap",
       counts({{"shadowsocks", 1}, {"tuic", 2}, {"reality", 0}}),
       {},
       {},
       counts({{"tuic", 2}, {"shadowsocks", 1}})},
      {"kind order then other keys; cap stops mid-pass",
       counts({{"webproxy", 5}, {"reality", 5}, {"tuic", 5}}),
       {},
       {},
       counts({{"tuic", 3}, {"reality", 3}, {"webproxy", 2}})},
      {"priority first, listed once, unknown priorities skipped",
       counts({{"hysteria2", 9}, {"xhttp", 9}}),
       {},
       {"cdn", "xhttp", "xhttp"},
       counts({{"xhttp", 4}, {"hysteria2", 4}})},
      {"nothing available", {}, {}, {"reality"}, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(planGroupBudget(c.available, c.minimums, c.priority), c.expected) << c.name;
}

}  // namespace
}  // namespace zorv
