#pragma once

// A checker of the engine's documented configuration format (version 1.12 and later), for the
// parts this client writes: the TUN inbound; vless, shadowsocks, hysteria2, tuic, urltest and
// direct outbounds; TLS with uTLS, REALITY, ECH and fragment; the ws and xhttp transports;
// multiplex; https, local, udp and fakeip DNS servers and DNS rules; route rules and their
// actions. The engine refuses a configuration with an unknown key, so every unknown key is a
// problem here too, as is a value of the wrong JSON type, a value outside its documented set
// and a missing required field. The whole-document check also follows tag references.
// The tunnel stand-in checks what it is given with it; the tests check what the App builds.

#include "platform/core/json_util.h"

#include <string>
#include <vector>

namespace zorv::tunnel {

// Each problem reads "<JSON pointer>: <what is wrong>"; none means the object is valid.
using FormatProblems = std::vector<std::string>;

FormatProblems checkSingBoxConfig(const Json& config);
FormatProblems checkSingBoxInbound(const Json& inbound);
FormatProblems checkSingBoxOutbound(const Json& outbound);
FormatProblems checkSingBoxDnsServer(const Json& server);
FormatProblems checkSingBoxDnsRule(const Json& rule);
FormatProblems checkSingBoxRouteRule(const Json& rule);

// The whole-document check with every offending value left out of the texts: the
// configuration carries credentials, and these texts end up in logs and error messages.
FormatProblems checkSingBoxConfigWithoutValues(const Json& config);

}  // namespace zorv::tunnel
