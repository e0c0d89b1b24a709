#include "platform/core/errors.h"
#include "platform/engine/standard_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace zorv {
namespace {

QByteArray bytesOf(std::initializer_list<int> values) {
  QByteArray out;
  for (int v : values) out.append(static_cast<char>(v));
  return out;
}

std::uint64_t bitsOf(double d) {
  std::uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

ChannelValue nestedLists(int depth) {
  ChannelValue v;
  for (int i = 0; i < depth; ++i) v = ChannelList{v};
  return v;
}

// A value that touches every type, every size form and the double alignment at odd offsets.
ChannelValue richSample() {
  ChannelMap inner;
  inner.set(2, ChannelList{nullptr, ChannelMap{{false, 1.5}}});
  ChannelMap outer;
  outer.set(1, "int key");
  outer.set(1.0, "double key");
  outer.set("1", "string key");
  outer.set(true, std::numeric_limits<std::int64_t>::min());
  outer.set(nullptr, QByteArray("\x00\xff", 2));
  outer.set(ChannelList{1, 2}, ChannelMap{});
  outer.set(ChannelMap{{"k", 1}}, inner);
  outer.set(QByteArray("key"), -0.0);
  return ChannelList{"Привет 🌐", outer, 3.25, QString(300, u'x'), ChannelList{}, 7, 1e300};
}

TEST(ChannelCodecTest, RoundTripsEveryType) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    ChannelValue value;
  };
  const Case cases[] = {
      {"null", nullptr},
      {"true", true},
      {"false", false},
      {"zero", 0},
      {"minus one", -1},
      {"int32 max", std::numeric_limits<std::int32_t>::max()},
      {"int32 min", std::numeric_limits<std::int32_t>::min()},
      {"above int32", std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1},
      {"below int32", std::int64_t{std::numeric_limits<std::int32_t>::min()} - 1},
      {"int64 max", std::numeric_limits<std::int64_t>::max()},
      {"int64 min", std::numeric_limits<std::int64_t>::min()},
      {"double", 1.5},
      {"negative zero", -0.0},
      {"smallest subnormal", std::numeric_limits<double>::denorm_min()},
      {"largest double", std::numeric_limits<double>::max()},
      {"nan", nan},
      {"infinity", inf},
      {"minus infinity", -inf},
      {"empty string", ""},
      {"ascii", "start"},
      {"cyrillic", "Привет"},
      {"thai", "สวัสดี"},
      {"arabic", "مرحبا"},
      {"emoji outside the BMP", "🌐🇹🇷"},
      {"leading byte order mark", QString(QChar(0xFEFF)) + QStringLiteral("text")},
      {"embedded nul", QString::fromUtf8("a\0b", 3)},
      {"status with bars", "disconnected|text with | bars"},
      {"empty bytes", QByteArray()},
      {"binary bytes", QByteArray("\x00\x01\xfe\xff", 4)},
      {"empty list", ChannelList{}},
      {"empty map", ChannelMap{}},
      {"mixed list", ChannelList{nullptr, true, 1, 2.5, "s", QByteArray("b"), ChannelList{}, ChannelMap{}}},
      {"string-keyed map", ChannelMap{{"rx", "10"}, {"tx", "20"}, {"dur", "3"}}},
      {"rich nested sample", richSample()},
      {"deepest allowed nesting", nestedLists(StandardMessageCodec::kMaxDepth)},
  };
  for (const auto& c : cases) {
    const QByteArray bytes = StandardMessageCodec::encode(c.value);
    ChannelValue back;
    ASSERT_NO_THROW(back = StandardMessageCodec::decode(bytes)) << c.name;
    EXPECT_EQ(back, c.value) << c.name;
    EXPECT_EQ(back.type(), c.value.type()) << c.name;
    if (c.value.isDouble()) {
      EXPECT_EQ(bitsOf(*back.asDouble()), bitsOf(*c.value.asDouble())) << c.name;
    }
  }
}

TEST(ChannelCodecTest, SizesAtEveryBoundaryRoundTrip) {
  for (int n : {0, 1, 253, 254, 255, 65535, 65536, 200000}) {
    const ChannelValue text = QString(n, u'é');  // two UTF-8 bytes each
    const ChannelValue raw = QByteArray(n, '\x7f');
    ChannelList list;
    for (int i = 0; i < std::min(n, 70000); ++i) {
      if (i % 3 == 0) {
        list.emplace_back(i);
      } else {
        list.emplace_back(0.5);
      }
    }
    const ChannelValue items = list;
    for (const ChannelValue* v : {&text, &raw, &items}) {
      EXPECT_EQ(StandardMessageCodec::decode(StandardMessageCodec::encode(*v)), *v) << "size " << n;
    }
  }
  ChannelMap big;
  for (int i = 0; i < 70000; ++i) big.set(i, QString::number(i));
  EXPECT_EQ(StandardMessageCodec::decode(StandardMessageCodec::encode(big)), ChannelValue(big));
}

TEST(ChannelCodecTest, WireLayoutOfSizesNumbersAndAlignment) {
  EXPECT_EQ(StandardMessageCodec::encode(5), bytesOf({3, 5, 0, 0, 0}));
  EXPECT_EQ(StandardMessageCodec::encode(std::int64_t{1} << 32), bytesOf({4, 0, 0, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(StandardMessageCodec::encode(QByteArray(253, 'a')).left(2), bytesOf({8, 253}));
  EXPECT_EQ(StandardMessageCodec::encode(QByteArray(254, 'a')).left(4), bytesOf({8, 254, 254, 0}));
  EXPECT_EQ(StandardMessageCodec::encode(QByteArray(65536, 'a')).left(6), bytesOf({8, 255, 0, 0, 1, 0}));

  // A double is aligned to 8 bytes from the start of the whole buffer.
  const QByteArray list = StandardMessageCodec::encode(ChannelList{1.0});
  ASSERT_EQ(list.size(), 16);
  EXPECT_EQ(list.left(8), bytesOf({12, 1, 6, 0, 0, 0, 0, 0}));
  const QByteArray envelope = StandardMethodCodec::encodeSuccessEnvelope(ChannelList{true, 2.0});
  ASSERT_EQ(envelope.size(), 16);
  EXPECT_EQ(envelope.left(8), bytesOf({0, 12, 2, 1, 6, 0, 0, 0}));
  EXPECT_EQ(std::get<ChannelValue>(StandardMethodCodec::decodeEnvelope(envelope)),
            ChannelValue(ChannelList{true, 2.0}));
  const QByteArray aligned = StandardMessageCodec::encode(ChannelList{true, true, true, true, true, 2.0});
  EXPECT_EQ(aligned.size(), 16) << "a double that already sits at an 8-byte offset takes no padding";
}

TEST(ChannelCodecTest, LoneSurrogatesAreSentAsReplacementCharacters) {
  const QString broken = QStringLiteral("a") + QChar(0xD800) + QStringLiteral("b");
  EXPECT_EQ(StandardMessageCodec::decode(StandardMessageCodec::encode(broken)),
            ChannelValue(QStringLiteral("a\uFFFDb")));
}

TEST(ChannelCodecTest, MethodCallsAndEnvelopesRoundTrip) {
  const MethodCall call{"start",
                        ChannelMap{{"serverAddress", "1.2.3.4:443"}, {"config", "{}"}, {"killSwitch", true}}};
  const MethodCall back = StandardMethodCodec::decodeMethodCall(StandardMethodCodec::encodeMethodCall(call));
  EXPECT_EQ(back.method, call.method);
  EXPECT_EQ(back.arguments, call.arguments);

  const MethodCall bare =
      StandardMethodCodec::decodeMethodCall(StandardMethodCodec::encodeMethodCall({"status", {}}));
  EXPECT_EQ(bare.method, QStringLiteral("status"));
  EXPECT_TRUE(bare.arguments.isNull());

  const ChannelError error{"start_failed", "the description", ChannelMap{{1, ChannelList{2.5}}}};
  EXPECT_EQ(std::get<ChannelError>(
                StandardMethodCodec::decodeEnvelope(StandardMethodCodec::encodeErrorEnvelope(error))),
            error);
  const ChannelError noMessage{"bad", QString(), nullptr};
  const auto decoded = std::get<ChannelError>(
      StandardMethodCodec::decodeEnvelope(StandardMethodCodec::encodeErrorEnvelope(noMessage)));
  EXPECT_TRUE(decoded.message.isNull());
  EXPECT_EQ(std::get<ChannelValue>(
                StandardMethodCodec::decodeEnvelope(StandardMethodCodec::encodeSuccessEnvelope({}))),
            ChannelValue());
}

TEST(ChannelCodecTest, DeeperNestingThanTheLimitIsRefusedBothWays) {
  EXPECT_THROW(StandardMessageCodec::encode(nestedLists(StandardMessageCodec::kMaxDepth + 1)), ArgumentError);
  QByteArray deep;
  for (int i = 0; i < StandardMessageCodec::kMaxDepth + 1; ++i) deep += bytesOf({12, 1});
  deep += bytesOf({0});
  EXPECT_THROW(StandardMessageCodec::decode(deep), FormatError);
  // Far deeper input must fail cleanly too, not run out of stack.
  QByteArray abyss;
  for (int i = 0; i < 200000; ++i) abyss += bytesOf({12, 1});
  EXPECT_THROW(StandardMessageCodec::decode(abyss), FormatError);
}

TEST(ChannelCodecTest, MalformedBytesAreDecodeErrors) {
  struct Case {
    const char* name;
    QByteArray bytes;
  };
  const Case values[] = {
      {"empty", {}},
      {"unknown type", bytesOf({0xff})},
      {"unused type number", bytesOf({5})},
      {"typed list type", bytesOf({9, 0})},
      {"truncated int32", bytesOf({3, 1, 2})},
      {"truncated int64", bytesOf({4, 1, 2, 3, 4, 5, 6, 7})},
      {"double without its padding", bytesOf({6, 1, 2, 3})},
      {"string longer than the message", bytesOf({7, 5, 'a'})},
      {"two-byte size cut off", bytesOf({7, 254, 1})},
      {"huge four-byte size", bytesOf({7, 255, 0xff, 0xff, 0xff, 0x7f, 'a'})},
      {"bytes longer than the message", bytesOf({8, 255, 0, 0, 1, 0, 1, 2})},
      {"invalid UTF-8", bytesOf({7, 2, 0xc3, 0x28})},
      {"overlong UTF-8", bytesOf({7, 2, 0xc0, 0xaf})},
      {"encoded surrogate", bytesOf({7, 3, 0xed, 0xa0, 0x80})},
      {"trailing bytes", bytesOf({0, 0})},
      {"list count beyond the message", bytesOf({12, 5, 0})},
      {"huge list count", bytesOf({12, 255, 0xff, 0xff, 0xff, 0xff})},
      {"map count beyond the message", bytesOf({13, 2, 0, 0})},
      {"map key without value", bytesOf({13, 1, 0})},
      {"repeated map key", bytesOf({13, 2, 3, 1, 0, 0, 0, 0, 3, 1, 0, 0, 0, 1})},
  };
  for (const auto& c : values) {
    EXPECT_THROW(StandardMessageCodec::decode(c.bytes), FormatError) << c.name;
  }

  const Case calls[] = {
      {"empty call", {}},
      {"name is not a string", bytesOf({3, 1, 0, 0, 0, 0})},
      {"no arguments", bytesOf({7, 1, 'x'})},
      {"trailing after arguments", bytesOf({7, 1, 'x', 0, 0})},
  };
  for (const auto& c : calls) {
    EXPECT_THROW(StandardMethodCodec::decodeMethodCall(c.bytes), FormatError) << c.name;
  }

  const Case envelopes[] = {
      {"empty envelope", {}},
      {"unknown answer kind", bytesOf({2, 0})},
      {"success without value", bytesOf({0})},
      {"error code not a string", bytesOf({1, 0, 0, 0})},
      {"error message is a number", bytesOf({1, 7, 1, 'c', 3, 1, 0, 0, 0, 0})},
      {"error without details", bytesOf({1, 7, 1, 'c', 0})},
      {"trailing after success", bytesOf({0, 0, 0})},
  };
  for (const auto& c : envelopes) {
    EXPECT_THROW(StandardMethodCodec::decodeEnvelope(c.bytes), FormatError) << c.name;
  }
}

// Outside bytes must end in a value or a FormatError, whatever they are.
template <typename Decode>
void expectValueOrFormatError(const QByteArray& bytes, Decode decode) {
  try {
    decode(bytes);
  } catch (const FormatError&) {
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected exception " << e.what() << " for " << bytes.toHex().toStdString();
  }
}

TEST(ChannelCodecTest, FuzzedAndTruncatedBytesNeverCrash) {
  const auto decodeValue = [](const QByteArray& b) { StandardMessageCodec::decode(b); };
  const auto decodeCall = [](const QByteArray& b) { StandardMethodCodec::decodeMethodCall(b); };
  const auto decodeEnvelope = [](const QByteArray& b) { StandardMethodCodec::decodeEnvelope(b); };

  // Every proper prefix of a valid message is incomplete: each must be refused.
  const QByteArray sample = StandardMessageCodec::encode(richSample());
  for (qsizetype n = 0; n < sample.size(); ++n) {
    EXPECT_THROW(StandardMessageCodec::decode(sample.left(n)), FormatError) << "prefix " << n;
  }
  const QByteArray call = StandardMethodCodec::encodeMethodCall({"start", richSample()});
  for (qsizetype n = 0; n < call.size(); ++n) {
    EXPECT_THROW(StandardMethodCodec::decodeMethodCall(call.left(n)), FormatError) << "prefix " << n;
  }

  std::mt19937 rng(20240601);
  // Mutations of the valid sample reach deep into the decoder.
  for (int i = 0; i < 20000; ++i) {
    QByteArray mutated = sample;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      mutated[static_cast<qsizetype>(rng() % mutated.size())] = static_cast<char>(rng() % 256);
    }
    expectValueOrFormatError(mutated, decodeValue);
    expectValueOrFormatError(QByteArray(1, '\0') + mutated, decodeEnvelope);
  }
  // Random buffers, biased towards the type numbers in use so they get past the first byte.
  const int tags[] = {0, 1, 2, 3, 4, 6, 7, 8, 12, 13, 254, 255};
  for (int i = 0; i < 20000; ++i) {
    QByteArray random;
    const int length = static_cast<int>(rng() % 48);
    for (int j = 0; j < length; ++j) {
      random.append(static_cast<char>(rng() % 2 ? tags[rng() % std::size(tags)] : rng() % 256));
    }
    expectValueOrFormatError(random, decodeValue);
    expectValueOrFormatError(random, decodeCall);
    expectValueOrFormatError(random, decodeEnvelope);
  }
}

}  // namespace
}  // namespace zorv
