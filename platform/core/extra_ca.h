#pragma once

namespace zorv {

// Trusts the PEM certificates named by ZORV_TRUST_CA (a file) in the process's TLS defaults,
// beside the system ones, and only while the network policy is loopback-only: a run against
// the local simulator needs its CA, and no other run may widen what the program trusts.
// Certificate checks stay on either way. Returns true when certificates were added.
bool trustExtraCaFromEnvironment();

}  // namespace zorv
