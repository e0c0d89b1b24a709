#pragma once

// HTTP/1.1 framing for the client's connections: the request head it writes and a reader for the
// answer as its bytes arrive.
#include "platform/core/http_client.h"

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <optional>

namespace zorv {

// The request head: request line, Host, the caller's headers (repeated names joined by ", "),
// neutral defaults where the caller set none, and the framing the body needs. The framing headers
// are the client's own: the caller's Content-Length and Transfer-Encoding are left out. nullopt
// when the method, a header name or a header value could change what the request says (a line
// break, a byte HTTP does not allow there).
std::optional<QByteArray> httpRequestHead(const HttpRequest& request, const QByteArray& authority);

// Reads one response after another from a connection's bytes. Interim 1xx answers are skipped.
class HttpResponseReader {
 public:
  static constexpr qsizetype kMaxHeadBytes = 64 * 1024;

  // Prepares for the answer to the next request; a HEAD answer has no body.
  void expect(bool headRequest);

  // Takes the bytes that arrived. Afterwards: `head()` once the head is complete, the body
  // bytes in `takeBody()`, `done()` at the end of the answer, `error()` when the bytes are not
  // HTTP or break its framing.
  void feed(const QByteArray& bytes);
  // The connection ended. An orderly close ends a body that runs to the close; anything else
  // unfinished is an error, and so is such a body when the connection broke (a reset): it was
  // cut, not complete.
  void endOfStream(bool orderly = true);

  const std::optional<HttpResponse>& head() const { return _head; }
  QByteArray takeBody();
  bool done() const { return _state == State::Done; }
  const std::optional<QString>& error() const { return _error; }
  // The connection may carry another request once this answer is done.
  bool reusable() const { return done() && _keepAlive && !_untilClose && _pending.isEmpty(); }

 private:
  enum class State { Head, Sized, ChunkSize, ChunkData, ChunkEnd, Trailers, UntilClose, Done, Failed };

  void run();
  bool parseHead(const QByteArray& head);
  void fail(const QString& why);
  // Moves what is pending of the current sized run into the body; true once all of it is there.
  bool moveBody();
  // One CRLF- (or LF-) ended line from the pending bytes, without its ending.
  std::optional<QByteArray> takeLine(qsizetype maxLength);

  State _state = State::Done;
  bool _headRequest = false;
  QByteArray _pending;
  QByteArray _body;
  std::optional<HttpResponse> _head;
  std::optional<QString> _error;
  qsizetype _headSearched = 0;  // how much of the pending bytes the search for the head's end has seen
  std::int64_t _left = 0;
  bool _keepAlive = false;
  bool _untilClose = false;
};

}  // namespace zorv
