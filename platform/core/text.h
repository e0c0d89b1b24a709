#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace zorv {

enum class Utf8Bom { Strip, Keep };

// UTF-8 decoding that refuses invalid bytes (overlongs, surrogates, truncation) instead of
// substituting replacement characters. A leading byte-order mark is dropped unless `bom` is
// Keep, for text whose every character belongs to the caller.
std::optional<QString> decodeUtf8Strict(const QByteArray& bytes, Utf8Bom bom = Utf8Bom::Strip);

// Lower-case hexadecimal.
QString toHex(const QByteArray& bytes);

// Base64 in the standard alphabet. Decoding is strict: a character outside the alphabet, or
// bad padding or length, is an error. `urlAlphabet` switches to "-" and "_".
QString base64Encode(const QByteArray& bytes, bool urlAlphabet = false, bool pad = true);
std::optional<QByteArray> base64DecodeStrict(const QString& text, bool urlAlphabet = false);

// Replaces every unpaired UTF-16 surrogate with U+FFFD.
QString replaceLoneSurrogates(const QString& s);

// True for 8-4-4-4-12 hexadecimal digits, either case, and nothing else.
bool isUuidShaped(const QString& text);

}  // namespace zorv
