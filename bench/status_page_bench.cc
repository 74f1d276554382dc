// What the status page costs the command loop.
//
// The daemon records from its virtual box with the status page on. A client sends NOOP every
// 10 ms throughout, on a fresh connection as the media server does, and times each from
// connecting to the reply. First with no status clients, then with 50 clients each fetching
// /status.json and /metrics ten times a second (1,000 requests a second in all, each on a fresh
// connection). Measured: the loop thread's CPU time in each phase (/proc/<pid>/schedstat of the
// main thread), and the NOOPs' latency.
// Goals: the status clients cost the loop under 2% of a core (the loop's CPU share with them
// less that without), and NOOP p99 with them stays within 1.2 times NOOP p99 without.
//
//   bench/status_page_bench [--seconds=N]  (default 10 per phase)
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_main.h"
#include "bench/server_bench_support.h"

namespace {

constexpr int kClients = 50;
constexpr double kPollsPerSecond = 10;  // of each path, per client
constexpr double kNoopIntervalSeconds = 0.010;
constexpr double kGoalLoopShare = 0.02;
constexpr double kGoalP99Ratio = 1.2;
double seconds = 10;

// GET `path` on a fresh connection, read to the server's close; whether it answered 200.
bool httpGet(int port, const char* path) {
  const int s = server_bench::connectTo(port);
  if (s < 0) return false;
  const std::string request =
      std::string("GET ") + path + " HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
  if (send(s, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    close(s);
    return false;
  }
  std::string reply;
  char buffer[16384];
  ssize_t n;
  while ((n = recv(s, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, static_cast<size_t>(n));
  close(s);
  return reply.compare(0, 12, "HTTP/1.1 200") == 0;
}

struct Phase {
  double loopShare = 0;  // of one core
  std::vector<double> noopMs;
  long noopFailures = 0;
  long requests = 0, requestFailures = 0;
};

// One phase of `seconds`, with `clients` status clients.
Phase measure(const server_bench::Daemon& daemon, int statusPort, int clients) {
  Phase phase;
  std::atomic<bool> stop{false};
  std::atomic<long> requests{0}, requestFailures{0};
  std::vector<std::thread> pollers;
  for (int c = 0; c < clients; ++c) {
    pollers.emplace_back([&, c] {
      // Spread over the interval, so that the clients do not all come at once.
      double next = server_bench::now() + c * (1.0 / kPollsPerSecond) / clients;
      while (!stop.load()) {
        const double wait = next - server_bench::now();
        if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
        for (const char* path : {"/status.json", "/metrics"}) {
          (httpGet(statusPort, path) ? requests : requestFailures)++;
        }
        next += 1.0 / kPollsPerSecond;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the clients under way
  const double cpuBefore = server_bench::mainThreadCpuNs(daemon.pid());
  const double began = server_bench::now();
  double next = began;
  while (server_bench::now() - began < seconds) {
    const double sent = server_bench::now();
    if (server_bench::exchange(daemon.port(), "NOOP") == "OK")
      phase.noopMs.push_back((server_bench::now() - sent) * 1000);
    else
      ++phase.noopFailures;
    next += kNoopIntervalSeconds;
    const double wait = next - server_bench::now();
    if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
  }
  const double elapsed = server_bench::now() - began;
  phase.loopShare = (server_bench::mainThreadCpuNs(daemon.pid()) - cpuBefore) / 1e9 / elapsed;
  stop = true;
  for (std::thread& poller : pollers) poller.join();
  phase.requests = requests.load();
  phase.requestFailures = requestFailures.load();
  return phase;
}

void BM_StatusPageCost(benchmark::State& state) {
  server_bench::raiseDescriptorLimit(4096);
  const int statusPort = server_bench::freePort();
  server_bench::Daemon daemon("name=Box", {"--statusport", std::to_string(statusPort)});
  if (!server_bench::waitForPort(statusPort)) std::fprintf(stderr, "no status page\n");
  if (server_bench::exchange(daemon.port(), "START x|5|0|status.ts|q") != "OK")
    std::fprintf(stderr, "START failed\n");
  Phase quiet, polled;
  for (auto _ : state) {
    quiet = measure(daemon, statusPort, 0);
    polled = measure(daemon, statusPort, kClients);
  }
  server_bench::exchange(daemon.port(), "STOP");
  const double quietP99 = server_bench::percentile(quiet.noopMs, 0.99);
  const double polledP99 = server_bench::percentile(polled.noopMs, 0.99);
  const double quietP50 = server_bench::percentile(quiet.noopMs, 0.50);
  const double polledP50 = server_bench::percentile(polled.noopMs, 0.50);
  const double cost = polled.loopShare - quiet.loopShare;
  const double ratio = quietP99 > 0 ? polledP99 / quietP99 : 0;
  state.counters["loop_cpu_quiet_pct"] = quiet.loopShare * 100;
  state.counters["loop_cpu_polled_pct"] = polled.loopShare * 100;
  state.counters["noop_p99_quiet_ms"] = quietP99;
  state.counters["noop_p99_polled_ms"] = polledP99;
  state.counters["status_requests_per_s"] = polled.requests / seconds;
  const long failures = quiet.noopFailures + polled.noopFailures + polled.requestFailures;
  state.counters["failures"] = static_cast<double>(failures);
  const bool met = cost < kGoalLoopShare && ratio <= kGoalP99Ratio && failures == 0 &&
                   !quiet.noopMs.empty() && !polled.noopMs.empty();
  std::printf(
      "\nWhile recording, %.0f s a phase. Without status clients: loop %.2f%% of a core, NOOP "
      "p50 %.3f ms, p99 %.3f ms (%zu NOOPs). With %d clients polling /status.json and /metrics "
      "%.0f times a second each (%.0f requests/s served, %ld failed): loop %.2f%% of a core, "
      "NOOP p50 %.3f ms, p99 %.3f ms (%zu NOOPs). Cost to the loop %.2f%% of a core (goal < "
      "%.0f%%), p99 ratio %.2f (goal <= %.1f), failures %ld: %s\n",
      seconds, quiet.loopShare * 100, quietP50, quietP99, quiet.noopMs.size(), kClients,
      kPollsPerSecond, polled.requests / seconds, polled.requestFailures, polled.loopShare * 100,
      polledP50, polledP99, polled.noopMs.size(), cost * 100, kGoalLoopShare * 100, ratio,
      kGoalP99Ratio, failures, met ? "met" : "NOT met");
}
BENCHMARK(BM_StatusPageCost)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  seconds = std::max(1.0, bench::takeNumber(argc, argv, "--seconds=", seconds));
  return bench::runBenchmarks(argc, argv);
}
