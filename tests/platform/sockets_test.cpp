#include "platform/core/sockets.h"
#include "platform/core/virtual_clock.h"
#include "support/fake_http_server.h"
#include "support/fake_stun_server.h"
#include "support/fake_tcp_listener.h"
#include "support/net_test_util.h"
#include "support/test_certs.h"

#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>

#include <random>

namespace zorv {
namespace {

using test::pumpUntil;
using test::start;

class SocketsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    networkPolicy().resetForTesting();
    networkPolicy().clearMappings();
    networkPolicy().setLoopbackOnly(true);
  }
  void TearDown() override { networkPolicy().resetForTesting(); }

  template <typename T>
  std::shared_ptr<test::Started<T>> finish(QCoro::Task<T> task) {
    auto s = start(std::move(task));
    EXPECT_TRUE(pumpUntil([&] { return s->done; }));
    return s;
  }

  QtTcpConnector tcp;
  const QString kLoop = QStringLiteral("127.0.0.1");
};

TEST_F(SocketsTest, TcpConnectTimeReachesAListener) {
  test::TcpAcceptor acceptor;
  auto s = finish(tcp.connectTime(kLoop, acceptor.port(), 2000));
  ASSERT_FALSE(s->error);
  EXPECT_GE(*s->value, 0);
  EXPECT_TRUE(pumpUntil([&] { return acceptor.accepted() == 1; }));
}

TEST_F(SocketsTest, TcpConnectFailuresAreClassified) {
  EXPECT_EQ(finish(tcp.connectTime(kLoop, test::closedLoopbackPort(), 2000))->errorKind(),
            NetErrorKind::Connect);
  // The policy answers before any socket exists.
  auto publicName = start(tcp.connectTime(QStringLiteral("node.zorv.example"), 443, 2000));
  ASSERT_TRUE(publicName->done);
  EXPECT_EQ(publicName->errorKind(), NetErrorKind::Lookup);
  auto publicAddress = start(tcp.connectTime(QStringLiteral("198.51.100.20"), 443, 2000));
  ASSERT_TRUE(publicAddress->done);
  EXPECT_EQ(publicAddress->errorKind(), NetErrorKind::Connect);
  auto noTime = start(tcp.connectTime(kLoop, 1, 0));
  ASSERT_TRUE(noTime->done);
  EXPECT_EQ(noTime->errorKind(), NetErrorKind::TimeoutConnect);
}

TEST_F(SocketsTest, TcpConnectToAMappedPublicAddress) {
  test::TcpAcceptor acceptor;
  networkPolicy().addMapping(QStringLiteral("198.51.100.20"), 443, QHostAddress(QHostAddress::LocalHost),
                             acceptor.port());
  auto s = finish(tcp.connectTime(QStringLiteral("198.51.100.20"), 443, 2000));
  EXPECT_FALSE(s->error);
  EXPECT_TRUE(pumpUntil([&] { return acceptor.accepted() == 1; }));
}

TEST_F(SocketsTest, TcpConnectTimesOutOnTheVirtualClock) {
  ScopedVirtualClock time;
  test::TcpBlackhole hole;
  auto s = start(tcp.connectTime(kLoop, hole.port(), 4000));
  test::pumpFor(100);
  time.clock.advance(3999);
  EXPECT_FALSE(s->done);
  time.clock.advance(1);
  ASSERT_TRUE(s->done);
  EXPECT_EQ(s->errorKind(), NetErrorKind::TimeoutConnect);
}

class TlsHandshakeTest : public SocketsTest {
 protected:
  test::ScopedTrustTestCa trust;
  test::FakeHttpServer server{test::FakeHttpServer::Options{.tls = true}};
};

TEST_F(TlsHandshakeTest, HandshakeSendsTheChosenServerName) {
  auto s = finish(tcp.tlsHandshakeTime(
      kLoop, server.port(), TlsHandshakeOptions{.serverName = QStringLiteral("cdn.zorv.example")}));
  ASSERT_FALSE(s->error);
  EXPECT_GE(*s->value, 0);
  ASSERT_TRUE(pumpUntil([&] { return !server.serverNames().isEmpty(); }));
  EXPECT_EQ(server.serverNames().first(), QStringLiteral("cdn.zorv.example"));
}

TEST_F(TlsHandshakeTest, CertificateNotNamingTheServerFailsUnlessAccepted) {
  TlsHandshakeOptions options{.serverName = QStringLiteral("portal.example.net")};
  EXPECT_EQ(finish(tcp.tlsHandshakeTime(kLoop, server.port(), options))->errorKind(), NetErrorKind::Tls);
  options.acceptAnyCertificate = true;
  auto accepted = finish(tcp.tlsHandshakeTime(kLoop, server.port(), options));
  EXPECT_FALSE(accepted->error);
  EXPECT_EQ(server.serverNames().last(), QStringLiteral("portal.example.net"));
}

TEST_F(TlsHandshakeTest, HandshakeDeadlineRunsAfterTheConnection) {
  ScopedVirtualClock time;
  test::TcpAcceptor silent;  // accepts, never speaks TLS
  bool accepted = false;
  QObject::connect(&silent, &test::TcpAcceptor::connectionAccepted, [&] { accepted = true; });
  auto s = start(tcp.tlsHandshakeTime(
      kLoop, silent.port(),
      TlsHandshakeOptions{
          .serverName = QStringLiteral("x.example"), .connectTimeoutMs = 100, .handshakeTimeoutMs = 5000}));
  ASSERT_TRUE(pumpUntil([&] { return accepted; }));
  test::pumpFor(20);
  time.clock.advance(4999);
  EXPECT_FALSE(s->done);
  time.clock.advance(1);
  ASSERT_TRUE(s->done);
  EXPECT_EQ(s->errorKind(), NetErrorKind::TimeoutHandshake);
}

TEST_F(SocketsTest, UdpDatagramsReachAMappedStunServer) {
  test::FakeStunServer stun;
  networkPolicy().addMapping(QStringLiteral("stun.zorv.example"), 19302,
                             QHostAddress(QStringLiteral("127.0.0.1")), stun.port());
  auto addresses = start(hostResolver().lookup(QStringLiteral("stun.zorv.example")));
  ASSERT_TRUE(addresses->done);
  ASSERT_FALSE(addresses->error);

  auto socket = udpSocketFactory().create();
  socket->bindAnyIpv4();
  EXPECT_NE(socket->localPort(), 0);
  QList<QByteArray> got;
  QObject::connect(socket.get(), &UdpSocket::datagramReceived,
                   [&](const QByteArray& d, const QHostAddress&, quint16) { got.append(d); });
  const QByteArray txn("abcdefghijkl");
  QByteArray request = QByteArray::fromHex("000100002112A442") + txn;
  EXPECT_EQ(socket->sendTo(request, addresses->value->first(), 19302), 20);
  ASSERT_TRUE(pumpUntil([&] { return !got.isEmpty(); }));
  EXPECT_EQ(got.first().mid(8, 12), txn);
  EXPECT_EQ(stun.requestsSeen(), 1);
}

TEST_F(SocketsTest, UdpSendToAnUnmappedPublicAddressIsRefused) {
  auto socket = udpSocketFactory().create();
  socket->bindAnyIpv4();
  try {
    socket->sendTo("x", QHostAddress(QStringLiteral("74.125.250.129")), 19302);
    ADD_FAILURE() << "sent";
  } catch (const NetError& e) {
    EXPECT_EQ(e.kind(), NetErrorKind::Connect);
  }
}

TEST_F(SocketsTest, UdpListenerMayDropTheSocketFromItsOwnSignal) {
  test::FakeStunServer stun;
  auto socket = udpSocketFactory().create();
  socket->bindAnyIpv4();
  bool got = false;
  QObject::connect(socket.get(), &UdpSocket::datagramReceived,
                   [&](const QByteArray&, const QHostAddress&, quint16) {
                     got = true;
                     socket.reset();
                   });
  const QByteArray request = QByteArray::fromHex("000100002112A442") + QByteArray(12, 'q');
  socket->sendTo(request, QHostAddress(QHostAddress::LocalHost), stun.port());
  socket->sendTo(request, QHostAddress(QHostAddress::LocalHost), stun.port());
  ASSERT_TRUE(pumpUntil([&] { return got; }));
  test::pumpFor(30);
  EXPECT_EQ(socket, nullptr);
}

TEST_F(SocketsTest, ReplaceableImplementations) {
  struct Scripted : TcpConnector {
    QCoro::Task<std::int64_t> connectTime(QString, quint16, std::int64_t) override { co_return 42; }
    QCoro::Task<std::int64_t> tlsHandshakeTime(QString, quint16, TlsHandshakeOptions) override {
      co_return 43;
    }
  } scripted;
  setTcpConnectorForTesting(&scripted);
  auto s = start(tcpConnector().connectTime(QStringLiteral("anything"), 1, 1));
  setTcpConnectorForTesting(nullptr);
  ASSERT_TRUE(s->done);
  EXPECT_EQ(*s->value, 42);
  EXPECT_NE(dynamic_cast<QtTcpConnector*>(&tcpConnector()), nullptr);
}

// --- the fake servers' parsers of bytes from the wire ---

// A real ClientHello as Qt's TLS stack sends it.
QByteArray captureClientHello(const QString& serverName) {
  QTcpServer listener;
  EXPECT_TRUE(listener.listen(QHostAddress(QHostAddress::LocalHost), 0));
  QSslSocket client;
  QSslConfiguration config = QSslConfiguration::defaultConfiguration();
  config.setPeerVerifyMode(QSslSocket::VerifyNone);
  client.setSslConfiguration(config);
  client.connectToHostEncrypted(QStringLiteral("127.0.0.1"), listener.serverPort(), serverName);
  QByteArray bytes;
  QTcpSocket* accepted = nullptr;
  pumpUntil([&] {
    if (!accepted) accepted = listener.nextPendingConnection();
    if (accepted) bytes += accepted->readAll();
    return test::serverNameOfClientHello(bytes).has_value();
  });
  client.abort();
  return bytes;
}

TEST(FakeServerParsers, ClientHelloServerNameSurvivesRandomAndTruncatedBytes) {
  const QByteArray hello = captureClientHello(QStringLiteral("api.zorv.example"));
  ASSERT_EQ(test::serverNameOfClientHello(hello), QStringLiteral("api.zorv.example"));
  const int recordEnd =
      5 + ((static_cast<unsigned char>(hello[3]) << 8) | static_cast<unsigned char>(hello[4]));
  for (int cut = 0; cut < recordEnd; ++cut)
    EXPECT_FALSE(test::serverNameOfClientHello(hello.left(cut)).has_value()) << cut;

  std::mt19937 rng(11);
  for (int i = 0; i < 4000; ++i) {
    QByteArray mutated = hello;
    for (int k = 0; k < 1 + static_cast<int>(rng() % 6); ++k)
      mutated[static_cast<int>(rng() % mutated.size())] = static_cast<char>(rng());
    test::serverNameOfClientHello(mutated);
    QByteArray noise(static_cast<int>(rng() % 600), '\0');
    for (auto& c : noise) c = static_cast<char>(rng());
    if (!noise.isEmpty() && i % 2) noise[0] = 0x16;
    test::serverNameOfClientHello(noise);
  }
}

TEST(FakeServerParsers, HttpRequestParserSurvivesRandomAndTruncatedBytes) {
  const QByteArray request = "POST /v1/x?y=1 HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello";
  int consumed = 0;
  const auto whole = test::parseHttpRequest(request, &consumed);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->body, "hello");
  EXPECT_EQ(consumed, request.size());
  for (int cut = 0; cut < request.size(); ++cut)
    EXPECT_FALSE(test::parseHttpRequest(request.left(cut), &consumed).has_value()) << cut;

  std::mt19937 rng(5);
  for (int i = 0; i < 4000; ++i) {
    QByteArray mutated = request;
    for (int k = 0; k < 1 + static_cast<int>(rng() % 4); ++k)
      mutated[static_cast<int>(rng() % mutated.size())] = static_cast<char>(rng() % 128);
    try {
      test::parseHttpRequest(mutated, &consumed);
    } catch (const std::runtime_error&) {
    }
  }
}

TEST(FakeServerParsers, StunRequestParserSurvivesRandomAndTruncatedBytes) {
  const QByteArray request = QByteArray::fromHex("000100002112A442") + QByteArray("0123456789ab");
  EXPECT_EQ(test::stunRequestTransaction(request), QByteArray("0123456789ab"));
  for (int cut = 0; cut < request.size(); ++cut)
    EXPECT_FALSE(test::stunRequestTransaction(request.left(cut)).has_value());
  std::mt19937 rng(3);
  for (int i = 0; i < 2000; ++i) {
    QByteArray noise(static_cast<int>(rng() % 64), '\0');
    for (auto& c : noise) c = static_cast<char>(rng());
    test::stunRequestTransaction(noise);
  }
}

TEST_F(SocketsTest, FakeStunServerModes) {
  test::FakeStunServer stun;
  auto socket = udpSocketFactory().create();
  socket->bindAnyIpv4();
  QList<QByteArray> got;
  QObject::connect(socket.get(), &UdpSocket::datagramReceived,
                   [&](const QByteArray& d, const QHostAddress&, quint16) { got.append(d); });
  const QByteArray txn("txn-00000001");
  const QByteArray request = QByteArray::fromHex("000100002112A442") + txn;

  stun.mappedAddress = QHostAddress(QStringLiteral("203.0.113.9"));
  stun.mappedPort = 40001;
  socket->sendTo(request, QHostAddress(QHostAddress::LocalHost), stun.port());
  ASSERT_TRUE(pumpUntil([&] { return got.size() == 1; }));
  EXPECT_EQ(got[0], test::stunBindingSuccess(txn, *stun.mappedAddress, 40001));
  // XOR-MAPPED-ADDRESS: port 40001 ^ 0x2112 and the address XORed with the cookie.
  EXPECT_EQ(got[0].mid(20).toHex(), QByteArray("002000080001bd53ea12d54b"));

  stun.mode = test::FakeStunServer::Mode::Silent;
  socket->sendTo(request, QHostAddress(QHostAddress::LocalHost), stun.port());
  ASSERT_TRUE(pumpUntil([&] { return stun.requestsSeen() == 2; }));
  test::pumpFor(20);
  EXPECT_EQ(got.size(), 1);
}

}  // namespace
}  // namespace zorv
