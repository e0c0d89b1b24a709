#pragma once

#include "app/ui/speed_test_service.h"
#include "platform/core/async.h"
#include "platform/core/clock.h"

#include <stdexcept>
#include <utility>
#include <vector>

namespace zorv::test {

// One scripted answer of a speed test service: its value (or an error) after `afterMs` on the
// process clock, and live rates at set times from the start of the call, which go on even
// after the answer, as the real engine's do.
struct SpeedAnswer {
  std::int64_t afterMs = 0;
  double value = 0;
  bool fails = false;
  std::vector<std::pair<std::int64_t, double>> rates{};
};

class ScriptedSpeedService : public SpeedTestService {
 public:
  std::vector<SpeedAnswer> pings{{}};  // one per attempt; the last repeats
  SpeedAnswer down, up;
  int pingCalls = 0;

  QCoro::Task<int> ping() override {
    const SpeedAnswer a = pings.at(std::min<std::size_t>(pingCalls++, pings.size() - 1));
    co_return static_cast<int>(co_await play(a, {}));
  }
  QCoro::Task<double> download(SpeedProgress p) override { return play(down, std::move(p)); }
  QCoro::Task<double> upload(SpeedProgress p) override { return play(up, std::move(p)); }

 private:
  static QCoro::Task<double> play(SpeedAnswer a, SpeedProgress p) {
    detach([](std::vector<std::pair<std::int64_t, double>> rates, SpeedProgress p) -> QCoro::Task<void> {
      std::int64_t at = 0;
      for (const auto& [t, v] : rates) {
        co_await clock().sleep(t - at);
        at = t;
        if (p) p(v);
      }
    }(a.rates, p));
    co_await clock().sleep(a.afterMs);
    if (a.fails) throw std::runtime_error("scripted failure");
    co_return a.value;
  }
};

}  // namespace zorv::test
