// pingUrl and tlsHandshakeRtt against loopback servers that hold the HTTP head or the TLS
// handshake for a real 5, 20 and 100 ms. The physical limit is the held delay plus what the
// same server reads without holding, measured in the same run: a reading should sit within
// ±2 ms of it (medians of 20).
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <algorithm>
#include <cmath>
#include <vector>

#include "app/ui/ping_service.h"
#include "platform/core/network_policy.h"
#include "support/fake_http_server.h"
#include "support/net_test_util.h"
#include "support/test_certs.h"
#include "support/tls_listener.h"

namespace {

using namespace zorv;

constexpr int kRounds = 20;

int runToEnd(QCoro::Task<int> task) {
  auto s = test::start(std::move(task));
  if (!test::pumpUntil([&] { return s->done; }, 30'000) || !s->value) return -1;
  return *s->value;
}

double median(std::vector<int> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2.0;
}

void report(benchmark::State& state, std::int64_t held, const std::vector<int>& bare,
            const std::vector<int>& holding) {
  const double limit = static_cast<double>(held) + median(bare);
  const double error = median(holding) - limit;
  state.counters["held_ms"] = static_cast<double>(held);
  state.counters["bare_median_ms"] = median(bare);
  state.counters["held_median_ms"] = median(holding);
  state.counters["limit_ms"] = limit;
  state.counters["error_ms"] = error;
  state.counters["within_2ms"] = std::abs(error) <= 2.0 ? 1 : 0;
}

void BM_PingUrlHeldHead(benchmark::State& state) {
  const std::int64_t held = state.range(0);
  test::ScopedTrustTestCa trust;
  test::FakeHttpServer server({.tls = true});
  server.route("/bare", test::FakeResponse{.status = 204});
  server.route("/held", test::FakeResponse{.status = 204, .headDelayMs = held});
  networkPolicy().addMapping(QStringLiteral("bench.zorv.example"), 443, QHostAddress(QHostAddress::LocalHost),
                             server.port());
  const PingService svc;
  std::vector<int> bare, holding;
  for (auto _ : state) {
    bare.push_back(runToEnd(svc.pingUrl(QUrl(QStringLiteral("https://bench.zorv.example/bare")))));
    holding.push_back(runToEnd(svc.pingUrl(QUrl(QStringLiteral("https://bench.zorv.example/held")))));
  }
  report(state, held, bare, holding);
  networkPolicy().resetForTesting();
}

void BM_TlsHandshakeHeld(benchmark::State& state) {
  const std::int64_t held = state.range(0);
  test::TlsListener listener;
  networkPolicy().addMapping(QStringLiteral("bench.zorv.example"), 8443,
                             QHostAddress(QHostAddress::LocalHost), listener.port());
  const PingService svc;
  std::vector<int> bare, holding;
  for (auto _ : state) {
    listener.setHandshakeDelayMs(0);
    bare.push_back(runToEnd(svc.tlsHandshakeRtt(QStringLiteral("bench.zorv.example"), 8443)));
    listener.setHandshakeDelayMs(held);
    holding.push_back(runToEnd(svc.tlsHandshakeRtt(QStringLiteral("bench.zorv.example"), 8443)));
  }
  report(state, held, bare, holding);
  networkPolicy().resetForTesting();
}

BENCHMARK(BM_PingUrlHeldHead)->Arg(5)->Arg(20)->Arg(100)->Iterations(kRounds)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TlsHandshakeHeld)->Arg(5)->Arg(20)->Arg(100)->Iterations(kRounds)->Unit(benchmark::kMillisecond);

}  // namespace
