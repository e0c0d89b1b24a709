#pragma once

// Values from outside that the engine decodes strictly when it loads a configuration: one it
// cannot decode makes it refuse the whole document, so they are checked before they are written.

#include <QString>
#include <optional>

#include "app/engine/share_link.h"

namespace zorv {

// Vision needs the raw TLS stream, so a flow is written only for a raw TCP link.
bool linkCarriesFlow(const ParsedShareLink& link);

// The share-link field ("pbk", "sid" or "flow") whose value the engine would refuse in the
// VLESS outbound written from `link`, or none. A REALITY public key must be base64url of 32
// bytes; a short id hex of even length, at most 16 digits; a written flow "xtls-rprx-vision".
std::optional<QString> unloadableLinkField(const ParsedShareLink& link);

// Whether `cdnEch` can stand between the ECH PEM markers: Base64 of at least one byte.
bool isLoadableEchConfig(const QString& cdnEch);

}  // namespace zorv
