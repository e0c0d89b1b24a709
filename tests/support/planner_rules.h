#pragma once

// The planner's collaborators with its own lead, chain and CDN rules in place of the doubles;
// `linkRulesToo` also drops the base-link and fingerprint doubles.

#include "support/planner_doubles.h"

namespace zorv::test {

inline PlannerCollaborators withRealRules(PlannerCollaborators c, bool linkRulesToo = false) {
  c.leadCandidate = nullptr;
  c.serverLeadRoute = nullptr;
  c.orderChainForDevice = nullptr;
  c.dialStepFor = nullptr;
  c.narrowProbeCandidate = nullptr;
  c.canBuildTransport = nullptr;
  c.transportEndpointReady = nullptr;
  c.udpPrimaryDial = nullptr;
  c.pickCdnLink = nullptr;
  c.cdnLinkWithDeviceUuid = nullptr;
  c.regionCdnLink = nullptr;
  c.crossTransportGroupActive = nullptr;
  if (linkRulesToo) {
    c.baseLinkFor = nullptr;
    c.rotateFingerprint = nullptr;
  }
  return c;
}

// A planner test whose rules are the real ones.
class PlannerRulesTest : public PlannerTest {
 public:
  void SetUp() override {
    PlannerTest::SetUp();
    rec.deviceUuid = kTestUuid;
    setPlannerCollaborators(withRealRules(plannerDoubles(rec, store)));
  }
  void bench(const QStringList& addresses) {
    for (const QString& a : addresses)
      failureMemory()._penalizedIps.set(a, {"k", now() + 300'000, "node-failover"});
  }
};

}  // namespace zorv::test
