// ConnectLog::add on lines like the ones a connect writes, against a bare deep copy of the same
// strings: the copy is the least any log that keeps its lines must pay.
#include <benchmark/benchmark.h>

#include <QString>
#include <QStringList>
#include <vector>

#include "app/config/connect_log.h"
#include "platform/core/virtual_clock.h"

namespace {

const QStringList& realisticLines() {
  static const QStringList lines = {
      QStringLiteral("dial: node hk-1 via reality entry 203.0.113.7:443 seq 12"),
      QStringLiteral("chain: reality > cdn > shadowsocks > hysteria2 (lead reality, 3 benched)"),
      QStringLiteral("entry: pool of 6 for hk-1, trusted 4, picked 203.0.113.7"),
      QStringLiteral("pin: vless://5f1c2b7e-1a2b-4c3d-9e8f-0123456789ab@203.0.113.7:443?security=reality&pbk="
                     "Zm9vYmFyYmF6cXV4MTIzNDU2Nzg5MA&sid=6ba85179e30d4fc2&fp=chrome#hk-1"),
      QStringLiteral("config: refresh ok, 42 servers, etag 0123456789abcdef01, Bearer "
                     "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOjF9.c2ln"),
      QStringLiteral("probe: ok 41ms via 1.1.1.1 (204)"),
      QStringLiteral("probe: ok 87ms via 1.1.1.1 (204)"),
      QStringLiteral("tunnel: native says connected"),
      QStringLiteral("route: default via utun4 gateway 10.8.0.1"),
      QStringLiteral("route: default via utun4 gateway 10.8.0.1"),
      QStringLiteral("udp: stun 74.125.250.129:19302 mapped 198.51.100.23:53012 in 61ms"),
      QStringLiteral("egress: exit 198.51.100.23 matches node, lookup api.zorv.example ok"),
      QStringLiteral("failover: 2 links, password=s3cr3tValue token=\"abc\""),
      QStringLiteral("auto-connect: intent remembered, dialing at launch"),
      QStringLiteral("lead: cdn front cdn-3.zorv.example answered 120ms, mac aa:bb:cc:dd:ee:ff"),
      QStringLiteral("probe: payload 262144 bytes in 310ms from 192.168.1.10"),
  };
  return lines;
}

void BM_ConnectLogAdd(benchmark::State& state) {
  zorv::ScopedVirtualClock time;
  zorv::ConnectLog::resetForTesting();
  zorv::ConnectLog::registerSecrets({QStringLiteral("s3cr3tValue-device-credential")});
  const QStringList& lines = realisticLines();
  qsizetype i = 0;
  for (auto _ : state) {
    zorv::ConnectLog::add(lines[i]);
    i = (i + 1) % lines.size();
  }
  state.SetItemsProcessed(state.iterations());
  zorv::ConnectLog::resetForTesting();
}
BENCHMARK(BM_ConnectLogAdd);

void BM_BareCopy(benchmark::State& state) {
  const QStringList& lines = realisticLines();
  std::vector<QString> ring(180);
  qsizetype i = 0;
  std::size_t slot = 0;
  for (auto _ : state) {
    const QString& line = lines[i];
    // A deep copy (QString's own copy only shares the buffer).
    ring[slot] = QString(line.constData(), line.size());
    benchmark::DoNotOptimize(ring[slot].constData());
    i = (i + 1) % lines.size();
    slot = (slot + 1) % ring.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareCopy);

}  // namespace

BENCHMARK_MAIN();
