#pragma once

// Small, exact edits of vless:// share links as text. The planner never parses and re-writes a
// whole link: every byte an edit does not name stays as it was (query order, escapes, the
// fragment). Each function gives the link back unchanged when it cannot apply; none throws.
// Positions count from 0.

#include <QString>

namespace zorv {

// "vless://", a non-empty user id, a non-empty host and a port that starts with a digit.
// A bracketed IPv6 host fails.
bool isValidVlessLink(const QString& text);

// The link with `userId` as its user id. Only an 8-4-4-4-12 hexadecimal id is put in: the id
// arrives from the backend, and a "@", "/", "?" or "#" in it would point the link elsewhere.
QString withUuid(const QString& link, const QString& userId);

// The text between the first "@" and the first ":" after it; "" when either is missing or the
// host is a bracketed literal.
QString hostOfShareLink(const QString& link);

// The link pointed at host:port; an empty `host` keeps the link's own host. The old port is
// always replaced.
QString shareLinkWithEndpoint(const QString& link, const QString& host, int port);

// The link with its "fp" query parameter set to `fingerprint` (appended when missing).
QString withFingerprint(const QString& link, const QString& fingerprint);

// A CDN link pointed at a front: "sni" and "host" set to the front host, and the server set to
// `address` (a public IPv4 address) or, when that is empty, to the front host itself.
QString shareLinkForCdnEndpoint(const QString& link, const QString& host, const QString& address);

}  // namespace zorv
