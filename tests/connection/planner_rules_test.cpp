/*
 * Runs the planner's link resolver end to end over a table of scenarios and checks what it dials,
 * builds and logs. Each row loads the shared base config, an optional overlay and its own
 * preparation, then resolves "hk-1". It then checks the dialed transport, the fragments the link
 * must contain, the log lines that must appear, and that no log line carries the test credential.
 * Fixture state is rebuilt for every row, so each row starts fresh.
 */
#include <gtest/gtest.h>

#include "app/connection/planner/link_resolver.h"
#include "support/planner_rules.h"
#include "support/qt_printers.h"

namespace zorv {
namespace {

// The chain-walk rows step through this chain order: reality, cdn, hysteria2, shadowsocks. hk-1
// has two entry IPs and mr-1 has one.
const char* kBase = R"({
  "servers": [{"id": "hk-1", "city": "Hong Kong"}, {"id": "mr-1", "city": "Marseille"}],
  "entry_ips": {"hk-1": ["45.76.1.1", "45.76.1.2"], "mr-1": ["95.179.1.1"]},
  "transport_chain": ["reality", "cdn", "hysteria2", "shadowsocks"]
})";

// Auto CDN mode with one front. The first row's expected link shows the resolver replacing the
// fallback link's address, host, path and UUID.
const char* kCdn = R"({"cdn_mode": "auto",
  "cdn_fallback_link": "vless://11111111-2222-3333-4444-555555555555@104.16.1.1:443?type=ws&path=%2Fzorv#cdn",
  "cdn_fronts": [{"hostname": "a.cdn.zorv.example", "connect_ips": ["104.16.0.1"]}]})";

// The link resolver driven by the planner's own lead, chain and CDN rules.
class PlannerWithRealRules : public test::PlannerRulesTest {
 public:
  // Advances virtual time in 10 ms steps until the run finishes or 60 s of virtual time pass, so
  // timers inside resolution fire without real waiting. The run must not end in error, and
  // whatever value it holds is returned.
  std::optional<QString> resolve(const QString& nodeId) {
    const std::int64_t start = vc.clock.monotonicMs();
    auto run = test::start(_resolveLink(nodeId));
    VirtualClock::flush();
    while (!run->done && vc.clock.monotonicMs() - start < 60'000) vc.clock.advance(10);
    EXPECT_FALSE(run->error);
    return run->value;
  }
};

TEST_F(PlannerWithRealRules, ResolutionPaths) {
  struct Row {
    const char* what;
    const char* json;
    std::function<void(PlannerWithRealRules&)> prepare;
    QString transport;
    QStringList parts;  // of the link
    QStringList lines;
  };
  // Benches all three entry IPs from kBase, the preparation that the chain-walk rows share.
  const auto benchAll = [](PlannerWithRealRules& t) { t.bench({"45.76.1.1", "45.76.1.2", "95.179.1.1"}); };
  const Row rows[] = {
      {"own lead cdn",
       kCdn,
       [](PlannerWithRealRules& t) {
         // A transport that carried traffic one second ago becomes the lead, so the CDN front is
         // dialed. The link takes the front's connect IP and hostname, and the path is extended.
         failureMemory()._lastGoodTransport = "cdn";
         failureMemory()._lastGoodTransportAt = t.now() - 1000;
       },
       "",
       {"@104.16.0.1:443", "sni=a.cdn.zorv.example", "path=%2Fzorv%2Fpremium%2Fhk", test::kTestUuid},
       {"lead: cdn — it carried real bulk here recently (host=a.cdn.zorv.example)"}},
      {"server lead",
       R"({"live_routes": [{"transport": "tuic", "server_id": "hk-1", "ip": "45.76.1.2"},
                           {"transport": "shadowsocks", "server_id": "hk-1", "ip": "45.76.1.1"}]})",
       [](PlannerWithRealRules&) {},
       "shadowsocks",
       {"base-hk-1"},
       {"lead skipped tuic@45.76.1.2: not in this country's chain", "lead: shadowsocks on 45.76.1.1"}},
      {"chain walk past cdn and hysteria2 without endpoints",
       nullptr,
       benchAll,
       "shadowsocks",
       {"base-hk-1"},
       {"chain: shadowsocks selected"}},
      {"chain walk to cdn",
       kCdn,
       benchAll,
       "",
       {"sni=a.cdn.zorv.example"},
       {"chain: cdn selected (host=a.cdn.zorv.example)"}},
      {"narrow probe on the skipped reality",
       nullptr,
       [](PlannerWithRealRules& t) {
         t.bench({"45.76.1.1", "45.76.1.2", "95.179.1.1"});
         // Only reality reports ready, so shadowsocks is passed over as not ready and reality is
         // tried as a narrow probe.
         t.rec.readySet = {"reality"};
       },
       "reality",
       {"base-hk-1"},
       {"chain: shadowsocks not ready yet — this credential has not reached that inbound.",
        "chain: probing reality"}},
      {"exhaustion without a credential",
       nullptr,
       [](PlannerWithRealRules& t) {
         t.bench({"45.76.1.1", "45.76.1.2", "95.179.1.1"});
         // Without a device UUID, shadowsocks is skipped and the chain runs out. The link still
         // names the first entry IP on port 443.
         t.rec.deviceUuid.clear();
       },
       "",
       {"@45.76.1.1:443"},
       {"chain: shadowsocks unavailable — no device credential yet (first launch); skipping",
        "chain: EXHAUSTED — no transport available"}},
  };
  for (const Row& r : rows) {
    SetUp();
    apply(kBase);
    if (r.json) apply(r.json);
    r.prepare(*this);
    const QString link = resolve("hk-1").value_or("<none>");
    EXPECT_EQ(dialState()._dialedTransport, r.transport) << r.what;
    for (const QString& part : r.parts)
      EXPECT_TRUE(link.contains(part)) << r.what << ": " << link.toStdString();
    for (const QString& line : r.lines) EXPECT_TRUE(rec.logged(line)) << r.what << ": " << line.toStdString();
    for (const QString& line : rec.lines) EXPECT_FALSE(line.contains(test::kTestUuid)) << r.what;
    TearDown();
  }
}

}  // namespace
}  // namespace zorv
