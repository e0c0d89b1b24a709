/*
 * Checks EndpointRotator, which picks one entry from a list per key and steps a per-key cursor
 * kept in its cursors map. It also checks resolveEntryPool, which maps a server id to its entry
 * addresses through a lookup callback. Unless order preservation is requested, lists are walked
 * sorted. A key's first cursor comes from the seed, and each pick takes the cursor modulo the
 * current list size.
 */
#include <gtest/gtest.h>

#include <QHash>

#include "app/connection/endpoints/endpoint_rotator.h"

namespace zorv {
namespace {

TEST(EndpointRotator, WalksTheSortedListFromARandomStart) {
  for (std::uint32_t seed : {1u, 2u, 3u, 42u}) {
    EndpointRotator rotator(seed);
    const QStringList sorted = {"a", "b", "c"};
    QStringList picks;
    for (int i = 0; i < 3; ++i) picks << rotator.pick("k", {"b", "a", "c"});
    const qsizetype first = sorted.indexOf(picks[0]);
    ASSERT_GE(first, 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(picks[i], sorted[(first + i) % 3]) << "seed " << seed;
  }
}

TEST(EndpointRotator, PreserveOrderWalksTheListAsGiven) {
  EndpointRotator rotator(7);
  // The cursor is preset to 0, so the order-preserving walk starts at the first entry as given.
  rotator.cursors.insert("k", 0);
  QStringList picks;
  for (int i = 0; i < 4; ++i) picks << rotator.pick("k", {"b", "a", "c"}, true);
  EXPECT_EQ(picks, (QStringList{"b", "a", "c", "b"}));
}

TEST(EndpointRotator, ContinuesAtTheCursorModuloTheNewSize) {
  EndpointRotator rotator(7);
  rotator.cursors.insert("k", 2);
  EXPECT_EQ(rotator.pick("k", {"a", "b", "c"}), "c");
  EXPECT_EQ(rotator.cursors.value("k"), 3);
  EXPECT_EQ(rotator.pick("k", {"b", "a"}), "b");  // 3 mod 2 = 1
  EXPECT_EQ(rotator.cursors.value("k"), 2);
  EXPECT_EQ(rotator.pick("k", {"b", "a"}), "a");  // 2 mod 2 = 0
}

TEST(EndpointRotator, NeverIndexesNegatively) {
  EndpointRotator rotator(7);
  // A cursor of -1 is wrapped to the last index, so the pick is c and the stored cursor becomes 3.
  rotator.cursors.insert("k", -1);
  EXPECT_EQ(rotator.pick("k", {"a", "b", "c"}), "c");
  EXPECT_EQ(rotator.cursors.value("k"), 3);
}

// An empty list gives an empty string and a one-entry list gives that entry. Neither one creates a
// cursor or moves an existing one.
TEST(EndpointRotator, SingleAndEmptyListsLeaveTheCursorAlone) {
  EndpointRotator rotator(7);
  EXPECT_EQ(rotator.pick("k", {}), "");
  EXPECT_EQ(rotator.pick("k", {"only"}), "only");
  EXPECT_FALSE(rotator.cursors.contains("k"));
  rotator.cursors.insert("k", 5);
  EXPECT_EQ(rotator.pick("k", {"only"}), "only");
  EXPECT_EQ(rotator.cursors.value("k"), 5);
}

// Twenty keys over fifty addresses: the same seed repeats the first picks, and a different seed
// changes them. The shared _entryRotator reset with seed 99 matches a fresh rotator seeded 99; the
// final reset without a seed restores the default.
TEST(EndpointRotator, ASeededFirstPickIsReproducibleAndKeysRotateApart) {
  QStringList list;
  for (int i = 0; i < 50; ++i) list << QStringLiteral("10.0.0.%1").arg(i);
  auto firstPicks = [&](std::uint32_t seed) {
    EndpointRotator rotator(seed);
    QStringList out;
    for (int k = 0; k < 20; ++k) out << rotator.pick(QString::number(k), list);
    return out;
  };
  EXPECT_EQ(firstPicks(99), firstPicks(99));
  EXPECT_NE(firstPicks(99), firstPicks(100));

  EndpointRotator::resetForTesting(99);
  const QString a = _entryRotator().pick("0", list);
  EndpointRotator::resetForTesting(99);
  EXPECT_EQ(_entryRotator().pick("0", list), a);
  EXPECT_EQ(a, firstPicks(99).first());
  EndpointRotator::resetForTesting();
}

// A server with a non-empty list gets its own list. An unknown server, or one with an empty list,
// falls back to hk-1's list. hk-1 itself, when empty or missing, gets an empty list instead of
// falling back to itself.
TEST(ResolveEntryPool, FallsBackToHongKongButNeverToItself) {
  QHash<QString, std::optional<QStringList>> table;
  auto lookup = [&](const QString& id) { return table.value(id); };
  table["hk-1"] = QStringList{"203.0.113.1", "203.0.113.2"};
  table["mr-1"] = QStringList{"198.51.100.1"};
  table["ft-1"] = QStringList{};
  EXPECT_EQ(resolveEntryPool("mr-1", lookup), (QStringList{"198.51.100.1"}));
  EXPECT_EQ(resolveEntryPool("unknown", lookup), (QStringList{"203.0.113.1", "203.0.113.2"}));
  EXPECT_EQ(resolveEntryPool("ft-1", lookup), (QStringList{"203.0.113.1", "203.0.113.2"}));
  table["hk-1"] = QStringList{};
  EXPECT_EQ(resolveEntryPool("hk-1", lookup), QStringList{});
  EXPECT_EQ(resolveEntryPool("unknown", lookup), QStringList{});
  table.remove("hk-1");
  EXPECT_EQ(resolveEntryPool("hk-1", lookup), QStringList{});
}

}  // namespace
}  // namespace zorv
