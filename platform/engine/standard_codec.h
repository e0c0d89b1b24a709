#pragma once

#include "platform/engine/channel_errors.h"
#include "platform/engine/channel_value.h"

#include <QByteArray>
#include <QString>
#include <variant>

namespace zorv {

// A decoded method call.
struct MethodCall {
  QString method;
  ChannelValue arguments;
};

// The answer to a call as decoded from the wire: a value, or an error.
using ChannelAnswer = std::variant<ChannelValue, ChannelError>;

// The binary form of a single value. Every value starts with a type byte; numbers are
// little-endian; sizes take one byte below 254, else a marker byte and 2 or 4 bytes; doubles
// are aligned to 8 bytes from the start of the buffer so a reader can map them in place.
//
// Decoding is strict and never trusts a length: truncation, an unknown type byte, a size
// beyond the bytes that remain, invalid UTF-8, a repeated map key, nesting deeper than
// kMaxDepth and bytes left over all raise FormatError.
class StandardMessageCodec {
 public:
  static constexpr int kMaxDepth = 256;

  static QByteArray encode(const ChannelValue& value);
  static ChannelValue decode(const QByteArray& bytes);

  // Appends `value` to `out`; alignment counts from the start of `out`. Strings with unpaired
  // surrogates are sent with U+FFFD in their place. Raises ArgumentError for values nested
  // deeper than kMaxDepth, which the other side would refuse.
  static void write(QByteArray& out, const ChannelValue& value);
};

// Method calls and their answers, built on StandardMessageCodec.
//   call:    name (string value), then the arguments (value)
//   success: byte 0, then the value
//   error:   byte 1, then code (string), message (string or null), details (value)
class StandardMethodCodec {
 public:
  static QByteArray encodeMethodCall(const MethodCall& call);
  static MethodCall decodeMethodCall(const QByteArray& bytes);

  static QByteArray encodeSuccessEnvelope(const ChannelValue& value);
  static QByteArray encodeErrorEnvelope(const ChannelError& error);
  static ChannelAnswer decodeEnvelope(const QByteArray& bytes);
};

}  // namespace zorv
