/*
 * Exercises ReportUpload against fake servers: a TLS gateway and three plain relays that the test
 * network maps by port. The remote configuration singleton supplies the entry IPs, the country
 * code and the reportViaNode switch. Each test starts a report coroutine, pumps the event loop
 * until it ends, then reads both its boolean result and the requests each fake server captured.
 * The checks cover URL order, which gateway replies count as finished, exact JSON bodies, reports
 * skipped for missing fields, and time limits enforced on a virtual clock. SetUp must run before
 * any report, since it installs the mappings and configuration the uploads read.
 */
#include "app/config/remote_config_fetch.h"
#include "app/config/remote_config_service.h"
#include "app/config/report_upload.h"
#include "platform/core/preference_store.h"
#include "platform/core/virtual_clock.h"
#include "support/backend_mapping.h"
#include "support/fake_http_server.h"
#include "support/fake_tcp_listener.h"
#include "support/net_test_util.h"
#include "support/remote_config_reset.h"
#include "support/test_certs.h"

#include <gtest/gtest.h>

namespace zorv {
namespace {

using test::FakeHttpServer;
using test::FakeResponse;
using test::pumpUntil;
using test::start;

// Fixed device id; the gateway bodies below must carry it verbatim and the relay bodies must not.
const QString kDevice = QStringLiteral("6ba7b810-9dad-41d1-80b4-00c04fd430c8");

class ReportUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::resetRemoteConfig(prefs, true);
    // The locale collaborator reads the member through this, so a test that reassigns locale
    // changes the region used for the country fallback on the next report.
    RemoteConfigFetch::resetForTesting(
        RemoteConfigFetchCollaborators{.localeName = [this] { return locale; }});
    test::isolateNetwork();
    test::mapGateway(gateway.port());
    test::mapRelay(QStringLiteral("203.0.113.1"), relayA.port());
    test::mapRelay(QStringLiteral("203.0.113.2"), relayB.port());
    // Three nodes: only the first two relays are ever used.
    service().entryIps.set(QStringLiteral("A"), {QStringLiteral("203.0.113.1")});
    service().entryIps.set(QStringLiteral("B"), {QStringLiteral("203.0.113.2")});
    service().entryIps.set(QStringLiteral("C"), {QStringLiteral("203.0.113.3")});
    test::mapRelay(QStringLiteral("203.0.113.3"), relayC.port());
    // Every expected body below carries this as its "cc" field.
    service().cc = QStringLiteral("ir");
  }
  void TearDown() override {
    // The network is isolated again and both singletons reset, so the next test's SetUp starts
    // from an empty configuration.
    test::isolateNetwork();
    RemoteConfigService::resetForTesting();
    RemoteConfigFetch::resetForTesting();
  }
  static RemoteConfigService& service() { return RemoteConfigService::instance(); }
  // Sum over all four fake servers, used to show that a report produced no traffic anywhere.
  int totalRequests() const {
    return static_cast<int>(gateway.requests().size() + relayA.requests().size() + relayB.requests().size() +
                            relayC.requests().size());
  }
  // A task that ended without a value is read as false, and a pump that gives up before done
  // records a failure instead of hanging the test.
  bool finish(QCoro::Task<bool> task) {
    auto s = start(std::move(task));
    EXPECT_TRUE(pumpUntil([&] { return s->done; }));
    return s->value.value_or(false);
  }
  // The entry-IP report most tests send; the servers see it at /v1/entry-ip/report.
  QCoro::Task<bool> entryReport() {
    return ReportUpload::reportDeadEntryIp(QStringLiteral("198.51.100.7"), kDevice);
  }

  ScopedVirtualClock time;
  MemoryPreferenceStore prefs;
  QString locale = QStringLiteral("en_US.UTF-8");
  test::ScopedTrustTestCa trust;
  FakeHttpServer gateway{FakeHttpServer::Options{.tls = true}};
  FakeHttpServer relayA, relayB, relayC;
};

// Without reportViaNode only the gateway URL is built; with it, plain http on port 8080 for the
// first two entry IPs comes first and the gateway comes last, even though a third entry IP is
// configured.
TEST_F(ReportUploadTest, UrlsAreTwoRelaysThenTheGateway) {
  EXPECT_EQ(ReportUpload::reportUrls(QStringLiteral("transport/report")),
            QStringList{QStringLiteral("https://api.zorv.example/v1/transport/report")});
  service().reportViaNode = true;
  EXPECT_EQ(ReportUpload::reportUrls(QStringLiteral("cdn-front/report")),
            (QStringList{QStringLiteral("http://203.0.113.1:8080/v1/cdn-front/report"),
                         QStringLiteral("http://203.0.113.2:8080/v1/cdn-front/report"),
                         QStringLiteral("https://api.zorv.example/v1/cdn-front/report")}));
}

TEST_F(ReportUploadTest, GatewayStatusDecides) {
  FakeHttpServer selfSigned(FakeHttpServer::Options{
      .tls = true, .certificate = test::selfSignedCertificate(), .key = test::selfSignedKey()});
  struct Case {
    const char* name;
    FakeResponse reply;
    bool finished;
    std::optional<quint16> port;  // the gateway elsewhere
  };
  // Plain 2xx and any 4xx other than 429 finish the report; 429, 5xx, a redirect, an odd 1xx
  // status line, a refused connection and a self-signed certificate leave it unfinished. Cases
  // with a port point the gateway mapping elsewhere, so this gateway sees no request.
  const Case cases[] = {
      {"200", FakeResponse{.body = "{}"}, true, {}},
      {"404", FakeResponse{.status = 404, .body = "<html></html>"}, true, {}},
      {"400", FakeResponse{.status = 400}, true, {}},
      {"429", FakeResponse{.status = 429}, false, {}},
      {"503", FakeResponse{.status = 503}, false, {}},
      {"302", FakeResponse{.status = 302, .headers = {{"Location", "/v1/moved"}}}, false, {}},
      {"199", FakeResponse{.raw = "HTTP/1.1 199 Odd\r\nContent-Length: 0\r\n\r\n"}, false, {}},
      {"refused", {}, false, test::closedLoopbackPort()},
      {"untrusted certificate", {}, false, selfSigned.port()},
  };
  // The redirect target answers 200, so the 302 case returning false, together with the path check
  // after the loop, shows the redirect is not followed.
  gateway.route("/v1/moved", FakeResponse{.body = "{}"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gateway.route("/v1/entry-ip/report", c.reply);
    test::mapGateway(c.port.value_or(gateway.port()));
    const int before = static_cast<int>(gateway.requests().size());
    EXPECT_EQ(finish(entryReport()), c.finished);
    // One new gateway request per case and none when the mapping points elsewhere; for example,
    // the "refused" case leaves the count at before.
    EXPECT_EQ(gateway.requests().size(), before + (c.port ? 0 : 1));
  }
  for (const auto& r : gateway.requests()) EXPECT_EQ(r.path(), "/v1/entry-ip/report");
}

TEST_F(ReportUploadTest, RelayRefusalMovesOnAndRelaysNeverSeeTheDeviceId) {
  service().reportViaNode = true;
  // Relays answering 400 and 404 count as refusals, so the upload moves on to the next URL; the
  // gateway's 202 ends it with true and relay C is never tried.
  relayA.route("/v1/transport/report", FakeResponse{.status = 400});
  relayB.route("/v1/transport/report", FakeResponse{.status = 404});
  gateway.route("/v1/transport/report", FakeResponse{.status = 202});
  EXPECT_TRUE(finish(ReportUpload::reportTransport(
      QStringLiteral("xhttp"), kDevice, QStringLiteral("198.51.100.7"), true, QStringLiteral("hk-1"), 850)));
  ASSERT_EQ(relayA.requests().size(), 1);
  ASSERT_EQ(relayB.requests().size(), 1);
  ASSERT_EQ(gateway.requests().size(), 1);
  EXPECT_TRUE(relayC.requests().isEmpty());
  // Relay bodies omit device_id, while the gateway body inserts it after kbps; key order is part
  // of the byte comparison.
  const QByteArray relayBody = R"({"transport":"xhttp","server_id":"hk-1","cc":"ir","ok":true,"kbps":850,)"
                               R"("ip":"198.51.100.7"})";
  EXPECT_EQ(relayA.requests().first().body, relayBody);
  EXPECT_EQ(relayB.requests().first().body, relayBody);
  EXPECT_EQ(gateway.requests().first().body,
            R"({"transport":"xhttp","server_id":"hk-1","cc":"ir","ok":true,"kbps":850,"device_id":")" +
                kDevice.toUtf8() + R"(","ip":"198.51.100.7"})");
  // Every hop is a POST with a JSON content type and a UTF-8 charset.
  for (const auto* server : {&relayA, &relayB, &gateway}) {
    EXPECT_EQ(server->requests().first().method, "POST");
    EXPECT_EQ(server->requests().first().header("content-type"),
              QByteArray("application/json; charset=utf-8"));
  }
}

TEST_F(ReportUploadTest, BodiesByteForByte) {
  // Every path answers with a default FakeResponse, so each case reaches the gateway and its last
  // request is the one compared.
  gateway.setFallback([](const test::CapturedRequest&) { return FakeResponse{}; });
  struct Case {
    const char* name;
    QCoro::Task<bool> (*report)();
    QByteArray path;
    QByteArray body;
  };
  // Empty fields are dropped: no device_id when it is empty and no ip when empty. kbps appears
  // only for an ok report with a nonzero rate, so the failed tuic report loses its 900 and the cdn
  // call, which passes no kbps, has none.
  const Case cases[] = {
      {"entry", [] { return ReportUpload::reportDeadEntryIp(QStringLiteral("198.51.100.7"), kDevice); },
       "/v1/entry-ip/report",
       R"({"ip":"198.51.100.7","cc":"ir","kind":"blocked","device_id":"6ba7b810-9dad-41d1-80b4-00c04fd430c8"})"},
      {"entry, no device id",
       [] { return ReportUpload::reportDeadEntryIp(QStringLiteral("198.51.100.7"), {}); },
       "/v1/entry-ip/report", R"({"ip":"198.51.100.7","cc":"ir","kind":"blocked"})"},
      {"failed transport with kbps",
       [] {
         return ReportUpload::reportTransport(QStringLiteral("tuic"), {}, {}, false, QStringLiteral("de-2"),
                                              900);
       },
       "/v1/transport/report", R"({"transport":"tuic","server_id":"de-2","cc":"ir","ok":false})"},
      {"working transport, kbps 0",
       [] {
         return ReportUpload::reportTransport(QStringLiteral("cdn"), {}, QStringLiteral("203.0.113.9"), true,
                                              QStringLiteral("de-2"));
       },
       "/v1/transport/report",
       R"({"transport":"cdn","server_id":"de-2","cc":"ir","ok":true,"ip":"203.0.113.9"})"},
      {"front", [] { return ReportUpload::reportDeadFront(QStringLiteral("f1.cdn.zorv.example"), kDevice); },
       "/v1/cdn-front/report",
       R"({"hostname":"f1.cdn.zorv.example","cc":"ir","device_id":"6ba7b810-9dad-41d1-80b4-00c04fd430c8"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(finish(c.report()));
    EXPECT_EQ(gateway.requests().last().path(), c.path);
    EXPECT_EQ(gateway.requests().last().body, c.body);
  }
}

TEST_F(ReportUploadTest, NothingToSendIsFinishedWithoutTraffic) {
  // Relays are switched on, so the final count of zero also covers any relay traffic.
  service().reportViaNode = true;
  const QString ip = QStringLiteral("198.51.100.7"), server = QStringLiteral("hk-1");
  // Each call lacks a required field (ip, transport, server id, hostname) and still finishes true.
  EXPECT_TRUE(finish(ReportUpload::reportDeadEntryIp({}, kDevice)));
  EXPECT_TRUE(finish(ReportUpload::reportTransport({}, kDevice, ip, true, server)));
  EXPECT_TRUE(finish(ReportUpload::reportTransport(QStringLiteral("cdn"), kDevice, ip, true, {})));
  EXPECT_TRUE(finish(ReportUpload::reportDeadFront({}, kDevice)));
  // Country unknown: none from the configuration, no region in the locale.
  service().cc.clear();
  locale = QStringLiteral("C");
  // With cc cleared and a locale that has no region, these complete reports also finish true
  // without sending.
  EXPECT_TRUE(finish(entryReport()));
  EXPECT_TRUE(finish(ReportUpload::reportTransport(QStringLiteral("cdn"), kDevice, ip, true, server)));
  EXPECT_TRUE(finish(ReportUpload::reportDeadFront(QStringLiteral("f1.cdn.zorv.example"), kDevice)));
  // Extra pumping gives any stray connection time to arrive before the zero count is checked.
  test::pumpFor(30);
  EXPECT_EQ(totalRequests(), 0);
  // The device's region stands in for a missing configuration country.
  locale = QStringLiteral("tr_TR.UTF-8");
  gateway.route("/v1/entry-ip/report", FakeResponse{});
  // Relays off, so the report lands on the gateway whose last body is inspected.
  service().reportViaNode = false;
  EXPECT_TRUE(finish(entryReport()));
  EXPECT_TRUE(gateway.requests().last().body.contains(R"("cc":"tr")"));
}

TEST_F(ReportUploadTest, TwoSilentRelaysSpendTheBudget) {
  service().reportViaNode = true;
  // Both relays accept the request and never send a response head.
  for (auto* relay : {&relayA, &relayB})
    relay->route("/v1/entry-ip/report", FakeResponse{.stallBeforeHead = true});
  gateway.route("/v1/entry-ip/report", FakeResponse{});
  auto s = start(entryReport());
  for (auto* relay : {&relayA, &relayB}) {
    // Each relay attempt gets 6000 ms of virtual time: at 5999 ms the report is still open, and
    // the final 1 ms ends that attempt, moving on to relay B or, after B, ending the report.
    ASSERT_TRUE(pumpUntil([&] { return relay->requests().size() == 1; }));
    test::pumpFor(30);
    time.clock.advance(5999);
    test::pumpFor(10);
    EXPECT_FALSE(s->done);
    time.clock.advance(1);
  }
  ASSERT_TRUE(pumpUntil([&] { return s->done; }));
  // After the second relay times out the report ends false and the gateway gets no connection at
  // all, so two silent relays exhaust the time the report allows.
  EXPECT_FALSE(*s->value);
  test::pumpFor(30);
  EXPECT_EQ(gateway.connectionCount(), 0);
  // Releases the held responses so the stalled connections can end.
  for (auto* relay : {&relayA, &relayB}) relay->releaseStalls();
}

TEST_F(ReportUploadTest, DrainPastThreeSecondsIsAbandonedAndTheStatusDecides) {
  // Two passes with the same slow body; only the status differs.
  for (const auto& [status, finished] : {std::pair{200, true}, std::pair{503, false}}) {
    SCOPED_TRACE(status);
    // 20 pieces, one every 250 ms: 5 s of body.
    gateway.route(
        "/v1/entry-ip/report",
        FakeResponse{
            .status = status, .body = QByteArray(2000, 'p'), .dripBytes = 100, .dripIntervalMs = 250});
    const int before = static_cast<int>(gateway.requests().size());
    auto s = start(entryReport());
    ASSERT_TRUE(pumpUntil([&] { return gateway.requests().size() > before; }));
    test::pumpFor(30);
    // 29 steps of 100 ms plus 99 ms make 2999 ms after the request arrived, with the body still
    // dripping, and the report must still be open. The next 1 ms reaches 3000 ms: the drain is
    // abandoned and the result follows the status already received, 200 giving true and 503 false.
    for (int step = 0; step < 29; ++step) {
      time.clock.advance(100);
      test::pumpFor(2);
    }
    time.clock.advance(99);
    test::pumpFor(10);
    EXPECT_FALSE(s->done);
    time.clock.advance(1);
    ASSERT_TRUE(pumpUntil([&] { return s->done; }));
    EXPECT_EQ(*s->value, finished);
  }
}

}  // namespace
}  // namespace zorv
