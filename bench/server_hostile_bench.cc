// Hostile peers beside an honest one: 1,000 idle connections that never send a byte and one
// peer sending without a line end (reconnecting whenever the server drops it) for as long as a
// client keeps sending NOOP, and 10 MiB at least. The daemon and the minimal reference server
// (bench/server_bench_support.h) face the same peers in the same run. Goal: the daemon answers
// the NOOPs within 100 ms at p99.
//
// "sent" is what the flooder's send(2) calls handed to its sockets; "read" is what the server
// really read of it: for the daemon the flood bytes in its log (every block it reads is logged
// as "Received string: ..."), for the reference its own count. Bytes sent on a connection that
// the daemon dropped after 64 KiB are never read.
//
//   bench/server_hostile_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>

#include "bench/server_bench_support.h"

namespace {

constexpr int kIdleConnections = 1000;
constexpr size_t kFloodBytes = 10 * 1024 * 1024;
constexpr char kFloodByte = 'Z';  // appears in no line the daemon logs of its own

struct HostileResult {
  size_t idleHeld = 0;
  size_t sent = 0;
  int floodConnections = 0;
  double floodSeconds = 0;
  std::vector<double> latencies;
  long failures = 0;
  double p50Ms = 0;
  double p99Ms = 0;
};

// `settle` waits until the server has taken in `idle` connections.
HostileResult runHostile(int port, const std::function<void(size_t idle)>& settle) {
  HostileResult result;
  server_bench::IdleConnections idle(port, kIdleConnections);
  result.idleHeld = idle.size();
  settle(idle.size());

  std::atomic<bool> measuring{true};
  const double start = server_bench::now();
  std::thread flooder([&] {
    const std::string block(64 * 1024, kFloodByte);
    int s = -1;
    while (result.sent < kFloodBytes || measuring) {
      if (s < 0) {
        s = server_bench::connectTo(port);
        ++result.floodConnections;
        if (s < 0) continue;
      }
      const ssize_t n = send(s, block.data(), block.size(), MSG_NOSIGNAL);
      if (n <= 0) {  // dropped by the server: come back on a new connection
        close(s);
        s = -1;
        continue;
      }
      result.sent += static_cast<size_t>(n);
    }
    if (s >= 0) close(s);
    result.floodSeconds = server_bench::now() - start;
  });
  while (result.latencies.size() < 5000) {
    const double begin = server_bench::now();
    const std::string reply = server_bench::exchange(port, "NOOP");
    if (reply == "OK")
      result.latencies.push_back(server_bench::now() - begin);
    else
      ++result.failures;
  }
  measuring = false;
  flooder.join();
  result.p50Ms = server_bench::percentile(result.latencies, 0.5) * 1e3;
  result.p99Ms = server_bench::percentile(result.latencies, 0.99) * 1e3;
  return result;
}

// The flood bytes in the daemon's log, or -1 when its log went elsewhere.
double floodBytesLogged(const server_bench::Daemon& daemon) {
  const char* elsewhere = std::getenv("ORVANE_BENCH_DAEMON_LOG");
  std::ifstream log(elsewhere ? elsewhere : daemon.dir() + "/daemon.log", std::ios::binary);
  if (!log) return -1;
  return static_cast<double>(std::count(std::istreambuf_iterator<char>(log),
                                        std::istreambuf_iterator<char>(), kFloodByte));
}

void report(benchmark::State& state, const char* name, const HostileResult& r, double read,
            bool goal) {
  const std::string prefix = std::string(name) + "_";
  state.counters[prefix + "noop_p50_ms"] = r.p50Ms;
  state.counters[prefix + "noop_p99_ms"] = r.p99Ms;
  state.counters[prefix + "failures"] = static_cast<double>(r.failures);
  state.counters[prefix + "sent_MiB"] = static_cast<double>(r.sent) / (1024 * 1024);
  state.counters[prefix + "read_MiB"] = read / (1024 * 1024);
  std::printf(
      "%-9s %zu idle connections; flood %.1f MiB sent, %.1f MiB read, over %d connections in "
      "%.2f s; %zu NOOPs, %ld failed, p50 %.3f ms, p99 %.3f ms%s\n",
      name, r.idleHeld, static_cast<double>(r.sent) / (1024 * 1024), read / (1024 * 1024),
      r.floodConnections, r.floodSeconds, r.latencies.size(), r.failures, r.p50Ms, r.p99Ms,
      !goal ? ""
      : r.p99Ms <= 100 && r.failures == 0 && r.idleHeld == kIdleConnections
          ? "; goal (p99 <= 100 ms) met"
          : "; goal (p99 <= 100 ms) MISSED");
}

void BM_HostilePeers(benchmark::State& state) {
  server_bench::raiseDescriptorLimit(4 * kIdleConnections);  // the daemon inherits it too
  for (auto _ : state) {
    {
      server_bench::ReferenceServer reference;
      const HostileResult r = runHostile(reference.port(), [](size_t) { usleep(200000); });
      report(state, "reference", r, static_cast<double>(reference.bytesRead()), false);
    }
    {
      server_bench::Daemon daemon;
      const size_t descriptorsAtStart = server_bench::openDescriptors(daemon.pid());
      const HostileResult r = runHostile(daemon.port(), [&](size_t idle) {
        // Let the daemon take them all in before the clock starts.
        for (int i = 0; i < 500; ++i) {
          if (server_bench::openDescriptors(daemon.pid()) >= descriptorsAtStart + idle) break;
          usleep(10000);
        }
      });
      report(state, "daemon", r, floodBytesLogged(daemon), true);
    }
  }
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
