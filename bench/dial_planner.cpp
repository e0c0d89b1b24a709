// One dial's link resolution on the pool path (the road most dials take) at 30 and at 3,000
// configured servers, against the least a pool dial must do in the same run: look up the
// node's addresses and point its link at one of them. The 3,000-server resolution should stay
// within 100 times the 30-server one.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <optional>
#include <string>

#include "app/config/remote_config_service.h"
#include "app/connection/endpoints/endpoint_rotator.h"
#include "app/connection/endpoints/share_link_edit.h"
#include "app/connection/planner/link_resolver.h"
#include "app/connection/planner/planner_collaborators.h"
#include "platform/core/preference_store.h"
#include "platform/core/virtual_clock.h"

namespace {

using namespace zorv;

const QString kBaseLink = QStringLiteral(
    "vless://"
    "0f6b3a52-8f0e-4c55-9d1b-000000000001@base.zorv.example:443?security=reality&type=tcp&fp=chrome#n");

std::string ip(int node, int i) {
  return "11." + std::to_string(node / 250) + "." + std::to_string(node % 250) + "." + std::to_string(i + 1);
}

void configure(int servers) {
  Json c = Json::object();
  Json list = Json::array(), entryIps = Json::object();
  for (int n = 0; n < servers; ++n) {
    const std::string id = "node-" + std::to_string(n);
    list.push_back({{"id", id}, {"city", "City " + std::to_string(n)}, {"ping", 40 + n % 90}});
    entryIps[id] = Json::array({ip(n, 0), ip(n, 1), ip(n, 2)});
  }
  c["servers"] = list;
  c["entry_ips"] = entryIps;
  RemoteConfigService::instance()._apply(c);
}

PlannerCollaborators collaborators(PreferenceStore& store) {
  PlannerCollaborators c;
  c.fetchConfig = [](std::int64_t) -> QCoro::Task<bool> { co_return true; };
  c.deviceId = []() -> QCoro::Task<QString> { co_return QStringLiteral("bench-device"); };
  c.deviceUuid = [] { return QString(); };
  c.readUuidTrial = [] { return std::make_pair(false, 0); };
  c.writeUuidTrial = [](bool, int) {};
  c.forgetLiveUplink = [] {};
  c.currentDigest = [] { return QStringLiteral("en0"); };
  c.cancelLastGoodDetection = [] {};
  c.leadCandidate = [](const QStringList&, const QStringList&, const QSet<QString>&, const QString&,
                       const QString&) { return QString(); };
  c.serverLeadRoute = [](const std::function<bool(const LiveRoute&)>&, const QStringList&, const QStringList&,
                         const QSet<QString>&, bool, const QSet<QString>&, const QString&,
                         const QList<LiveRoute>&) -> std::optional<LiveRoute> { return std::nullopt; };
  c.canBuildTransport = [](const QString&, const QString&, bool, bool) { return true; };
  c.transportEndpointReady = [](const QString&, const QString&) { return true; };
  c.udpPrimaryDial = [] { return false; };
  c.baseLinkFor = [](const QString&, bool) { return kBaseLink; };
  c.rotateFingerprint = [](const QString& link) { return withFingerprint(link, QStringLiteral("firefox")); };
  c.log = [](const QString&) {};
  c.mark = [](const QString&) {};
  c.preferences = &store;
  return c;
}

struct Setup {
  ScopedVirtualClock vc;
  MemoryPreferenceStore store;
  explicit Setup(int servers) {
    RemoteConfigService::Collaborators rc;
    rc.preferences = &store;
    rc.log = [](const QString&) {};
    rc.registerSecrets = [](const QStringList&) {};
    RemoteConfigService::resetForTesting(rc);
    configure(servers);
    DialState::resetForTesting();
    FailureMemory::resetForTesting();
    EndpointRotator::resetForTesting(1);
    setPlannerCollaborators(collaborators(store));
    // Two failed refreshes and a recent dial: the dial neither waits nor starts a refresh.
    dialState()._configAwaited = true;
    dialState()._configFetchFailures = 2;
    dialState()._lastDialAt = vc.clock.nowMs();
  }
  ~Setup() {
    setPlannerCollaborators({});
    RemoteConfigService::resetForTesting();
  }
};

QString resolveNow(const QString& node) {
  std::optional<QString> out;
  [](QString id, std::optional<QString>* result) -> QCoro::Task<void> {
    *result = co_await _resolveLink(id);
  }(node, &out);
  if (!out) std::abort();  // the pool path never suspends
  return *out;
}

void BM_ResolveLinkPool(benchmark::State& state) {
  const int servers = static_cast<int>(state.range(0));
  Setup setup(servers);
  // The last server: every lookup walks the whole configuration.
  const QString node = QStringLiteral("node-%1").arg(servers - 1);
  for (auto _ : state) benchmark::DoNotOptimize(resolveNow(node));
  state.SetLabel(std::to_string(servers) + " servers");
}
BENCHMARK(BM_ResolveLinkPool)->Arg(30)->Arg(3000);

void BM_BarePoolDial(benchmark::State& state) {
  const int servers = static_cast<int>(state.range(0));
  Setup setup(servers);
  const QString node = QStringLiteral("node-%1").arg(servers - 1);
  const RemoteConfigService& config = RemoteConfigService::instance();
  for (auto _ : state) {
    const QStringList pool =
        resolveEntryPool(node, [&config](const QString& id) { return config.entryIpsFor(id); });
    benchmark::DoNotOptimize(shareLinkWithEndpoint(kBaseLink, pool.first(), 443));
  }
  state.SetLabel(std::to_string(servers) + " servers");
}
BENCHMARK(BM_BarePoolDial)->Arg(30)->Arg(3000);

}  // namespace
