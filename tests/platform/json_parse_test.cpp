// parseJson against the library's own ordered parse: the same tree, key order, repeated keys and
// number types included, and the same failures.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/json_util.h"
#include "support/colliding_keys.h"

namespace zorv {
namespace {

std::optional<Json> libraryParse(std::string_view text) {
  Json doc = Json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

// Equal trees down to each value's JSON type (an unsigned 5 is not a signed 5, 1.0 is not 1) and
// the order of each object's keys. Walked without recursion: some documents nest thousands deep.
::testing::AssertionResult sameTree(const Json& first, const Json& second) {
  std::vector<std::pair<const Json*, const Json*>> pending{{&first, &second}};
  while (!pending.empty()) {
    const auto [a, b] = pending.back();
    pending.pop_back();
    if (a->type() != b->type())
      return ::testing::AssertionFailure() << a->type_name() << " vs " << b->type_name();
    if (a->is_structured()) {
      if (a->size() != b->size()) return ::testing::AssertionFailure() << a->size() << " vs " << b->size();
      for (auto i = a->begin(), j = b->begin(); i != a->end(); ++i, ++j) {
        if (a->is_object() && i.key() != j.key())
          return ::testing::AssertionFailure() << "key " << i.key() << " vs " << j.key();
        pending.emplace_back(&*i, &*j);
      }
    } else if (a->dump() != b->dump()) {
      return ::testing::AssertionFailure() << a->dump() << " vs " << b->dump();
    }
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult parsesAsTheLibrary(std::string_view text) {
  const std::optional<Json> expected = libraryParse(text);
  std::optional<Json> got;
  try {
    got = parseJson(text);
  } catch (const std::exception& e) {
    return ::testing::AssertionFailure() << "threw " << e.what();
  }
  if (got.has_value() != expected.has_value())
    return ::testing::AssertionFailure() << (expected ? "failed on valid JSON" : "accepted invalid JSON");
  return expected ? sameTree(*got, *expected) : ::testing::AssertionSuccess();
}

std::string manyKeys(int count, int distinct) {
  std::string text = "{";
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += "\"k" + std::to_string((i * 7) % distinct) + "\":" + std::to_string(i);
  }
  return text + "}";
}

TEST(JsonParse, RepeatedKeysKeepTheirFirstPlaceAndTheirLastValue) {
  EXPECT_EQ(parseJson(std::string_view(R"({"a":1,"b":2,"a":3})"))->dump(), R"({"a":3,"b":2})");
  // A repeated key's new value replaces the old one whole, whatever the types.
  EXPECT_EQ(parseJson(std::string_view(R"({"a":{"x":1,"y":2},"b":0,"a":{"y":3}})"))->dump(),
            R"({"a":{"y":3},"b":0})");
  EXPECT_EQ(parseJson(std::string_view(R"({"a":[1,2],"a":"s"})"))->dump(), R"({"a":"s"})");
  // Past a short scan the keys are found by hash: the same answer at any size.
  const std::string big = manyKeys(5000, 1200);
  const Json doc = *parseJson(big);
  ASSERT_EQ(doc.size(), 1200u);
  EXPECT_EQ(doc.begin().key(), "k0");
  EXPECT_EQ(doc["k7"], 4801);  // k7 is written at i = 1, 1201, 2401, 3601 and 4801
}

// Keys that all hash alike under the unseeded std::hash, as anyone can compute them in advance.
TEST(JsonParse, KeysCraftedToCollideParseAsTheLibraryParsesThem) {
  const std::vector<std::string> keys = test::keysCollidingUnderStdHash(400, 16, 1);
  const std::size_t hash = std::hash<std::string>{}(keys.front());
  for (const std::string& key : keys) ASSERT_EQ(std::hash<std::string>{}(key), hash) << key;
  // Every key twice, the second time out of order, so repeats are found among colliding keys.
  std::vector<std::string> twice = keys;
  twice.insert(twice.end(), keys.rbegin(), keys.rend());
  EXPECT_TRUE(parsesAsTheLibrary(test::jsonObjectOf(twice)));
}

// Counted in buckets visited rather than time: keys that collide under a fixed hash make each
// new key walk past all the earlier ones, whatever the machine's speed.
TEST(JsonObjectBuilder, CraftedKeysCostAsFewProbesAsOrdinaryOnes) {
  constexpr std::size_t kKeys = 3000;
  for (const bool crafted : {false, true}) {
    SCOPED_TRACE(crafted ? "crafted" : "ordinary");
    const std::vector<std::string> keys =
        crafted ? test::keysCollidingUnderStdHash(kKeys, 16, 2) : test::ordinaryKeys(kKeys, 16, 2);
    JsonObjectBuilder builder;
    for (int pass = 0; pass < 2; ++pass)
      for (std::string key : keys) builder.slot(std::move(key));
    ASSERT_EQ(builder.size(), kKeys);
    // About 2.5 a call when the keys spread; a pile-up walks past the earlier keys each time.
    EXPECT_LE(builder.probes(), 5 * 2 * kKeys);
  }
}

TEST(JsonParse, MatchesTheLibraryOnATableOfCases) {
  const char* cases[] = {
      // scalars and empty containers, with and without surrounding blanks
      "0", "-0", "1.0", "-1.5e3", "18446744073709551615", "-9223372036854775808", "18446744073709551616",
      "1e308", "\"s\"", "null", "true", "false", " \t\n[ ]\r\n", "{}", "[{}]", "{\"\":{}}",
      // repeated keys, nested and at several depths
      R"({"a":1,"b":2,"a":3})", R"({"a":{"a":{"a":1,"a":2},"a":3}})", R"([{"x":1,"x":[{"y":1,"y":2}]},{"x":2}])",
      R"({"":1,"":2," ":3})", R"({"é":1,"\u00e9":2,"E":3})", R"({"\ud83d\ude00":1,"😀":2})",
      R"({"a":null,"a":{"b":[]},"c":[[],[[]]],"a":[]})",
      // invalid: structure, literals, numbers, strings, trailing text, comments
      "", " ", "{", "}", "[", "]", "{\"a\":1,}", "[1,]", "{\"a\"}", "{\"a\":}", "{\"a\" 1}", "{,}", "{a:1}",
      "{'a':1}", "[1 2]", "nul", "tru", "01", "1.", "-", "+1", ".5", "1e", "1e400", "-1e400", "\"abc",
      "\"\\x\"", "\"\\ud800\"", "\"\\udc00\"", "\"a\tb\"", "\"\xff\"", "\"\xc3\"", "{\"a\":1} x", "{} {}",
      "/* c */ {}", "{} // c", "[1]]", "{\"a\":1}}", "\xef\xbb\xbf{}",
  };
  for (const char* text : cases) EXPECT_TRUE(parsesAsTheLibrary(text)) << text;
  EXPECT_TRUE(parsesAsTheLibrary(std::string_view("[1,\0 2]", 6)));
}

TEST(JsonParse, DeepNestingParsesLikeTheLibrary) {
  for (const auto& [open, close] : {std::pair{"[", "]"}, {"{\"a\":", "}"}, {"[{\"a\":[", "]}]"}}) {
    std::string text;
    for (int i = 0; i < 3000; ++i) text += open;
    text += "1";
    for (int i = 0; i < 3000; ++i) text += close;
    EXPECT_TRUE(parsesAsTheLibrary(text)) << open;
    text.pop_back();
    EXPECT_TRUE(parsesAsTheLibrary(text)) << open << " unclosed";
  }
}

// Random documents written as text, so objects can repeat keys: a small alphabet of keys makes
// repeats common, and some objects grow past the plain scan into the hashed index.
class RandomDocument {
 public:
  explicit RandomDocument(std::uint32_t seed) : _rng(seed) {}

  std::string next() {
    std::string out;
    value(out, 0);
    return out;
  }

 private:
  static constexpr int kScalarsOnly = 6;

  int below(int n) { return static_cast<int>(_rng() % static_cast<std::uint32_t>(n)); }

  void blank(std::string& out) {
    static const char* kBlanks[] = {"", "", "", " ", "\n", "\t ", "\r\n  "};
    out += kBlanks[below(7)];
  }

  void string(std::string& out) {
    static const char* kPieces[] = {"a",  "b",  "node-1", "node-2", "é",  "\\u00e9", "\\n", "\\\"",
                                    "\\/", "😀", "\\ud83d\\ude00", " ",  "A",  "\\u0041", "k"};
    out += '"';
    for (int i = below(3); i > 0; --i) out += kPieces[below(15)];
    out += '"';
  }

  void value(std::string& out, int depth) {
    blank(out);
    const int kind = below(depth >= kScalarsOnly ? 6 : 9);
    switch (kind) {
      case 0: out += "null"; break;
      case 1: out += below(2) ? "true" : "false"; break;
      case 2: {
        static const char* kNumbers[] = {"0",    "-0",  "7",   "-42", "1.0", "2.5e-3", "1E10", "18446744073709551615",
                                         "-9223372036854775808", "9223372036854775808", "3.141592653589793"};
        out += kNumbers[below(11)];
        break;
      }
      case 3:
      case 4:
      case 5: string(out); break;
      case 6:
      case 7: {
        out += '{';
        // Now and then a large object, of scalars only so the document stays small.
        const bool large = below(10) == 0;
        const int keys = large ? 40 + below(300) : below(12);
        for (int i = 0; i < keys; ++i) {
          if (i > 0) out += ',';
          blank(out);
          // Keys from a small set, so large objects repeat most of them.
          if (below(4) == 0) string(out);
          else out += "\"k" + std::to_string(below(keys / 2 + 3)) + "\"";
          blank(out);
          out += ':';
          value(out, large ? kScalarsOnly : depth + 1);
        }
        blank(out);
        out += '}';
        break;
      }
      default: {
        out += '[';
        const int n = below(6);
        for (int i = 0; i < n; ++i) {
          if (i > 0) out += ',';
          value(out, depth + 1);
        }
        blank(out);
        out += ']';
      }
    }
    blank(out);
  }

  std::mt19937 _rng;
};

TEST(JsonParse, RandomDocumentsAndTheirBreakagesParseAsTheLibraryDoes) {
  std::mt19937 rng(20240611);
  RandomDocument docs(7);
  int stillValid = 0, invalid = 0;
  for (int round = 0; round < 400; ++round) {
    const std::string text = docs.next();
    ASSERT_TRUE(libraryParse(text)) << text;
    ASSERT_TRUE(parsesAsTheLibrary(text)) << text;
    // The same document cut short, with one byte dropped, and with one structural byte put in.
    static const char kStructural[] = "{}[],:\"\\ 0e-";
    const std::size_t at = rng() % text.size();
    std::string inserted = text;
    inserted.insert(at, 1, kStructural[rng() % (sizeof kStructural - 1)]);
    for (const std::string& broken : {text.substr(0, at), text.substr(0, at) + text.substr(at + 1), inserted}) {
      ASSERT_TRUE(parsesAsTheLibrary(broken)) << broken;
      ++(libraryParse(broken) ? stillValid : invalid);
    }
  }
  // Breakages that the grammar still accepts (a dropped blank) and ones it rejects both came up.
  EXPECT_GT(stillValid, 50);
  EXPECT_GT(invalid, 500);
}

TEST(JsonParse, RandomBytesNeverThrowAndFailAsTheLibraryFails) {
  std::mt19937 rng(99);
  static const char kAlphabet[] = "{}[]{}[],,::\"\"\"\\ab0123456789.-+eEtrufalsn \n\t\xc3\xa9\xff\x00";
  for (int round = 0; round < 5000; ++round) {
    std::string bytes;
    const int length = static_cast<int>(rng() % 40);
    for (int i = 0; i < length; ++i) bytes += kAlphabet[rng() % (sizeof kAlphabet - 1)];
    ASSERT_TRUE(parsesAsTheLibrary(bytes)) << bytes;
  }
}

}  // namespace
}  // namespace zorv
