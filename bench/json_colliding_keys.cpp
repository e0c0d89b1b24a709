// One JSON object of keys that all hash alike under the unseeded std::hash, against one of
// ordinary random keys of the same count and length, both through the project's parse and in
// turn in one run: the crafted keys cost at most 3 times the ordinary ones ("x_ordinary", at most
// "x_ordinary_max"). At 12,500 keys, about what fits in the configuration fetch's body cap, and
// at 30,000.

#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "bench/main/wall_time.h"
#include "platform/core/json_util.h"
#include "support/colliding_keys.h"

namespace {

constexpr std::size_t kKeyLength = 16;

struct Texts {
  std::string crafted;
  std::string ordinary;
};

const Texts& textsOf(std::size_t keys) {
  static std::map<std::size_t, Texts> made;
  auto it = made.find(keys);
  if (it == made.end())
    it = made.emplace(keys, Texts{zorv::test::jsonObjectOf(
                                      zorv::test::keysCollidingUnderStdHash(keys, kKeyLength, keys)),
                                  zorv::test::jsonObjectOf(zorv::test::ordinaryKeys(keys, kKeyLength, keys))})
             .first;
  return it->second;
}

void BM_CollidingKeysParse(benchmark::State& state) {
  const Texts& texts = textsOf(static_cast<std::size_t>(state.range(0)));
  double crafted = 0;
  double ordinary = 0;
  for (auto _ : state) {
    crafted += zorv::bench::secondsOf([&] { benchmark::DoNotOptimize(zorv::parseJson(texts.crafted)); });
    ordinary += zorv::bench::secondsOf([&] { benchmark::DoNotOptimize(zorv::parseJson(texts.ordinary)); });
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["crafted_ms"] = crafted / n * 1e3;
  state.counters["ordinary_ms"] = ordinary / n * 1e3;
  state.counters["x_ordinary"] = ordinary > 0 ? crafted / ordinary : 0;
  state.counters["x_ordinary_max"] = 3;
}

BENCHMARK(BM_CollidingKeysParse)->ArgName("keys")->Arg(12'500)->Arg(30'000)->Unit(benchmark::kMillisecond);

}  // namespace
