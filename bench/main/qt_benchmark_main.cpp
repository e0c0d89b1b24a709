// The entry point shared by the benchmark programs that need a Qt application: the event loop
// for their coroutines, and the loopback-only network policy so nothing measured leaves the
// machine.

#include <QCoreApplication>
#include <benchmark/benchmark.h>

int main(int argc, char** argv) {
  qputenv("ZORV_LOOPBACK_ONLY", "1");
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
