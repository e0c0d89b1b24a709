// Reading the engine's log ring for failed dials: a 1 MiB ring (10,000 lines, 300 configured
// servers, dead dials spread over 50 of their addresses), consumed from a clean state each
// round, against the least any reader must do with the same text: split it into lines. The
// read should stay within 10 times the split.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <random>
#include <string>

#include "app/config/remote_config_service.h"
#include "app/connection/planner/engine_log_evidence.h"
#include "app/connection/planner/planner_collaborators.h"
#include "platform/core/preference_store.h"
#include "platform/core/virtual_clock.h"

namespace {

using namespace zorv;

constexpr int kServers = 300;
constexpr int kLines = 10'000;
constexpr int kDeadAddresses = 50;

std::string entryIp(int node, int i) {
  return "11." + std::to_string(node / 250) + "." + std::to_string(node % 250) + "." + std::to_string(i + 1);
}

void configure() {
  Json c = Json::object();
  Json list = Json::array(), entryIps = Json::object();
  for (int n = 0; n < kServers; ++n) {
    const std::string id = "node-" + std::to_string(n);
    list.push_back({{"id", id}, {"city", "City " + std::to_string(n)}});
    entryIps[id] = Json::array({entryIp(n, 0), entryIp(n, 1), entryIp(n, 2)});
  }
  c["servers"] = list;
  c["entry_ips"] = entryIps;
  RemoteConfigService::instance()._apply(c);
}

// About one line in six is a failed dial to one of 50 entry addresses; the rest is the
// engine's ordinary traffic, some of it dials to other hosts.
QString makeRing() {
  std::mt19937 rng(125);
  const char* reasons[] = {"i/o timeout", "connection refused", "no route to host", "network is unreachable"};
  std::string out;
  out.reserve(1 << 20);
  for (int i = 0; i < kLines; ++i) {
    const std::string stamp =
        "2026-12-12 21:" + std::to_string(10 + i / 600) + ":" + std::to_string(10 + (i / 10) % 50) + " ";
    const std::string id = "[" + std::to_string(1'000'000'000 + rng() % 1'000'000'000) + " " +
                           std::to_string(rng() % 900) + "ms] ";
    switch (rng() % 6) {
      case 0: {
        const int dead = static_cast<int>(rng() % kDeadAddresses);
        out += stamp + "ERROR " + id + "connection: open outbound connection: dial " +
               (rng() % 2 ? "tcp " : "udp ") + entryIp(dead * 6, static_cast<int>(dead % 3)) +
               ":443: " + reasons[rng() % 4] + "\n";
        break;
      }
      case 1:
        out += stamp + "ERROR " + id + "outbound/direct[direct]: dial tcp 93.184." +
               std::to_string(rng() % 250) + ".34:443: connection reset by peer\n";
        break;
      default:
        out += stamp + "INFO " + id + "outbound/vless[r0]: outbound connection to h" +
               std::to_string(rng() % 5000) + ".zorv.example:443\n";
    }
  }
  return QString::fromStdString(out);
}

struct Setup {
  ScopedVirtualClock vc;
  MemoryPreferenceStore store;
  QString ring = makeRing();
  EngineEvidenceCollaborators evidence;
  Setup() {
    RemoteConfigService::Collaborators rc;
    rc.preferences = &store;
    rc.log = [](const QString&) {};
    rc.registerSecrets = [](const QStringList&) {};
    RemoteConfigService::resetForTesting(rc);
    configure();
    DialState::resetForTesting();
    FailureMemory::resetForTesting();
    PlannerCollaborators c;
    c.queueBlockReport = [](const QString&, const QString&) {};
    c.narrowedReadyTransports = [] { return QSet<QString>(); };
    c.log = [](const QString&) {};
    c.preferences = &store;
    setPlannerCollaborators(c);
  }
  ~Setup() {
    EngineEvidence::resetForTesting();
    setPlannerCollaborators({});
    RemoteConfigService::resetForTesting();
  }
};

void BM_ConsumeEngineRing(benchmark::State& state) {
  Setup setup;
  for (auto _ : state) {
    EngineEvidence::resetForTesting(setup.evidence);
    _consumeEngineRing(setup.ring);
    benchmark::DoNotOptimize(engineEvidence()._engineDialFailures.size());
  }
  if (engineEvidence()._engineDialFailures.size() != kDeadAddresses)
    state.SkipWithError("dead addresses missed");
  state.SetBytesProcessed(state.iterations() * setup.ring.size() * 2);
  state.SetLabel(std::to_string(setup.ring.toUtf8().size()) + " bytes");
}
BENCHMARK(BM_ConsumeEngineRing)->Unit(benchmark::kMicrosecond);

void BM_SplitIntoLines(benchmark::State& state) {
  Setup setup;
  for (auto _ : state) benchmark::DoNotOptimize(setup.ring.split(QLatin1Char('\n')));
  state.SetBytesProcessed(state.iterations() * setup.ring.size() * 2);
}
BENCHMARK(BM_SplitIntoLines)->Unit(benchmark::kMicrosecond);

}  // namespace
