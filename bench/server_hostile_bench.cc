// A hostile peer beside an honest one: 1,000 idle connections that never send a byte and one
// peer sending without a line end (reconnecting whenever the daemon drops it) for as long as a
// client keeps sending NOOP, and 10 MiB at least. Goal: the NOOPs are answered within 100 ms at
// p99.
#include <benchmark/benchmark.h>

#include "bench/server_bench_support.h"

namespace {

constexpr int kIdleConnections = 1000;
constexpr size_t kFloodBytes = 10 * 1024 * 1024;

void BM_HostilePeers(benchmark::State& state) {
  server_bench::raiseDescriptorLimit(4 * kIdleConnections);  // the daemon inherits it too
  server_bench::Daemon daemon;
  const size_t descriptorsAtStart = server_bench::openDescriptors(daemon.pid());
  std::vector<int> idle;
  for (int i = 0; i < kIdleConnections; ++i) {
    const int s = server_bench::connectTo(daemon.port());
    if (s >= 0) idle.push_back(s);
  }
  // Let the daemon take them all in before the clock starts.
  for (int i = 0; i < 500; ++i) {
    if (server_bench::openDescriptors(daemon.pid()) >= descriptorsAtStart + idle.size()) break;
    usleep(10000);
  }

  std::atomic<bool> measuring{true};
  size_t flooded = 0;
  int floodConnections = 0;
  std::vector<double> latencies;
  long failures = 0;
  double floodSeconds = 0;
  for (auto _ : state) {
    const double start = server_bench::now();
    std::thread flooder([&] {
      const std::string block(64 * 1024, 'A');
      int s = -1;
      while (flooded < kFloodBytes || measuring) {
        if (s < 0) {
          s = server_bench::connectTo(daemon.port());
          ++floodConnections;
          if (s < 0) continue;
        }
        const ssize_t n = send(s, block.data(), block.size(), MSG_NOSIGNAL);
        if (n <= 0) {  // dropped by the daemon: come back on a new connection
          close(s);
          s = -1;
          continue;
        }
        flooded += static_cast<size_t>(n);
      }
      if (s >= 0) close(s);
      floodSeconds = server_bench::now() - start;
    });
    while (latencies.size() < 5000) {
      const double begin = server_bench::now();
      const std::string reply = server_bench::exchange(daemon.port(), "NOOP");
      if (reply == "OK")
        latencies.push_back(server_bench::now() - begin);
      else
        ++failures;
    }
    measuring = false;
    flooder.join();
  }
  for (int s : idle) close(s);

  const double p50 = server_bench::percentile(latencies, 0.5) * 1e3;
  const double p99 = server_bench::percentile(latencies, 0.99) * 1e3;
  state.counters["noop_p50_ms"] = p50;
  state.counters["noop_p99_ms"] = p99;
  state.counters["noops"] = static_cast<double>(latencies.size());
  state.counters["failures"] = static_cast<double>(failures);
  state.counters["flood_MiB"] = static_cast<double>(flooded) / (1024 * 1024);
  state.counters["flood_connections"] = floodConnections;
  std::printf(
      "hostile: %zu idle connections, %.1f MiB flooded over %d connections in %.2f s; "
      "%zu NOOPs, %ld failed, p50 %.3f ms, p99 %.3f ms; goal (p99 <= 100 ms) %s\n",
      idle.size(), static_cast<double>(flooded) / (1024 * 1024), floodConnections, floodSeconds,
      latencies.size(), failures, p50, p99,
      p99 <= 100 && failures == 0 && idle.size() == kIdleConnections ? "met" : "MISSED");
}
BENCHMARK(BM_HostilePeers)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
