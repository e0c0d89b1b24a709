#pragma once

// Credentials the client ships with. They are read here and nowhere else; a deployment
// replaces each one through its environment variable without a rebuild. Never log them.

#include <QString>

namespace zorv {

// Base64 of the 16-byte key of the built-in Shadowsocks server (ZORV_BUILTIN_SHADOWSOCKS_KEY).
QString builtinShadowsocksKey();
// The built-in default REALITY link's user id (ZORV_BUILTIN_REALITY_USER_ID).
QString builtinRealityUserId();
// Its REALITY public key, unpadded URL-safe Base64 (ZORV_BUILTIN_REALITY_PUBLIC_KEY).
QString builtinRealityPublicKey();
// Its REALITY short id, hexadecimal (ZORV_BUILTIN_REALITY_SHORT_ID).
QString builtinRealityShortId();

}  // namespace zorv
