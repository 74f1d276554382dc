// How long the stream check adds to a START on a good channel.
//
// The daemon runs with `channelchangedelay 0` and a virtual box at its real rate (38.8 Mbit/s,
// a batch every 40 ms; its first batch, which holds the PAT and the PMT, comes one batch
// interval after the stream starts). Each round sends START and times it from sending to the
// reply, then STOP; 20 rounds with the check on (`streamcheck 3000`, the default) and 20 with it
// off (`streamcheck 0`), the same daemon build and box. The reply with the check on comes after
// the first PMT, so its time bounds the PMT-to-reply latency from above; the goal is that a
// START answers within 0.5 s of its stream's first PMT: the worst round with the check on under
// 0.5 s (which includes the 40 ms until the first batch). The difference of the medians is what
// the check costs a good channel.
//
//   bench/stream_check_bench [--rounds=N]   (default 20 of each)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_main.h"
#include "bench/server_bench_support.h"

namespace {

constexpr double kGoalSeconds = 0.5;
int rounds = 20;

struct Times {
  std::vector<double> seconds;
  int failures = 0;
};

Times measure(const std::string& check) {
  server_bench::Daemon daemon("name=Box,rate=38800000", {"--streamcheck", check});
  Times times;
  for (int i = 0; i < rounds; ++i) {
    const double sent = server_bench::now();
    const std::string reply = server_bench::exchange(daemon.port(), "START x|5|0|check.ts|q");
    times.seconds.push_back(server_bench::now() - sent);
    if (reply != "OK") ++times.failures;
    if (server_bench::exchange(daemon.port(), "STOP") != "OK") ++times.failures;
    // Digits keyed within a second of the last ones would make one number with them.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  }
  return times;
}

void BM_StartWithTheStreamCheck(benchmark::State& state) {
  Times on, off;
  for (auto _ : state) {
    on = measure("3000");
    off = measure("0");
  }
  std::vector<double> sortedOn = on.seconds, sortedOff = off.seconds;
  const double medianOn = server_bench::percentile(sortedOn, 0.5);
  const double medianOff = server_bench::percentile(sortedOff, 0.5);
  const double worstOn = *std::max_element(on.seconds.begin(), on.seconds.end());
  const double worstOff = *std::max_element(off.seconds.begin(), off.seconds.end());
  state.counters["start_check_median_s"] = medianOn;
  state.counters["start_check_worst_s"] = worstOn;
  state.counters["start_nocheck_median_s"] = medianOff;
  state.counters["start_nocheck_worst_s"] = worstOff;
  state.counters["failures"] = on.failures + off.failures;
  const bool met = worstOn < kGoalSeconds && on.failures + off.failures == 0;
  std::printf(
      "\n%d STARTs on a good channel: with the stream check median %.3f s, worst %.3f s; "
      "without it median %.3f s, worst %.3f s; the check adds %.3f s at the median; failures "
      "%d. Goal: every START with the check answered within %.1f s (of sending it, so within "
      "that of its first PMT): %s\n",
      rounds, medianOn, worstOn, medianOff, worstOff, medianOn - medianOff,
      on.failures + off.failures, kGoalSeconds, met ? "met" : "NOT met");
}
BENCHMARK(BM_StartWithTheStreamCheck)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  rounds = std::max(1, static_cast<int>(bench::takeNumber(argc, argv, "--rounds=", rounds)));
  return bench::runBenchmarks(argc, argv);
}
