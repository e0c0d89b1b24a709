#include <gtest/gtest.h>

#include <random>
#include <set>

#include "app/config/builtin_entries.h"
#include "app/config/remote_config_service.h"
#include "app/config/endpoint_assignment.h"
#include "platform/core/preference_store.h"
#include "platform/core/virtual_clock.h"
#include "support/remote_config_reset.h"

namespace zorv {
namespace {

constexpr std::int64_t kMinute = 60'000;

// Entry pool of n1 in arbitrary order; xhttp narrowed to two of them, tuic to an address the
// pool does not hold, hysteria2 by a block that names another node.
constexpr const char* kPoolConfig = R"({
  "entry_pool": {"n1": ["11.0.0.5", "11.0.0.1", "11.0.0.3", "11.0.0.2"]},
  "xhttp": {"server_node": "n1", "server_pool": ["11.0.0.3", "11.0.0.2"]},
  "node_transports": {"n1": {
    "tuic": {"server_pool": ["11.0.0.9"]},
    "hysteria2": {"server_node": "n2", "server_pool": ["11.0.0.1"]},
    "Shadowsocks": {"server_pool": ["11.0.0.1"]}}},
  "live_routes": [
    {"transport": "xhttp", "server_id": "n1", "ip": "11.0.0.3"},
    {"transport": "tuic", "server_id": "n1", "ip": "11.0.0.1"},
    {"transport": "xhttp", "server_id": "n2", "ip": "11.0.0.5"}]
})";

class PoolsTest : public testing::Test {
 protected:
  void SetUp() override { test::resetRemoteConfig(store); }
  void TearDown() override {
    VirtualClock::flush();
    RemoteConfigService::resetForTesting();
  }
  RemoteConfigService& svc() { return RemoteConfigService::instance(); }
  void trusted(const char* json) { ASSERT_TRUE(svc()._apply(Json::parse(json), true)); }
  void untrusted(const char* json) { ASSERT_TRUE(svc()._apply(Json::parse(json), false)); }

  // Relays list A, B, C; an hour later the gateway still lists all three but the relays have
  // dropped A, so A counts as withdrawn.
  void relaysWithdrawA(bool rotate) {
    const char* gateway =
        rotate ? R"({"entry_rotate": true, "entry_ips": {"n1": ["11.0.0.1", "11.0.0.2", "11.0.0.3"]}})"
               : R"({"entry_ips": {"n1": ["11.0.0.1", "11.0.0.2", "11.0.0.3"]}})";
    trusted(gateway);
    untrusted(R"({"entry_ips": {"n1": ["11.0.0.1", "11.0.0.2", "11.0.0.3"]}})");
    vc.clock.advance(61 * kMinute);
    trusted(gateway);
    untrusted(R"({"entry_ips": {"n1": ["11.0.0.3", "11.0.0.2"]}})");
    ASSERT_TRUE(svc()._untrustedWithdrew("n1", "11.0.0.1", vc.clock.nowMs()));
  }

  ScopedVirtualClock vc;
  MemoryPreferenceStore store;
};

TEST_F(PoolsTest, RotationFollowsTheEntryPoolElseTheSwitch) {
  struct Case {
    const char* config;
    bool n1, n2;
  };
  const Case cases[] = {
      {R"({})", false, false},
      {R"({"entry_rotate": true})", true, true},
      {R"({"entry_rotate": true, "entry_pool": {"n1": ["11.0.0.1"]}})", true, false},
      {R"({"entry_pool": {"n1": ["11.0.0.1"]}})", true, false},
      // Nothing public survives: no pool, so the switch decides.
      {R"({"entry_rotate": true, "entry_pool": {"n1": ["10.0.0.1"]}})", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    SetUp();
    trusted(c.config);
    EXPECT_EQ(svc().entryRotationEnabledFor("n1"), c.n1);
    EXPECT_EQ(svc().entryRotationEnabledFor("n2"), c.n2);
  }
}

TEST_F(PoolsTest, EntryPoolFallbackChainUnderQuarantine) {
  trusted(kPoolConfig);
  struct Case {
    QStringList dead;
    const char* node;
    const char* transport;
    QStringList pool;
  };
  const QStringList all = {"11.0.0.1", "11.0.0.2", "11.0.0.3", "11.0.0.5"};
  const Case cases[] = {
      {{}, "n1", "xhttp", {"11.0.0.2", "11.0.0.3"}},
      {{"11.0.0.2"}, "n1", "xhttp", {"11.0.0.3"}},
      // The narrowed pool is dead: the node's other live addresses take over.
      {{"11.0.0.2", "11.0.0.3"}, "n1", "xhttp", {"11.0.0.1", "11.0.0.5"}},
      // Everything is dead: the narrowed pool is offered as it is.
      {all, "n1", "xhttp", {"11.0.0.2", "11.0.0.3"}},
      {{}, "n1", "", all},
      {{"11.0.0.1"}, "n1", "reality", {"11.0.0.2", "11.0.0.3", "11.0.0.5"}},
      {all, "n1", "reality", all},
      // server_pool outside the node's list, another node's block, a capitalised name: no narrowing.
      {{}, "n1", "tuic", all},
      {{}, "n1", "hysteria2", all},
      {{}, "n1", "shadowsocks", all},
      {{}, "n2", "xhttp", {}},
      {{}, "", "xhttp", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.node << "/" << c.transport << " dead "
                                    << c.dead.join(",").toStdString());
    svc()._entryDeadUntil = {};
    for (const QString& a : c.dead) svc().noteEntryDead(a);
    EXPECT_EQ(svc().endpointPoolFor(c.node, c.transport), c.pool);
  }
}

TEST_F(PoolsTest, QuarantineEndsAfterHalfAnHour) {
  trusted(kPoolConfig);
  svc().noteEntryDead(" 11.0.0.2 ");
  EXPECT_EQ(svc().endpointPoolFor("n1", "xhttp"), QStringList{"11.0.0.3"});
  vc.clock.advance(30 * kMinute - 1);
  EXPECT_EQ(svc().endpointPoolFor("n1", "xhttp"), QStringList{"11.0.0.3"});
  vc.clock.advance(1);
  EXPECT_EQ(svc().endpointPoolFor("n1", "xhttp"), (QStringList{"11.0.0.2", "11.0.0.3"}));
}

TEST_F(PoolsTest, OrderUsesTheDeviceKeyAndProvenRoutes) {
  trusted(kPoolConfig);
  auto& s = svc();
  EXPECT_EQ(s.provenIpsFor("n1", "xhttp"), QStringList{"11.0.0.3"});
  EXPECT_EQ(s.provenIpsFor("n1", "tuic"), QStringList{"11.0.0.1"});
  EXPECT_TRUE(s.provenIpsFor("n1", "reality").isEmpty());

  const QStringList pool = s.endpointPoolFor("n1", "tuic");
  EXPECT_EQ(s.endpointOrder("n1", "tuic", "dev-a"), endpointOrderFor("dev-a", "tuic", pool, {"11.0.0.1"}));
  EXPECT_EQ(s.pickEndpoint("n1", "tuic", "11.0.0.5", "dev-a"),
            s.endpointOrder("n1", "tuic", "dev-a").first());

  // Without a key of its own the device is placed by its install key.
  EXPECT_EQ(s.assignmentKey(""), "");
  s.adoptInstallKey("install-1");
  EXPECT_EQ(s.assignmentKey(""), "install-1");
  EXPECT_EQ(s.assignmentKey("dev-a"), "dev-a");
  EXPECT_EQ(s.endpointOrder("n1", "tuic", ""), endpointOrderFor("install-1", "tuic", pool, {"11.0.0.1"}));

  EXPECT_TRUE(s.endpointOrder("n2", "tuic", "dev-a").isEmpty());
}

TEST_F(PoolsTest, NodeOutsideTheEntryPoolKeepsItsCurrentAddress) {
  trusted(kPoolConfig);
  EXPECT_FALSE(svc().entryRotationEnabledFor("n2"));
  EXPECT_TRUE(svc().endpointPoolFor("n2", "xhttp").isEmpty());
  EXPECT_EQ(svc().pickEndpoint("n2", "xhttp", "12.0.0.1", "dev"), QString("12.0.0.1"));
  EXPECT_EQ(svc().pickEndpoint("n2", "xhttp", "", "dev"), std::nullopt);
}

TEST_F(PoolsTest, RotationWithoutPoolUsesFreshSightingsThenTheTrustedList) {
  auto& s = svc();
  const std::int64_t t0 = vc.clock.nowMs();
  // A sighting restored from the last run, 50 minutes old.
  s.restoreEntrySeen(QString(R"({"n1": {"11.0.0.7": %1}})").arg(t0 - 50 * kMinute));
  trusted(R"({"entry_rotate": true, "entry_ips": {"n1": ["11.0.0.2", "11.0.0.1", "10.0.0.1"]}})");
  // A relay narrows the working list, briefly: no withdrawal yet.
  untrusted(R"({"entry_ips": {"n1": ["11.0.0.2"]}})");
  ASSERT_EQ(s.entryIpsFor("n1"), QStringList{"11.0.0.2"});

  EXPECT_EQ(s.endpointPoolFor("n1", "xhttp"), (QStringList{"11.0.0.1", "11.0.0.2", "11.0.0.7"}));
  EXPECT_EQ(s.endpointPoolFor("n1", "reality"),
            (QStringList{"10.0.0.1", "11.0.0.1", "11.0.0.2", "11.0.0.7"}));

  vc.clock.advance(15 * kMinute);  // the restored sighting is now older than an hour
  EXPECT_EQ(s.endpointPoolFor("n1", "xhttp"), (QStringList{"11.0.0.1", "11.0.0.2"}));

  vc.clock.advance(50 * kMinute);  // every sighting is stale: the gateway's list, not the relay's
  EXPECT_EQ(s.endpointPoolFor("n1", "xhttp"), (QStringList{"11.0.0.1", "11.0.0.2"}));
  EXPECT_TRUE(s.endpointPoolFor("n9", "xhttp").isEmpty());
}

TEST_F(PoolsTest, RotationWithoutAnyConfigurationUsesTheBuiltinTable) {
  trusted(R"({"entry_rotate": true})");
  const auto builtin = builtinEntryIpsFor("hk-1");
  ASSERT_TRUE(builtin);
  EXPECT_EQ(svc().endpointPoolFor("hk-1", "xhttp"), sortedEntryPool(*builtin));
}

TEST_F(PoolsTest, RotationWithoutPoolSkipsWithdrawnAddressesUnlessAllAreWithdrawn) {
  relaysWithdrawA(true);
  EXPECT_EQ(svc().endpointPoolFor("n1", "xhttp"), (QStringList{"11.0.0.2", "11.0.0.3"}));

  vc.clock.advance(61 * kMinute);
  trusted(R"({"entry_rotate": true, "entry_ips": {"n1": ["11.0.0.1", "11.0.0.2", "11.0.0.3"]}})");
  untrusted(R"({"entry_ips": {}})");
  // Relays dropped all three: the held addresses stay in use rather than none.
  EXPECT_EQ(svc().endpointPoolFor("n1", "xhttp"), (QStringList{"11.0.0.1", "11.0.0.2", "11.0.0.3"}));
}

TEST_F(PoolsTest, WithdrawnPinIsReplacedByAnotherHeldAddress) {
  relaysWithdrawA(false);
  auto& s = svc();
  ASSERT_FALSE(s.entryRotationEnabledFor("n1"));
  const QString replacement = endpointOrderFor("dev", "xhttp", {"11.0.0.2", "11.0.0.3"}, {}).first();

  struct Case {
    const char* node;
    const char* current;
    QStringList dead;
    std::optional<QString> picked;
  };
  const Case cases[] = {
      {"n1", "11.0.0.1", {}, replacement},
      {"n1", "11.0.0.1", {"11.0.0.2"}, QString("11.0.0.3")},
      // Every replacement is quarantined: stay on the current address.
      {"n1", "11.0.0.1", {"11.0.0.2", "11.0.0.3"}, QString("11.0.0.1")},
      {"n1", "11.0.0.2", {}, QString("11.0.0.2")},  // still listed by relays
      {"n1", "11.0.0.9", {}, QString("11.0.0.9")},  // never held for the node
      {"", "11.0.0.1", {}, QString("11.0.0.1")},
      {"n1", "", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.node << " " << c.current);
    s._entryDeadUntil = {};
    for (const QString& a : c.dead) s.noteEntryDead(a);
    EXPECT_EQ(s.pickEndpoint(c.node, "xhttp", c.current, "dev"), c.picked);
  }

  // The install key places the device when the caller has no key.
  s._entryDeadUntil = {};
  s.adoptInstallKey("install-7");
  EXPECT_EQ(s.pickEndpoint("n1", "tuic", "11.0.0.1", ""),
            endpointOrderFor("install-7", "tuic", {"11.0.0.2", "11.0.0.3"}, {}).first());
}

TEST_F(PoolsTest, WithdrawnPinNeedsAnHourOfRelaySightingsAndNoEntryPool) {
  auto& s = svc();
  trusted(R"({"entry_ips": {"n1": ["11.0.0.1", "11.0.0.2"]}})");
  untrusted(R"({"entry_ips": {"n1": ["11.0.0.1", "11.0.0.2"]}})");
  vc.clock.advance(59 * kMinute);
  untrusted(R"({"entry_ips": {"n1": ["11.0.0.2"]}})");
  EXPECT_EQ(s.pickEndpoint("n1", "xhttp", "11.0.0.1", "dev"), QString("11.0.0.1"));

  vc.clock.advance(2 * kMinute);
  untrusted(R"({"entry_ips": {"n1": ["11.0.0.2"]}})");
  trusted(R"({"entry_ips": {"n1": ["11.0.0.1", "11.0.0.2"]}})");
  EXPECT_EQ(s.pickEndpoint("n1", "xhttp", "11.0.0.1", "dev"), QString("11.0.0.2"));

  // An entry pool for another node switches the pin replacement off.
  trusted(R"({"entry_ips": {"n1": ["11.0.0.1", "11.0.0.2"]}, "entry_pool": {"n2": ["11.0.0.8"]}})");
  EXPECT_TRUE(s._withdrawnPinPoolFor("n1", "xhttp", "11.0.0.1").isEmpty());
  EXPECT_EQ(s.pickEndpoint("n1", "xhttp", "11.0.0.1", "dev"), QString("11.0.0.1"));
}

TEST_F(PoolsTest, ServedAsSpareOnlyWhileAnEntryPoolExists) {
  auto& s = svc();
  trusted(R"({"entry_ips": {"n1": ["11.0.0.1"]}})");
  EXPECT_FALSE(s.servedAsSpare("n1", "11.0.0.9"));

  trusted(R"({"entry_pool": {"n1": ["11.0.0.1", "11.0.0.2"]}})");
  EXPECT_FALSE(s.servedAsSpare("n1", "11.0.0.2"));
  EXPECT_TRUE(s.servedAsSpare("n1", "11.0.0.9"));
  EXPECT_TRUE(s.servedAsSpare("n2", "11.0.0.1"));

  // The pool list stays, but without an entry_pool in the last configuration nothing is spare.
  trusted(R"({"entry_ips": {"n1": ["11.0.0.1"]}})");
  ASSERT_FALSE(s.entryPool.empty());
  EXPECT_FALSE(s.servedAsSpare("n1", "11.0.0.9"));
}

// Configurations arrive from outside: mangled pool blocks must not crash any lookup.
TEST_F(PoolsTest, MangledConfigurationsDoNotCrashLookups) {
  const std::string base = std::string(kPoolConfig).substr(0, std::string(kPoolConfig).size() - 2) +
                           R"(, "entry_rotate": true, "entry_ips": {"n1": ["11.0.0.1", "10.0.0.1"]}})";
  std::mt19937 rng(1234);
  int applied = 0;
  for (int i = 0; i < 2000; ++i) {
    std::string text = base;
    const int edits = 1 + static_cast<int>(rng() % 6);
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0:
          text[at] = static_cast<char>(rng() % 256);
          break;
        case 1:
          text.erase(at, 1 + rng() % 8);
          break;
        default:
          text.resize(at);
          break;
      }
    }
    const Json doc = Json::parse(text, nullptr, false);
    if (doc.is_discarded()) continue;
    ++applied;
    svc()._apply(doc, rng() % 2 == 0);
    for (const char* node : {"n1", "n2", ""})
      for (const char* t : {"xhttp", "tuic", "reality", ""}) {
        const QStringList pool = svc().endpointPoolFor(node, t);
        const std::set<QString> unique(pool.begin(), pool.end());
        EXPECT_EQ(unique.size(), static_cast<std::size_t>(pool.size()));
        svc().pickEndpoint(node, t, "11.0.0.1", "dev");
      }
  }
  EXPECT_GT(applied, 0);
}

}  // namespace
}  // namespace zorv
