// The node rows at 30 to 10,000 configured servers, every server in a region group of three,
// against two floors measured in the same run:
// - "x_plain": the grouped list's time over the same servers' list without region groups.
//   At 10,000 servers it should stay within 20.
// - "x_linear": the grouped list's time per server over that of a 30-server grouped list
//   built as many servers' worth of times. Near 1 at every size means linear growth.

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include "app/config/remote_config_service.h"
#include "app/config/server_list.h"
#include "platform/core/preference_store.h"
#include "platform/core/virtual_clock.h"
#include "bench/main/wall_time.h"

namespace {

using namespace zorv;

// `count` servers; with `grouped`, three to a region ("Region 0" holds the first three).
QList<RemoteServer> servers(int count, bool grouped) {
  QList<RemoteServer> out;
  out.reserve(count);
  for (int n = 0; n < count; ++n) {
    RemoteServer s;
    s.id = QStringLiteral("node-%1").arg(n);
    s.flag = QStringLiteral("\U0001F1ED\U0001F1F0");
    s.city = QStringLiteral("City %1").arg(n);
    s.cityI18n = {{QStringLiteral("en"), s.city}, {QStringLiteral("ru"), s.city}};
    s.ping = n % 7 == 0 ? 0 : 40 + n % 90;
    if (grouped) s.regionGroup = QStringLiteral("Region %1").arg(n / 3);
    out.append(std::move(s));
  }
  return out;
}

struct Env {
  Env() {
    setClockForTesting(&clock);
    RemoteConfigService::Collaborators c;
    c.preferences = &store;
    c.log = [](const QString&) {};
    RemoteConfigService::resetForTesting(c);
  }
  VirtualClock clock;
  MemoryPreferenceStore store;
};

Env& env() {
  static Env e;
  return e;
}

using zorv::bench::secondsOf;

double listSeconds(const QList<RemoteServer>& list, benchmark::IterationCount times) {
  RemoteConfigService::instance().servers = list;
  double seconds = 0;
  for (benchmark::IterationCount i = 0; i < times; ++i)
    seconds += secondsOf([] { benchmark::DoNotOptimize(serverList()); });
  return seconds;
}

void BM_ServerListGrouped(benchmark::State& state) {
  env();
  const int count = static_cast<int>(state.range(0));
  const QList<RemoteServer> grouped = servers(count, true);
  RemoteConfigService::instance().servers = grouped;
  const qsizetype rows = serverList().size();
  double groupedSeconds = 0;
  for (auto _ : state) groupedSeconds += secondsOf([] { benchmark::DoNotOptimize(serverList()); });

  const double plainSeconds = listSeconds(servers(count, false), state.iterations());
  // The same number of servers' worth of rows, 30 servers at a time.
  const benchmark::IterationCount smallTimes =
      std::max<benchmark::IterationCount>(1, state.iterations() * count / 30);
  const double smallSeconds = listSeconds(servers(30, true), smallTimes);

  const double perServer = groupedSeconds / (static_cast<double>(state.iterations()) * count);
  const double smallPerServer = smallSeconds / (static_cast<double>(smallTimes) * 30);
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["ns_per_server"] = perServer * 1e9;
  state.counters["x_plain"] = plainSeconds > 0 ? groupedSeconds / plainSeconds : 0;
  state.counters["x_linear"] = smallPerServer > 0 ? perServer / smallPerServer : 0;
  RemoteConfigService::instance().servers.clear();
}

BENCHMARK(BM_ServerListGrouped)->Arg(30)->Arg(300)->Arg(3000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
