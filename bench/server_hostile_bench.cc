// Hostile peers beside an honest one: 1,000 idle connections that never send a byte and one
// peer sending without a line end (reconnecting whenever the server drops it) for as long as a
// client keeps sending NOOP, and 10 MiB at least. The daemon and the minimal reference server
// (bench/server_bench_support.h) face the same peers in the same run. Goal: the daemon answers
// the NOOPs within 100 ms at p99.
//
// "sent" is what the flooder's send(2) calls handed to its sockets; "read" is what the server
// really read of it: for the daemon the flood bytes its log accounts for (every block it reads is
// logged as "Received string: ...", its first KiB shown and the rest counted), for the reference
// its own count. Bytes sent on a connection that the daemon dropped after 64 KiB are never read.
//
// Held connections: one peer opens 5,000 connections and holds them (more than the daemon's cap
// under LimitNOFILE=8192, 4,096) while a recording runs from the virtual box and the media server
// polls NOOP on fresh connections throughout. Goal: NOOP answered within 100 ms at p99, every one
// answered, and the capture whole (checked packet by packet).
//
//   bench/server_hostile_bench [--benchmark_filter=HeldConnections]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>

#include "bench/bench_main.h"
#include "bench/server_bench_support.h"
#include "tests/support/capture_check.h"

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

// The flood bytes the daemon's log accounts for (those shown and those counted as not shown), or
// -1 when its log went elsewhere.
double floodBytesLogged(const server_bench::Daemon& daemon) {
  const char* elsewhere = std::getenv("ORVANE_BENCH_DAEMON_LOG");
  std::ifstream log(elsewhere ? elsewhere : daemon.dir() + "/daemon.log", std::ios::binary);
  if (!log) return -1;
  const std::string prefix = std::string("Received string: ") + kFloodByte;
  const std::string notShown = "... (";
  double bytes = 0;
  for (std::string line; std::getline(log, line);) {
    if (line.rfind(prefix, 0) != 0) continue;
    bytes += static_cast<double>(std::count(line.begin(), line.end(), kFloodByte));
    const size_t rest = line.rfind(notShown);
    if (rest != std::string::npos) bytes += std::atof(line.c_str() + rest + notShown.size());
  }
  return bytes;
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

constexpr int kHeldConnections = 5000;
constexpr double kHoldSeconds = 8;  // below the daemon's 15 s line time-out

void BM_HeldConnections(benchmark::State& state) {
  // The service's LimitNOFILE, for the daemon; this process holds 5,000 descriptors as well.
  server_bench::raiseDescriptorLimit(8192);
  for (auto _ : state) {
    server_bench::Daemon daemon;
    if (server_bench::exchange(daemon.port(), "START a|5|0|held.ts|q") != "OK") {
      state.SkipWithError("START failed");
      return;
    }
    std::atomic<bool> holding{true};
    std::atomic<int> opened{0};
    std::vector<int> held;
    const double start = server_bench::now();
    std::thread peer([&] {
      for (int i = 0; i < kHeldConnections; ++i) {
        const int s = server_bench::connectTo(daemon.port());
        if (s >= 0) held.push_back(s);
        ++opened;
      }
      while (server_bench::now() - start < kHoldSeconds) usleep(10000);
      holding = false;
    });
    std::vector<double> latencies;
    long failures = 0;
    while (holding) {
      const double begin = server_bench::now();
      if (server_bench::exchange(daemon.port(), "NOOP") == "OK")
        latencies.push_back(server_bench::now() - begin);
      else
        ++failures;
      usleep(2000);
    }
    peer.join();
    const size_t descriptorsHeld = server_bench::openDescriptors(daemon.pid());
    const std::string stopped = server_bench::exchange(daemon.port(), "STOP");
    for (int s : held) close(s);

    std::ifstream file(daemon.dir() + "/held.ts", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    const vbox::CaptureCheck check = vbox::checkSyntheticCapture(bytes);
    const double lost =
        check.packets == 0
            ? 0
            : static_cast<double>(check.lastIndex - check.firstIndex + 1 - check.packets);
    const double p50 = server_bench::percentile(latencies, 0.5) * 1e3;
    const double p99 = server_bench::percentile(latencies, 0.99) * 1e3;
    state.counters["held"] = static_cast<double>(held.size());
    state.counters["daemon_descriptors"] = static_cast<double>(descriptorsHeld);
    state.counters["noop_p50_ms"] = p50;
    state.counters["noop_p99_ms"] = p99;
    state.counters["noop_failures"] = static_cast<double>(failures);
    state.counters["packets"] = static_cast<double>(check.packets);
    state.counters["packets_lost"] = lost;
    const bool met = p99 <= 100 && failures == 0 && stopped == "OK" && check.fault.empty() &&
                     check.packets > 0 && held.size() == kHeldConnections;
    std::printf(
        "held     %zu connections held by one peer (%d opened), the daemon at %zu descriptors; "
        "%zu NOOPs, %ld failed, p50 %.3f ms, p99 %.3f ms; STOP %s; capture %llu packets, "
        "%.0f lost%s%s; goal (p99 <= 100 ms, nothing lost) %s\n",
        held.size(), opened.load(), descriptorsHeld, latencies.size(), failures, p50, p99,
        stopped.c_str(), static_cast<unsigned long long>(check.packets), lost,
        check.fault.empty() ? "" : ", ", check.fault.c_str(), met ? "met" : "MISSED");
  }
}
BENCHMARK(BM_HeldConnections)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  return bench::runBenchmarks(argc, argv);
}
