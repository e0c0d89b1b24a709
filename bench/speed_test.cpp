// The speed test engine's download and upload readings against the service simulator on
// loopback, beside curl's throughput on the same URLs with the same parallel transfers over
// the same HTTP version, for the same phase lengths. The simulator runs as its own process;
// curl reaches it only through --resolve and the test CA, so no name leaves the machine.
//
// Arguments of each benchmark: the simulator's total rate cap in Mbit/s (0 = none).
#include "app/config/service_constants.h"
#include "app/ui/speed_test_service.h"
#include "platform/core/network_policy.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSslConfiguration>
#include <QTemporaryFile>
#include <benchmark/benchmark.h>
#include <memory>
#include <algorithm>
#include <optional>
#include <vector>

namespace {

using zorv::HttpSpeedTestService;

constexpr int kDownloadStreams = 4;
constexpr int kUploadStreams = 3;
constexpr std::int64_t kDownloadMs = 5'000;
constexpr std::int64_t kUploadMs = 6'000;
constexpr std::int64_t kWarmupMs = 1'000;
constexpr qint64 kUploadBody = 512 * 1024;

QString tlsFile(const char* name) {
  return QStringLiteral(ZORV_BENCH_TLS_DIR "/") + QString::fromLatin1(name);
}

QString simulatorPath() {
  const QString env = qEnvironmentVariable("ZORV_SERVICE_SIM");
  return env.isEmpty() ? QStringLiteral(ZORV_SERVICE_SIM_DEFAULT) : env;
}

void pumpFor(std::int64_t ms) {
  QDeadlineTimer until(ms);
  while (!until.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// The simulator as a child process, with its map applied to this process's network policy.
class Simulator {
 public:
  explicit Simulator(int capMbps) {
    QStringList args{QStringLiteral("--cert"), tlsFile("server.pem"), QStringLiteral("--key"),
                     tlsFile("server.key")};
    if (capMbps > 0) args << QStringLiteral("--rate-cap-mbps") << QString::number(capMbps);
    _process.setProgram(simulatorPath());
    _process.setArguments(args);
    _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    _process.start();
    QByteArray out;
    QDeadlineTimer limit(15'000);
    while (!out.contains("ready\n") && !limit.hasExpired()) {
      _process.waitForReadyRead(100);
      out += _process.readAllStandardOutput();
      if (_process.state() == QProcess::NotRunning) break;
    }
    for (const QByteArray& line : out.split('\n')) {
      if (line.startsWith("ZORV_NET_MAP=")) _map = QString::fromUtf8(line.mid(13));
    }
    if (_map.isEmpty()) return;
    zorv::networkPolicy().clearMappings();
    for (const zorv::NetMapping& m : zorv::NetworkPolicy::parseMap(_map)) {
      zorv::networkPolicy().addMapping(m.host, m.port, m.target, m.targetPort);
      if (m.host == zorv::service::payloadHost() && m.port == 443) _cdnPort = m.targetPort;
    }
  }
  ~Simulator() {
    _process.terminate();
    if (!_process.waitForFinished(3'000)) _process.kill();
    _process.waitForFinished(1'000);
  }
  bool ok() const { return _cdnPort != 0; }
  quint16 cdnPort() const { return _cdnPort; }

 private:
  QProcess _process;
  QString _map;
  quint16 _cdnPort = 0;
};

double runEngine(bool download) {
  zorv::SpeedTestTimings t;
  t.downloadStreams = kDownloadStreams;
  t.uploadStreams = kUploadStreams;
  t.downloadDurationMs = kDownloadMs;
  t.uploadDurationMs = kUploadMs;
  t.warmupMs = kWarmupMs;
  HttpSpeedTestService service(std::nullopt, t);
  std::optional<double> result;
  [](HttpSpeedTestService& s, bool down, std::optional<double>& out) -> QCoro::Task<void> {
    // Not a conditional expression: g++ 12 runs both awaits of `c ? co_await a : co_await b`.
    if (down)
      out = co_await s.download({});
    else
      out = co_await s.upload({});
  }(service, download, result);
  // Blocks for events as the application's own loop does; the phase's timers keep it moving.
  QDeadlineTimer limit(60'000);
  while (!result && !limit.hasExpired()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  return result.value_or(-1);
}

// Bytes a stream had moved by `atMs`. Its transfers follow one another on one connection, each
// running from the previous completion to its own; within one the bytes are taken to flow
// evenly.
double movedBy(const std::vector<std::pair<qint64, qint64>>& done, qint64 atMs) {
  qint64 fromMs = 0;
  double bytes = 0;
  for (const auto& [at, n] : done) {
    if (at >= atMs) return bytes + (at > fromMs ? n * double(atMs - fromMs) / double(at - fromMs) : n);
    fromMs = at;
    bytes += n;
  }
  return bytes;
}

// `streams` curl processes, each repeating transfers on one connection for `ms`. The reading is
// the bytes all streams moved from the end of the warm-up to the last moment for which every
// stream has a completion at or after it, over that time.
double runCurl(quint16 port, bool download, int streams, std::int64_t ms, const QString& bodyFile) {
  const QString host = zorv::service::payloadHost();
  const QString base = QStringLiteral("https://%1:%2").arg(host).arg(port);
  struct Stream {
    std::unique_ptr<QProcess> process;
    QByteArray pending;
    std::vector<std::pair<qint64, qint64>> done;  // (elapsed ms, bytes)
  };
  std::vector<Stream> all(streams);
  QElapsedTimer clock;
  clock.start();
  for (Stream& s : all) {
    s.process = std::make_unique<QProcess>();
    QStringList args{QStringLiteral("--http1.1"), QStringLiteral("--silent"),
                     QStringLiteral("--cacert"),  tlsFile("ca.pem"),
                     QStringLiteral("--resolve"), QStringLiteral("%1:%2:127.0.0.1").arg(host).arg(port),
                     QStringLiteral("--output"),  QStringLiteral("/dev/null")};
    if (download) {
      args << QStringLiteral("--write-out") << QStringLiteral("%{stderr}%{size_download}\\n")
           << base + QStringLiteral("/speed/down?bytes=10000000&n=[1-100000]");
    } else {
      args << QStringLiteral("--write-out") << QStringLiteral("%{stderr}%{size_upload}\\n")
           << QStringLiteral("--header") << QStringLiteral("content-type: application/octet-stream")
           << QStringLiteral("--header") << QStringLiteral("cache-control: no-store")
           << QStringLiteral("--data-binary") << QStringLiteral("@") + bodyFile
           << base + QStringLiteral("/speed/up?n=[1-100000]");
    }
    Stream* self = &s;
    // Written to stderr, which curl does not buffer, so each line arrives as its transfer ends.
    QObject::connect(s.process.get(), &QProcess::readyReadStandardError, [self, &clock] {
      self->pending += self->process->readAllStandardError();
      int nl;
      while ((nl = self->pending.indexOf('\n')) >= 0) {
        self->done.emplace_back(clock.elapsed(), self->pending.left(nl).trimmed().toLongLong());
        self->pending.remove(0, nl + 1);
      }
    });
    s.process->start(QStringLiteral("curl"), args);
  }
  pumpFor(ms);
  // The window ends where every stream still has a completion to count from.
  qint64 endMs = ms;
  for (Stream& s : all) {
    s.process->kill();
    s.process->waitForFinished(2'000);
    qint64 last = 0;
    for (const auto& c : s.done)
      if (c.first <= ms) last = c.first;
    endMs = std::min(endMs, last);
  }
  if (endMs <= kWarmupMs) return 0;
  double bytes = 0;
  for (const Stream& s : all) bytes += movedBy(s.done, endMs) - movedBy(s.done, kWarmupMs);
  return HttpSpeedTestService::mbps(static_cast<std::int64_t>(bytes), (endMs - kWarmupMs) * 1000);
}

void report(benchmark::State& state, double engine, double curl) {
  state.counters["engine_Mbps"] = engine;
  state.counters["curl_Mbps"] = curl;
  state.counters["ratio"] = curl > 0 ? engine / curl : 0;
}

void BM_SpeedDownload(benchmark::State& state) {
  Simulator sim(static_cast<int>(state.range(0)));
  if (!sim.ok()) return state.SkipWithError("the service simulator did not start");
  double engine = 0, curl = 0;
  for (auto _ : state) {
    engine = runEngine(true);
    curl = runCurl(sim.cdnPort(), true, kDownloadStreams, kDownloadMs, {});
  }
  report(state, engine, curl);
}

void BM_SpeedUpload(benchmark::State& state) {
  Simulator sim(static_cast<int>(state.range(0)));
  if (!sim.ok()) return state.SkipWithError("the service simulator did not start");
  QTemporaryFile body;
  body.open();
  body.write(QByteArray(kUploadBody, 'A'));
  body.flush();
  double engine = 0, curl = 0;
  for (auto _ : state) {
    engine = runEngine(false);
    curl = runCurl(sim.cdnPort(), false, kUploadStreams, kUploadMs, body.fileName());
  }
  report(state, engine, curl);
}

BENCHMARK(BM_SpeedDownload)->Arg(0)->Arg(400)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_SpeedUpload)->Arg(0)->Arg(400)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  qputenv("ZORV_LOOPBACK_ONLY", "1");
  zorv::networkPolicy().resetForTesting();
  QFile ca(tlsFile("ca.pem"));
  if (!ca.open(QIODevice::ReadOnly)) qFatal("cannot read the test CA");
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.setCaCertificates(QSslCertificate::fromData(ca.readAll()));
  QSslConfiguration::setDefaultConfiguration(tls);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
