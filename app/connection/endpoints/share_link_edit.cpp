#include "app/connection/endpoints/share_link_edit.h"

#include "app/config/validators.h"
#include "app/engine/link_uri.h"
#include "platform/core/text.h"

#include <exception>

namespace zorv {

namespace {

const QString kScheme = QStringLiteral("vless://");
// "vless://" takes positions 0 to 7, so a "@" at 9 or later leaves a non-empty user id.
constexpr qsizetype kFirstUserIdAt = 9;

bool isAsciiDigit(QChar c) {
  return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

// Positions of the first "@" and the first ":" after it, or false when either is missing or the
// host is a bracketed literal (whose own colons these edits cannot tell from the port's).
bool hostSpan(const QString& link, qsizetype& at, qsizetype& colon) {
  at = link.indexOf(QLatin1Char('@'));
  if (at < 0) return false;
  colon = link.indexOf(QLatin1Char(':'), at + 1);
  if (colon < 0) return false;
  return !(at + 1 < link.size() && link[at + 1] == QLatin1Char('['));
}

bool isFormUnreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

QString formEncode(const QString& text) {
  static const char kHex[] = "0123456789ABCDEF";
  QString out;
  for (char c : text.toUtf8()) {
    if (isFormUnreserved(c)) {
      out.append(QLatin1Char(c));
    } else if (c == ' ') {
      out.append(QLatin1Char('+'));
    } else {
      const auto b = static_cast<unsigned char>(c);
      out.append(QLatin1Char('%'));
      out.append(QLatin1Char(kHex[b >> 4]));
      out.append(QLatin1Char(kHex[b & 0xF]));
    }
  }
  return out;
}

}  // namespace

bool isValidVlessLink(const QString& text) {
  if (!text.startsWith(kScheme)) return false;
  const qsizetype at = text.indexOf(QLatin1Char('@'));
  if (at < kFirstUserIdAt) return false;
  const qsizetype colon = text.indexOf(QLatin1Char(':'), at + 1);
  if (colon < at + 2) return false;
  return colon + 1 < text.size() && isAsciiDigit(text[colon + 1]);
}

QString withUuid(const QString& link, const QString& userId) {
  if (!isUuidShaped(userId) || !link.startsWith(kScheme)) return link;
  const qsizetype at = link.indexOf(QLatin1Char('@'));
  if (at < kFirstUserIdAt) return link;
  return kScheme + userId + link.mid(at);
}

QString hostOfShareLink(const QString& link) {
  qsizetype at = 0;
  qsizetype colon = 0;
  if (!hostSpan(link, at, colon)) return QString();
  return link.mid(at + 1, colon - at - 1);
}

QString shareLinkWithEndpoint(const QString& link, const QString& host, int port) {
  qsizetype at = 0;
  qsizetype colon = 0;
  if (!hostSpan(link, at, colon)) return link;
  qsizetype end = link.size();
  for (QChar stop : {QLatin1Char('?'), QLatin1Char('#'), QLatin1Char('/')}) {
    const qsizetype p = link.indexOf(stop, colon + 1);
    if (p >= 0 && p < end) end = p;
  }
  const QString newHost = host.isEmpty() ? link.mid(at + 1, colon - at - 1) : host;
  return link.left(at + 1) + newHost + QLatin1Char(':') + QString::number(port) + link.mid(end);
}

QString withFingerprint(const QString& link, const QString& fingerprint) {
  if (fingerprint.isEmpty()) return link;
  const qsizetype hash = link.indexOf(QLatin1Char('#'));
  const QString rest = hash < 0 ? link : link.left(hash);
  const QString fragment = hash < 0 ? QString() : link.mid(hash);
  const qsizetype question = rest.indexOf(QLatin1Char('?'));
  if (question < 0) return link;
  static const QString kKey = QStringLiteral("fp=");
  qsizetype from = question;
  while (true) {
    const qsizetype p = rest.indexOf(kKey, from);
    if (p < 0) break;
    if (p > question && (rest[p - 1] == QLatin1Char('?') || rest[p - 1] == QLatin1Char('&'))) {
      const qsizetype valueAt = p + kKey.size();
      qsizetype valueEnd = rest.indexOf(QLatin1Char('&'), valueAt);
      if (valueEnd < 0) valueEnd = rest.size();
      return rest.left(valueAt) + fingerprint + rest.mid(valueEnd) + fragment;
    }
    from = p + 1;
  }
  return rest + QStringLiteral("&fp=") + fingerprint + fragment;
}

QString shareLinkForCdnEndpoint(const QString& link, const QString& host, const QString& address) {
  const QString h = host.trimmed().toLower();
  if (!isValidHostName(h)) return link;
  const QString a = address.trimmed();
  if (!a.isEmpty() && !_isPublicIpv4(a)) return link;
  try {
    const LinkUri uri = parseLinkUri(link);
    if (uri.scheme != QStringLiteral("vless") || uri.userInfo.isEmpty() || !uri.port || *uri.port <= 0)
      return link;
    std::optional<OrderedMap<QString, QString>> query = decodeFormQuery(uri.query.value_or(QString()));
    if (!query) return link;
    query->set(QStringLiteral("sni"), h);
    query->set(QStringLiteral("host"), h);
    QStringList pairs;
    for (const auto& [key, value] : *query)
      pairs.append(formEncode(key) + QLatin1Char('=') + formEncode(value));
    QString out = kScheme + uri.userInfo + QLatin1Char('@') + (a.isEmpty() ? h : a) + QLatin1Char(':') +
                  QString::number(*uri.port) + uri.path + QLatin1Char('?') + pairs.join(QLatin1Char('&'));
    if (uri.fragment) out += QLatin1Char('#') + *uri.fragment;
    return out;
  } catch (const std::exception&) {
    return link;
  }
}

}  // namespace zorv
