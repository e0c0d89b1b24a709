/*
 * Tests the HTTP/1.x wire helpers. HttpResponseReader frames a response from bytes fed in any
 * split, then reports the status, headers and body, whether the answer ended, whether the
 * connection can be reused, and any error. httpRequestHead either writes a request head or returns
 * nothing. Most reader tests go through readAnswer, which calls expect before feeding, drains
 * takeBody after every feed and after endOfStream, and reads the final state last. Table cases are
 * rerun at several piece sizes, and mangled input is read both whole and in pieces, so no result
 * may depend on where the bytes split.
 */
#include "platform/core/http_wire.h"

#include <gtest/gtest.h>

#include <random>

namespace zorv {
namespace {

// Status and headers keep their defaults when reader.head() is empty, as it is when the reader
// fails before a head is complete.
struct Outcome {
  int status = 0;
  QByteArray body;
  bool done = false;
  bool reusable = false;
  bool failed = false;
  HttpHeaders headers;
};

// Feeds `raw` in pieces of `piece` bytes (0: all at once), then the close when asked.
Outcome readAnswer(const QByteArray& raw, qsizetype piece = 0, bool close = false, bool head = false) {
  HttpResponseReader reader;
  reader.expect(head);
  Outcome out;
  // Piece 0 gives a single feed of all of raw. Otherwise, for example, 10 bytes in pieces of 3
  // feed the ranges 0-3, 3-6, 6-9 and 9-10, because mid clips the last range. The max keeps step
  // at least 1, so the loop always advances.
  const qsizetype step = piece > 0 ? piece : std::max<qsizetype>(raw.size(), 1);
  for (qsizetype at = 0; at < raw.size(); at += step) {
    reader.feed(raw.mid(at, step));
    // The body is drained after every feed, so out.body collects what the reader releases piece by
    // piece rather than only its final state.
    out.body += reader.takeBody();
  }
  // The close is sent only when asked. For an answer framed to the close, it is the close that
  // ends it, so the body is drained once more afterwards.
  if (close) {
    reader.endOfStream();
    out.body += reader.takeBody();
  }
  if (reader.head()) {
    out.status = reader.head()->status;
    out.headers = reader.head()->headers;
  }
  out.done = reader.done();
  out.reusable = reader.reusable();
  out.failed = reader.error().has_value();
  return out;
}

// Each case lists the bytes, whether the server closes after them, and whether they answer a HEAD
// request, followed by the expected status, body, done, reusable and failed.
TEST(HttpResponseReaderTest, FramesEveryKindOfAnswerTheSameInAnyPieces) {
  struct Case {
    const char* name;
    QByteArray raw;
    bool close;  // the server closes after the bytes
    bool head;   // the answer to a HEAD request
    int status;
    QByteArray body;
    bool done, reusable, failed;
  };
  const Case cases[] = {
      {"sized", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, false, 200, "hello", true, true,
       false},
      {"sized, empty", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", false, false, 404, "", true,
       true, false},
      {"chunked, extension and trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, "
       "chunked\r\n\r\n5;x=1\r\nhello\r\nA\r\n0123456789\r\n0\r\nT: "
       "1\r\n\r\n",
       false, false, 200, "hello0123456789", true, true, false},
      {"to the close", "HTTP/1.1 200 OK\r\n\r\nall of it", true, false, 200, "all of it", true, false, false},
      {"to the close, still open", "HTTP/1.1 200 OK\r\n\r\npart", false, false, 200, "part", false, false,
       false},
      {"HEAD has no body", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n", false, true, 200, "", true, true,
       false},
      {"204 has no body", "HTTP/1.1 204 No Content\r\n\r\n", false, false, 204, "", true, true, false},
      {"interim answer skipped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok", false, false, 201,
       "ok", true, true, false},
      {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", false, false, 200, "ok", true, true,
       false},
      {"server says close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", false,
       false, 200, "ok", true, false, false},
      {"HTTP/1.0 without keep-alive", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false, false, 200,
       "ok", true, false, false},
      {"bytes beyond the answer", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA", false, false, 200,
       "ok", true, false, false},
      {"repeated equal lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok", false,
       false, 200, "ok", true, true, false},
      {"conflicting lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok", false,
       false, 0, "", false, false, true},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false, false, 0, "", false, false,
       true},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, false, 200, "",
       false, false, true},
      {"chunk without its line end",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nokXY0\r\n\r\n", false, false, 200, "ok",
       false, false, true},
      {"cut mid-body", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhalf", true, false, 200, "half", false,
       false, true},
      {"closed before any answer", "", true, false, 0, "", false, false, true},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", false, false, 0, "", false, false, true},
      {"folded header line", "HTTP/1.1 200 OK\r\nX-A: 1\r\n  more\r\nContent-Length: 2\r\n\r\nok", false,
       false, 200, "ok", true, true, false},
      {"fold before any header", "HTTP/1.1 200 OK\r\n X-A: 1\r\nContent-Length: 0\r\n\r\n", false, false, 0,
       "", false, false, true},
      {"switching protocols", "HTTP/1.1 101 Switching\r\nUpgrade: x\r\n\r\n", false, false, 0, "", false,
       false, true},
  };
  for (const Case& c : cases) {
    // Piece sizes 1 and 3 split every line end, header and chunk size at different places from a
    // single whole feed.
    for (const qsizetype piece : {0, 1, 3}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", pieces of " << piece);
      const Outcome out = readAnswer(c.raw, piece, c.close, c.head);
      EXPECT_EQ(out.failed, c.failed);
      EXPECT_EQ(out.done, c.done);
      EXPECT_EQ(out.reusable, c.reusable);
      // A failing case that gives status 0 leaves open whether any head was recorded, so its
      // status is not compared.
      if (!c.failed || c.status) {
        EXPECT_EQ(out.status, c.status);
      }
      EXPECT_EQ(out.body, c.body);
    }
  }
}

// Names match without regard to case. The merged field keeps the first spelling and position, and
// its values are joined with ", " in arrival order.
TEST(HttpResponseReaderTest, RepeatedHeadersArriveJoinedInFirstPlace) {
  const Outcome out = readAnswer(
      "HTTP/1.1 200 OK\r\nX-Upload-Bytes: 5\r\nX-Other: a\r\nx-upload-bytes: 5\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(out.done);
  EXPECT_EQ(out.headers,
            (HttpHeaders{{"X-Upload-Bytes", "5, 5"}, {"X-Other", "a"}, {"Content-Length", "0"}}));
}

// An obsolete fold (a line break, then a line that starts with spaces or tabs) goes on with the
// field above it: the fold and the blanks around it read as one space.
TEST(HttpResponseReaderTest, AFoldedHeaderLineReadsAsOneSpace) {
  const struct {
    const char* name;
    QByteArray head;
    HttpHeaders headers;
  } cases[] = {
      {"space", "X-Folded: a\r\n b\r\n", {{"X-Folded", "a b"}}},
      {"tab and blanks on both sides", "X-Folded: a \t\r\n\t  b\r\n", {{"X-Folded", "a b"}}},
      {"over several lines",
       "X-Folded: a\r\n b\r\n c\r\nX-Next: 1\r\n",
       {{"X-Folded", "a b c"}, {"X-Next", "1"}}},
      {"bare line feeds", "X-Folded: a\n b\n", {{"X-Folded", "a b"}}},
      {"onto an empty value", "X-Folded:\r\n b\r\n", {{"X-Folded", "b"}}},
      {"onto a repeated name", "X-A: 1\r\nX-A: 2\r\n 3\r\n", {{"X-A", "1, 2 3"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every head here ends with Content-Length: 0, so the expected list gets that field appended
    // last.
    const Outcome out = readAnswer("HTTP/1.1 200 OK\r\n" + c.head + "Content-Length: 0\r\n\r\n");
    ASSERT_FALSE(out.failed);
    HttpHeaders expected = c.headers;
    expected.append(HttpHeaders::value_type("Content-Length", "0"));
    EXPECT_EQ(out.headers, expected);
  }
}

// Seventy lines of about 1009 bytes, with no blank line to end the head, must raise an error
// before the loop runs out. The loop stops at the first error, and no partial head may be exposed.
TEST(HttpResponseReaderTest, AHeadWithoutEndIsCutAtItsCap) {
  HttpResponseReader reader;
  reader.expect(false);
  reader.feed("HTTP/1.1 200 OK\r\n");
  const QByteArray line = "X-Pad: " + QByteArray(1000, 'p') + "\r\n";
  for (int i = 0; i < 70 && !reader.error(); ++i) reader.feed(line);
  EXPECT_TRUE(reader.error().has_value());
  EXPECT_FALSE(reader.head().has_value());
}

// Each round takes one of three inputs: a good answer cut at a random length, a good answer with
// one to four bytes overwritten, or up to 199 random bytes. The fixed seed makes every round
// repeatable.
TEST(HttpResponseReaderTest, MangledAndRandomAnswersEndCleanlyInAnyPieces) {
  const QByteArray goods[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nX-Upload-Bytes: 11\r\n\r\nhello world",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n",
  };
  std::mt19937 rng(29);
  for (int i = 0; i < 3000; ++i) {
    QByteArray raw;
    const QByteArray& good = goods[i % 3];
    switch (i % 3) {
      case 0:
        // The length ranges from 0 to the full size inclusive, so both the empty input and the
        // untouched answer can come up.
        raw = good.left(static_cast<qsizetype>(rng() % (good.size() + 1)));
        break;
      case 1:
        raw = good;
        for (int k = 0; k < 1 + static_cast<int>(rng() % 4); ++k)
          raw[static_cast<qsizetype>(rng() % raw.size())] = static_cast<char>(rng());
        break;
      default:
        raw.resize(static_cast<qsizetype>(rng() % 200));
        // Three bytes in four fall below 128, which keeps most bytes printable-ish ASCII, and the
        // rest take any byte value.
        for (char& c : raw) c = static_cast<char>(rng() % 4 ? rng() % 128 : rng());
        break;
    }
    const qsizetype piece = 1 + static_cast<qsizetype>(rng() % 8);
    // Both reads end with the close, so each one must finish as done or failed. The whole read
    // then serves as the reference for the piecewise read.
    const Outcome whole = readAnswer(raw, 0, true);
    const Outcome pieces = readAnswer(raw, piece, true);
    SCOPED_TRACE(::testing::Message() << "case " << i << ": " << raw.toPercentEncoding().constData());
    // After the close every answer has ended one way or the other, whatever the pieces.
    EXPECT_NE(whole.done, whole.failed);
    EXPECT_EQ(pieces.failed, whole.failed);
    EXPECT_EQ(pieces.body, whole.body);
    EXPECT_EQ(pieces.status, whole.status);
    // The body is never longer than the input that carried it, whatever framing went wrong.
    EXPECT_LE(whole.body.size(), raw.size());
  }
}

// The method is uppercased and the fragment is dropped. Caller headers with repeated names are
// joined. The caller's Content-Length and Transfer-Encoding give way to the real body length.
// User-Agent, Accept-Encoding: identity and Connection: keep-alive follow the caller's fields, and
// Content-Length comes last.
TEST(HttpRequestHeadTest, WritesTheCallersHeadersAndFramesTheBodyItself) {
  HttpRequest r;
  r.method = "post";
  r.url = QUrl(QStringLiteral("https://cdn.zorv.example/speed/up?n=1#frag"));
  r.headers = {{"X-A", "1"},
               {"content-length", "999"},
               {"x-a", "2"},
               {"Accept-Language", "de"},
               {"Transfer-Encoding", "chunked"}};
  r.body = "12345";
  EXPECT_EQ(httpRequestHead(r, "cdn.zorv.example"),
            QByteArray("POST /speed/up?n=1 HTTP/1.1\r\nHost: cdn.zorv.example\r\nX-A: 1, 2\r\n"
                       "Accept-Language: de\r\nUser-Agent: Mozilla/5.0\r\nAccept-Encoding: identity\r\n"
                       "Connection: keep-alive\r\nContent-Length: 5\r\n\r\n"));

  HttpRequest get;
  get.url = QUrl(QStringLiteral("http://127.0.0.1:8080"));
  // A caller's Host replaces the host argument, and a caller's Connection replaces keep-alive.
  // Without a caller value, Accept-Language defaults to *.
  get.headers = {{"Host", "api.zorv.example"}, {"Connection", "close"}};
  EXPECT_EQ(httpRequestHead(get, "127.0.0.1:8080"),
            QByteArray("GET / HTTP/1.1\r\nHost: api.zorv.example\r\nConnection: close\r\nUser-Agent: "
                       "Mozilla/5.0\r\nAccept-Encoding: identity\r\nAccept-Language: *\r\n\r\n"));
}

// Each case must make httpRequestHead return an empty optional rather than write a head. Any line
// break, NUL, or bad name or method character rejects the whole request.
TEST(HttpRequestHeadTest, NothingFromTheCallerCanAddALineOrChangeTheRequest) {
  struct Case {
    const char* name;
    QByteArray method;
    QByteArray headerName;
    QByteArray headerValue;
  };
  const Case cases[] = {
      {"line break in a value", "GET", "X-A", "1\r\nX-Injected: yes"},
      {"bare line feed in a value", "GET", "X-A", "1\nX-Injected: yes"},
      {"NUL in a value", "GET", "X-A", QByteArray("1\0002", 3)},
      {"space in a name", "GET", "X A", "1"},
      {"colon in a name", "GET", "X-A:", "1"},
      {"empty name", "GET", "", "1"},
      {"method with a space", "GET /admin HTTP/1.1\r\nX:", "X-A", "1"},
      {"empty method", "", "X-A", "1"},
  };
  for (const Case& c : cases) {
    HttpRequest r;
    r.method = c.method;
    r.url = QUrl(QStringLiteral("http://127.0.0.1/"));
    r.headers = {{c.headerName, c.headerValue}};
    EXPECT_FALSE(httpRequestHead(r, "127.0.0.1").has_value()) << c.name;
  }
}

}  // namespace
}  // namespace zorv
