#pragma once

// Credentials the client ships with. They are read here and nowhere else; a deployment
// replaces each one through its environment variable without a rebuild. Never log them.

#include <QString>

namespace zorv {

// Base64 of the 16-byte key of the built-in Shadowsocks server (ZORV_BUILTIN_SHADOWSOCKS_KEY).
QString builtinShadowsocksKey();

}  // namespace zorv
