#include "platform/engine/channel_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zorv {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(ChannelValueTest, TypesNeverCoerce) {
  struct Case {
    const char* name;
    ChannelValue a;
    ChannelValue b;
  };
  const Case cases[] = {
      {"string true vs bool", "true", true},
      {"int 1 vs bool true", 1, true},
      {"int 0 vs bool false", 0, false},
      {"int 1 vs double 1.0", 1, 1.0},
      {"int 0 vs null", 0, nullptr},
      {"empty string vs null", "", nullptr},
      {"string 1 vs int 1", "1", 1},
      {"bytes vs string", QByteArray("a"), "a"},
      {"empty list vs empty map", ChannelList{}, ChannelMap{}},
      {"list of int vs list of double", ChannelList{1}, ChannelList{1.0}},
      {"int key vs string key", ChannelMap{{1, "x"}}, ChannelMap{{"1", "x"}}},
      {"double key vs int key", ChannelMap{{1.0, "x"}}, ChannelMap{{1, "x"}}},
      {"same entries, other order", ChannelMap{{"a", 1}, {"b", 2}}, ChannelMap{{"b", 2}, {"a", 1}}},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.a == c.b) << c.name;
    EXPECT_FALSE(c.b == c.a) << c.name;
  }
}

TEST(ChannelValueTest, AccessorsAnswerOnlyForTheirOwnType) {
  const ChannelValue one = 1;
  EXPECT_EQ(one.asBool(), nullptr);
  EXPECT_EQ(one.asDouble(), nullptr);
  ASSERT_NE(one.asInt(), nullptr);
  EXPECT_EQ(*one.asInt(), 1);

  const ChannelValue text = "true";
  EXPECT_EQ(text.type(), ChannelValue::Type::String) << "a literal must not turn into a bool";
  EXPECT_EQ(text.asBool(), nullptr);

  const ChannelValue args = ChannelMap{{"config", "{}"}, {1, "int key"}};
  ASSERT_NE(args.find("config"), nullptr);
  EXPECT_EQ(*args.find("config"), ChannelValue("{}"));
  EXPECT_EQ(args.find("1"), nullptr) << "an int key is not found by its text";
  EXPECT_EQ(ChannelValue("config").find("config"), nullptr);
  EXPECT_TRUE(ChannelValue().isNull());
  EXPECT_TRUE(ChannelValue(nullptr).isNull());
  EXPECT_TRUE(ChannelValue(std::int64_t{1} << 40).isInt());
  EXPECT_TRUE(ChannelValue(2.5f).isDouble());
}

TEST(ChannelValueTest, NanEqualsItselfAndZeroSignsMatch) {
  EXPECT_EQ(ChannelValue(kNaN), ChannelValue(kNaN));
  EXPECT_EQ(ChannelValue(0.0), ChannelValue(-0.0));
  EXPECT_EQ(ChannelValue(0.0).hash(), ChannelValue(-0.0).hash());
  EXPECT_EQ(ChannelValue(kNaN).hash(), ChannelValue(-kNaN).hash());
}

TEST(ChannelValueTest, MapKeepsInsertionOrderWithKeysOfAnyType) {
  ChannelMap m;
  m.set("b", 1);
  m.set(2, "int");
  m.set(2.0, "double");
  m.set("2", "string");
  m.set(true, "bool");
  m.set(nullptr, "null");
  m.set(ChannelList{1, "x"}, "list");
  m.set(ChannelMap{{3, 4}}, "map");
  m.set(QByteArray("\x00\x01", 2), "bytes");
  m.set("b", 99);  // replaces in place

  ASSERT_EQ(m.size(), 9u);
  std::vector<ChannelValue> keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  const std::vector<ChannelValue> expected = {
      "b", 2, 2.0, "2", true, nullptr, ChannelList{1, "x"}, ChannelMap{{3, 4}}, QByteArray("\x00\x01", 2)};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(*m.get("b"), ChannelValue(99));
  EXPECT_EQ(*m.get(2), ChannelValue("int"));
  EXPECT_EQ(*m.get(2.0), ChannelValue("double"));
  EXPECT_EQ(*m.get(ChannelList{1, "x"}), ChannelValue("list"));
  EXPECT_EQ(*m.get(ChannelMap{{3, 4}}), ChannelValue("map"));
  EXPECT_EQ(m.get(ChannelList{1.0, "x"}), nullptr);
  EXPECT_FALSE(m.insert(2, "again"));
  EXPECT_EQ(*m.get(2), ChannelValue("int"));
}

TEST(ChannelValueTest, LargeMapLooksUpEveryKey) {
  ChannelMap m;
  for (int i = 0; i < 50000; ++i) m.set(i, i * 2);
  for (int i = 0; i < 50000; i += 997) {
    ASSERT_NE(m.get(i), nullptr);
    EXPECT_EQ(*m.get(i), ChannelValue(i * 2));
  }
  EXPECT_EQ(m.get(50000), nullptr);
}

TEST(ChannelValueTest, DebugStringTellsTypesApart) {
  const ChannelValue v = ChannelMap{{1, 1.0}, {"s", ChannelList{true, nullptr, QByteArray("ab")}}};
  EXPECT_EQ(v.debugString(), QStringLiteral("{1: 1.0, \"s\": [true, null, bytes[2]]}"));
}

}  // namespace
}  // namespace zorv
