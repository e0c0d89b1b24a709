#pragma once

// The URI and query rules of share links, kept in one place so that parsing a link and editing
// one as text agree on what a link says.

#include "platform/core/json_util.h"

#include <QString>
#include <QStringView>
#include <optional>

namespace zorv {

// The parts of an RFC 3986 URI as a share link uses them.
struct LinkUri {
  QString scheme;  // lower case; empty for a relative reference
  bool hasAuthority = false;
  QString userInfo;                 // raw, still percent-encoded
  QString host;                     // percent-decoded and lower case; an IPv6 literal without brackets
  std::optional<int> port;          // the explicit port, 0..65535
  QString path;                     // raw
  std::optional<QString> query;     // raw, without the "?"
  std::optional<QString> fragment;  // raw, without the "#"
};

// Splits `text` into its parts. Anything that is not a URI raises FormatError with `text` as
// its source. The fragment is taken as it is; the parts before it may not hold blanks or
// control characters, and the authority must use the characters RFC 3986 allows there.
LinkUri parseLinkUri(const QString& text);

// Percent-decoding with strict UTF-8: a malformed escape or bytes that are not UTF-8 give
// nothing instead of replacement characters. With `plusAsSpace` a "+" reads as a blank
// (form encoding); an escaped "%2B" stays a plus.
std::optional<QString> percentDecode(QStringView raw, bool plusAsSpace = false);

// A form-encoded query: split on "&", then on the first "="; a key without "=" has the empty
// value; keys and values are form-decoded; empty pieces are skipped; a repeated key keeps the
// place of its first appearance and the value of its last. Nothing on a malformed escape.
std::optional<OrderedMap<QString, QString>> decodeFormQuery(QStringView query);

}  // namespace zorv
