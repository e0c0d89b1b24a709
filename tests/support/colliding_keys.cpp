#include "support/colliding_keys.h"

#include <cstring>
#include <random>
#include <stdexcept>
#include <unordered_set>

namespace zorv::test {

namespace {

static_assert(sizeof(std::size_t) == 8, "the crafted keys are for the 64-bit hash");

// libstdc++'s _Hash_bytes: its multiplier and the seed std::hash passes it.
constexpr std::uint64_t kMul = 0xc6a4a7935bd1e995ULL;
constexpr std::uint64_t kStdSeed = 0xc70f6907ULL;
// Any state will do; every key is made to reach this one before the final mixing.
constexpr std::uint64_t kTarget = 0x2545f4914f6cdd1dULL;

constexpr std::uint64_t inverseOf(std::uint64_t odd) {
  std::uint64_t x = odd;  // right to 3 bits; each Newton step doubles that
  for (int i = 0; i < 5; ++i) x *= 2 - odd * x;
  return x;
}
constexpr std::uint64_t kMulInverse = inverseOf(kMul);
static_assert(kMul * kMulInverse == 1);

// Its own inverse: the shift is past half the word.
constexpr std::uint64_t shiftMix(std::uint64_t v) {
  return v ^ (v >> 47);
}

std::uint64_t block(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Printable ASCII less the two characters JSON would need escaped.
constexpr char kAlphabet[] =
    " !#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]^_`abcdefghijklmnopqrstuvwxyz{|}~";
constexpr std::size_t kAlphabetSize = sizeof kAlphabet - 1;

bool inAlphabet(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
}

void fillRandom(std::string& out, std::size_t from, std::size_t to, std::mt19937_64& rng) {
  for (std::size_t i = from; i < to; ++i) out[i] = kAlphabet[rng() % kAlphabetSize];
}

// `count` distinct keys of `length` bytes, each made by `make` from random bytes; `make` may
// reject one (false) and is asked again.
template <typename Make>
std::vector<std::string> distinctKeys(std::size_t count, std::size_t length, std::uint64_t seed, Make make) {
  if (length < 16 || length % 8 != 0) throw std::invalid_argument("key length: a multiple of 8, at least 16");
  std::mt19937_64 rng(seed);
  std::unordered_set<std::string> seen;
  std::vector<std::string> keys;
  keys.reserve(count);
  std::string key(length, ' ');
  while (keys.size() < count)
    if (make(key, rng) && seen.insert(key).second) keys.push_back(key);
  return keys;
}

}  // namespace

std::vector<std::string> keysCollidingUnderStdHash(std::size_t count, std::size_t length,
                                                   std::uint64_t seed) {
  return distinctKeys(count, length, seed, [](std::string& key, std::mt19937_64& rng) {
    const std::size_t length = key.size();
    const std::size_t last = length - 8;
    fillRandom(key, 0, last, rng);
    std::uint64_t state = kStdSeed ^ (length * kMul);
    for (std::size_t at = 0; at < last; at += 8) {
      state ^= shiftMix(block(key.data() + at) * kMul) * kMul;
      state *= kMul;
    }
    // The last block takes the state to kTarget: (state ^ shiftMix(x * kMul) * kMul) * kMul.
    const std::uint64_t mixed = (kTarget * kMulInverse) ^ state;
    const std::uint64_t x = shiftMix(mixed * kMulInverse) * kMulInverse;
    std::memcpy(key.data() + last, &x, sizeof x);
    // About one solution in 3,300 is printable throughout: new leading bytes until one is.
    for (std::size_t i = last; i < length; ++i)
      if (!inAlphabet(static_cast<unsigned char>(key[i]))) return false;
    return true;
  });
}

std::vector<std::string> ordinaryKeys(std::size_t count, std::size_t length, std::uint64_t seed) {
  return distinctKeys(count, length, seed, [](std::string& key, std::mt19937_64& rng) {
    fillRandom(key, 0, key.size(), rng);
    return true;
  });
}

std::string jsonObjectOf(const std::vector<std::string>& keys) {
  std::string text = "{";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) text += ',';
    text += '"' + keys[i] + "\":" + std::to_string(i % 1000);
  }
  return text + '}';
}

}  // namespace zorv::test
