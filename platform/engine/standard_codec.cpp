#include "platform/engine/standard_codec.h"

#include "platform/core/errors.h"
#include "platform/core/text.h"

#include <QStringDecoder>
#include <QtEndian>
#include <cstring>
#include <limits>

namespace zorv {

namespace {

enum Tag : std::uint8_t {
  kNull = 0,
  kTrue = 1,
  kFalse = 2,
  kInt32 = 3,
  kInt64 = 4,
  kFloat64 = 6,
  kString = 7,
  kBytes = 8,
  kList = 12,
  kMap = 13,
};

constexpr std::uint8_t kSuccess = 0;
constexpr std::uint8_t kError = 1;
constexpr int kSourceBytes = 64;

template <typename T>
void putLittle(QByteArray& out, T v) {
  char buf[sizeof(T)];
  qToLittleEndian(v, buf);
  out.append(buf, sizeof(T));
}

void putSize(QByteArray& out, qsizetype n) {
  if (n < 254) {
    out.append(static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    out.append(static_cast<char>(254));
    putLittle<std::uint16_t>(out, static_cast<std::uint16_t>(n));
  } else {
    out.append(static_cast<char>(255));
    putLittle<std::uint32_t>(out, static_cast<std::uint32_t>(n));
  }
}

void alignTo(QByteArray& out, qsizetype alignment) {
  const qsizetype pad = (alignment - out.size() % alignment) % alignment;
  out.append(pad, '\0');
}

void writeValue(QByteArray& out, const ChannelValue& v, int depth) {
  if (depth > StandardMessageCodec::kMaxDepth) {
    throw ArgumentError(
        QStringLiteral("channel value nested deeper than %1 levels").arg(StandardMessageCodec::kMaxDepth));
  }
  switch (v.type()) {
    case ChannelValue::Type::Null:
      out.append(static_cast<char>(kNull));
      return;
    case ChannelValue::Type::Bool:
      out.append(static_cast<char>(*v.asBool() ? kTrue : kFalse));
      return;
    case ChannelValue::Type::Int: {
      const std::int64_t i = *v.asInt();
      if (i >= std::numeric_limits<std::int32_t>::min() && i <= std::numeric_limits<std::int32_t>::max()) {
        out.append(static_cast<char>(kInt32));
        putLittle<std::int32_t>(out, static_cast<std::int32_t>(i));
      } else {
        out.append(static_cast<char>(kInt64));
        putLittle<std::int64_t>(out, i);
      }
      return;
    }
    case ChannelValue::Type::Double: {
      out.append(static_cast<char>(kFloat64));
      alignTo(out, 8);
      std::uint64_t bits;
      const double d = *v.asDouble();
      std::memcpy(&bits, &d, sizeof bits);
      putLittle<std::uint64_t>(out, bits);
      return;
    }
    case ChannelValue::Type::String: {
      const QByteArray utf8 = replaceLoneSurrogates(*v.asString()).toUtf8();
      out.append(static_cast<char>(kString));
      putSize(out, utf8.size());
      out.append(utf8);
      return;
    }
    case ChannelValue::Type::Bytes: {
      const QByteArray& b = *v.asBytes();
      out.append(static_cast<char>(kBytes));
      putSize(out, b.size());
      out.append(b);
      return;
    }
    case ChannelValue::Type::List: {
      const ChannelList& list = *v.asList();
      out.append(static_cast<char>(kList));
      putSize(out, static_cast<qsizetype>(list.size()));
      for (const auto& item : list) writeValue(out, item, depth + 1);
      return;
    }
    case ChannelValue::Type::Map: {
      const ChannelMap& map = *v.asMap();
      out.append(static_cast<char>(kMap));
      putSize(out, static_cast<qsizetype>(map.size()));
      for (const auto& [key, value] : map) {
        writeValue(out, key, depth + 1);
        writeValue(out, value, depth + 1);
      }
      return;
    }
  }
}

// Reads one buffer front to back. Every read checks the bytes that remain first, so no
// length taken from the input can send it past the end or make it allocate more than the
// input could hold.
class Reader {
 public:
  explicit Reader(const QByteArray& bytes) : _bytes(bytes) {}

  bool atEnd() const { return _pos == _bytes.size(); }
  qsizetype remaining() const { return _bytes.size() - _pos; }

  [[noreturn]] void fail(const QString& what) const {
    throw FormatError(QStringLiteral("malformed channel message: %1 at byte %2").arg(what).arg(_pos),
                      toHex(_bytes.left(kSourceBytes)));
  }

  void need(qsizetype n) const {
    if (n < 0 || n > remaining()) fail(QStringLiteral("truncated"));
  }

  std::uint8_t byte() {
    need(1);
    return static_cast<std::uint8_t>(_bytes[_pos++]);
  }

  template <typename T>
  T little() {
    need(sizeof(T));
    T v = qFromLittleEndian<T>(_bytes.constData() + _pos);
    _pos += sizeof(T);
    return v;
  }

  qsizetype size() {
    const std::uint8_t b = byte();
    if (b < 254) return b;
    if (b == 254) return little<std::uint16_t>();
    const std::uint32_t n = little<std::uint32_t>();
    // Nothing longer than what is left can be real.
    if (n > static_cast<std::uint64_t>(remaining())) fail(QStringLiteral("size beyond the message"));
    return static_cast<qsizetype>(n);
  }

  QByteArray take(qsizetype n) {
    need(n);
    QByteArray out = _bytes.mid(_pos, n);
    _pos += n;
    return out;
  }

  void align(qsizetype alignment) {
    const qsizetype pad = (alignment - _pos % alignment) % alignment;
    need(pad);
    _pos += pad;
  }

  ChannelValue value(int depth) {
    if (depth > StandardMessageCodec::kMaxDepth) fail(QStringLiteral("nesting too deep"));
    const qsizetype at = _pos;
    const std::uint8_t tag = byte();
    switch (tag) {
      case kNull:
        return {};
      case kTrue:
        return true;
      case kFalse:
        return false;
      case kInt32:
        return static_cast<std::int64_t>(little<std::int32_t>());
      case kInt64:
        return little<std::int64_t>();
      case kFloat64: {
        align(8);
        const std::uint64_t bits = little<std::uint64_t>();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
      }
      case kString: {
        const qsizetype n = size();
        auto text = strictUtf8(take(n));
        if (!text) fail(QStringLiteral("invalid UTF-8 in string"));
        return *text;
      }
      case kBytes:
        return take(size());
      case kList: {
        const qsizetype n = size();
        // Each element takes at least one byte.
        need(n);
        ChannelList list;
        list.reserve(static_cast<std::size_t>(n));
        for (qsizetype i = 0; i < n; ++i) list.push_back(value(depth + 1));
        return ChannelValue(std::move(list));
      }
      case kMap: {
        const qsizetype n = size();
        // Each entry takes at least two bytes.
        if (n > remaining() / 2) fail(QStringLiteral("truncated"));
        ChannelMap map;
        map.reserve(static_cast<std::size_t>(n));
        for (qsizetype i = 0; i < n; ++i) {
          ChannelValue key = value(depth + 1);
          ChannelValue item = value(depth + 1);
          if (!map.insert(std::move(key), std::move(item))) fail(QStringLiteral("repeated map key"));
        }
        return ChannelValue(std::move(map));
      }
      default:
        _pos = at;
        fail(QStringLiteral("unknown type 0x%1").arg(tag, 2, 16, QChar(u'0')));
    }
  }

  QString string() {
    const ChannelValue v = value(0);
    if (!v.isString()) fail(QStringLiteral("expected a string"));
    return *v.asString();
  }

  void finish() {
    if (!atEnd()) fail(QStringLiteral("trailing bytes"));
  }

 private:
  // A leading U+FEFF is part of the string, not a marker.
  static std::optional<QString> strictUtf8(const QByteArray& bytes) {
    return decodeUtf8Strict(bytes, Utf8Bom::Keep);
  }

  const QByteArray& _bytes;
  qsizetype _pos = 0;
};

}  // namespace

void StandardMessageCodec::write(QByteArray& out, const ChannelValue& value) {
  writeValue(out, value, 0);
}

QByteArray StandardMessageCodec::encode(const ChannelValue& value) {
  QByteArray out;
  write(out, value);
  return out;
}

ChannelValue StandardMessageCodec::decode(const QByteArray& bytes) {
  Reader r(bytes);
  ChannelValue v = r.value(0);
  r.finish();
  return v;
}

QByteArray StandardMethodCodec::encodeMethodCall(const MethodCall& call) {
  QByteArray out;
  StandardMessageCodec::write(out, call.method);
  StandardMessageCodec::write(out, call.arguments);
  return out;
}

MethodCall StandardMethodCodec::decodeMethodCall(const QByteArray& bytes) {
  Reader r(bytes);
  MethodCall call;
  call.method = r.string();
  call.arguments = r.value(0);
  r.finish();
  return call;
}

QByteArray StandardMethodCodec::encodeSuccessEnvelope(const ChannelValue& value) {
  QByteArray out;
  out.append(static_cast<char>(kSuccess));
  StandardMessageCodec::write(out, value);
  return out;
}

QByteArray StandardMethodCodec::encodeErrorEnvelope(const ChannelError& error) {
  QByteArray out;
  out.append(static_cast<char>(kError));
  StandardMessageCodec::write(out, error.code);
  StandardMessageCodec::write(out, error.message.isNull() ? ChannelValue() : ChannelValue(error.message));
  StandardMessageCodec::write(out, error.details);
  return out;
}

ChannelAnswer StandardMethodCodec::decodeEnvelope(const QByteArray& bytes) {
  Reader r(bytes);
  const std::uint8_t kind = r.byte();
  if (kind == kSuccess) {
    ChannelValue v = r.value(0);
    r.finish();
    return v;
  }
  if (kind != kError) r.fail(QStringLiteral("unknown answer kind"));
  ChannelError error;
  error.code = r.string();
  const ChannelValue message = r.value(0);
  if (message.isString()) {
    error.message = *message.asString();
  } else if (!message.isNull()) {
    r.fail(QStringLiteral("error message is neither text nor null"));
  }
  error.details = r.value(0);
  r.finish();
  return error;
}

}  // namespace zorv
