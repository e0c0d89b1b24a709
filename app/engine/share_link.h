#pragma once

// vless:// share links: vless://<uuid>@<host>[:<port>][?<query>][#<label>].

#include <QString>

namespace zorv {

// The fields of one share link. A value type: built once by parseShareLink, then only read.
struct ParsedShareLink {
  QString uuid;        // VLESS user id (the percent-decoded user info)
  QString host;        // server address: host name or IP literal
  int port = 443;      // server port
  QString flow;        // VLESS flow; empty for none
  QString sni;         // TLS server name
  QString fp;          // uTLS fingerprint, always one of the allowed names
  QString pbk;         // REALITY public key; may be empty
  QString sid;         // REALITY short id; may be empty
  QString security;    // "reality", or any other word for plain TLS (lower case)
  QString type;        // transport word (lower case): "tcp", "ws" or another
  QString path;        // WebSocket path; may be empty
  QString hostHeader;  // WebSocket Host header; may be empty

  bool isReality() const { return security == QLatin1String("reality"); }
  bool operator==(const ParsedShareLink&) const = default;
};

// Parses a share link. Raises FormatError, carrying the whole link as its source text, for a
// text that is not a URI, a scheme other than vless ("Unsupported scheme \"https\""), user info
// or query escapes that are not UTF-8, an empty user id ("Missing VLESS uuid") and a REALITY
// link without a public key ("Missing Reality public_key (pbk)"), checked in that order.
ParsedShareLink parseShareLink(const QString& link);

// The uTLS fingerprint names a link may carry; anything else reads as "chrome".
bool isAllowedFingerprint(const QString& name);

}  // namespace zorv
