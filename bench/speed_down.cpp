// 10 MB of /speed/down from the service simulator over loopback TLS: through the HTTP client
// (streaming, as the speed test reads it) against a bare TLS socket reading the same bytes.
#include "platform/core/http_client.h"
#include "platform/core/network_policy.h"
#include "tools/service-sim/service_sim.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QThread>
#include <benchmark/benchmark.h>
#include <memory>

namespace {

// Bytes asked for on every transfer; each benchmark reports iterations times this as its
// throughput.
constexpr std::int64_t kBytes = 10'000'000;

// Created and destroyed on the server thread by blocking calls from main, so it exists for every
// benchmark run.
std::unique_ptr<zorv::sim::ServiceSimulator> gSim;

// Any file that cannot be read ends the process, since neither TLS side can work without it.
QByteArray readTestFile(const char* name) {
  QFile f(QStringLiteral(ZORV_TEST_TLS_DIR "/") + QString::fromLatin1(name));
  if (!f.open(QIODevice::ReadOnly)) qFatal("cannot read the test TLS material");
  return f.readAll();
}

template <typename Done>
void pumpUntil(Done done) {
  // Event slices of at most 5 ms, for at most 60 seconds; a stalled transfer ends the run instead
  // of being timed.
  QDeadlineTimer limit(60'000);
  while (!done() && !limit.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  if (!done()) qFatal("the transfer did not finish");
}

void BM_HttpClient(benchmark::State& state) {
  for (auto _ : state) {
    // A fresh connection each call means every iteration pays a TLS handshake, as the bare socket
    // does.
    zorv::HttpClient client({.freshConnectionPerCall = true});
    zorv::HttpRequest req;
    req.url = QUrl(QStringLiteral("https://cdn.zorv.example/speed/down?bytes=%1").arg(kBytes));
    std::int64_t received = 0;
    // Counts the streamed chunks instead of keeping them; returning true keeps the transfer going.
    req.onChunk = [&received](const QByteArray& chunk) {
      received += chunk.size();
      return true;
    };
    bool done = false;
    // The coroutine holds the client and flag by reference; it only makes progress while pumpUntil
    // processes events, and sets the flag once send completes.
    [](zorv::HttpClient& c, zorv::HttpRequest r, bool& d) -> QCoro::Task<void> {
      co_await c.send(std::move(r));
      d = true;
    }(client, std::move(req), done);
    pumpUntil([&] { return done; });
    if (received != kBytes) state.SkipWithError("short body");
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}

void BM_BareTlsSocket(benchmark::State& state) {
  for (auto _ : state) {
    QSslSocket socket;
    // Dials the simulator's port directly, with the service host as the TLS peer name for the
    // certificate check.
    socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), gSim->httpsPort(),
                                  QStringLiteral("cdn.zorv.example"));
    // Connection: close lets the server end the stream after the body.
    socket.write("GET /speed/down?bytes=" + QByteArray::number(static_cast<qlonglong>(kBytes)) +
                 " HTTP/1.1\r\nHost: cdn.zorv.example\r\nConnection: close\r\n\r\n");
    std::int64_t received = 0;
    // Counts every byte read, response headers included.
    QObject::connect(&socket, &QSslSocket::readyRead, [&] { received += socket.readAll().size(); });
    pumpUntil([&] { return received >= kBytes; });
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}

BENCHMARK(BM_HttpClient)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareTlsSocket)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  qputenv("ZORV_LOOPBACK_ONLY", "1");
  zorv::networkPolicy().resetForTesting();
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  // Trusting the test CA in the default configuration lets the simulator's certificate verify.
  tls.setCaCertificates(QSslCertificate::fromData(readTestFile("ca.pem")));
  QSslConfiguration::setDefaultConfiguration(tls);
  // The simulator runs on a thread of its own, as a separate process would, so the server's
  // work does not share the measuring thread.
  QThread serverThread;
  serverThread.start();
  // Moving the anchor makes the queued lambda run on the server thread, and blocking waits until
  // gSim exists.
  QObject anchor;
  anchor.moveToThread(&serverThread);
  QMetaObject::invokeMethod(
      &anchor,
      [] {
        gSim = std::make_unique<zorv::sim::ServiceSimulator>(zorv::sim::ServiceSimulator::Options{
            QSslCertificate(readTestFile("server.pem")), QSslKey(readTestFile("server.key"), QSsl::Rsa),
            [](const QString&) {}});
      },
      Qt::BlockingQueuedConnection);
  // Maps the service host names onto the simulator so the HTTP client's URL reaches it.
  for (const zorv::NetMapping& m : zorv::NetworkPolicy::parseMap(gSim->netMap()))
    zorv::networkPolicy().addMapping(m.host, m.port, m.target, m.targetPort);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  QMetaObject::invokeMethod(
      &anchor, [] { gSim.reset(); }, Qt::BlockingQueuedConnection);
  // Stopped only after gSim is reset on its own thread.
  serverThread.quit();
  serverThread.wait();
  return 0;
}
