/*
 * Drives the service simulator end to end over real sockets. The fixture starts a simulator with
 * the test certificate, copies its host-to-port map into the network policy so public names reach
 * local listeners, and sends requests with the app's HttpClient, pumping the event loop until each
 * answer arrives. Tests cover the HTTP endpoints and their 4xx answers, malformed raw HTTP,
 * per-device session minting, feeding the simulator's configuration document to the configuration
 * service, STUN binding answers, and a separately built rate-capped simulator whose bodies are
 * paced by the virtual clock. The log callback collects one line per request so tests can check
 * what is and isn't logged.
 */
#include "tools/service-sim/service_sim.h"

#include "app/config/remote_config_service.h"
#include "platform/core/http_client.h"
#include "platform/core/network_policy.h"
#include "platform/core/preference_store.h"
#include "platform/core/virtual_clock.h"
#include "support/net_test_util.h"
#include "support/remote_config_reset.h"
#include "support/test_certs.h"
#include "tools/service-sim/stun_wire.h"

#include <QNetworkDatagram>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QUdpSocket>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zorv {
namespace {

using Json = nlohmann::ordered_json;
using test::pumpUntil;

// Each test gets a fresh simulator and fresh policy mappings, so counters such as reportsReceived
// and sessionsMinted start from zero.
class ServiceSimTest : public testing::Test {
 protected:
  // The simulator has to exist before its netMap can be read. Each parsed mapping sends a host and
  // port to the simulator's local listener, so the tests can request public names such as
  // api.zorv.example.
  void SetUp() override {
    sim = std::make_unique<sim::ServiceSimulator>(sim::ServiceSimulator::Options{
        test::testServerCertificate(), test::testServerKey(), [this](const QString& l) { logLines << l; }});
    for (const NetMapping& m : NetworkPolicy::parseMap(sim->netMap()))
      networkPolicy().addMapping(m.host, m.port, m.target, m.targetPort);
  }
  void TearDown() override {
    // Members are destroyed in reverse order of declaration, so logLines would go before sim.
    // Resetting sim here first means the log lambda can't be called with a dead list. The policy
    // reset then drops this test's mappings.
    sim.reset();
    networkPolicy().resetForTesting();
  }

  // Runs one request to completion, waiting up to 20000 ms of pumping. A thrown error becomes a
  // test failure carrying its message, and the caller gets a default-constructed response, so its
  // status check also fails.
  HttpResponse send(HttpRequest request) {
    HttpClient client;
    auto started = test::start(client.send(std::move(request)));
    EXPECT_TRUE(pumpUntil([&] { return started->done; }, 20000)) << "no answer";
    if (started->error) {
      try {
        std::rethrow_exception(started->error);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
      return {};
    }
    return *started->value;
  }

  // Sends raw bytes over plain HTTP and returns the status line.
  QByteArray rawStatusLine(const QByteArray& bytes) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress(QHostAddress::LocalHost), sim->httpPort());
    // The bytes are written only once the connection is up.
    EXPECT_TRUE(pumpUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }));
    socket.write(bytes);
    QByteArray in;
    // Bytes are gathered across reads until the first CRLF arrives, because the status line may
    // come split over several packets.
    pumpUntil([&] {
      in += socket.readAll();
      return in.contains("\r\n");
    });
    // Only the status line is kept, for example "HTTP/1.1 413 ...", so the callers can match it by
    // prefix.
    return in.left(in.indexOf("\r\n"));
  }

  // Declared before sim, so it is constructed before the simulator and destroyed after it.
  test::ScopedTrustTestCa trust;
  std::unique_ptr<sim::ServiceSimulator> sim;
  QStringList logLines;
};

// Builds a request for the case table. The URL text is read as Latin-1, and body and headers are
// optional.
HttpRequest request(const char* method, const char* url, QByteArray body = {}, HttpHeaders headers = {}) {
  HttpRequest r;
  r.method = method;
  r.url = QUrl(QString::fromLatin1(url));
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// The content type sent with every JSON body in the case tables.
const HttpHeaders kJson = {{"content-type", "application/json; charset=utf-8"}};

// Each case names its expected status and an optional extra check. The check runs only when the
// status matches, so a wrong status doesn't also throw from parsing an error body.
TEST_F(ServiceSimTest, EveryEndpointAnswersAndBadInputGetsAClear4xx) {
  struct Case {
    const char* name;
    HttpRequest req;
    int status;
    std::function<void(const HttpResponse&)> check = {};
  };
  // 16384 bytes, which the speed-up case expects back in the x-upload-bytes header.
  const QByteArray upload(16384, 'A');
  HttpRequest pinned = request("GET", "https://cdn.zorv.example/speed/down?bytes=1");
  // The request is sent to this fixed address rather than to whatever the name resolves to, and
  // the simulator must still serve the one byte asked for.
  pinned.pinnedAddress = QHostAddress(QStringLiteral("104.18.32.7"));
  auto isJsonObject = [](const HttpResponse& r) {
    EXPECT_TRUE(Json::parse(r.body.toStdString(), nullptr, false).is_object()) << r.body.toStdString();
  };
  // Returns a check that captures n by value, so each case keeps its own expected length.
  auto hasBytes = [](std::int64_t n) { return [n](const HttpResponse& r) { EXPECT_EQ(r.body.size(), n); }; };
  const Case cases[] = {
      {"gateway config", request("GET", "https://api.zorv.example/v1/config?cc=de&b=1&p=macos"), 200,
       isJsonObject},
      {"relay config", request("GET", "http://43.198.120.21:8080/v1/config?p=macos"), 200, isJsonObject},
      {"relay ping", request("GET", "http://95.216.170.42:8080/ping"), 200},
      {"check-in",
       request("POST", "https://api.zorv.example/v1/user/ping",
               R"({"deviceId":"d-1","platform":"dmg","appVersion":"1.0.0+1","app":"ruzorur"})", kJson),
       200},
      {"link token",
       request("POST", "https://api.zorv.example/v1/tg/link-token", R"({"deviceId":"d-1"})", kJson), 200,
       [](const HttpResponse& r) {
         // parse throws on a body that isn't JSON, which fails the case.
         const Json j = Json::parse(r.body.toStdString());
         EXPECT_EQ(j["url"].get<std::string>().rfind("https://", 0), 0u);
         // The minted link must not carry the device id that was sent in the request.
         EXPECT_FALSE(r.body.contains("d-1"));
       }},
      {"entry report",
       request("POST", "https://api.zorv.example/v1/entry-ip/report",
               R"({"ip":"43.198.120.21","cc":"de","kind":"blocked"})", kJson),
       200},
      {"transport report via relay",
       request("POST", "http://51.158.140.31:8080/v1/transport/report",
               R"({"transport":"xhttp","server_id":"mr-1","cc":"de","ok":true,"kbps":800,"device_id":"d-1"})",
               kJson),
       200},
      {"front report",
       request("POST", "https://api.zorv.example/v1/cdn-front/report", R"({"hostname":"a.front","cc":"de"})",
               kJson),
       200},
      {"speed down", request("GET", "https://cdn.zorv.example/speed/down?bytes=65536"), 200, hasBytes(65536)},
      {"speed down pinned to a probe address", pinned, 200, hasBytes(1)},
      {"speed up",
       request("POST", "https://cdn.zorv.example/speed/up", upload,
               {{"content-type", "application/octet-stream"}, {"cache-control", "no-store"}}),
       200,
       [](const HttpResponse& r) {
         // The upload answer reports its protocol and the byte count it received in headers, and
         // the body isn't checked.
         EXPECT_EQ(r.header("x-upload-protocol"), QByteArray("2"));
         EXPECT_EQ(r.header("x-upload-bytes"), QByteArray("16384"));
       }},
      {"cdn root", request("GET", "https://cdn.zorv.example/"), 200},
      {"health probe on the resolver address", request("GET", "https://1.1.1.1/generate_204"), 204},
      {"name-based 204 over http", request("GET", "http://connectivity.zorv.example/generate_204"), 204},
      {"public 204 over https", request("GET", "https://check.zorv.example/generate_204"), 204},
      {"the tunnel probe's name check over http", request("GET", "http://check.zorv.example/generate_204"),
       204},
      {"echo", request("GET", "https://echo.zorv.example/"), 200,
       [](const HttpResponse& r) { EXPECT_EQ(r.body.trimmed(), QByteArray("203.0.113.7")); }},
      {"zero-byte download", request("GET", "https://edge.zorv.example/__down?bytes=0"), 200, hasBytes(0)},
      {"captive page", request("GET", "https://captive.zorv.example/library/test/success.html"), 200},
      {"portal home, HEAD", request("HEAD", "https://portal.zorv.example/"), 200, hasBytes(0)},
      {"encyclopedia home", request("GET", "https://encyclopedia.zorv.example/"), 200},
      // Bad input.
      {"session, not JSON", request("POST", "https://api.zorv.example/v1/session", "{\"device_id\":", kJson),
       400},
      {"session, array", request("POST", "https://api.zorv.example/v1/session", "[]", kJson), 400},
      {"session, wrong type",
       request("POST", "https://api.zorv.example/v1/session", R"({"device_id":7})", kJson), 400},
      {"session, empty id",
       request("POST", "https://api.zorv.example/v1/session", R"({"device_id":""})", kJson), 400},
      {"check-in, missing field",
       request("POST", "https://api.zorv.example/v1/user/ping", R"({"deviceId":"d"})", kJson), 400},
      {"report, wrong type",
       request("POST", "https://api.zorv.example/v1/transport/report",
               R"({"transport":"x","server_id":"s","cc":"de","ok":"yes"})", kJson),
       400},
      {"report, fractional kbps",
       request("POST", "https://api.zorv.example/v1/transport/report",
               R"({"transport":"x","server_id":"s","cc":"de","ok":true,"kbps":1.5})", kJson),
       400},
      {"session by GET", request("GET", "https://api.zorv.example/v1/session"), 405},
      {"upload by GET", request("GET", "https://cdn.zorv.example/speed/up"), 405},
      {"download, no bytes", request("GET", "https://cdn.zorv.example/speed/down"), 400},
      {"download, bytes not a count", request("GET", "https://cdn.zorv.example/speed/down?bytes=-1"), 400},
      {"download, bytes a word", request("GET", "https://cdn.zorv.example/speed/down?bytes=lots"), 400},
      {"download, huge bytes", request("GET", "https://cdn.zorv.example/speed/down?bytes=100000001"), 400},
      {"unknown path", request("GET", "https://api.zorv.example/v1/sub/secret-device-0001"), 404},
  };
  // SCOPED_TRACE tags every failure inside the loop with the case name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse r = send(c.req);
    EXPECT_EQ(r.status, c.status) << r.body.toStdString();
    if (c.check && r.status == c.status) c.check(r);
  }
  // Three cases are valid reports: entry, transport via relay, and front. The two malformed
  // transport reports get 400 and aren't counted.
  EXPECT_EQ(sim->reportsReceived(), 3);
  // One line per request, none with a body, a device id or a path it does not know.
  EXPECT_EQ(logLines.size(), static_cast<qsizetype>(std::size(cases)));
  // "d-1" comes from request bodies, "secret-device" from the 404 path, and "blocked" from the
  // entry report body. None of them may reach a log line.
  for (const QString& line : logLines) {
    EXPECT_FALSE(line.contains(QStringLiteral("d-1")) || line.contains(QStringLiteral("secret-device")) ||
                 line.contains(QStringLiteral("blocked")))
        << line.toStdString();
  }
}

// Each case sends raw bytes that the client would never produce and checks only the status-line
// prefix.
TEST_F(ServiceSimTest, RawRequestsItCannotTakeGetA4xx) {
  const struct {
    const char* name;
    QByteArray bytes;
    const char* status;
  } cases[] = {
      {"oversized upload",
       "POST /speed/up HTTP/1.1\r\nHost: cdn.zorv.example\r\nContent-Length: " +
           QByteArray::number(sim::kMaxUploadBytes + 1) + "\r\n\r\n",
       "HTTP/1.1 413"},
      {"chunked body", "POST /speed/up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 411"},
      {"bad request line", "GARBAGE\r\n\r\n", "HTTP/1.1 400"},
      {"bad length", "POST /v1/session HTTP/1.1\r\nContent-Length: ten\r\n\r\n", "HTTP/1.1 400"},
      {"huge head", "GET / HTTP/1.1\r\nX-Pad: " + QByteArray(40000, 'p'), "HTTP/1.1 431"},
  };
  // The status code is compared as a prefix, because the reason phrase isn't pinned.
  for (const auto& c : cases) EXPECT_TRUE(rawStatusLine(c.bytes).startsWith(c.status)) << c.name;
}

// Three mints for two devices: dev-a twice and dev-b once.
TEST_F(ServiceSimTest, SessionMintsOneUuidPerDeviceFreshOnlyFirst) {
  auto mint = [this](const char* body) {
    const HttpResponse r = send(request("POST", "https://api.zorv.example/v1/session", body, kJson));
    EXPECT_EQ(r.status, 200);
    return Json::parse(r.body.toStdString());
  };
  const Json a1 = mint(R"({"device_id":"dev-a","refetch":true})");
  const Json a2 = mint(R"({"device_id":"dev-a","refetch":true})");
  const Json b = mint(R"({"device_id":"dev-b","refetch":true})");
  // Lower-case version-4 UUID form, with the variant nibble 8, 9, a or b.
  static const QRegularExpression uuid(
      QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
  EXPECT_TRUE(uuid.match(QString::fromStdString(a1["vpn_uuid"].get<std::string>())).hasMatch());
  // A device keeps its UUID across calls, and only its first mint reports fresh as true.
  EXPECT_EQ(a1["vpn_uuid"], a2["vpn_uuid"]);
  EXPECT_NE(a1["vpn_uuid"], b["vpn_uuid"]);
  EXPECT_EQ(a1["fresh"], true);
  EXPECT_EQ(a2["fresh"], false);
  EXPECT_EQ(b["fresh"], true);
  EXPECT_EQ(a1["ready"], Json::array({"reality", "xhttp"}));
  // 2, not 3, because the second dev-a call reuses its UUID.
  EXPECT_EQ(sim->sessionsMinted(), 2);
}

// Feeds the simulator's own configuration document to the real configuration service and compares
// each field the service exposes against that same JSON. A key the parser drops or renames then
// shows up here.
TEST_F(ServiceSimTest, ConfigurationIsAppliedAsTrustedWithNothingDropped) {
  MemoryPreferenceStore store;
  test::resetRemoteConfig(store, true);
  const Json doc = Json::parse(sim::ServiceSimulator::configDocument().toStdString());
  auto& s = RemoteConfigService::instance();
  ASSERT_TRUE(s._apply(doc, true));
  EXPECT_EQ(s.tunnelMtu, doc["tunnel_mtu"].get<int>());
  // ASSERT stops the test on a size mismatch, so the indexed loop below never reads past either
  // list.
  ASSERT_EQ(s.servers.size(), static_cast<qsizetype>(doc["servers"].size()));
  for (qsizetype i = 0; i < s.servers.size(); ++i) {
    EXPECT_EQ(s.servers[i].id.toStdString(), doc["servers"][i]["id"].get<std::string>());
    EXPECT_EQ(s.servers[i].city.toStdString(), doc["servers"][i]["city"].get<std::string>());
    EXPECT_EQ(s.servers[i].flag.toStdString(), doc["servers"][i]["flag"].get<std::string>());
  }
  // Each node's entry list must come back in the document's order.
  for (const auto& [node, ips] : doc["entry_ips"].items()) {
    QStringList expected;
    for (const auto& ip : ips) expected << QString::fromStdString(ip.get<std::string>());
    EXPECT_EQ(s.entryIpsFor(QString::fromStdString(node)), expected) << node;
  }
  QStringList chain;
  for (const auto& t : doc["transport_chain"]) chain << QString::fromStdString(t.get<std::string>());
  EXPECT_EQ(s.transportChain, chain);
  EXPECT_EQ(s.healthProbeUrl.toStdString(), doc["health_probe_url"].get<std::string>());
  EXPECT_EQ(s.payloadProbeHost.toStdString(), doc["payload_probe_host"].get<std::string>());
  // Only the number of CDN probe addresses is compared.
  EXPECT_EQ(s.cdnProbeAddresses().size(), static_cast<qsizetype>(doc["cdn_probe_addresses"].size()));
  EXPECT_EQ(s.egressIp.toStdString(), doc["egress_ip"].get<std::string>());
  EXPECT_FALSE(s.reportViaNode);
  // The service is a process-wide singleton, so it is reset for the tests that follow.
  RemoteConfigService::resetForTesting();
}

// The binding request is the fixed 8-byte start below followed by a 12-byte transaction id, which
// the answer must echo back.
TEST_F(ServiceSimTest, StunAnswersBindingRequestsWithTheSendersAddress) {
  QUdpSocket socket;
  ASSERT_TRUE(socket.bind(QHostAddress(QHostAddress::LocalHost), 0));
  QByteArray requestBytes = QByteArray::fromHex("000100002112a442");
  const QByteArray txn = QByteArray::fromHex("0102030405060708090a0b0c");
  requestBytes += txn;
  // The junk datagram goes first. If the simulator answered it, the first datagram received would
  // not equal the expected binding answer.
  socket.writeDatagram(QByteArray("not stun"), QHostAddress(QHostAddress::LocalHost), sim->stunPort());
  socket.writeDatagram(requestBytes, QHostAddress(QHostAddress::LocalHost), sim->stunPort());
  ASSERT_TRUE(pumpUntil([&] { return socket.hasPendingDatagrams(); }));
  const QByteArray answer = socket.receiveDatagram().data();
  // The expected bytes are built by the same stun_wire helper from the socket's own loopback
  // address and port, the sender's address as the simulator sees it.
  EXPECT_EQ(answer, sim::stunBindingSuccess(txn, QHostAddress(QHostAddress::LocalHost), socket.localPort()));
  const auto map = NetworkPolicy::parseMap(sim->netMap());
  // The net map must route port 19302 to the simulator's STUN listener.
  const bool stunMapped = std::any_of(map.begin(), map.end(), [this](const NetMapping& m) {
    return m.port == 19302 && m.targetPort == sim->stunPort();
  });
  EXPECT_TRUE(stunMapped);
}

}  // namespace
}  // namespace zorv

namespace zorv {
namespace {

// Builds its own simulator with a rate cap as the last option, on a virtual clock, so pacing
// depends only on clock advances and not on how fast the machine is.
TEST(ServiceSimRateCap, BodiesMoveNoFasterThanTheCapOnTheClock) {
  ScopedVirtualClock time;
  test::ScopedTrustTestCa trust;
  sim::ServiceSimulator capped(sim::ServiceSimulator::Options{
      test::testServerCertificate(), test::testServerKey(), [](const QString&) {}, 1'000'000});
  // No fixture here, so the mappings are added by hand and removed at the end of the test.
  for (const NetMapping& m : NetworkPolicy::parseMap(capped.netMap()))
    networkPolicy().addMapping(m.host, m.port, m.target, m.targetPort);
  HttpClient client;
  std::int64_t received = 0;
  // received is reset on each call, so the second download is measured from zero.
  auto download = [&client, &received] {
    received = 0;
    HttpRequest req;
    req.url = QUrl(QStringLiteral("https://cdn.zorv.example/speed/down?bytes=1500000"));
    req.onChunk = [&received](const QByteArray& chunk) {
      received += chunk.size();
      return true;
    };
    return test::start(client.send(std::move(req)));
  };
  auto started = download();
  // Without time passing only the first piece moves.
  test::pumpFor(300);
  EXPECT_GT(received, 0);
  EXPECT_LE(received, 256 * 1024);
  // A second and a quarter of clock time lets the rest through.
  for (int i = 0; i < 125 && !started->done; ++i) {
    time.clock.advance(10);
    test::pumpUntil([&] { return started->done; }, 20);
  }
  EXPECT_TRUE(pumpUntil([&] { return started->done; }));
  EXPECT_EQ(received, 1'500'000);

  // Ten idle seconds earn no more than the one piece either.
  time.clock.advance(10'000);
  auto second = download();
  test::pumpFor(300);
  EXPECT_GT(received, 0);
  EXPECT_LE(received, 256 * 1024);
  // The client is closed before the capped simulator is destroyed at the end of the scope, with
  // the second download still unfinished.
  client.close();
  networkPolicy().resetForTesting();
}

}  // namespace
}  // namespace zorv
