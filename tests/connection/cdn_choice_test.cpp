/*
 * Exercises the CDN link chooser on the planner-rules fixture. fronts() applies a config with CDN
 * mode auto, the base link and a front list. Each _pickCdnLink call then records the chosen host
 * and its host|address endpoint in the dial state, which host() and endpoint() read back. The
 * tests cover the weighted round order of fronts, strict versus lenient handling of endpoints
 * benched in the failure memory, the region path rewrite, credential insertion, group-member links
 * that leave the dial fields alone, the group ownership rules and randomly mangled links.
 * GroupTrace is reset on both sides of each test so a recorded group cannot leak into the next
 * one.
 */
#include <gtest/gtest.h>

#include <random>

#include "app/connection/planner/cdn_choice.h"
#include "app/engine/group_trace.h"
#include "support/planner_rules.h"
#include "support/qt_printers.h"

namespace zorv {
namespace {

// Base link whose path is /zorv, written with a lower-case escape; with no fronts, a pick returns
// it exactly as written.
const QString kCdnBase =
    "vless://11111111-2222-3333-4444-555555555555@cdn.zorv.example:443?security=tls&type=ws&path=%2fzorv#cdn";

class CdnChoiceTest : public test::PlannerRulesTest {
 public:
  void SetUp() override {
    PlannerRulesTest::SetUp();
    GroupTrace::resetForTesting();
  }
  void TearDown() override {
    GroupTrace::resetForTesting();
    PlannerRulesTest::TearDown();
  }
  // The front list text is spliced into the JSON verbatim as the value of cdn_fronts, so callers
  // pass a JSON array.
  void fronts(const char* frontsJson) {
    apply((QStringLiteral(R"({"cdn_mode": "auto", "cdn_fallback_link": ")") + kCdnBase +
           QStringLiteral(R"(", "cdn_fronts": )") + QString::fromUtf8(frontsJson) + QStringLiteral("}"))
              .toUtf8()
              .constData());
  }
  // Benches the endpoint key, written host|address or host|dns, for 300000 ms (five minutes) past
  // the current virtual time.
  void benchCdn(const QString& key) { failureMemory()._penalizedCdnEndpoints.set(key, now() + 300'000); }
  QString host() const { return dialState()._dialedCdnHost.value_or("<none>"); }
  QString endpoint() const { return dialState()._dialedCdnEndpoint.value_or("<none>"); }
};

// Weights 100 and 300 give A one turn and B three in each round of four. Eight picks are two full
// rounds, so A's two turns land on both of its connect addresses. B has no connect_ips, so it goes
// by DNS and its hostname goes into the link.
TEST_F(CdnChoiceTest, FrontsAreSpreadByWeightInRounds) {
  fronts(R"([{"hostname": "a.cdn.zorv.example", "weight": 100, "connect_ips": ["104.16.0.1", "104.16.0.2"]},
             {"hostname": "b.cdn.zorv.example", "weight": 300}])");
  QStringList hosts;
  QSet<QString> aEndpoints;
  for (int i = 0; i < 8; ++i) {
    const QString link = _pickCdnLink(false);
    hosts << host();
    if (host() == "a.cdn.zorv.example") aEndpoints << endpoint();
    if (host() == "b.cdn.zorv.example") {
      EXPECT_EQ(endpoint(), "b.cdn.zorv.example|dns");
      EXPECT_TRUE(link.contains("@b.cdn.zorv.example:443")) << link.toStdString();
    } else {
      EXPECT_TRUE(endpoint() == "a.cdn.zorv.example|104.16.0.1" ||
                  endpoint() == "a.cdn.zorv.example|104.16.0.2");
    }
  }
  // A random start, then the cycle A, B, B, B.
  const qsizetype a = hosts.indexOf("a.cdn.zorv.example");
  // Wherever the random start falls, the length-four cycle puts A within the first four picks.
  ASSERT_GE(a, 0);
  ASSERT_LT(a, 4);
  EXPECT_EQ(hosts.mid(a, 4), (QStringList{"a.cdn.zorv.example", "b.cdn.zorv.example", "b.cdn.zorv.example",
                                          "b.cdn.zorv.example"}));
  // A's two addresses alternate.
  EXPECT_EQ(aEndpoints, (QSet<QString>{"a.cdn.zorv.example|104.16.0.1", "a.cdn.zorv.example|104.16.0.2"}));
}

// Shares are weight/100 rounded half up and capped at ten, and each share is one turn in the
// round.
TEST_F(CdnChoiceTest, SharesRoundHalvesUpAndAreCappedAtTen) {
  const auto cycle = [this](int picks) {
    QStringList hosts;
    for (int i = 0; i < picks; ++i) {
      _pickCdnLink(false);
      hosts << host().left(1);
    }
    return hosts.join("");
  };
  fronts(
      R"([{"hostname": "x.cdn.zorv.example", "weight": 150}, {"hostname": "y.cdn.zorv.example", "weight": 100}])");
  // 1.5 becomes 2: the list is x, y, x.
  const QString three = cycle(6);
  // Weight 150 gives x two turns and y one, so a round is three picks. Six picks from a random
  // start are one of the three rotations of xyx, each repeated twice.
  EXPECT_TRUE(three == "xyxxyx" || three == "yxxyxx" || three == "xxyxxy") << three.toStdString();

  // SetUp runs again so the second config starts from a fresh planner and trace.
  SetUp();
  fronts(
      R"([{"hostname": "x.cdn.zorv.example", "weight": 1000}, {"hostname": "y.cdn.zorv.example", "weight": 10}])");
  // Weight 1000 is capped at ten turns, and y still gets one turn, so eleven picks cover exactly
  // one round.
  const QString capped = cycle(11);
  EXPECT_EQ(capped.count('y'), 1) << capped.toStdString();
  EXPECT_EQ(capped.count('x'), 10) << capped.toStdString();
}

// A strict pick (true) returns an empty link rather than use a benched endpoint; a lenient pick
// (false) falls back to benched ones.
TEST_F(CdnChoiceTest, StrictRefusesTheBenchLenientFallsBackToIt) {
  fronts(R"([{"hostname": "a.cdn.zorv.example", "connect_ips": ["104.16.0.1", "104.16.0.2"]}])");
  benchCdn("a.cdn.zorv.example|104.16.0.1");
  // One address left: both modes take it.
  EXPECT_FALSE(_pickCdnLink(true).isEmpty());
  EXPECT_EQ(endpoint(), "a.cdn.zorv.example|104.16.0.2");
  benchCdn("a.cdn.zorv.example|104.16.0.2");
  // The sentinel shows that a refused pick leaves the dial host as it was.
  dialState()._dialedCdnHost = "before";
  EXPECT_EQ(_pickCdnLink(true), "");
  EXPECT_EQ(host(), "before");  // a refused pick records nothing
  QSet<QString> seen;
  // With both addresses benched, two lenient picks still visit both of them.
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(_pickCdnLink(false).isEmpty());
    seen << endpoint();
  }
  EXPECT_EQ(seen, (QSet<QString>{"a.cdn.zorv.example|104.16.0.1", "a.cdn.zorv.example|104.16.0.2"}));
  // The bench expires lazily, still holding at its end.
  vc.clock.advance(300'000);
  EXPECT_EQ(_pickCdnLink(true), "");
  // One ms past the bench end, the strict pick succeeds, and the expired entry is gone from the
  // failure memory.
  vc.clock.advance(1);
  EXPECT_FALSE(_pickCdnLink(true).isEmpty());
  EXPECT_TRUE(failureMemory()._penalizedCdnEndpoints.empty());
}

TEST_F(CdnChoiceTest, WithoutFrontsTheBaseLinkGoesByName) {
  // With an empty front list, the base link's own host is used, with the endpoint host|dns.
  fronts("[]");
  EXPECT_EQ(_pickCdnLink(true), kCdnBase);
  EXPECT_EQ(endpoint(), "cdn.zorv.example|dns");
  benchCdn("cdn.zorv.example|dns");
  // The host is cleared first, so the test can see that the refused strict pick records nothing.
  dialState()._dialedCdnHost.reset();
  EXPECT_EQ(_pickCdnLink(true), "");
  EXPECT_EQ(host(), "<none>");
  EXPECT_EQ(_pickCdnLink(false), kCdnBase);
  EXPECT_EQ(host(), "cdn.zorv.example");

  // An invalid base makes every pick empty.
  apply(R"({"cdn_fallback_link": "https://cdn.zorv.example/"})");
  // An https URL is not accepted as a base, so even a lenient pick comes back empty.
  EXPECT_EQ(_pickCdnLink(false), "");
}

// Each row maps a link and a dialed node id to the expected link. Node ids mr-2 and hk give their
// lower-case two-letter prefix, while auto, hkg-1 and HK-1 all give auto. The path must be exactly
// /zorv, in either escaped or plain form, to gain /premium/<region>, and it is rewritten with %2F.
// Any other path, or no path at all, leaves the link unchanged.
TEST(CdnRegionLink, BasePathGetsTheRegion) {
  const QString tail = "&host=h#x";
  struct Row {
    QString link;
    QString node;
    QString out;
  } rows[] = {
      {"vless://u@h:443?path=%2fzorv" + tail, "mr-2", "vless://u@h:443?path=%2Fzorv%2Fpremium%2Fmr" + tail},
      {"vless://u@h:443?path=/zorv" + tail, "hk", "vless://u@h:443?path=%2Fzorv%2Fpremium%2Fhk" + tail},
      {"vless://u@h:443?path=%2Fzorv", "auto", "vless://u@h:443?path=%2Fzorv%2Fpremium%2Fauto"},
      {"vless://u@h:443?path=%2Fzorv", "hkg-1", "vless://u@h:443?path=%2Fzorv%2Fpremium%2Fauto"},
      {"vless://u@h:443?path=%2Fzorv", "HK-1", "vless://u@h:443?path=%2Fzorv%2Fpremium%2Fauto"},
      {"vless://u@h:443?path=%2Fzorv%2Fx" + tail, "ft-1", "vless://u@h:443?path=%2Fzorv%2Fx" + tail},
      {"vless://u@h:443?path=/zorv/x", "ft-1", "vless://u@h:443?path=/zorv/x"},
      {"vless://u@h:443?path=%2Fzorvx", "ft-1", "vless://u@h:443?path=%2Fzorvx"},
      {"vless://u@h:443?type=ws", "ft-1", "vless://u@h:443?type=ws"},
  };
  for (const Row& r : rows) EXPECT_EQ(_regionCdnLink(r.link, r.node), r.out) << r.link.toStdString();
}

// The device UUID goes into the link only when one is set, is well formed and has not been marked
// abandoned. In every other case the link comes back unchanged, and an empty link stays empty.
TEST_F(CdnChoiceTest, CredentialGoesInOnlyWhenUsable) {
  const QString link = "vless://11111111-2222-3333-4444-555555555555@h.zorv.example:443?type=ws#c";
  EXPECT_EQ(_cdnLinkWithDeviceUuid(link), withUuid(link, test::kTestUuid));
  EXPECT_EQ(_cdnLinkWithDeviceUuid(""), "");
  rec.uuidAbandoned = true;
  EXPECT_EQ(_cdnLinkWithDeviceUuid(link), link);
  rec.uuidAbandoned = false;
  rec.deviceUuid = "not-a-uuid";
  EXPECT_EQ(_cdnLinkWithDeviceUuid(link), link);
  rec.deviceUuid.clear();
  EXPECT_EQ(_cdnLinkWithDeviceUuid(link), link);
}

// A group member link takes the region from the dialed node (mr-1 gives mr), the device UUID and
// the front's connect address. It does not write the dialed host or endpoint.
TEST_F(CdnChoiceTest, GroupMemberLeavesTheDialFieldsAlone) {
  fronts(R"([{"hostname": "a.cdn.zorv.example", "connect_ips": ["104.16.0.1"]}])");
  dialState()._dialedNodeId = "mr-1";
  dialState()._dialedCdnHost = "mine";
  dialState()._dialedCdnEndpoint.reset();
  const QString member = _cdnGroupMemberLink();
  EXPECT_TRUE(member.contains("path=%2Fzorv%2Fpremium%2Fmr")) << member.toStdString();
  EXPECT_TRUE(member.contains(test::kTestUuid));
  EXPECT_TRUE(member.contains("@104.16.0.1:"));
  EXPECT_EQ(host(), "mine");
  EXPECT_EQ(endpoint(), "<none>");

  // An invalid base yields no member and still leaves the dial host untouched.
  apply(R"({"cdn_fallback_link": "not a link"})");
  EXPECT_EQ(_cdnGroupMemberLink(), "");
  EXPECT_EQ(host(), "mine");

  // With cdn_mode force there is no group member, even though the base is valid.
  apply(R"({"cdn_fallback_link": "vless://u@cdn.zorv.example:443?path=%2Fzorv", "cdn_mode": "force"})");
  EXPECT_EQ(_cdnGroupMemberLink(), "");
}

// asked counts how often a member callback runs, so the test can check how often the rule consults
// the member across these five calls.
TEST(CdnGroupRules, GroupOwnsChoice) {
  int asked = 0;
  const auto member = [&asked](bool answer) {
    return [&asked, answer] {
      ++asked;
      return answer;
    };
  };
  EXPECT_TRUE(groupOwnsChoice(member(true), {"shadowsocks"}, "shadowsocks", {}));
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(groupOwnsChoice(member(true), {}, "cdn", {}));
  EXPECT_TRUE(groupOwnsChoice(member(false), {"hysteria2"}, "reality", {}));
  EXPECT_TRUE(groupOwnsChoice(member(false), {}, "cdn", {"reality"}));
  EXPECT_FALSE(groupOwnsChoice(member(false), {"reality"}, "reality", {"reality"}));
  // The member is asked last: asking moves the front rotator.
  EXPECT_EQ(asked, 2);
  // A trace that holds cdn beside another transport adds ambiguity for cdn; a trace of cdn alone
  // does not.
  EXPECT_TRUE(traceAddsAmbiguity({"cdn", "reality"}, "cdn"));
  EXPECT_FALSE(traceAddsAmbiguity({"cdn"}, "cdn"));
}

TEST_F(CdnChoiceTest, CrossTransportGroup) {
  // With both failover flags on and the fixture's default credential, the cross-transport group is
  // active.
  apply(R"({"ne_health_failover": true, "ne_failover_transports": true})");
  // Shadowsocks joins the group beside REALITY.
  EXPECT_TRUE(_crossTransportGroupActive());
  // A pinned dial turns the group off, whatever else holds.
  dialState()._dialPinned = true;
  EXPECT_FALSE(_crossTransportGroupActive());
  dialState()._dialPinned = false;
  // Without a credential only the trace or a CDN member can hand the choice to the group.
  rec.deviceUuid.clear();
  EXPECT_FALSE(_crossTransportGroupActive());
  OrderedMap<QString, int> counts;
  counts.set("reality", 1);
  counts.set("cdn", 1);
  GroupTrace::record(counts);
  EXPECT_TRUE(_crossTransportGroupActive());
  GroupTrace::resetForTesting();
  // With no credential and a cleared trace, configuring a CDN front is enough to make the group
  // active again.
  fronts(R"([{"hostname": "a.cdn.zorv.example"}])");
  apply(R"({"ne_health_failover": true, "ne_failover_transports": true})");
  EXPECT_TRUE(_crossTransportGroupActive());
  // Turning ne_failover_transports off disables the group even with a front configured.
  apply(R"({"ne_failover_transports": false})");
  EXPECT_FALSE(_crossTransportGroupActive());
}

// A seeded fuzz test, reproducible across runs. It cuts one of three seed links at a random
// length, then inserts up to seven characters drawn from an alphabet of link syntax.
TEST_F(CdnChoiceTest, RandomLinksNeverThrow) {
  std::mt19937 rng(7);
  const QString alphabet = "vless:/@?&=#%2fFzorv0123456789abcdef.-_[]|";
  const QString seeds[] = {kCdnBase, "vless://u@h:443?path=%2fzorv", "vless://@:?path=/zorv"};
  for (int i = 0; i < 400; ++i) {
    QString link = seeds[i % 3].left(static_cast<int>(rng() % (seeds[i % 3].size() + 1)));
    for (int k = 0, n = static_cast<int>(rng() % 8); k < n; ++k)
      link.insert(static_cast<int>(rng() % (link.size() + 1)),
                  alphabet[static_cast<int>(rng() % alphabet.size())]);
    EXPECT_NO_THROW(_regionCdnLink(link, "mr-1"));
    EXPECT_NO_THROW(_cdnLinkWithDeviceUuid(link));
    // The mangled link is written straight into config(), so _pickCdnLink reads it as the base in
    // both strict and lenient modes.
    config().cdnFallbackLink = link;
    EXPECT_NO_THROW(_pickCdnLink(i % 2 == 0));
  }
  // A link with no query string comes back from the region rewrite unchanged.
  EXPECT_EQ(_regionCdnLink("vless://broken", "mr-1"), "vless://broken");
}

}  // namespace
}  // namespace zorv
