#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zorv::test {

// `count` distinct keys of `length` bytes (a multiple of 8, at least 16) that all hash alike
// under the standard library's unseeded std::hash<std::string>: libstdc++'s 64-bit byte hash,
// which has no secret. The leading bytes are random; the last eight are solved for by running
// the hash's last block backwards, so every key leaves the hash in one state before its final
// mixing. Keys are printable ASCII without '"' or '\', to go into JSON text as they are.
std::vector<std::string> keysCollidingUnderStdHash(std::size_t count, std::size_t length, std::uint64_t seed);

// `count` distinct random keys from the same alphabet and of the same length, not crafted.
std::vector<std::string> ordinaryKeys(std::size_t count, std::size_t length, std::uint64_t seed);

// The text of one JSON object that has the keys in order, each with a small number.
std::string jsonObjectOf(const std::vector<std::string>& keys);

}  // namespace zorv::test
