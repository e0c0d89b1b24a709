#pragma once

// Small validators shared by the configuration parsers and the lookups. Each IPv4 test here
// has its own rules on purpose; do not fold them into one helper.

#include <QString>

namespace zorv {

// A canonical dotted quad (no leading zeros, signs or blanks; callers trim) outside the
// private, loopback, link-local, shared, benchmark, documentation and multicast blocks.
bool _isPublicIpv4(const QString& text);

// Four parts of 1 to 3 ASCII digits, each at most 255. Leading zeros pass; private ranges pass.
bool _isDottedQuad(const QString& text);

// The trimmed text when it starts with a PEM certificate whose body is exactly one DER
// SEQUENCE, else "". Text after the first end marker is kept as it is.
QString _plausiblePem(const QString& text);

// An IPv4 literal in canonical dotted-quad form, or an IPv6 literal.
bool isIpLiteral(const QString& text);

// An http URL on any IP literal, or an https URL on one of the two allowed resolver addresses.
bool isValidHealthProbeUrl(const QString& url);

// A host name of two or more labels (dotted quads pass too), 1 to 253 characters after trimming.
bool isValidPayloadProbeHost(const QString& host);

// Lower-case DNS host name with an alphabetic top-level label (CDN fronts, mux hosts).
bool isValidHostName(const QString& host);

// The two public resolver addresses an https health probe may target, and the default probe URL.
QString healthProbeResolverPrimary();
QString healthProbeResolverSecondary();
QString defaultHealthProbeUrl();

}  // namespace zorv
