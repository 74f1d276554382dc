// NOOP latency while a START waits out the box's channel-change delay.
//
// The daemon runs with the default delay of 10 s. One client sends START and waits for its
// reply; another sends NOOP every 10 ms throughout, each on a fresh connection as the media
// server does, and times each from connecting to the reply. Only the NOOPs sent while the START
// was waiting count. Goal: p99 under 10 ms (the media server's health check must not stall
// while a box tunes).
//
//   bench/tune_latency_bench [--rounds=N]  (default 1: one START, about 1,000 NOOPs)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_main.h"
#include "bench/server_bench_support.h"

namespace {

constexpr int kDelayMs = 10000;
constexpr double kNoopIntervalSeconds = 0.010;
constexpr double kGoalP99Ms = 10;
int rounds = 1;

struct Round {
  std::vector<double> latenciesMs;  // NOOPs sent while the START waited
  double startSeconds = 0;          // from sending START to its reply
  int failures = 0;
};

Round measure(int port) {
  Round round;
  std::atomic<bool> stop{false};
  std::atomic<double> startSent{0}, startAnswered{0};
  struct Sample {
    double sent, ms;
    bool ok;
  };
  std::vector<Sample> samples;
  std::thread poller([&] {
    double next = server_bench::now();
    while (!stop.load()) {
      const double sent = server_bench::now();
      const bool ok = server_bench::exchange(port, "NOOP") == "OK";
      samples.push_back({sent, (server_bench::now() - sent) * 1000, ok});
      next += kNoopIntervalSeconds;
      const double wait = next - server_bench::now();
      if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // NOOPs before the START too
  startSent = server_bench::now();
  const std::string reply = server_bench::exchange(port, "START x|5|0|tuned.ts|q");
  startAnswered = server_bench::now();
  if (reply != "OK") ++round.failures;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stop = true;
  poller.join();
  server_bench::exchange(port, "STOP");

  round.startSeconds = startAnswered - startSent;
  for (const Sample& sample : samples) {
    if (sample.sent < startSent || sample.sent > startAnswered) continue;
    if (!sample.ok) ++round.failures;
    round.latenciesMs.push_back(sample.ms);
  }
  return round;
}

void BM_NoopDuringChannelChange(benchmark::State& state) {
  // With the channel-change delay the media server's users have by default.
  server_bench::Daemon daemon("name=Box", {"--channelchangedelay", std::to_string(kDelayMs)});
  std::vector<double> latencies;
  double startSeconds = 0;
  int failures = 0;
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      Round round = measure(daemon.port());
      latencies.insert(latencies.end(), round.latenciesMs.begin(), round.latenciesMs.end());
      startSeconds = std::max(startSeconds, round.startSeconds);
      failures += round.failures;
    }
  }
  std::vector<double> sorted = latencies;
  const double p50 = server_bench::percentile(sorted, 0.50);
  const double p99 = server_bench::percentile(sorted, 0.99);
  const double worst = sorted.empty() ? 0 : *std::max_element(sorted.begin(), sorted.end());
  state.counters["noops"] = static_cast<double>(latencies.size());
  state.counters["noop_p50_ms"] = p50;
  state.counters["noop_p99_ms"] = p99;
  state.counters["noop_max_ms"] = worst;
  state.counters["start_reply_s"] = startSeconds;
  state.counters["failures"] = failures;
  const bool met =
      p99 < kGoalP99Ms && failures == 0 && !latencies.empty() && startSeconds >= kDelayMs / 1000.0;
  std::printf(
      "\nNOOPs during a %d ms channel change: %zu, p50 %.3f ms, p99 %.3f ms, max %.3f ms; "
      "START answered after %.3f s; failures %d. Goal p99 < %.0f ms: %s\n",
      kDelayMs, latencies.size(), p50, p99, worst, startSeconds, failures, kGoalP99Ms,
      met ? "met" : "NOT met");
}
BENCHMARK(BM_NoopDuringChannelChange)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  rounds = std::max(1, static_cast<int>(bench::takeNumber(argc, argv, "--rounds=", rounds)));
  return bench::runBenchmarks(argc, argv);
}
