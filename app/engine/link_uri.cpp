#include "app/engine/link_uri.h"

#include "platform/core/errors.h"
#include "platform/core/text.h"

#include <QHostAddress>

namespace zorv {
namespace {

bool isAlpha(QChar c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}
bool isDigit(QChar c) {
  return c >= u'0' && c <= u'9';
}
bool isHexDigit(QChar c) {
  return isDigit(c) || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}
bool isUnreserved(QChar c) {
  return isAlpha(c) || isDigit(c) || c == u'-' || c == u'.' || c == u'_' || c == u'~';
}
bool isSubDelim(QChar c) {
  return QStringView(u"!$&'()*+,;=").contains(c);
}
bool isUserInfoChar(QChar c) {
  return isUnreserved(c) || isSubDelim(c) || c == u':' || c == u'%';
}
bool isRegNameChar(QChar c) {
  return isUnreserved(c) || isSubDelim(c) || c == u'%';
}

[[noreturn]] void fail(const QString& what, const QString& text) {
  throw FormatError(QStringLiteral("Invalid URI: ") + what, text);
}

int hexValue(QChar c) {
  if (isDigit(c)) return c.unicode() - '0';
  if (c >= u'a' && c <= u'f') return c.unicode() - 'a' + 10;
  return c.unicode() - 'A' + 10;
}

QString parseHost(QStringView raw, const QString& text) {
  if (raw.startsWith(u'[')) {
    if (!raw.endsWith(u']')) fail(QStringLiteral("unterminated IP literal"), text);
    const QStringView inner = raw.mid(1, raw.size() - 2);
    // IPv6 only: IPvFuture and zone identifiers are not part of any link we dial.
    for (QChar c : inner)
      if (!isHexDigit(c) && c != u':' && c != u'.') fail(QStringLiteral("bad IPv6 literal"), text);
    QHostAddress address;
    if (inner.isEmpty() || !address.setAddress(inner.toString()) ||
        address.protocol() != QAbstractSocket::IPv6Protocol)
      fail(QStringLiteral("bad IPv6 literal"), text);
    return inner.toString().toLower();
  }
  for (QChar c : raw)
    if (!isRegNameChar(c)) fail(QStringLiteral("bad character in host"), text);
  const std::optional<QString> host = percentDecode(raw);
  if (!host) fail(QStringLiteral("bad percent-encoding in host"), text);
  for (QChar c : *host)
    if (c.unicode() < 0x20 || c.unicode() == 0x7F) fail(QStringLiteral("bad character in host"), text);
  return host->toLower();
}

std::optional<int> parsePort(QStringView raw, const QString& text) {
  if (raw.isEmpty()) return std::nullopt;
  int value = 0;
  for (QChar c : raw) {
    if (!isDigit(c)) fail(QStringLiteral("bad port"), text);
    value = value * 10 + (c.unicode() - '0');
    if (value > 65535) fail(QStringLiteral("port out of range"), text);
  }
  return value;
}

}  // namespace

LinkUri parseLinkUri(const QString& text) {
  LinkUri uri;
  QStringView rest(text);

  if (const qsizetype hash = rest.indexOf(u'#'); hash >= 0) {
    uri.fragment = rest.mid(hash + 1).toString();
    rest = rest.left(hash);
  }
  for (QChar c : rest)
    if (c.unicode() <= 0x20 || c.unicode() == 0x7F) fail(QStringLiteral("blank or control character"), text);

  // Scheme: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":".
  const qsizetype colon = rest.indexOf(u':');
  const qsizetype firstDelim = [&] {
    for (qsizetype i = 0; i < rest.size(); ++i)
      if (rest[i] == u'/' || rest[i] == u'?') return i;
    return rest.size();
  }();
  if (colon >= 0 && colon < firstDelim) {
    const QStringView scheme = rest.left(colon);
    bool valid = !scheme.isEmpty() && isAlpha(scheme[0]);
    for (QChar c : scheme) valid = valid && (isAlpha(c) || isDigit(c) || c == u'+' || c == u'-' || c == u'.');
    // A colon in the first segment of a relative reference is not allowed either.
    if (!valid) fail(QStringLiteral("bad scheme"), text);
    uri.scheme = scheme.toString().toLower();
    rest = rest.mid(colon + 1);
  }

  if (const qsizetype q = rest.indexOf(u'?'); q >= 0) {
    uri.query = rest.mid(q + 1).toString();
    rest = rest.left(q);
  }

  if (rest.startsWith(u"//")) {
    uri.hasAuthority = true;
    rest = rest.mid(2);
    qsizetype end = rest.indexOf(u'/');
    if (end < 0) end = rest.size();
    QStringView authority = rest.left(end);
    rest = rest.mid(end);

    if (const qsizetype at = authority.lastIndexOf(u'@'); at >= 0) {
      const QStringView userInfo = authority.left(at);
      for (QChar c : userInfo)
        if (!isUserInfoChar(c)) fail(QStringLiteral("bad character in user info"), text);
      uri.userInfo = userInfo.toString();
      authority = authority.mid(at + 1);
    }

    QStringView hostPart = authority;
    QStringView portPart;
    bool hasPortColon = false;
    if (authority.startsWith(u'[')) {
      const qsizetype close = authority.indexOf(u']');
      if (close < 0) fail(QStringLiteral("unterminated IP literal"), text);
      hostPart = authority.left(close + 1);
      const QStringView after = authority.mid(close + 1);
      if (!after.isEmpty()) {
        if (after[0] != u':') fail(QStringLiteral("bad character after IP literal"), text);
        hasPortColon = true;
        portPart = after.mid(1);
      }
    } else if (const qsizetype pc = authority.lastIndexOf(u':'); pc >= 0) {
      hostPart = authority.left(pc);
      portPart = authority.mid(pc + 1);
      hasPortColon = true;
    }
    uri.host = parseHost(hostPart, text);
    if (hasPortColon) uri.port = parsePort(portPart, text);
  }

  uri.path = rest.toString();
  return uri;
}

std::optional<QString> percentDecode(QStringView raw, bool plusAsSpace) {
  if (!raw.contains(u'%') && !(plusAsSpace && raw.contains(u'+'))) return raw.toString();
  QByteArray bytes;
  bytes.reserve(raw.size());
  qsizetype runStart = 0;
  auto flush = [&](qsizetype end) {
    if (end > runStart) bytes += raw.mid(runStart, end - runStart).toUtf8();
  };
  for (qsizetype i = 0; i < raw.size(); ++i) {
    const QChar c = raw[i];
    if (c == u'%') {
      if (i + 2 >= raw.size() || !isHexDigit(raw[i + 1]) || !isHexDigit(raw[i + 2])) return std::nullopt;
      flush(i);
      bytes += char(hexValue(raw[i + 1]) * 16 + hexValue(raw[i + 2]));
      i += 2;
      runStart = i + 1;
    } else if (plusAsSpace && c == u'+') {
      flush(i);
      bytes += ' ';
      runStart = i + 1;
    }
  }
  flush(raw.size());
  return decodeUtf8Strict(bytes);
}

std::optional<OrderedMap<QString, QString>> decodeFormQuery(QStringView query) {
  OrderedMap<QString, QString> out;
  for (QStringView piece : query.split(u'&')) {
    if (piece.isEmpty()) continue;
    const qsizetype eq = piece.indexOf(u'=');
    const std::optional<QString> key = percentDecode(eq < 0 ? piece : piece.left(eq), true);
    const std::optional<QString> value =
        eq < 0 ? std::optional<QString>(QString()) : percentDecode(piece.mid(eq + 1), true);
    if (!key || !value) return std::nullopt;
    out.set(*key, *value);
  }
  return out;
}

}  // namespace zorv
