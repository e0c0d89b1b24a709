#include "app/config/validators.h"

#include "app/config/service_constants.h"
#include "platform/core/regex.h"
#include "platform/core/text.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <QUrl>
#include <QVector>
#include <cstdint>

namespace zorv {

namespace {

bool isAsciiDigits(QStringView s) {
  for (QChar c : s)
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
  return true;
}

// The four octets of a canonical dotted quad: decimal 0..255 that print back to the same
// text, so leading zeros, signs and blanks fail.
bool canonicalOctets(QStringView text, int out[4]) {
  int part = 0;
  int value = 0;
  int digits = 0;
  for (qsizetype i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == QLatin1Char('.')) {
      if (digits == 0 || part > 3) return false;
      out[part++] = value;
      value = 0;
      digits = 0;
      continue;
    }
    const QChar c = text[i];
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
    if (digits == 1 && value == 0) return false;  // leading zero
    value = value * 10 + (c.unicode() - '0');
    if (++digits > 3 || value > 255) return false;
  }
  return part == 4;
}

}  // namespace

bool _isPublicIpv4(const QString& text) {
  int o[4];
  if (!canonicalOctets(text, o)) return false;
  const int a = o[0], b = o[1], c = o[2];
  if (a == 0 || a == 10 || a == 127 || a >= 224) return false;
  if (a == 100 && b >= 64 && b <= 127) return false;
  if (a == 169 && b == 254) return false;
  if (a == 172 && b >= 16 && b <= 31) return false;
  if (a == 192 && (b == 168 || b == 0)) return false;
  if (a == 198 && (b == 18 || b == 19)) return false;
  if (a == 198 && b == 51 && c == 100) return false;
  if (a == 203 && b == 0 && c == 113) return false;
  return true;
}

bool _isDottedQuad(const QString& text) {
  const QList<QStringView> parts = QStringView(text).split(QLatin1Char('.'));
  if (parts.size() != 4) return false;
  for (const QStringView p : parts) {
    if (p.isEmpty() || p.size() > 3 || !isAsciiDigits(p)) return false;
    if (p.toInt() > 255) return false;
  }
  return true;
}

QString _plausiblePem(const QString& text) {
  static const QString kBegin = QStringLiteral("-----BEGIN CERTIFICATE-----");
  static const QString kEnd = QStringLiteral("-----END CERTIFICATE-----");
  const QString pem = text.trimmed();
  if (pem.isEmpty() || pem.size() > 65536) return {};
  if (!pem.startsWith(kBegin)) return {};
  const qsizetype end = pem.indexOf(kEnd, kBegin.size());
  if (end < 0) return {};
  QString body = pem.mid(kBegin.size(), end - kBegin.size());
  body.removeIf([](QChar c) { return c.isSpace(); });
  if (body.isEmpty()) return {};
  const std::optional<QByteArray> der = base64DecodeStrict(body);
  if (!der || der->size() < 4) return {};
  const auto byte = [&](qsizetype i) { return static_cast<std::uint8_t>(der->at(i)); };
  if (byte(0) != 0x30) return {};
  // 64-bit arithmetic: four length bytes can describe more than an int holds.
  std::uint64_t length = 0;
  std::uint64_t header = 0;
  if (byte(1) < 0x80) {
    length = byte(1);
    header = 2;
  } else {
    const int n = byte(1) & 0x7f;
    if (n < 1 || n > 4) return {};
    if (der->size() < n + 2) return {};
    for (int i = 0; i < n; ++i) length = (length << 8) | byte(2 + i);
    header = static_cast<std::uint64_t>(n) + 2;
  }
  if (header + length != static_cast<std::uint64_t>(der->size())) return {};
  return pem;
}

bool isIpLiteral(const QString& text) {
  if (text.contains(QLatin1Char(':'))) {
    QHostAddress addr;
    return addr.setAddress(text) && addr.protocol() == QAbstractSocket::IPv6Protocol;
  }
  int octets[4];
  return canonicalOctets(text, octets);
}

bool isValidHealthProbeUrl(const QString& url) {
  const QString text = url.trimmed();
  const QUrl u(text, QUrl::StrictMode);
  if (!u.isValid() || u.isRelative()) return false;
  const QString scheme = u.scheme().toLower();
  if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return false;
  // QUrl rewrites shorthand IPv4 forms ("1.2.3", "0x7f.1"), so the host is judged as written.
  const qsizetype start = text.indexOf(QLatin1String("://"));
  if (start < 0) return false;
  QStringView authority = QStringView(text).mid(start + 3);
  const qsizetype stop = authority.indexOf(QRegularExpression(QStringLiteral("[/?#]")));
  if (stop >= 0) authority = authority.left(stop);
  if (const qsizetype at = authority.lastIndexOf(QLatin1Char('@')); at >= 0)
    authority = authority.mid(at + 1);
  QString host;
  bool literal = false;
  if (authority.startsWith(QLatin1Char('['))) {
    const qsizetype close = authority.indexOf(QLatin1Char(']'));
    if (close < 0) return false;
    host = authority.mid(1, close - 1).toString();
    literal = host.contains(QLatin1Char(':')) && isIpLiteral(host);
  } else {
    const qsizetype colon = authority.indexOf(QLatin1Char(':'));
    host = (colon >= 0 ? authority.left(colon) : authority).toString();
    literal = !host.contains(QLatin1Char(':')) && isIpLiteral(host);
  }
  if (!literal) return false;
  if (scheme == QLatin1String("https"))
    return host == healthProbeResolverPrimary() || host == healthProbeResolverSecondary();
  return true;
}

bool isValidPayloadProbeHost(const QString& host) {
  static const Regex kPattern(
      QStringLiteral("^[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?(\\.[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?)+$"));
  const QString h = host.trimmed();
  if (h.isEmpty() || h.size() > 253) return false;
  return kPattern.test(h);
}

bool isValidHostName(const QString& host) {
  static const Regex kPattern(
      QStringLiteral("^(?=.{1,253}$)(?:[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?\\.)+[a-z]{2,63}$"));
  return kPattern.test(host);
}

QString healthProbeResolverPrimary() {
  return service::builtinResolverPrimary();
}
QString healthProbeResolverSecondary() {
  return service::builtinResolverSecondary();
}
QString defaultHealthProbeUrl() {
  return QStringLiteral("https://") + healthProbeResolverPrimary() + QStringLiteral("/generate_204");
}

}  // namespace zorv
