/*
 * Drives PollingNetworkMonitor against a scripted interface lister on a virtual clock, and checks
 * the free functions that build the foreign-tunnel and IPv6 notes. The lister is scripted before
 * the monitor is built because the test expects one seed listing to be taken as soon as the
 * monitor exists. The polling test steps the clock to one millisecond before and then exactly onto
 * each 5-second mark. At each mark it counts listings and onNetworkChange emissions for the
 * scripted listing. The other tests call the static digest and address helpers directly, compare
 * note strings case by case, and feed random text to the note builders.
 */
#include "app/connection/network_monitor.h"
#include "platform/core/virtual_clock.h"

#include "support/scripted_interface_lister.h"

#include <gtest/gtest.h>

#include <random>

namespace zorv {
namespace {

using test::ScriptedInterfaceLister;

// Fields go in the order name, loopback flag, addresses; loopback defaults to false, so only rows
// that pass true are loopback.
NetworkInterfaceEntry iface(const QString& name, QStringList addresses, bool loopback = false) {
  return {name, loopback, std::move(addresses)};
}

const QList<NetworkInterfaceEntry> kBase = {
    iface(QStringLiteral("lo0"), {QStringLiteral("127.0.0.1"), QStringLiteral("::1")}, true),
    iface(QStringLiteral("en0"), {QStringLiteral("192.168.1.20"), QStringLiteral("fe80::1%en0")}),
};

// Each test gets a fresh virtual clock and lister. Listings made by a monitor inside the test are
// counted by this lister.
class NetworkMonitorTest : public testing::Test {
 protected:
  ScopedVirtualClock vclock;
  ScriptedInterfaceLister lister;
};

TEST_F(NetworkMonitorTest, ScriptedListingsAndTheEventsTheyGive) {
  // Appends entries to a copy of kBase, so a step's listing differs from the baseline only by what
  // it adds.
  auto with = [](QList<NetworkInterfaceEntry> extra) {
    QList<NetworkInterfaceEntry> l = kBase;
    l += extra;
    return l;
  };
  QList<NetworkInterfaceEntry> en0TwoAddresses = kBase;
  // Index 1 is en0 in kBase; the extra routable address is a change the digest must notice.
  en0TwoAddresses[1].addresses << QStringLiteral("192.168.1.21");

  // Steps run in order and build on each other: a poll's event count depends on the digest kept
  // from the last successful poll. Step 4 adds .21 and gives 1 event. Step 5 repeats it and gives
  // 0. Step 6 fails and keeps the .21 digest, so it also gives 0. Step 7 lists kBase again and
  // gives 1, because kBase now differs from the kept digest.
  const struct {
    const char* what;
    QList<NetworkInterfaceEntry> listing;
    // When true, only the listing of this step's poll fails.
    bool fail;
    // Number of onNetworkChange emissions expected from this step's single poll.
    int events;
  } steps[] = {
      {"our utun comes up", with({iface(QStringLiteral("utun4"), {QStringLiteral("172.19.0.1")})}), false, 0},
      {"a ppp link is ignored", with({iface(QStringLiteral("ppp0"), {QStringLiteral("10.64.0.2")})}), false,
       0},
      {"loopback and link-local change nothing",
       with({iface(QStringLiteral("lo1"), {QStringLiteral("127.0.0.2")}, true),
             iface(QStringLiteral("en5"), {QStringLiteral("169.254.3.4"), QStringLiteral("fe90::2")})}),
       false, 0},
      {"a new address on en0", en0TwoAddresses, false, 1},
      {"the same again", en0TwoAddresses, false, 0},
      {"a failed listing keeps the digest", kBase, true, 0},
      {"after the failure the change shows", kBase, false, 1},
      {"docker0 counts as physical", with({iface(QStringLiteral("docker0"), {QStringLiteral("172.17.0.1")})}),
       false, 1},
  };

  // Must be set before construction, since the seed listing is read right away.
  lister.setInterfaces(kBase);
  PollingNetworkMonitor monitor;
  int events = 0;
  QObject::connect(&monitor, &NetworkMonitor::onNetworkChange, [&] { ++events; });
  EXPECT_EQ(lister.listings(), 1) << "the seed is taken at once";
  EXPECT_EQ(events, 0) << "the seed never announces";

  // Running count of expected listings, starting at 1 for the seed.
  int listings = 1;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    lister.setInterfaces(step.listing);
    if (step.fail) lister.failNext();
    // Reset each step so the check below sees only this poll's emissions.
    events = 0;
    // 4'999 plus 1 adds up to 5'000 per step, so every poll lands exactly on its mark and the next
    // step starts aligned.
    vclock.clock.advance(4'999);
    EXPECT_EQ(lister.listings(), listings) << "nothing before the 5 s mark";
    vclock.clock.advance(1);
    EXPECT_EQ(lister.listings(), ++listings);
    EXPECT_EQ(events, step.events);
  }

  // Without dispose, 60 s of clock would bring 12 more polls.
  monitor.dispose();
  vclock.clock.advance(60'000);
  EXPECT_EQ(lister.listings(), listings) << "no listing after dispose";
}

// The digest keeps only plain routable addresses, sorted by name=address, so en0 comes before en1
// although en1 is listed first. It drops loopback, fe80 and 169.254 link-local, and names like
// UTUN3, ppp0 and ipsec1. The address lists still put ppp0 and ipsec1 under physical, and they
// keep UTUN3 with its own case under tunnelLike.
TEST_F(NetworkMonitorTest, DigestAndAddressLists) {
  lister.setInterfaces({
      iface(QStringLiteral("lo0"), {QStringLiteral("127.0.0.1")}, true),
      iface(QStringLiteral("en1"), {QStringLiteral("10.0.0.9")}),
      iface(QStringLiteral("en0"), {QStringLiteral("192.168.1.20"), QStringLiteral("2001:db8::5"),
                                    QStringLiteral("fe80::1%en0"), QStringLiteral("169.254.9.9")}),
      iface(QStringLiteral("UTUN3"), {QStringLiteral("172.19.0.1")}),
      iface(QStringLiteral("ppp0"), {QStringLiteral("10.64.0.2")}),
      iface(QStringLiteral("ipsec1"), {QStringLiteral("10.65.0.2")}),
  });
  EXPECT_EQ(PollingNetworkMonitor::currentDigest(),
            QStringLiteral("en0=192.168.1.20,en0=2001:db8::5,en1=10.0.0.9"));
  const InterfaceAddresses a = PollingNetworkMonitor::currentAddresses();
  EXPECT_EQ(a.physical, (QStringList{"en0=192.168.1.20", "en0=2001:db8::5", "en1=10.0.0.9",
                                     "ipsec1=10.65.0.2", "ppp0=10.64.0.2"}));
  EXPECT_EQ(a.tunnelLike, QStringList{"UTUN3=172.19.0.1"});

  // Called directly, a failed listing surfaces as an exception. The monitor, by contrast, survives
  // a failed poll and keeps its old digest.
  lister.failNext();
  EXPECT_ANY_THROW(PollingNetworkMonitor::currentDigest());
}

TEST(NetworkNotes, ForeignTunnelNote) {
  const QString downOne = QStringLiteral(
      "route: a tunnel interface that is not ours is up before we dial — utun5 (an address this app does not "
      "write) is carrying routable addresses while our tunnel is down. Whether it owns the default route is "
      "not "
      "read here; if it does, our tunnel can report \"connected\" and carry nothing, and the failure will "
      "look "
      "like ours. Worth disconnecting before judging a dial.");
  const struct {
    const char* what;
    bool up;
    QStringList entries;
    // nullopt means no note is expected for the case.
    std::optional<QString> note;
  } cases[] = {
      {"nothing", false, {}, std::nullopt},
      {"down, only our own address", false, {"utun3=172.19.0.1"}, std::nullopt},
      {"down, our own addresses only", false, {"utun3=172.19.0.1", "utun3=fdfe:dcba:9876::1"}, std::nullopt},
      {"down, a foreign address", false, {"utun5=10.8.0.2"}, downOne},
      {"down, ours mixed with a foreign one", false, {"utun5=172.19.0.1", "utun5=10.8.0.2"}, downOne},
      {"down, a name without an address",
       false,
       {"utun5"},
       QStringLiteral(
           "route: a tunnel interface that is not ours is up before we dial — utun5 (an address this "
           "app does not write) is carrying routable addresses while our tunnel is down. Whether it "
           "owns the default route is not read here; if it does, our tunnel can report \"connected\" "
           "and carry nothing, and the failure will look like ours. Worth disconnecting before judging "
           "a dial.")},
      {"down, two names",
       false,
       {"wg0=10.9.0.1", "utun3=172.19.0.1"},
       QStringLiteral(
           "route: a tunnel interface that is not ours is up before we dial — utun3 (an address this "
           "app writes itself), wg0 (an address this app does not write) are carrying routable "
           "addresses while our tunnel is down. Whether it owns the default route is not read here; if "
           "it does, our tunnel can report \"connected\" and carry nothing, and the failure will look "
           "like ours. Worth disconnecting before judging a dial.")},
      {"up, one name", true, {"utun3=172.19.0.1"}, std::nullopt},
      {"up, two names sorted",
       true,
       {"wg0=10.9.0.1", "utun3=26.26.26.1"},
       QStringLiteral(
           "route: 2 tunnel interfaces are up at once (utun3 (an address this app writes itself), wg0 "
           "(an address this app does not write)) — one of them is not ours. The system, not this app, "
           "decides which owns the default route, so a dial that fails now proves nothing about our "
           "transports.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(foreignTunnelNote(c.up, c.entries), c.note);
  }
}

TEST(NetworkNotes, Ipv6EscapeNote) {
  // Fills the comma-joined list of global addresses into the fixed note text.
  auto note = [](const QString& list) {
    return QStringLiteral(
               "ipv6: this network gives the device a global IPv6 address (%1) and our tunnel carries none, "
               "so an "
               "IPv6 LITERAL leaves over the real address. Names are usually not affected: DNS through the "
               "tunnel "
               "is answered v4-only, so a NAME does not resolve to IPv6 — except for an app running its own "
               "DoT/DoH, which only port 53 is intercepted against.")
        .arg(list);
  };
  // Only a first group inside 2000::/3 counts as global. 3fff passes and 4000 does not; fe80,
  // fd00, ::1 and a non-hexadecimal group give no note. No note is given at all when the tunnel
  // carries IPv6, and at most the first three global entries are named.
  const struct {
    const char* what;
    QStringList physical;
    bool tunnelV6;
    std::optional<QString> note;
  } cases[] = {
      {"global", {"en0=192.168.1.2", "en0=2001:db8::1"}, false, note("en0=2001:db8::1")},
      {"the tunnel carries IPv6", {"en0=2001:db8::1"}, true, std::nullopt},
      {"link-local and unique-local", {"en0=fe80::1", "en0=fd00::1"}, false, std::nullopt},
      {"upper bound of 2000::/3", {"en0=3fff::1", "en0=4000::1"}, false, note("en0=3fff::1")},
      {"first group not hexadecimal", {"en0=zz01::1", "en0=::1"}, false, std::nullopt},
      {"at most three named",
       {"a=2001::1", "b=2001::2", "c=2001::3", "d=2001::4"},
       false,
       note("a=2001::1, b=2001::2, c=2001::3")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ipv6EscapeNote(c.physical, c.tunnelV6), c.note);
  }
}

// Interface names and addresses are the system's text: odd shapes must not crash the notes.
TEST(NetworkNotes, RandomEntriesDoNotCrash) {
  // A fixed seed makes any crash reproducible. The alphabet holds the separators =, :, % and . so
  // random strings reach the parsing branches.
  std::mt19937 rng(7);
  const QString alphabet = QStringLiteral("=:%.0123456789abcdefutnwgz ");
  for (int i = 0; i < 2000; ++i) {
    QStringList entries;
    // Up to 3 entries, each up to 19 characters; zero entries and empty entries both occur.
    for (int n = rng() % 4; n > 0; --n) {
      QString e;
      for (int k = rng() % 20; k > 0; --k) e += alphabet[rng() % alphabet.size()];
      entries << e;
    }
    (void)foreignTunnelNote(rng() % 2, entries);
    (void)ipv6EscapeNote(entries, rng() % 2);
  }
  // The only claim is that no call above crashed or threw.
  SUCCEED();
}

}  // namespace
}  // namespace zorv
