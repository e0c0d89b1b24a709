/*
 * Tests the UDP path probe at three levels: the STUN wire helpers that build binding requests and
 * parse responses, the report text that UdpProbeResult::describe chooses from a result's counts,
 * and full probe runs against local fake STUN servers. The fixture installs a scripted resolver
 * and a counting socket factory, and it maps the two public STUN addresses onto loopback fake
 * servers. Coroutines are driven by pumping the event loop while stepping a virtual clock.
 * Per-dial, path and meter state and the collaborator hooks are reset around each test, and socket
 * tests end by checking that every socket created was closed.
 */
#include "app/config/remote_config_service.h"
#include "app/connection/planner/planner_state.h"
#include "app/connection/probe_meter.h"
#include "app/connection/route_checks.h"
#include "app/connection/tunnel_probe.h"
#include "app/connection/udp_path_probe.h"
#include "platform/core/async.h"
#include "platform/core/preference_store.h"
#include "platform/core/sockets.h"
#include "platform/core/virtual_clock.h"
#include "support/backend_mapping.h"
#include "support/fake_stun_server.h"
#include "support/net_test_util.h"
#include "support/remote_config_reset.h"

#include <gtest/gtest.h>

#include <random>

namespace zorv {
namespace {

using test::FakeStunServer;
using test::pumpUntil;

// The STUN names as public addresses (mapped onto the fake servers), or scripted answers.
class ScriptedResolver : public HostResolver {
 public:
  // Scripted lookups, keyed by host name and checked before the network policy is asked; removing
  // an entry sends that name to networkPolicy().resolve, which in these tests ends as a lookup
  // failure.
  QMap<QString, QList<QHostAddress>> answers;
  // Names listed here get a lookup that never completes, so a test can hold the probe at the
  // lookup step.
  QSet<QString> silent;
  int lookups = 0;
  QCoro::Task<QList<QHostAddress>> lookup(QString host) override {
    ++lookups;
    if (silent.contains(host)) {
      // Nothing ever completes this Deferred, so awaiting it suspends the coroutine for good.
      Deferred<QList<QHostAddress>> never;
      co_return co_await never;
    }
    if (answers.contains(host)) co_return answers.value(host);
    co_return co_await networkPolicy().resolve(host);
  }
};

// The real sockets, counted: every socket made must be closed.
class CountingSocket : public UdpSocket {
 public:
  // Wraps a real socket and re-emits its signals, so the probe still sees real datagrams; closes
  // are counted into the factory's shared counter, and failBind makes binding throw a Connect
  // NetError instead.
  CountingSocket(std::unique_ptr<UdpSocket> inner, int* closed, bool failBind)
      : _inner(std::move(inner)), _closed(closed), _failBind(failBind) {
    connect(_inner.get(), &UdpSocket::datagramReceived, this, &UdpSocket::datagramReceived);
    connect(_inner.get(), &UdpSocket::failed, this, &UdpSocket::failed);
  }
  void bindAnyIpv4() override {
    if (_failBind) throw NetError(NetErrorKind::Connect, QStringLiteral("no socket for you"));
    _inner->bindAnyIpv4();
  }
  qint64 sendTo(const QByteArray& d, const QHostAddress& a, quint16 p) override {
    return _inner->sendTo(d, a, p);
  }
  void close() override {
    // The flag makes each socket count once, so a repeated close cannot push closed above created
    // and hide a socket that was never closed.
    if (!_wasClosed) ++*_closed;
    _wasClosed = true;
    _inner->close();
  }
  quint16 localPort() const override { return _inner->localPort(); }

 private:
  std::unique_ptr<UdpSocket> _inner;
  int* _closed;
  bool _failBind;
  bool _wasClosed = false;
};

// failBind is read at create time, so changing it affects only sockets made afterwards.
class CountingFactory : public UdpSocketFactory {
 public:
  int created = 0, closed = 0;
  bool failBind = false;
  std::unique_ptr<UdpSocket> create() override {
    ++created;
    return std::make_unique<CountingSocket>(real.create(), &closed, failBind);
  }
  QtUdpSocketFactory real;
};

// The fixture maps these two names and addresses, with ports 19302 and 3478, onto the two loopback
// fake servers; the probe tries the first name first.
const QString kHostA = QStringLiteral("stun.zorv.example");
const QString kHostB = QStringLiteral("stun2.zorv.example");
const QHostAddress kIpA(QStringLiteral("198.18.0.1"));
const QHostAddress kIpB(QStringLiteral("198.18.0.2"));

// Each int is cast to char, so only its low byte is kept; this lets byte tables be written as
// plain int literals.
QByteArray bytes(std::initializer_list<int> list) {
  QByteArray out;
  for (int b : list) out.append(static_cast<char>(b));
  return out;
}

// The transaction id shared by the sample messages; a parse must match it exactly, and a copy with
// one byte changed is rejected.
const QByteArray kSampleTxn = bytes({0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae});
// This attribute declares 11 value bytes but carries 12, so the parser must round the length up to
// a multiple of four to reach the next attribute.
const QByteArray kSoftware =
    bytes({0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63, 0x74, 0x6f, 0x72, 0x20});
// The integrity and fingerprint attributes of the samples; their values are not read here.
const QByteArray kTrailer = bytes({0x00, 0x08, 0x00, 0x14}) + QByteArray(20, '\x5a') +
                            bytes({0x80, 0x28, 0x00, 0x04}) + QByteArray(4, '\x33');

// RFC 5769 section 2.2: the IPv4 success response.
QByteArray sampleIpv4Response() {
  // The header's length field covers the attributes after it: 16 for the first attribute, 12 for
  // the mapped address and 32 for the trailer, 60 in all.
  return bytes({0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42}) + kSampleTxn + kSoftware +
         bytes({0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43}) + kTrailer;
}
// RFC 5769 section 2.3: the IPv6 success response.
QByteArray sampleIpv6Response() {
  // Same layout as the IPv4 sample, but the mapped address attribute is 24 bytes long, giving 16 +
  // 24 + 32 = 72.
  return bytes({0x01, 0x01, 0x00, 0x48, 0x21, 0x12, 0xa4, 0x42}) + kSampleTxn + kSoftware +
         bytes({0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa,
                0xa5, 0xd3, 0xf1, 0x79, 0xbc, 0x25, 0xf4, 0xb5, 0xbe, 0xd2, 0xb9, 0xd9}) +
         kTrailer;
}
// RFC 5769 section 2.1: a request.
QByteArray sampleRequest() {
  // Rejected because of its message type, whatever its attributes hold.
  return bytes({0x00, 0x01, 0x00, 0x58, 0x21, 0x12, 0xa4, 0x42}) + kSampleTxn + kSoftware + kTrailer;
}

// Builds a 20-byte header with type and length big-endian, then the fixed cookie bytes and the
// transaction id; the caller sets the length freely so that overstated and understated lengths can
// be tested.
QByteArray header(int type, int length, const QByteArray& txn) {
  return bytes({type >> 8, type & 0xff, length >> 8, length & 0xff, 0x21, 0x12, 0xa4, 0x42}) + txn;
}
// Always declares an 8-byte IPv4 value; for the XOR type the caller passes a port and address that
// are already XORed, so the parser's XOR turns them back into plain values.
QByteArray mappedAttr(int type, int port, std::initializer_list<int> address) {
  return bytes({type >> 8, type & 0xff, 0x00, 0x08, 0x00, 0x01, port >> 8, port & 0xff}) + bytes(address);
}

TEST(StunWire, BindingRequestIsTwentyBytes) {
  const QByteArray txn = bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  // A binding request is just the header with a zero length and the transaction id, 20 bytes and
  // no attributes.
  EXPECT_EQ(UdpTunnelProbe::bindingRequest(txn),
            bytes({0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  const QByteArray a = UdpTunnelProbe::txnId();
  EXPECT_EQ(a.size(), 12);
  // Two ids in a row must differ; a repeated id would let a late answer from an earlier attempt be
  // taken for a new one.
  EXPECT_NE(a, UdpTunnelProbe::txnId());
}

TEST(StunWire, SampleResponses) {
  EXPECT_EQ(UdpTunnelProbe::parseBindingResponse(sampleIpv4Response(), kSampleTxn),
            QStringLiteral("192.0.2.1:32853"));
  // The IPv6 sample is well formed but yields nothing, because only an IPv4 mapped address is
  // reported.
  EXPECT_EQ(UdpTunnelProbe::parseBindingResponse(sampleIpv6Response(), kSampleTxn), std::nullopt);
  EXPECT_EQ(UdpTunnelProbe::parseBindingResponse(sampleRequest(), kSampleTxn), std::nullopt);
  QByteArray otherTxn = kSampleTxn;
  otherTxn[11] = 0;
  // Only the transaction id differs from the accepted sample, so this case rests on the id check
  // alone.
  EXPECT_EQ(UdpTunnelProbe::parseBindingResponse(sampleIpv4Response(), otherTxn), std::nullopt);
}

TEST(StunWire, ParserEdgeCases) {
  const QByteArray txn = QByteArray(12, '\x07');
  const QByteArray plain = mappedAttr(0x0001, 1000, {10, 0, 0, 1});
  const QByteArray xored = mappedAttr(0x0020, 1000 ^ 0x2112, {10 ^ 0x21, 0 ^ 0x12, 0 ^ 0xa4, 2 ^ 0x42});
  const QByteArray odd = bytes({0x80, 0x22, 0x00, 0x05, 'a', 'b', 'c', 'd', 'e', 0, 0, 0});
  struct Case {
    const char* name;
    QByteArray datagram;
    std::optional<QString> mapped;
  };
  // A declared length of 24 covers exactly two 12-byte attributes. In the odd case the 5-byte
  // value is padded to 8, so that attribute takes 12 bytes and the XOR attribute after it is still
  // found. The XOR case takes 10 ^ 0x21, 0 ^ 0x12, 0 ^ 0xa4 and 2 ^ 0x42 back to 10.0.0.2.
  const Case cases[] = {
      {"MAPPED first wins", header(0x0101, 24, txn) + plain + xored, QStringLiteral("10.0.0.1:1000")},
      {"XOR first wins", header(0x0101, 24, txn) + xored + plain, QStringLiteral("10.0.0.2:1000")},
      {"odd length rounds up to 4", header(0x0101, 24, txn) + odd + xored, QStringLiteral("10.0.0.2:1000")},
      {"length beyond the datagram is cut to it", header(0x0101, 400, txn) + plain,
       QStringLiteral("10.0.0.1:1000")},
      {"length stops before the attribute", header(0x0101, 0, txn) + plain, std::nullopt},
      {"attribute past the datagram", header(0x0101, 12, txn) + plain.left(10), std::nullopt},
      {"short value skipped", header(0x0101, 16, txn) + bytes({0x00, 0x20, 0x00, 0x04, 0, 1, 0, 0}) + plain,
       QStringLiteral("10.0.0.1:1000")},
      {"error response", header(0x0111, 12, txn) + plain, std::nullopt},
      {"19 bytes", header(0x0101, 0, txn).left(19), std::nullopt},
      {"bad cookie", bytes({0x01, 0x01, 0, 12, 0x21, 0x12, 0xa4, 0x43}) + txn + plain, std::nullopt},
      {"no attributes", header(0x0101, 0, txn), std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(UdpTunnelProbe::parseBindingResponse(c.datagram, txn), c.mapped) << c.name;
}

TEST(StunWire, RandomAndTruncatedBytesNeverCrash) {
  // A fixed seed keeps the 4000 inputs the same on every run, so a crash can be reproduced.
  std::mt19937 rng(24);
  const QByteArray txn = kSampleTxn;
  const QByteArray good = sampleIpv4Response();
  for (int i = 0; i < 4000; ++i) {
    // Even rounds cut the good sample at a random length, anywhere from empty to whole.
    QByteArray d = good.left(static_cast<int>(rng() % (good.size() + 1)));
    if (i % 2) {
      // Odd rounds replace that with a valid header that states a random 16-bit length, followed
      // by 0 to 63 random bytes.
      d = header(0x0101, static_cast<int>(rng() % 70000) & 0xffff, txn);
      for (int n = static_cast<int>(rng() % 64); n > 0; --n) d.append(static_cast<char>(rng()));
    }
    // Every third round also overwrites one random byte.
    if (i % 3 == 0 && !d.isEmpty()) d[static_cast<int>(rng() % d.size())] = static_cast<char>(rng());
    (void)UdpTunnelProbe::parseBindingResponse(d, txn);
  }
  // A clean parse after the fuzzing shows that the parser keeps no state between calls.
  EXPECT_EQ(UdpTunnelProbe::parseBindingResponse(good, txn), QStringLiteral("192.0.2.1:32853"));
}

TEST(UdpDescribe, Table) {
  const QString log = QStringLiteral("a:1 lookup, b:2 noV4Target");
  // Builds a failed result with a count for each cause of sending nothing; tried is the number of
  // attempts out of which those counts came.
  auto failed = [&](int local, int lookup, int noV4, int tried) {
    UdpProbeResult r;
    r.elapsed = 1234;
    r.log = {QStringLiteral("a:1 lookup"), QStringLiteral("b:2 noV4Target")};
    r.localFails = local;
    r.lookupFails = lookup;
    r.noV4Fails = noV4;
    r.tried = tried;
    return r;
  };
  // Builds a passing result; burst sent and received counts of zero mean no burst was run.
  auto ok = [](int sent, int got, const QString& mapped) {
    UdpProbeResult r;
    r.ok = true;
    r.mapped = mapped;
    r.server = QStringLiteral("stun.zorv.example:19302");
    r.elapsed = 2001;
    r.burstSent = sent;
    r.burstGot = got;
    r.tried = 1;
    return r;
  };
  const QStringList pool = {QStringLiteral("198.51.100.1"), QStringLiteral("198.51.100.2"),
                            QStringLiteral("198.51.100.3"), QStringLiteral("198.51.100.4"),
                            QStringLiteral("198.51.100.5")};
  const QString dead = QStringLiteral("udp: DEAD — no STUN answer in 1234ms (") + log + QStringLiteral("). ");
  struct Case {
    const char* name;
    UdpProbeResult result;
    std::optional<bool> tcp;
    QStringList pool;
    QString line;
  };
  // The cases show how the headline is picked. Only local failures, or only names without an IPv4
  // address, give NOT MEASURED. Only lookup failures give LIKELY DEAD. A mix of those causes gives
  // NOT MEASURED with the counts. Otherwise the result is DEAD, and the tcp argument picks its
  // last sentence. Passing results show 8 of 20 as ok and 7 of 20 as DEGRADED, leave out the burst
  // text when none was sent, and add a LEAK note when the mapped IP is not in the pool.
  const Case cases[] = {
      {"all local",
       failed(2, 0, 0, 2),
       {},
       pool,
       QStringLiteral(
           "udp: NOT MEASURED — every attempt failed locally in 1234ms without sending a datagram (") +
           log +
           QStringLiteral(
               "). This says nothing about the tunnel; it says the probe could not open a socket on this "
               "device.")},
      {"no IPv4",
       failed(0, 0, 2, 2),
       {},
       pool,
       QStringLiteral("udp: NOT MEASURED — every name resolved, but to no IPv4 address (") + log +
           QStringLiteral(
               "). This probe is IPv4-only on purpose, so on a DNS64/NAT64 or IPv6-only network it has "
               "nothing to send to. That is neither a local fault nor a tunnel fault.")},
      {"lookups",
       failed(0, 2, 0, 2),
       {},
       pool,
       QStringLiteral(
           "udp: LIKELY DEAD — every name failed to resolve in 1234ms, so no datagram was sent (") +
           log +
           QStringLiteral(
               "). Name lookups themselves ride UDP/53, so this is usually the datagram path failing "
               "rather than a local fault — but it is an inference, not the measurement.")},
      {"mixed",
       failed(0, 1, 1, 2),
       {},
       pool,
       QStringLiteral(
           "udp: NOT MEASURED — no datagram reached the wire in 1234ms, for more than one reason (0 local, "
           "1 lookup, 1 no-IPv4 of 2) (") +
           log + QStringLiteral("). Nothing here describes the tunnel.")},
      {"dead, TCP carrying", failed(0, 1, 0, 2), true, pool,
       dead +
           QStringLiteral("TCP is carrying; datagrams are not. DNS-over-UDP, QUIC and call media (Telegram, "
                          "WebRTC) cannot work on this member.")},
      {"dead, TCP not carrying", failed(0, 0, 0, 2), false, pool,
       dead + QStringLiteral(
                  "TCP was not carrying on this member either, so this is not specific to datagrams — the "
                  "member is dead end to end and the call-media reading adds nothing.")},
      {"dead, TCP unknown",
       failed(0, 0, 0, 2),
       {},
       pool,
       dead + QStringLiteral(
                  "Whether TCP was carrying was not measured here, so this says nothing about the member "
                  "beyond the datagram path.")},
      {"nothing tried", failed(0, 0, 0, 0), false, pool,
       QStringLiteral("udp: DEAD — no STUN answer in 1234ms (") + log +
           QStringLiteral(
               "). TCP was not carrying on this member either, so this is not specific to datagrams — the "
               "member is dead end to end and the call-media reading adds nothing.")},
      {"ok, in the pool",
       ok(20, 8, QStringLiteral("198.51.100.2:40000")),
       {},
       pool,
       QStringLiteral(
           "udp: ok via stun.zorv.example:19302 in 2001ms, seen as 198.51.100.2:40000, call-rate burst "
           "8/20")},
      {"ok without burst, empty pool",
       ok(0, 0, QStringLiteral("203.0.113.9:1")),
       {},
       {},
       QStringLiteral("udp: ok via stun.zorv.example:19302 in 2001ms, seen as 203.0.113.9:1")},
      {"ok with a leak",
       ok(20, 20, QStringLiteral("203.0.113.9:5000")),
       {},
       pool,
       QStringLiteral(
           "udp: ok via stun.zorv.example:19302 in 2001ms, seen as 203.0.113.9:5000, call-rate burst "
           "20/20 ⚠ LEAK: datagrams exit as 203.0.113.9, which is not one of this node's addresses "
           "(198.51.100.1, 198.51.100.2, 198.51.100.3, 198.51.100.4) — they are going around the tunnel, "
           "not through it")},
      {"degraded",
       ok(20, 7, QStringLiteral("198.51.100.1:40000")),
       {},
       pool,
       QStringLiteral(
           "udp: DEGRADED — a single datagram is answered (seen as 198.51.100.1:40000) but only 7 of 20 "
           "survived a call-rate burst via stun.zorv.example:19302. Web traffic will look fine; a call "
           "cannot connect on this member.")},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result.describe(c.tcp, c.pool), c.line) << c.name;

  // An empty mapping gives an empty IP, and a mapping with nothing before the colon comes back
  // unchanged.
  UdpProbeResult r;
  EXPECT_EQ(r.mappedIp(), QString());
  r.mapped = QStringLiteral(":80");
  EXPECT_EQ(r.mappedIp(), QStringLiteral(":80"));
  r.mapped = QStringLiteral("1.2.3.4:80");
  EXPECT_EQ(r.mappedIp(), QStringLiteral("1.2.3.4"));
  // The text is the cause name, followed by the error kind's name when one is given.
  EXPECT_EQ(NoDatagramSent(NoSend::lookup, NetErrorKind::Lookup).text(), QStringLiteral("lookup lookup"));
  EXPECT_EQ(NoDatagramSent(NoSend::noV4Target, std::nullopt).text(), QStringLiteral("noV4Target"));
}

class UdpProbeTest : public ::testing::Test {
 public:
  // Static per-dial, path and meter state is cleared before the hooks are installed. Route-check
  // log lines are collected into lines, and the entry pool holds a single address.
  void SetUp() override {
    test::resetRemoteConfig(prefs, true);
    DialState::resetForTesting();
    UdpPathState::resetForTesting();
    ProbeRxMeter::resetForTesting();
    registerRouteCheckPerDialReset();
    PlannerCollaborators planner;
    planner.forgetLiveUplink = [] {};
    planner.cancelLastGoodDetection = [] {};
    setPlannerCollaborators(planner);
    RouteCheckCollaborators routes;
    routes.log = [this](const QString& line) { lines << line; };
    setRouteCheckCollaborators(routes);
    TunnelProbeCollaborators probe;
    probe.entryPool = [](const QString&) { return QStringList{QStringLiteral("198.51.100.1")}; };
    setTunnelProbeCollaborators(probe);
    test::isolateNetwork();
    resolver.answers[kHostA] = {kIpA};
    resolver.answers[kHostB] = {kIpB};
    // Datagrams to the public STUN address and port are redirected to the fake server's loopback
    // port; without these mappings the send is refused (see badTarget below).
    networkPolicy().addMapping(kIpA.toString(), 19302, QHostAddress(QHostAddress::LocalHost), stunA.port());
    networkPolicy().addMapping(kIpB.toString(), 3478, QHostAddress(QHostAddress::LocalHost), stunB.port());
    setHostResolverForTesting(&resolver);
    setUdpSocketFactoryForTesting(&sockets);
  }
  void TearDown() override {
    UdpPathState::resetForTesting();
    // Anything still waiting ends on the clock before the doubles go.
    time.clock.advance(10'000);
    test::pumpFor(20);
    setHostResolverForTesting(nullptr);
    setUdpSocketFactoryForTesting(nullptr);
    setRouteCheckCollaborators({});
    setTunnelProbeCollaborators({});
    setPlannerCollaborators({});
    DialState::resetForTesting();
    test::isolateNetwork();
    RemoteConfigService::resetForTesting();
  }
  template <typename T>
  T drive(QCoro::Task<T> task, std::int64_t limitMs = 20'000) {
    auto s = test::start(std::move(task));
    for (std::int64_t spent = 0; !s->done && spent <= limitMs; spent += 20) {
      pumpUntil([&] { return s->done; }, 5);
      if (!s->done) time.clock.advance(20);
    }
    EXPECT_TRUE(s->done);
    EXPECT_FALSE(s->error);
    return s->value.value_or(T{});
  }
  UdpProbeResult runProbe() { return drive(UdpTunnelProbe::run()); }
  void allClosed() {
    // Pumps first so that closes queued on the loop land; it also requires at least one socket, so
    // a test that never opened one cannot pass this check.
    test::pumpFor(10);
    EXPECT_GT(sockets.created, 0);
    EXPECT_EQ(sockets.closed, sockets.created);
  }

  ScopedVirtualClock time;
  MemoryPreferenceStore prefs;
  ScriptedResolver resolver;
  CountingFactory sockets;
  FakeStunServer stunA, stunB;
  QStringList lines;
};

TEST_F(UdpProbeTest, AnAnswerThenAFullBurst) {
  const UdpProbeResult r = runProbe();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.server, QStringLiteral("stun.zorv.example:19302"));
  EXPECT_EQ(r.mappedIp(), QStringLiteral("127.0.0.1"));
  EXPECT_EQ(r.burstSent, 20);
  EXPECT_EQ(r.burstGot, 20);
  EXPECT_EQ(r.tried, 1);
  EXPECT_TRUE(r.log.isEmpty());
  // The first server answered, so the second was never asked.
  EXPECT_EQ(stunB.requestsSeen(), 0);
  // The lower bound is 20 burst datagrams × 20 ms plus 1,500 ms, i.e. 1,900 ms of virtual time.
  EXPECT_GE(r.elapsed, 20 * 20 + 1'500);
  // The probe records which address it used for each name.
  EXPECT_EQ(UdpTunnelProbe::_lastTried.value(kHostA), kIpA.toString());
  allClosed();
}

TEST_F(UdpProbeTest, ProbeRunTable) {
  struct Case {
    const char* name;
    FakeStunServer::Mode a;
    FakeStunServer::Mode b;
    std::optional<int> limitB;  // answers of the second server
    bool ok;
    QString lineStart;
    std::int64_t minMs, maxMs;
  };
  using M = FakeStunServer::Mode;
  // Each attempt gives up after 3 s, so two silent servers give exactly 6000 ms. In the worst
  // successful run the first server's 3000 ms comes before the second server's answer and burst of
  // 400 + 1500 ms. With an answer limit of 9, one answer goes to the single request and 8 to the
  // burst (8/20, ok); a limit of 8 leaves 7/20, which is degraded.
  const Case cases[] = {
      {"silence: each attempt ends at 3 s",
       M::Silent,
       M::Silent,
       {},
       false,
       QStringLiteral("udp: DEAD — no STUN answer in 6000ms (stun.zorv.example:19302→198.18.0.1 no answer, "
                      "stun2.zorv.example:3478→198.18.0.2 no answer). "),
       6'000,
       6'000},
      {"another transaction id does not end the wait",
       M::WrongTransaction,
       M::Silent,
       {},
       false,
       QStringLiteral("udp: DEAD — no STUN answer in 6000ms"),
       6'000,
       6'000},
      {"IPv6 mapped only",
       M::Ipv6Only,
       M::Ipv6Only,
       {},
       false,
       QStringLiteral("udp: DEAD — no STUN answer in 6000ms"),
       6'000,
       6'000},
      {"worst run: silent, then an answer and a burst",
       M::Silent,
       M::XorMapped,
       {},
       true,
       QStringLiteral("udp: ok via stun2.zorv.example:3478 in "),
       3'000 + 400 + 1'500,
       2 * 3'000 + 1'900},
      {"8 of 20 burst answers is ok", M::Silent, M::XorMapped, 9, true,
       QStringLiteral("udp: ok via stun2.zorv.example:3478 in "), 0, 8'000},
      {"7 of 20 is degraded", M::Silent, M::XorMapped, 8, true,
       QStringLiteral("udp: DEGRADED — a single datagram is answered (seen as 127.0.0.1:"), 0, 8'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh servers: an answer limit counts from a server's first request.
    FakeStunServer a, b;
    a.mode = c.a;
    b.mode = c.b;
    b.answerLimit = c.limitB;
    networkPolicy().clearMappings();
    networkPolicy().addMapping(kIpA.toString(), 19302, QHostAddress(QHostAddress::LocalHost), a.port());
    networkPolicy().addMapping(kIpB.toString(), 3478, QHostAddress(QHostAddress::LocalHost), b.port());
    const UdpProbeResult r = runProbe();
    EXPECT_EQ(r.ok, c.ok);
    const QString line = r.describe(std::nullopt, {});
    EXPECT_TRUE(line.startsWith(c.lineStart)) << line.toStdString();
    EXPECT_GE(r.elapsed, c.minMs);
    EXPECT_LE(r.elapsed, c.maxMs);
    if (c.limitB == 9) {
      EXPECT_TRUE(line.endsWith(QStringLiteral("call-rate burst 8/20"))) << line.toStdString();
    }
  }
  allClosed();
}

TEST_F(UdpProbeTest, MappedBeforeXorGivesThePlainAddress) {
  stunA.mode = FakeStunServer::Mode::MappedThenXor;
  stunA.mappedAddress = QHostAddress(QStringLiteral("203.0.113.5"));
  stunA.mappedPort = 4444;
  const UdpProbeResult r = runProbe();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.mapped, QStringLiteral("203.0.113.5:4444"));
}

TEST_F(UdpProbeTest, AttemptsThatSendNothingAreCountedByCause) {
  // Both names resolve only to IPv6, so each attempt fails before any socket is created, as the
  // zero socket count confirms.
  resolver.answers[kHostA] = {QHostAddress(QStringLiteral("2001:db8::1"))};
  resolver.answers[kHostB] = {QHostAddress(QStringLiteral("2001:db8::2"))};
  UdpProbeResult r = runProbe();
  EXPECT_EQ(r.noV4Fails, 2);
  EXPECT_TRUE(r.describe({}, {}).startsWith(
      QStringLiteral("udp: NOT MEASURED — every name resolved, but to no IPv4")));
  EXPECT_EQ(r.log, (QStringList{QStringLiteral("stun.zorv.example:19302 noV4Target"),
                                QStringLiteral("stun2.zorv.example:3478 noV4Target")}));
  EXPECT_EQ(sockets.created, 0);

  // One unmapped name and one no-IPv4: more than one reason.
  resolver.answers.remove(kHostA);
  r = runProbe();
  EXPECT_EQ(r.lookupFails, 1);
  EXPECT_EQ(r.log.value(0), QStringLiteral("stun.zorv.example:19302 lookup lookup"));
  EXPECT_TRUE(r.describe({}, {}).contains(
      QStringLiteral("for more than one reason (0 local, 1 lookup, 1 no-IPv4 of 2)")));

  // One lookup failure and one unanswered server: dead.
  resolver.answers[kHostB] = {kIpB};
  stunB.mode = FakeStunServer::Mode::Silent;
  // Only the second server got a datagram, so the dead reading takes one 3000 ms timeout rather
  // than two.
  r = runProbe();
  EXPECT_TRUE(r.describe(false, {}).startsWith(QStringLiteral("udp: DEAD — no STUN answer in 3000ms")));

  // A socket that cannot bind: local.
  sockets.failBind = true;
  resolver.answers[kHostA] = {kIpA};
  // A bind failure counts as a local failure, and the log records the socket step and the error
  // kind.
  r = runProbe();
  EXPECT_EQ(r.localFails, 2);
  EXPECT_EQ(r.log.value(0), QStringLiteral("stun.zorv.example:19302 localSocket connect"));
  // A destination the network refuses: bad target.
  sockets.failBind = false;
  networkPolicy().clearMappings();
  // With the mappings cleared the send is refused; this is logged as badTarget but still counted
  // among the local failures.
  r = runProbe();
  EXPECT_EQ(r.localFails, 2);
  EXPECT_EQ(r.log.value(0), QStringLiteral("stun.zorv.example:19302 badTarget connect"));
  allClosed();
}

TEST_F(UdpProbeTest, OncePerDialAndDiscardedAcrossDials) {
  // The dialled entry address is added to the pool checked for leaks.
  dialState()._dialedEntryIp = QStringLiteral("127.0.0.1");
  drive(test::completed(_udpPathCheckOnce(true)));
  ASSERT_EQ(lines.size(), 1);
  // The dialled address joins the pool, so the loopback mapping is no leak.
  EXPECT_TRUE(lines[0].startsWith(QStringLiteral("udp: ok via stun.zorv.example:19302")))
      << lines[0].toStdString();
  EXPECT_FALSE(lines[0].contains(QStringLiteral("LEAK")));
  // The meter is checked to confirm the probe's traffic is counted, once for this check.
  EXPECT_EQ(ProbeRxMeter::instance().bytes(), 1'400);

  drive(test::completed(_udpPathCheckOnce(true)));
  EXPECT_EQ(lines.size(), 1);
  EXPECT_EQ(ProbeRxMeter::instance().bytes(), 1'400);
  // The second call on the same dial sends nothing: 21 requests in total are the single request
  // plus the 20 burst requests of the first check.
  EXPECT_EQ(stunA.requestsSeen(), 21);

  // A new dial allows one more; this one outlives its dial and is dropped.
  resetPerDialState();
  stunA.mode = FakeStunServer::Mode::Silent;
  // A silent server keeps this check waiting while the dial sequence is bumped under it, so its
  // result arrives after the dial has changed.
  auto s = test::start(test::completed(_udpPathCheckOnce(std::nullopt)));
  time.clock.advance(1'000);
  ++dialState()._dialSeq;
  resetPerDialState();
  for (int i = 0; i < 100 && !s->done; ++i) {
    pumpUntil([&] { return s->done; }, 5);
    time.clock.advance(100);
  }
  ASSERT_TRUE(s->done);
  EXPECT_EQ(lines.last(),
            QStringLiteral(
                "udp: a reading begun on an earlier dial came back after this one started — reporting it "
                "here would measure one dial and name another, so it is being discarded rather than "
                "attributed"));
  // The discarded reading is still counted in the meter, which moves by the same 1,400 as the
  // first check.
  EXPECT_EQ(ProbeRxMeter::instance().bytes(), 2 * 1'400);
}

TEST_F(UdpProbeTest, ALookupThatNeverAnswersHoldsNoSocket) {
  resolver.silent = {kHostA};
  auto s = test::start(test::completed(_udpPathCheckOnce(false)));
  // Even after a minute of virtual time the check is still waiting on the lookup and has opened no
  // socket.
  time.clock.advance(60'000);
  test::pumpFor(20);
  EXPECT_FALSE(s->done);
  EXPECT_EQ(sockets.created, 0);
  // The next dial's check still runs.
  resolver.silent.clear();
  resetPerDialState();
  // After a new dial the next check runs and passes, even though the earlier check is still stuck
  // on its lookup.
  drive(test::completed(_udpPathCheckOnce(false)));
  ASSERT_EQ(lines.size(), 1);
  EXPECT_TRUE(lines[0].startsWith(QStringLiteral("udp: ok via")));
  allClosed();
}

}  // namespace
}  // namespace zorv
