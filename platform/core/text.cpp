#include "platform/core/text.h"

#include <QStringDecoder>

namespace zorv {

std::optional<QString> decodeUtf8Strict(const QByteArray& bytes, Utf8Bom bom) {
  QStringDecoder::Flags flags = QStringDecoder::Flag::Stateless;
  if (bom == Utf8Bom::Keep) flags |= QStringDecoder::Flag::ConvertInitialBom;
  QStringDecoder decoder(QStringDecoder::Utf8, flags);
  QString out = decoder.decode(bytes);
  if (decoder.hasError()) return std::nullopt;
  // Qt's decoder tolerates encoded surrogates; a strict reading does not.
  for (qsizetype i = 0; i + 2 < bytes.size(); ++i) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
    if (b0 == 0xED && b1 >= 0xA0) return std::nullopt;
  }
  return out;
}

QString toHex(const QByteArray& bytes) {
  return QString::fromLatin1(bytes.toHex());
}

QString base64Encode(const QByteArray& bytes, bool urlAlphabet, bool pad) {
  QByteArray::Base64Options opts = urlAlphabet ? QByteArray::Base64UrlEncoding : QByteArray::Base64Encoding;
  if (!pad) opts |= QByteArray::OmitTrailingEquals;
  return QString::fromLatin1(bytes.toBase64(opts));
}

std::optional<QByteArray> base64DecodeStrict(const QString& text, bool urlAlphabet) {
  if (text.size() % 4 != 0) return std::nullopt;
  for (QChar c : text) {
    const char16_t u = c.unicode();
    const bool common =
        (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '=';
    const bool alpha = urlAlphabet ? (u == '-' || u == '_') : (u == '+' || u == '/');
    if (!common && !alpha) return std::nullopt;
  }
  QByteArray::Base64Options opts = urlAlphabet ? QByteArray::Base64UrlEncoding : QByteArray::Base64Encoding;
  opts |= QByteArray::AbortOnBase64DecodingErrors;
  auto result = QByteArray::fromBase64Encoding(text.toLatin1(), opts);
  if (!result) return std::nullopt;
  return *result;
}

QString replaceLoneSurrogates(const QString& s) {
  // Most texts have none: scan first so the common case shares the original's data. Most hold
  // no surrogate at all, which one comparison per unit finds out.
  const QChar* data = s.constData();
  const qsizetype n = s.size();
  auto lone = [&](qsizetype i) {
    if (data[i].isHighSurrogate()) return !(i + 1 < n && data[i + 1].isLowSurrogate());
    return data[i].isLowSurrogate() && !(i > 0 && data[i - 1].isHighSurrogate());
  };
  qsizetype first = 0;
  while (first < n && (data[first].unicode() & 0xF800) != 0xD800) ++first;
  while (first < n && !lone(first)) ++first;
  if (first == n) return s;
  QString out = s;
  for (qsizetype i = first; i < n; ++i)
    if (lone(i)) out[i] = QChar(0xFFFD);
  return out;
}

bool isUuidShaped(const QString& text) {
  if (text.size() != 36) return false;
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != QLatin1Char('-')) return false;
    } else if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
                 (c >= QLatin1Char('a') && c <= QLatin1Char('f')) ||
                 (c >= QLatin1Char('A') && c <= QLatin1Char('F')))) {
      return false;
    }
  }
  return true;
}

}  // namespace zorv
