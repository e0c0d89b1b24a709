// Building a full failover-group configuration on services holding about 30, 300 and 3,000
// nodes, against the compact serialisation of the same result in the same run ("x_dump"). At
// 30 nodes the build should cost at most 15 times the dump, at 3,000 at most 12 times
// ("x_dump_max"): the lookups by node and by entry address answer from indexes, so the size of
// the configuration should barely show.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <algorithm>
#include <string>

#include "app/config/connect_log.h"
#include "app/config/remote_config_service.h"
#include "app/engine/singbox_config.h"
#include "platform/core/preference_store.h"
#include "platform/core/virtual_clock.h"
#include "bench/main/wall_time.h"

namespace {

using zorv::Json;

const char* kPem = "-----BEGIN CERTIFICATE-----\nMAMCAQA=\n-----END CERTIFICATE-----";

std::string ip(int node, int i) {
  return "11." + std::to_string(node / 250) + "." + std::to_string(node % 250) + "." + std::to_string(i + 1);
}

Json configWithNodes(int count) {
  Json servers = Json::array(), entryIps = Json::object(), pool = Json::object(), nodes = Json::object();
  for (int n = 0; n < count; ++n) {
    const std::string id = "node-" + std::to_string(n);
    servers.push_back({{"id", id}, {"city", "City " + std::to_string(n)}, {"ping", 40 + n % 90}});
    Json ips = Json::array();
    for (int i = 0; i < 6; ++i) ips.push_back(ip(n, i));
    entryIps[id] = ips;
    pool[id] = ips;
    nodes[id] = {
        {"shadowsocks", {{"server", ip(n, 0)}, {"port", 8388}, {"password", "AAECAwQFBgcICQoLDA0ODw=="}}},
        {"hysteria2", {{"server", ip(n, 0)}, {"password", "hy2-" + id}, {"cert", kPem}}},
        {"tuic", {{"server", ip(n, 0)}, {"cert", kPem}}}};
  }
  return {{"servers", servers},
          {"entry_ips", entryIps},
          {"entry_pool", pool},
          {"node_transports", nodes},
          {"ne_health_failover", true},
          {"ne_failover_transports", true},
          {"transport_chain", {"reality", "cdn", "hysteria2", "shadowsocks", "tuic"}}};
}

struct Env {
  explicit Env(int nodes) {
    zorv::setClockForTesting(&clock);
    zorv::RemoteConfigService::Collaborators c;
    c.preferences = &store;
    c.log = [](const QString&) {};
    zorv::RemoteConfigService::resetForTesting(c);
    zorv::RemoteConfigService::instance()._apply(configWithNodes(nodes), true);
    // The dial goes to the last node, so every lookup walks the whole configuration.
    const int last = nodes - 1;
    auto link = [&](int i) {
      return QString::fromStdString("vless://0f6b3a52-8f0e-4c55-9d1b-0123456789ab@" + ip(last, i) +
                                    ":443?security=reality&type=tcp&flow=xtls-rprx-vision&sni=www.example.com"
                                    "&fp=chrome&pbk=Zx3v8bT1yQ0m4Ck2rJ7pW9sL5aN6dF0gH1jK3lM8nOq&sid=6ba8");
    };
    inputs = zorv::SingBoxInputs::fromService(zorv::RemoteConfigService::instance());
    inputs.link = zorv::parseShareLink(link(0));
    for (int i = 1; i < 4; ++i) inputs.failoverLinks << zorv::parseShareLink(link(i));
    inputs.options.deviceCredential = QStringLiteral("11111111-2222-4333-8444-555555555555");
  }
  ~Env() { zorv::setClockForTesting(nullptr); }
  zorv::VirtualClock clock;
  zorv::MemoryPreferenceStore store;
  zorv::SingBoxInputs inputs;
};

using zorv::bench::secondsOf;

// The build, with its floor in the same run: writing the finished configuration out as the
// compact text the host receives. Each build is followed by the dump of its result, so both
// see the same load on the machine; "x_dump" is the build's time over the dump's. "x_hot_dump"
// sets the build beside the last result dumped again and again, with everything warm: the
// lowest floor there is.
void BM_BuildGroupConfig(benchmark::State& state) {
  Env env(static_cast<int>(state.range(0)));
  auto& service = zorv::RemoteConfigService::instance();
  double buildSeconds = 0;
  double dumpSeconds = 0;
  std::size_t members = 0;
  Json doc;
  for (auto _ : state) {
    zorv::ConnectLog::resetForTesting();
    buildSeconds += secondsOf([&] { doc = zorv::buildSingBoxConfig(env.inputs, service); });
    dumpSeconds += secondsOf([&] {
      std::string text = doc.dump();
      benchmark::DoNotOptimize(text);
    });
    members = doc["outbounds"][0]["outbounds"].size();
  }
  const double n = static_cast<double>(state.iterations());
  const int hotRuns = static_cast<int>(std::min<benchmark::IterationCount>(state.iterations(), 1000));
  const double hotDumpSeconds = secondsOf([&] {
    for (int i = 0; i < hotRuns; ++i) {
      std::string text = doc.dump();
      benchmark::DoNotOptimize(text);
    }
  });
  state.counters["members"] = static_cast<double>(members);
  state.counters["build_us"] = buildSeconds / n * 1e6;
  state.counters["dump_us"] = dumpSeconds / n * 1e6;
  state.counters["x_dump"] = dumpSeconds > 0 ? buildSeconds / dumpSeconds : 0;
  state.counters["x_dump_max"] = state.range(0) >= 3000 ? 12 : 15;
  state.counters["x_hot_dump"] = hotDumpSeconds > 0 ? (buildSeconds / n) / (hotDumpSeconds / hotRuns) : 0;
}

BENCHMARK(BM_BuildGroupConfig)->Arg(30)->Arg(300)->Arg(3000)->Unit(benchmark::kMicrosecond);

}  // namespace
