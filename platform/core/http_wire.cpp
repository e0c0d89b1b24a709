/*
 * Builds the HTTP/1.1 request head that a connection writes, and reads the answers back through a
 * byte-driven state machine. httpRequestHead checks the method, the target and each header, then
 * writes Host, the caller's headers, neutral defaults, Connection and Content-Length.
 * HttpResponseReader needs expect() before each answer's bytes. feed() then appends to _pending
 * and run() steps from Head through a body state to Done or Failed. parseHead picks the body
 * framing and whether the connection stays alive, and endOfStream settles bodies that run to the
 * close.
 */
#include "platform/core/http_wire.h"

#include <algorithm>

namespace zorv {

namespace {

// Limit for chunk-size and trailer lines; a longer line fails the answer instead of being buffered
// without end.
constexpr qsizetype kMaxChunkLine = 4096;

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
}

bool isToken(const QByteArray& text) {
  return !text.isEmpty() && std::all_of(text.begin(), text.end(), isTokenChar);
}

// Visible characters, spaces and tabs: nothing that ends the line or the head.
bool isFieldValue(const QByteArray& text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\r' || b == '\n' || b == 0 || b == 0x7f || (b < 0x20 && b != '\t');
  });
}

// Eighteen digits always fit in a signed 64-bit value, so toLongLong on an accepted string cannot
// overflow.
bool isDecimal(const QByteArray& text) {
  return !text.isEmpty() && text.size() <= 18 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool sameName(const QByteArray& a, const char* b) {
  return a.compare(b, Qt::CaseInsensitive) == 0;
}

// Whether a comma-separated header value lists `token`.
bool listsToken(const QByteArray& value, const char* token) {
  for (const QByteArray& part : value.split(','))
    if (sameName(part.trimmed(), token)) return true;
  return false;
}

// Merges case-insensitively and keeps the first spelling and position: "Accept: a" then "accept:
// b" gives "Accept: a, b".
void joinInto(HttpHeaders& headers, const QByteArray& name, const QByteArray& value) {
  for (auto& [seen, existing] : headers) {
    if (seen.compare(name, Qt::CaseInsensitive) == 0) {
      existing += ", " + value;
      return;
    }
  }
  headers.append({name, value});
}

}  // namespace

std::optional<QByteArray> httpRequestHead(const HttpRequest& request, const QByteArray& authority) {
  // Upper-cased before the token check, so "get" is sent as GET and compared as GET below.
  const QByteArray method = request.method.toUpper();
  if (!isToken(method)) return std::nullopt;
  // Path and query, percent-encoded, with no scheme, authority or fragment; an empty path becomes
  // "/".
  QByteArray target =
      request.url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
  if (target.isEmpty()) target = "/";
  // A space or control byte here could split the request line, so such a target is refused.
  if (!target.startsWith('/') || !isFieldValue(target) || target.contains(' ')) return std::nullopt;

  HttpHeaders headers;
  for (const auto& [name, value] : request.headers) {
    if (!isToken(name) || !isFieldValue(value)) return std::nullopt;
    // The client writes its own framing, so these caller headers are dropped rather than refused.
    if (sameName(name, "Content-Length") || sameName(name, "Transfer-Encoding")) continue;
    joinInto(headers, name, value);
  }
  auto has = [&headers](const char* name) {
    return std::any_of(headers.begin(), headers.end(),
                       [name](const auto& h) { return sameName(h.first, name); });
  };
  QByteArray head = method + ' ' + target + " HTTP/1.1\r\n";
  // A caller-set Host wins over the authority passed in.
  if (!has("Host")) head += "Host: " + authority + "\r\n";
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
  for (const auto& [name, value] : kNeutralHeaders)
    if (!has(name.constData())) head += name + ": " + value + "\r\n";
  if (!has("Connection")) head += "Connection: keep-alive\r\n";
  // POST and PUT always carry a length, "Content-Length: 0" when empty; other methods only when a
  // body is set.
  if (!request.body.isEmpty() || method == "POST" || method == "PUT")
    head += "Content-Length: " + QByteArray::number(request.body.size()) + "\r\n";
  head += "\r\n";
  return head;
}

// Must come before each answer's bytes; the reader starts in Done, where fed bytes only clear
// keep-alive.
void HttpResponseReader::expect(bool headRequest) {
  _state = State::Head;
  _headRequest = headRequest;
  _pending.clear();
  _body.clear();
  _head.reset();
  _error.reset();
  _headSearched = 0;
  _left = 0;
  _keepAlive = false;
  _untilClose = false;
}

QByteArray HttpResponseReader::takeBody() {
  return std::exchange(_body, QByteArray());
}

void HttpResponseReader::fail(const QString& why) {
  _state = State::Failed;
  _error = why;
  _pending.clear();
}

// Waits for a full line, but fails early once more than maxLength bytes are pending with no
// newline in them.
std::optional<QByteArray> HttpResponseReader::takeLine(qsizetype maxLength) {
  const qsizetype nl = _pending.indexOf('\n');
  if (nl < 0) {
    if (_pending.size() > maxLength) fail(QStringLiteral("line too long"));
    return std::nullopt;
  }
  if (nl > maxLength) {
    fail(QStringLiteral("line too long"));
    return std::nullopt;
  }
  QByteArray line = _pending.left(nl);
  _pending.remove(0, nl + 1);
  if (line.endsWith('\r')) line.chop(1);
  return line;
}

void HttpResponseReader::feed(const QByteArray& bytes) {
  if (_state == State::Done || _state == State::Failed) {
    // Bytes after the end of an answer that nothing asked for: the connection is no use.
    if (!bytes.isEmpty()) _keepAlive = false;
    return;
  }
  _pending += bytes;
  run();
}

void HttpResponseReader::endOfStream(bool orderly) {
  // Only a body that runs to the close can end this way; a reset leaves it cut and it fails below.
  if (_state == State::UntilClose && orderly) {
    _state = State::Done;
    return;
  }
  _keepAlive = false;
  if (_state == State::Done || _state == State::Failed) return;
  // Nothing of a final head had arrived, so this is a missing answer rather than a cut body.
  if (_state == State::Head && !_head) return fail(QStringLiteral("connection closed before the answer"));
  fail(orderly ? QStringLiteral("connection closed mid-body")
               : QStringLiteral("connection broken off mid-body (no orderly close)"));
}

bool HttpResponseReader::parseHead(const QByteArray& text) {
  QList<QByteArray> lines = text.split('\n');
  for (QByteArray& l : lines)
    if (l.endsWith('\r')) l.chop(1);
  // split always yields at least one element, so first() is safe even on empty text.
  const QByteArray& statusLine = lines.first();
  // "HTTP/1.1 200 OK"
  if (!statusLine.startsWith("HTTP/1.") || statusLine.size() < 12 || statusLine[8] != ' ' ||
      (statusLine.size() > 12 && statusLine[12] != ' '))
    return false;
  const char minor = statusLine[7];
  if (minor != '0' && minor != '1') return false;
  const QByteArray code = statusLine.mid(9, 3);
  if (!isDecimal(code)) return false;

  HttpResponse response;
  response.status = code.toInt();
  response.reason = statusLine.mid(13);
  // A line that starts with a space or a tab goes on the field above it (the obsolete line
  // folding of RFC 9112 §5.2): the fold, with the blanks around it, reads as one space. Before
  // the first field there is nothing to go on, and the answer is refused.
  QList<QByteArray> fields;
  for (qsizetype i = 1; i < lines.size(); ++i) {
    const QByteArray& line = lines[i];
    if (line.isEmpty()) continue;
    if (line.front() != ' ' && line.front() != '\t') {
      fields.append(line);
      continue;
    }
    // A fold before any field has nothing to attach to.
    if (fields.isEmpty()) return false;
    QByteArray& field = fields.last();
    while (field.endsWith(' ') || field.endsWith('\t')) field.chop(1);
    qsizetype from = 0;
    while (from < line.size() && (line[from] == ' ' || line[from] == '\t')) ++from;
    // Example: "X: a " followed by "\tb" becomes "X: a b".
    field += ' ' + line.mid(from);
  }
  for (const QByteArray& line : fields) {
    const qsizetype colon = line.indexOf(':');
    // A colon at index 0 means an empty name; none at all means no field.
    if (colon <= 0) return false;
    const QByteArray name = line.left(colon);
    const QByteArray value = line.mid(colon + 1).trimmed();
    if (!isToken(name) || !isFieldValue(value)) return false;
    joinInto(response.headers, name, value);
  }
  if (response.status < 100 || response.status > 599) return false;
  if (response.status >= 100 && response.status < 200) {
    // An interim answer (100 Continue and the like); the real one follows.
    if (response.status == 101) return false;
    return true;
  }

  const QByteArray connection = response.header("Connection").value_or(QByteArray());
  // HTTP/1.1 stays alive unless "close" is listed; HTTP/1.0 stays alive only when "keep-alive" is
  // listed.
  _keepAlive = minor == '1' ? !listsToken(connection, "close") : listsToken(connection, "keep-alive");
  const bool noBody = _headRequest || response.status == 204 || response.status == 304;
  const auto transferEncoding = response.header("Transfer-Encoding");
  const auto contentLength = response.header("Content-Length");
  if (noBody) {
    _state = State::Done;
  } else if (transferEncoding) {
    const QList<QByteArray> codings = transferEncoding->split(',');
    // Chunked framing is used only when chunked is the last coding; otherwise the body runs to the
    // close. Transfer-Encoding is checked before Content-Length.
    if (sameName(codings.last().trimmed(), "chunked")) {
      _state = State::ChunkSize;
    } else {
      _state = State::UntilClose;
      _untilClose = true;
    }
  } else if (contentLength) {
    // Repeats arrive joined; they must all say the same.
    const QList<QByteArray> values = contentLength->split(',');
    const QByteArray first = values.first().trimmed();
    for (const QByteArray& v : values)
      if (!isDecimal(v.trimmed()) || v.trimmed() != first) return false;
    _left = first.toLongLong();
    // A length of zero finishes the answer with no body state.
    _state = _left > 0 ? State::Sized : State::Done;
  } else {
    _state = State::UntilClose;
    _untilClose = true;
  }
  _head = std::move(response);
  return true;
}

bool HttpResponseReader::moveBody() {
  // Takes the smaller of what is still owed and what is pending; when all pending bytes belong to
  // the body they move without a copy.
  const auto n = static_cast<qsizetype>(std::min<std::int64_t>(_left, _pending.size()));
  if (n == _pending.size()) {
    _body += std::exchange(_pending, QByteArray());
  } else {
    _body += _pending.left(n);
    _pending.remove(0, n);
  }
  _left -= n;
  return _left == 0;
}

void HttpResponseReader::run() {
  for (;;) {
    switch (_state) {
      case State::Head: {
        // The head ends at the first empty line. Bytes already searched are not searched again,
        // so a head that trickles in costs no more than one that arrives at once.
        const qsizetype from = std::max<qsizetype>(0, _headSearched - 2);
        const qsizetype crlf = _pending.indexOf("\n\r\n", from);
        const qsizetype lf = _pending.indexOf("\n\n", from);
        qsizetype end = -1, skip = 0;
        // Whichever ending comes first closes the head, CRLF or bare LF.
        if (crlf >= 0 && (lf < 0 || crlf < lf)) {
          end = crlf;
          skip = crlf + 3;
        } else if (lf >= 0) {
          end = lf;
          skip = lf + 2;
        }
        if (end < 0) {
          _headSearched = _pending.size();
          // Without an ending in sight, pending bytes past the cap fail the answer at once.
          if (_pending.size() > kMaxHeadBytes) fail(QStringLiteral("response head too large"));
          return;
        }
        _headSearched = 0;
        // An ending was found, but the head before it is still over the cap.
        if (end > kMaxHeadBytes) return fail(QStringLiteral("response head too large"));
        const QByteArray head = _pending.left(end);
        _pending.remove(0, skip);
        if (!parseHead(head)) return fail(QStringLiteral("not an HTTP/1.x answer"));
        break;  // an interim answer leaves the state at Head
      }
      case State::Sized:
        if (_pending.isEmpty()) return;
        if (moveBody()) _state = State::Done;
        break;
      case State::ChunkSize: {
        const auto line = takeLine(kMaxChunkLine);
        if (!line) return;
        // Chunk extensions after ';' are ignored; only the hex size counts.
        QByteArray size = line->left(line->indexOf(';') < 0 ? line->size() : line->indexOf(';')).trimmed();
        bool ok = false;
        // Fifteen hex digits always fit in int64. Signs and a 0x prefix are refused explicitly,
        // and an empty size leaves ok false.
        const std::int64_t n = size.size() <= 15 ? size.toLongLong(&ok, 16) : -1;
        if (!ok || n < 0 || size.startsWith('+') || size.startsWith('-') || size.startsWith("0x") ||
            size.startsWith("0X"))
          return fail(QStringLiteral("bad chunk size"));
        _left = n;
        _state = n == 0 ? State::Trailers : State::ChunkData;
        break;
      }
      case State::ChunkData:
        if (_pending.isEmpty()) return;
        if (moveBody()) _state = State::ChunkEnd;
        break;
      case State::ChunkEnd: {
        // After chunk data only a line ending may follow; with a limit of 2, "\r\n" and "\n" pass
        // and anything else fails.
        const auto line = takeLine(2);
        if (!line) return;
        if (!line->isEmpty()) return fail(QStringLiteral("chunk without its line end"));
        _state = State::ChunkSize;
        break;
      }
      case State::Trailers: {
        const auto line = takeLine(kMaxChunkLine);
        if (!line) return;
        // Trailer lines are read and discarded; the empty line ends the answer.
        if (line->isEmpty()) _state = State::Done;
        break;
      }
      case State::UntilClose:
        // Everything that arrives is body until the connection closes; there is no further framing
        // to parse.
        _body += std::exchange(_pending, QByteArray());
        return;
      case State::Done:
        // Anything beyond the answer: the server is not speaking request by request.
        if (!_pending.isEmpty()) _keepAlive = false;
        return;
      case State::Failed:
        return;
    }
  }
}

}  // namespace zorv
