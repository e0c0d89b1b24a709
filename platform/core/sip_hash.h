#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace zorv {

// A secret 128-bit key for sipHash13, as two little-endian words.
struct SipKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

namespace sip_detail {

inline std::uint64_t rotl(std::uint64_t x, int bits) {
  return (x << bits) | (x >> (64 - bits));
}

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

}  // namespace sip_detail

// SipHash-1-3 (one round per block, three to finish): a keyed hash for tables whose keys come
// from outside. Without the key nobody can pick keys that collide. A short key costs a handful
// of rounds on any processor, where Qt's seeded hash was measured at over 100 ns for keys under
// 16 bytes on some machines. Inline: it runs once per key of every parsed object.
inline std::uint64_t sipHash13(std::string_view data, SipKey key) {
  static_assert(std::endian::native == std::endian::little, "blocks are read as little-endian words");
  sip_detail::State s{0x736f6d6570736575ULL ^ key.k0, 0x646f72616e646f6dULL ^ key.k1,
                      0x6c7967656e657261ULL ^ key.k0, 0x7465646279746573ULL ^ key.k1};
  const char* p = data.data();
  const std::size_t whole = data.size() & ~std::size_t{7};
  for (const char* end = p + whole; p != end; p += 8) {
    std::uint64_t m;
    std::memcpy(&m, p, 8);
    s.compress(m);
  }
  // The last block: the 0-7 bytes left, and the length's low byte on top.
  std::uint64_t last = 0;
  if (const std::size_t tail = data.size() - whole; tail != 0) std::memcpy(&last, p, tail);
  s.compress(last | (static_cast<std::uint64_t>(data.size()) << 56));
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace zorv
