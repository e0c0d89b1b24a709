#pragma once

// Wall time of one call, for benchmarks that set two measured steps side by side in one run.

#include <chrono>
#include <functional>

namespace zorv::bench {

inline double secondsOf(const std::function<void()>& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace zorv::bench
