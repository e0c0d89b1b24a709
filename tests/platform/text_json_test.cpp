/*
 * Exercises the platform's core helpers with gtest: typed lookups of a key in a parsed Json
 * object, the insertion-ordered OrderedMap, strict UTF-8 and Base64 decoding, and SHA-256, random
 * bytes and UUIDs. The lookup helpers give an empty optional or nullptr when the key is absent,
 * the document is not an object or the value has the wrong type. One OrderedMap test drives a map
 * against a vector of pairs that serves as the reference.
 */
#include <gtest/gtest.h>
#include <algorithm>
#include <random>

#include <limits>

#include "platform/core/crypto.h"
#include "platform/core/json_util.h"
#include "platform/core/regex.h"
#include "platform/core/text.h"

namespace zorv {
namespace {

TEST(Json, TextOfAndRoundedNumber) {
  const Json doc = Json::parse(R"({"s":"8443","i":3,"f":2.5,"nf":-2.5,"b":true,"n":null,"o":{},"big":1e300,
                                   "u":18446744073709551615,"frac":1.0})");
  EXPECT_EQ(textOf(doc, "s"), QStringLiteral("8443"));
  EXPECT_EQ(textOf(doc, "i"), QStringLiteral("3"));
  EXPECT_EQ(textOf(doc, "f"), QStringLiteral("2.5"));
  EXPECT_EQ(textOf(doc, "b"), QStringLiteral("true"));
  // A float written with a zero fraction keeps its float form, so the text is "1.0" rather than
  // "1".
  EXPECT_EQ(textOf(doc, "frac"), QStringLiteral("1.0"));
  EXPECT_FALSE(textOf(doc, "n"));
  EXPECT_FALSE(textOf(doc, "o"));
  EXPECT_FALSE(textOf(doc, "missing"));
  EXPECT_FALSE(textOf(Json::array(), "s"));

  EXPECT_EQ(roundedNumber(doc, "i"), 3);
  EXPECT_EQ(roundedNumber(doc, "f"), 3);  // halves away from zero
  EXPECT_EQ(roundedNumber(doc, "nf"), -3);
  EXPECT_FALSE(roundedNumber(doc, "s"));  // a string is not a number
  EXPECT_FALSE(roundedNumber(doc, "b"));
  EXPECT_FALSE(roundedNumber(doc, "big"));  // out of range, never undefined behaviour
  EXPECT_FALSE(roundedNumber(doc, "u"));
  EXPECT_FALSE(roundedNumber(Json(std::numeric_limits<double>::quiet_NaN())));
  // -9223372036854775808.0 is exactly -2^63, the int64 minimum, so it fits; +2^63 on the next line
  // is one past the maximum and is refused.
  EXPECT_EQ(roundedNumber(Json(-9223372036854775808.0)), std::numeric_limits<std::int64_t>::min());
  EXPECT_FALSE(roundedNumber(Json(9223372036854775808.0)));
}

TEST(Json, IsTrueOnlyForTheLiteralAndGuards) {
  const Json doc = Json::parse(R"({"t":true,"s":"true","one":1,"a":[1],"o":{"k":1}})");
  EXPECT_TRUE(isTrue(doc, "t"));
  // Only a JSON boolean counts, so the string "true" and the number 1 both give false.
  EXPECT_FALSE(isTrue(doc, "s"));
  EXPECT_FALSE(isTrue(doc, "one"));
  EXPECT_FALSE(isTrue(doc, "missing"));
  EXPECT_NE(arrayAt(doc, "a"), nullptr);
  EXPECT_EQ(arrayAt(doc, "o"), nullptr);
  EXPECT_NE(objectAt(doc, "o"), nullptr);
  EXPECT_EQ(objectAt(doc, "a"), nullptr);
  EXPECT_FALSE(parseJson(QStringLiteral("{\"a\":")));
  // The dump keeps "z" before "a", so parsing preserves key order rather than sorting it.
  EXPECT_EQ(parseJson(QStringLiteral("{\"z\":1,\"a\":2}"))->dump(), "{\"z\":1,\"a\":2}");
}

TEST(OrderedMap, KeepsInsertionOrderAndReplacesInPlace) {
  OrderedMap<QString, int> m;
  m.set("z", 1);
  m.set("a", 2);
  m.set("z", 3);
  EXPECT_EQ(m.keys(), (std::vector<QString>{"z", "a"}));
  EXPECT_EQ(m.value("z"), 3);
  EXPECT_TRUE(m.remove("z"));
  EXPECT_FALSE(m.contains("z"));
  EXPECT_EQ(m.value("missing", -1), -1);
}

// Random sets, removals and clears against a plain list of pairs: the index must find every
// key where the list has it, after removals in the middle and in copies too.
TEST(OrderedMap, IndexAgreesWithTheListUnderRandomEdits) {
  std::mt19937 rng(7);
  OrderedMap<QString, int> m;
  std::vector<std::pair<QString, int>> model;
  // The fixed seed makes every run take the same path. Of ten op values, six set and three remove.
  // The tenth clears only when step % 500 is 9, so clears are rare. Drawing from 60 keys keeps
  // re-inserts and removals of present keys frequent.
  for (int step = 0; step < 5000; ++step) {
    const QString key = QString::number(rng() % 60);
    const int op = static_cast<int>(rng() % 10);
    auto at = std::find_if(model.begin(), model.end(), [&](const auto& p) { return p.first == key; });
    if (op < 6) {
      m.set(key, step);
      if (at != model.end())
        at->second = step;
      else
        model.emplace_back(key, step);
    } else if (op < 9) {
      EXPECT_EQ(m.remove(key), at != model.end());
      if (at != model.end()) model.erase(at);
    } else if (step % 500 == 9) {
      m.clear();
      model.clear();
    }
    if (step % 97 == 0) {
      // Every 97 steps a copy is checked, so a copied map's index must also find each key the
      // reference holds.
      const OrderedMap<QString, int> copy = m;
      ASSERT_EQ(copy.size(), model.size());
      for (const auto& [k, v] : model) ASSERT_EQ(copy.value(k, -1), v) << k.toStdString();
    }
  }
  std::vector<QString> keys;
  for (const auto& [k, v] : model) {
    keys.push_back(k);
    EXPECT_EQ(m.value(k, -1), v);
    EXPECT_EQ(m.find(k)->first, k);
  }
  EXPECT_EQ(m.keys(), keys);
  EXPECT_EQ(m.find("absent"), m.end());
}

TEST(Text, StrictUtf8) {
  EXPECT_EQ(decodeUtf8Strict("caf\xc3\xa9"), QStringLiteral("café"));
  for (const QByteArray& bad : {QByteArray("\xc3"), QByteArray("\xc0\xaf"), QByteArray("\xed\xa0\x80"),
                                QByteArray("a\xff"), QByteArray("\xf4\x90\x80\x80")}) {
    EXPECT_FALSE(decodeUtf8Strict(bad)) << bad.toHex().toStdString();
    EXPECT_FALSE(decodeUtf8Strict(bad, Utf8Bom::Keep)) << bad.toHex().toStdString();
  }
  const QByteArray withBom("\xef\xbb\xbfhi");
  EXPECT_EQ(decodeUtf8Strict(withBom), QStringLiteral("hi"));
  EXPECT_EQ(decodeUtf8Strict(withBom, Utf8Bom::Keep), QString(QChar(0xFEFF)) + QStringLiteral("hi"));
}

TEST(Text, StrictBase64) {
  EXPECT_EQ(base64DecodeStrict("aGk="), QByteArray("hi"));
  // The same text is among the rejects below when the flag is absent, so the flag is what admits
  // '-' and '_'.
  EXPECT_EQ(base64DecodeStrict("-_8=", true), QByteArray("\xfb\xff"));
  for (const QString& bad :
       {QString("aGk"), QString("a Gk="), QString("aG!="), QString("-_8="), QString("a===")}) {
    EXPECT_FALSE(base64DecodeStrict(bad)) << bad.toStdString();
  }
  EXPECT_EQ(base64Encode(QByteArray("\xfb\xff"), true, false), "-_8");
}

TEST(Crypto, Sha256HexRandomAndUuid) {
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(secureRandomBytes(32).size(), 32);
  // Two independent 16-byte draws are equal only with a chance of 2^-128.
  EXPECT_NE(secureRandomBytes(16), secureRandomBytes(16));
  const QString u = uuidV4();
  // The pattern requires lowercase hex, the version digit 4 and a variant digit of 8, 9, a or b.
  EXPECT_TRUE(Regex("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$").test(u))
      << u.toStdString();
}

}  // namespace
}  // namespace zorv
