// The speed test engine's download and upload readings against the service simulator on
// loopback, beside curl's throughput on the same URLs with the same parallel transfers over
// the same HTTP version, for the same phase lengths. The simulator runs as its own process;
// curl reaches it only through --resolve and the test CA, so no name leaves the machine.
//
// BM_SpeedTestPage runs the whole Test tab (page and controller, painted offscreen) and measures
// how late the UI thread answers: a heartbeat thread posts a queued call every 10 ms, and each
// call's lateness is the time from its posting to its running. Per 250 ms window of each phase
// it takes the 95th percentile; it prints the worst window's figure and the worst single call,
// beside the same figures of two idle seconds of the same run.
//
// Arguments of each benchmark: the simulator's total rate cap in Mbit/s (0 = none).
#include "app/config/service_constants.h"
#include "app/ui/speed_test_controller.h"
#include "app/ui/speed_test_screen.h"
#include "app/ui/speed_test_service.h"
#include "platform/core/network_policy.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSslConfiguration>
#include <QTemporaryFile>
#include <QVBoxLayout>
#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>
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
    // Its log line per request would bury the figures.
    _process.setStandardErrorFile(QProcess::nullDevice());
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

// The body curl uploads, in a file of its own for the length of one benchmark.
std::unique_ptr<QTemporaryFile> uploadBodyFile() {
  auto body = std::make_unique<QTemporaryFile>();
  body->open();
  body->write(QByteArray(kUploadBody, 'A'));
  body->flush();
  return body;
}

void BM_SpeedUpload(benchmark::State& state) {
  Simulator sim(static_cast<int>(state.range(0)));
  if (!sim.ok()) return state.SkipWithError("the service simulator did not start");
  const auto body = uploadBodyFile();
  double engine = 0, curl = 0;
  for (auto _ : state) {
    engine = runEngine(false);
    curl = runCurl(sim.cdnPort(), false, kUploadStreams, kUploadMs, body->fileName());
  }
  report(state, engine, curl);
}

// ---- the page under a heartbeat -----------------------------------------------------------------

using SteadyClock = std::chrono::steady_clock;

double msSince(SteadyClock::time_point origin) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - origin).count();
}

// A thread that posts a call to the UI thread every 10 ms. Each call records when it was
// posted and when it ran; the calls run (and write `beats`) on the UI thread only.
class Heartbeat {
 public:
  struct Beat {
    double postedMs, ranMs;
  };
  static constexpr auto kPeriod = std::chrono::milliseconds(10);

  Heartbeat(QObject* uiObject, SteadyClock::time_point origin) : _ui(uiObject), _origin(origin) {}
  ~Heartbeat() { stop(); }

  void start() {
    _running = true;
    _thread = std::thread([this] {
      auto next = SteadyClock::now();
      while (_running) {
        next += kPeriod;
        std::this_thread::sleep_until(next);
        const double posted = msSince(_origin);
        QMetaObject::invokeMethod(
            _ui,
            [this, posted] {
              beats.push_back({posted, msSince(_origin)});
            },
            Qt::QueuedConnection);
      }
    });
  }
  // Joins the thread and lets the calls still queued run.
  void stop() {
    if (!_thread.joinable()) return;
    _running = false;
    _thread.join();
    QCoreApplication::sendPostedEvents(_ui);
  }

  std::vector<Beat> beats;

 private:
  QObject* _ui;
  SteadyClock::time_point _origin;
  std::atomic<bool> _running{false};
  std::thread _thread;
};

struct Lateness {
  double p95Ms = 0;    // the highest 95th percentile of any 250 ms window
  double worstMs = 0;  // the latest single call
  int beats = 0;
};

// Lateness of the calls posted in [fromMs, toMs), by 250 ms windows.
Lateness lateness(const std::vector<Heartbeat::Beat>& beats, double fromMs, double toMs) {
  constexpr double kWindowMs = 250;
  Lateness out;
  for (double w = fromMs; w < toMs; w += kWindowMs) {
    std::vector<double> late;
    for (const Heartbeat::Beat& b : beats)
      if (b.postedMs >= w && b.postedMs < std::min(w + kWindowMs, toMs)) late.push_back(b.ranMs - b.postedMs);
    if (late.empty()) continue;
    std::sort(late.begin(), late.end());
    const auto rank = static_cast<std::size_t>(std::ceil(0.95 * static_cast<double>(late.size()))) - 1;
    out.p95Ms = std::max(out.p95Ms, late[rank]);
    out.worstMs = std::max(out.worstMs, late.back());
    out.beats += static_cast<int>(late.size());
  }
  return out;
}

struct PageRun {
  int capMbps = 0;
  zorv::SpeedResult result;
  double curlDown = 0, curlUp = 0;
  Lateness idle, down, up;
  double downNotifiesPerS = 0;
  double downRebuildsPerS = 0;
};
std::vector<PageRun> gPageRuns;

// The Test tab as the app shows it, the controller's run started by its Start action, with the
// heartbeat running from two idle seconds before the run to its end.
PageRun runPage(int capMbps) {
  constexpr std::int64_t kIdleMs = 2'000;
  QWidget window;
  window.resize(420, 820);
  auto* column = new QVBoxLayout(&window);
  column->setContentsMargins(0, 0, 0, 0);
  auto* screen = new zorv::SpeedTestScreen(&window);
  column->addWidget(screen);
  window.show();
  pumpFor(300);

  const SteadyClock::time_point origin = SteadyClock::now();
  zorv::SpeedTestController& c = zorv::SpeedTestController::instance();
  struct Phase {
    zorv::SpeedPhase phase;
    double atMs;
  };
  std::vector<Phase> phases;
  long downNotifies = 0;
  int rebuildsAtDownload = 0, rebuildsAtUpload = 0;
  QObject::connect(&c, &zorv::SpeedTestController::changed, &window, [&] {
    if (c.phase() == zorv::SpeedPhase::download) ++downNotifies;
    if (phases.empty() || phases.back().phase != c.phase()) {
      phases.push_back({c.phase(), msSince(origin)});
      if (c.phase() == zorv::SpeedPhase::download) rebuildsAtDownload = screen->rebuilds();
      if (c.phase() == zorv::SpeedPhase::upload) rebuildsAtUpload = screen->rebuilds();
    }
  });

  Heartbeat heart(&window, origin);
  heart.start();
  pumpFor(kIdleMs);
  const double idleEnd = msSince(origin);
  screen->_run();
  QDeadlineTimer limit(60'000);
  while (c.phase() != zorv::SpeedPhase::done && !limit.hasExpired())
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  heart.stop();
  QObject::disconnect(&c, nullptr, &window, nullptr);
  PageRun run;
  run.capMbps = capMbps;
  run.result = c.result();
  run.idle = lateness(heart.beats, 0, idleEnd);
  auto span = [&](zorv::SpeedPhase p) {
    for (std::size_t i = 0; i + 1 < phases.size(); ++i)
      if (phases[i].phase == p) return std::pair{phases[i].atMs, phases[i + 1].atMs};
    return std::pair{0.0, 0.0};
  };
  const auto [downFrom, downTo] = span(zorv::SpeedPhase::download);
  const auto [upFrom, upTo] = span(zorv::SpeedPhase::upload);
  run.down = lateness(heart.beats, downFrom, downTo);
  run.up = lateness(heart.beats, upFrom, upTo);
  if (downTo > downFrom) {
    run.downNotifiesPerS = static_cast<double>(downNotifies) * 1000.0 / (downTo - downFrom);
    run.downRebuildsPerS = (rebuildsAtUpload - rebuildsAtDownload) * 1000.0 / (downTo - downFrom);
  }
  return run;
}

void BM_SpeedTestPage(benchmark::State& state) {
  Simulator sim(static_cast<int>(state.range(0)));
  if (!sim.ok()) return state.SkipWithError("the service simulator did not start");
  const auto body = uploadBodyFile();
  PageRun run;
  for (auto _ : state) {
    run = runPage(static_cast<int>(state.range(0)));
    run.curlDown = runCurl(sim.cdnPort(), true, kDownloadStreams, kDownloadMs, {});
    run.curlUp = runCurl(sim.cdnPort(), false, kUploadStreams, kUploadMs, body->fileName());
  }
  state.counters["down_Mbps"] = run.result.downloadMbps;
  state.counters["down_curl_Mbps"] = run.curlDown;
  state.counters["up_Mbps"] = run.result.uploadMbps;
  state.counters["up_curl_Mbps"] = run.curlUp;
  state.counters["idle_p95_ms"] = run.idle.p95Ms;
  state.counters["down_p95_ms"] = run.down.p95Ms;
  state.counters["down_worst_ms"] = run.down.worstMs;
  state.counters["up_p95_ms"] = run.up.p95Ms;
  state.counters["up_worst_ms"] = run.up.worstMs;
  gPageRuns.push_back(run);
}

void printPageRuns() {
  if (gPageRuns.empty()) return;
  std::printf(
      "\nUI thread lateness with the Test tab running (heartbeat every 10 ms; p95 = the worst 250 ms "
      "window's 95th percentile; goal in the phases: p95 <= 50 ms, worst <= 100 ms)\n");
  std::printf("%-6s %-9s %9s %9s %7s %11s %10s %10s\n", "cap", "phase", "p95 ms", "worst ms", "beats",
              "reading", "curl", "of curl");
  for (const PageRun& r : gPageRuns) {
    const QString cap = r.capMbps > 0 ? QString::number(r.capMbps) : QStringLiteral("none");
    auto line = [&](const char* phase, const Lateness& l, double reading, double curl) {
      std::printf("%-6s %-9s %9.1f %9.1f %7d", qPrintable(cap), phase, l.p95Ms, l.worstMs, l.beats);
      if (curl > 0)
        std::printf(" %11.1f %10.1f %10.2f\n", reading, curl, reading / curl);
      else
        std::printf("\n");
    };
    line("idle", r.idle, 0, 0);
    line("download", r.down, r.result.downloadMbps, r.curlDown);
    line("upload", r.up, r.result.uploadMbps, r.curlUp);
    std::printf("%-6s %-9s controller notifications: %.0f a second; page rebuilds: %.0f a second\n",
                qPrintable(cap), "download", r.downNotifiesPerS, r.downRebuildsPerS);
  }
}

BENCHMARK(BM_SpeedDownload)->Arg(0)->Arg(400)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_SpeedUpload)->Arg(0)->Arg(400)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_SpeedTestPage)->Arg(0)->Arg(400)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The page paints into an offscreen window unless a display is asked for.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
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
  printPageRuns();
  return 0;
}
