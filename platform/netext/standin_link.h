#pragma once

// The wire between the local VPN system and zorv-tunnel-standin: a local socket in a
// user-only folder carrying length-prefixed frames, each one JSON object.
//   host -> stand-in: {"type":"start","config":<engine text>}, {"type":"stop"},
//                     {"type":"status"}, {"type":"message","id":<n>,"body":<word>}
//   stand-in -> host: {"type":"status","status":"connecting"|"connected"|"disconnected",
//                      "error":<text, only with disconnected after a failure>},
//                     {"type":"reply","id":<n>,"body":<text>}
// Either end drops the connection on a frame it cannot decode, and on a message whose "type"
// is not text or that lacks a field its type needs or has one of another JSON type. A start
// without configuration text is the exception: the stand-in refuses it with an error status.
// Unknown types and extra fields are ignored.

#include "platform/core/json_util.h"

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

namespace zorv::netext {

// Largest frame either side sends or accepts; an engine configuration is far below it.
inline constexpr std::uint32_t kMaxStandinFrameBytes = 8u * 1024 * 1024;

// Four bytes of big-endian length, then the compact JSON text.
QByteArray encodeStandinFrame(const Json& message);

// Reassembles frames from a byte stream. Any bad frame (over the cap, not JSON, not an object)
// fails the decoder for good: the peer is then treated as gone, never trusted again.
class StandinFrameDecoder {
 public:
  // The complete messages the bytes finish, in order; none once failed.
  std::vector<Json> feed(const QByteArray& bytes);
  bool failed() const { return _failed; }

 private:
  QByteArray _buffer;
  bool _failed = false;
};

// Where the stand-in listens: "zorv-tunnel.sock" in a folder only this user can enter, created
// 0700 when missing (the runtime folder, else one under /tmp). ZORV_STANDIN_SOCKET overrides.
// Local socket paths must stay under 107 bytes; an over-long runtime folder falls back to /tmp.
QString standinSocketPath();
// Creates `dir` user-only, or checks that an existing one is ours and user-only.
bool ensureUserOnlyDir(const QString& dir);

}  // namespace zorv::netext
