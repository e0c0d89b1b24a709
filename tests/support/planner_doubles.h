#pragma once

// Recording doubles for the dial planner's collaborators, with a fixture that gives every test
// a clean planner: virtual clock, in-memory preferences, fresh configuration, dial state and
// failure memory, and a scripted TCP connector.

#include <gtest/gtest.h>

#include <QSet>
#include <QStringList>

#include "app/config/remote_config_service.h"
#include "app/connection/endpoints/endpoint_rotator.h"
#include "app/connection/endpoints/share_link_edit.h"
#include "app/connection/planner/failure_memory.h"
#include "app/connection/planner/node_choice.h"
#include "app/connection/planner/planner_collaborators.h"
#include "platform/core/async.h"
#include "platform/core/clock.h"
#include "platform/core/preference_store.h"
#include "platform/core/sockets.h"
#include "platform/core/virtual_clock.h"
#include "support/remote_config_reset.h"
#include "support/scripted_tcp_connector.h"
#include "support/net_test_util.h"
#include "support/task_runner.h"

namespace zorv::test {

inline const QString kTestUuid = QStringLiteral("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");
inline const QString kTestFront = QStringLiteral("front.cdn.zorv.example");
inline const QString kTestCdnLink =
    QStringLiteral("vless://11111111-2222-3333-4444-555555555555@104.16.1.1:443?security=tls&sni=") +
    kTestFront + QStringLiteral("&type=ws#cdn");

// The base link the double hands out for a node.
inline QString baseLinkOf(const QString& id) {
  return QStringLiteral(
             "vless://11111111-2222-3333-4444-555555555555@base-%1.zorv.example:8443?security=reality&fp="
             "chrome#%1")
      .arg(id);
}

struct PlannerRecord {
  // What the doubles answer.
  std::optional<bool> fetchResult = true;  // nullopt: the fetch never ends
  std::int64_t fetchDelayMs = 10;
  QString deviceId = QStringLiteral("device-1");
  QString deviceUuid;
  bool uuidAbandoned = false;
  int dialsSinceUuidTraffic = 0;
  QString digest = QStringLiteral("en0 192.0.2.10");
  bool digestThrows = false;
  QString lead;
  bool serverLeads = true;
  QString probe;
  QSet<QString> notBuildable;
  QSet<QString> notReady = {QStringLiteral("hysteria2"), QStringLiteral("tuic"), QStringLiteral("xhttp")};
  QSet<QString> readySet;
  bool udpPrimary = false;
  QString cdnLink;  // what the CDN choice picks; empty: nothing valid
  bool group = false;
  double payloadRate = 0;
  double degradedFloor = 50'000;
  bool lastCondemnWasSpeed = false;

  // What the doubles saw.
  QStringList lines;
  QStringList marks;
  int fetches = 0;
  int forgetUplink = 0;
  int cancelLastGood = 0;
  QList<std::pair<QString, QString>> reports;
  int voidEngine = 0;
  int clearEngineFailures = 0;
  int foreignChecks = 0;
  int degradedResets = 0;
  int markerClears = 0;
  int tunnelRefreshClears = 0;
  int ipv6Clears = 0;
  QStringList regionNodes;
  QList<bool> cdnPicks;  // strict flags

  bool logged(const QString& part) const {
    for (const QString& l : lines)
      if (l.contains(part)) return true;
    return false;
  }
};

inline PlannerCollaborators plannerDoubles(PlannerRecord& r, PreferenceStore& store) {
  PlannerCollaborators c;
  c.fetchConfig = [&r](std::int64_t) -> QCoro::Task<bool> {
    ++r.fetches;
    const std::optional<bool> result = r.fetchResult;
    const std::int64_t delay = result ? r.fetchDelayMs : 86'400'000;
    return [](std::int64_t ms, bool ok) -> QCoro::Task<bool> {
      co_await clock().sleep(ms);
      co_return ok;
    }(delay, result.value_or(false));
  };
  c.deviceId = [&r]() -> QCoro::Task<QString> {
    return [](QString id) -> QCoro::Task<QString> { co_return id; }(r.deviceId);
  };
  c.deviceUuid = [&r] { return r.deviceUuid; };
  c.readUuidTrial = [&r] { return std::make_pair(r.uuidAbandoned, r.dialsSinceUuidTraffic); };
  c.writeUuidTrial = [&r](bool abandoned, int dials) {
    r.uuidAbandoned = abandoned;
    r.dialsSinceUuidTraffic = dials;
  };
  c.forgetLiveUplink = [&r] { ++r.forgetUplink; };
  c.currentDigest = [&r] {
    if (r.digestThrows) throw std::runtime_error("no interfaces");
    return r.digest;
  };
  c.cancelLastGoodDetection = [&r] { ++r.cancelLastGood; };
  c.leadCandidate = [&r](const QStringList&, const QStringList&, const QSet<QString>&, const QString&,
                         const QString&) { return r.lead; };
  c.serverLeadRoute = [&r](const std::function<bool(const LiveRoute&)>& filter, const QStringList&,
                           const QStringList& tried, const QSet<QString>&, bool remembers,
                           const QSet<QString>&, const QString&,
                           const QList<LiveRoute>& routes) -> std::optional<LiveRoute> {
    if (!r.serverLeads || remembers || !tried.isEmpty()) return std::nullopt;
    for (const LiveRoute& route : routes)
      if (filter(route)) return route;
    return std::nullopt;
  };
  c.orderChainForDevice = [](const QStringList& chain, const QSet<QString>& dead, const QString& remembered) {
    QStringList out;
    if (!remembered.isEmpty() && chain.contains(remembered)) out << remembered;
    for (const QString& t : chain)
      if (!dead.contains(t) && t != remembered) out << t;
    for (const QString& t : chain)
      if (dead.contains(t) && t != remembered) out << t;
    return out;
  };
  c.dialStepFor = [](const std::optional<QString>& alt, const QStringList& altLive, const QString& current,
                     bool forced, const QStringList& live) {
    if (!forced && !live.isEmpty()) return DialStep::pool;
    if (alt && !alt->isEmpty() && *alt != current && !altLive.isEmpty()) return DialStep::node;
    return DialStep::chain;
  };
  c.narrowProbeCandidate = [&r](const std::function<bool(const QString&)>&,
                                const std::function<bool(const QString&)>&, const QStringList&,
                                const QSet<QString>&, const QStringList&) { return r.probe; };
  c.canBuildTransport = [&r](const QString& t, const QString&, bool, bool) {
    return !r.notBuildable.contains(t);
  };
  c.transportEndpointReady = [&r](const QString& t, const QString&) {
    if (t == QLatin1String("cdn")) return RemoteConfigService::instance().cdnEnabled();
    return !r.notReady.contains(t);
  };
  c.narrowedReadyTransports = [&r] { return r.readySet; };
  c.udpPrimaryDial = [&r] { return r.udpPrimary; };
  c.pickCdnLink = [&r](bool strict) {
    r.cdnPicks << strict;
    if (r.cdnLink.isEmpty()) return QString();
    dialState()._dialedCdnHost = kTestFront;
    dialState()._dialedCdnEndpoint = kTestFront + QStringLiteral("|104.16.1.1");
    return r.cdnLink;
  };
  c.cdnLinkWithDeviceUuid = [](const QString& link) { return withUuid(link, kTestUuid); };
  c.regionCdnLink = [&r](const QString& link, const QString& node) {
    r.regionNodes << node;
    return link;
  };
  c.crossTransportGroupActive = [&r] { return r.group; };
  c.baseLinkFor = [](const QString& id, bool) { return baseLinkOf(id); };
  c.rotateFingerprint = [](const QString& link) { return withFingerprint(link, QStringLiteral("firefox")); };
  c.queueBlockReport = [&r](const QString& kind, const QString& value) { r.reports.append({kind, value}); };
  c.voidEngineEvidence = [&r] { ++r.voidEngine; };
  c.clearEngineDialFailures = [&r] { ++r.clearEngineFailures; };
  c.startForeignTunnelCheck = [&r] { ++r.foreignChecks; };
  c.payloadRate = [&r] { return r.payloadRate; };
  c.degradedFloor = [&r] { return r.degradedFloor; };
  c.resetDegradedEscalations = [&r] { ++r.degradedResets; };
  c.lastCondemnWasSpeed = [&r] { return r.lastCondemnWasSpeed; };
  c.clearConnectMarkers = [&r] { ++r.markerClears; };
  c.clearConfigRefreshedThroughTunnel = [&r] { ++r.tunnelRefreshClears; };
  c.clearLastIpv6Note = [&r] { ++r.ipv6Clears; };
  c.log = [&r](const QString& line) { r.lines << line; };
  c.mark = [&r](const QString& title) { r.marks << title; };
  c.preferences = &store;
  return c;
}

class PlannerTest : public testing::Test {
 public:
  void SetUp() override {
    rec = PlannerRecord{};
    resetRemoteConfig(store, true);
    DialState::resetForTesting();
    FailureMemory::resetForTesting();
    EndpointRotator::resetForTesting(1);
    resetNodeChoiceForTesting();
    setTcpConnectorForTesting(&connector);
    setPlannerCollaborators(plannerDoubles(rec, store));
  }
  void TearDown() override {
    // Saves started by the test finish before the store goes.
    VirtualClock::flush();
    setPlannerCollaborators({});
    setTcpConnectorForTesting(nullptr);
    resetNodeChoiceForTesting();
    EndpointRotator::resetForTesting();
    DialState::resetForTesting();
    FailureMemory::resetForTesting();
    RemoteConfigService::resetForTesting();
  }

  RemoteConfigService& config() { return RemoteConfigService::instance(); }
  void apply(const char* json) { ASSERT_TRUE(config()._apply(Json::parse(json))); }
  std::int64_t now() const { return vc.clock.nowMs(); }

  ScopedVirtualClock vc;
  MemoryPreferenceStore store;
  ScriptedTcpConnector connector;
  PlannerRecord rec;
};

}  // namespace zorv::test
