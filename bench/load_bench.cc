// Load on the command server: C concurrent clients, each connecting, sending one command,
// reading the reply and closing, for T seconds. The daemon (NOOP while idle, GET_SIZE while
// recording) is measured beside a minimal reference server (one thread, poll: accept, read a
// line, write OK CR LF, close). Goal: at least 0.8 of the reference's commands per second at
// C = 1, 8 and 64, with a p99 latency at most twice the reference's.
//
//   bench/load_bench [--seconds=T]  (default 5: per server and client count, in 5 rounds)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "bench/server_bench_support.h"

namespace {

using server_bench::LoadResult;

double loadSeconds = 5;  // per server and client count, split over kRounds
constexpr int kRounds = 5;
const char* const kServers[] = {"reference", "noop", "get_size"};
std::map<std::string, LoadResult> results;  // by "<server>/<clients>"

std::unique_ptr<server_bench::ReferenceServer> reference;
std::unique_ptr<server_bench::Daemon> idleDaemon;
std::unique_ptr<server_bench::Daemon> recordingDaemon;

LoadResult loadOne(int server, int clients, double seconds) {
  const auto ok = [](const std::string& r) { return r == "OK"; };
  const auto number = [](const std::string& r) {
    return !r.empty() && r.find_first_not_of("0123456789") == std::string::npos;
  };
  switch (server) {
    case 0:
      return server_bench::runLoad(reference->port(), clients, seconds, "NOOP", ok);
    case 1:
      return server_bench::runLoad(idleDaemon->port(), clients, seconds, "NOOP", ok);
    default:
      return server_bench::runLoad(recordingDaemon->port(), clients, seconds, "GET_SIZE", number);
  }
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The three servers take turns in short rounds, so that whatever else the machine is doing
// weighs on all of them alike; each figure is the median over the rounds.
void BM_Load(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  std::vector<double> rates[3], p50s[3], p99s[3];
  long failures[3] = {0, 0, 0};
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      for (int server = 0; server < 3; ++server) {
        const LoadResult r = loadOne(server, clients, loadSeconds / kRounds);
        rates[server].push_back(r.commandsPerSecond);
        p50s[server].push_back(r.p50Ms);
        p99s[server].push_back(r.p99Ms);
        failures[server] += r.failures;
      }
    }
  }
  for (int server = 0; server < 3; ++server) {
    LoadResult result;
    result.commandsPerSecond = median(rates[server]);
    result.p50Ms = median(p50s[server]);
    result.p99Ms = median(p99s[server]);
    result.failures = failures[server];
    results[std::string(kServers[server]) + "/" + std::to_string(clients)] = result;
    const std::string name = kServers[server];
    state.counters[name + "_cmd_per_s"] = result.commandsPerSecond;
    state.counters[name + "_p99_ms"] = result.p99Ms;
  }
}
BENCHMARK(BM_Load)->Arg(1)->Arg(8)->Arg(64)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void summarize() {
  std::printf("\n%-10s %4s %12s %9s %9s %8s %8s  %s\n", "server", "C", "cmd/s", "p50 ms", "p99 ms",
              "rate", "p99", "goal (rate >= 0.8, p99 <= 2x)");
  bool allMet = true;
  for (const char* server : kServers) {
    for (int clients : {1, 8, 64}) {
      const auto it = results.find(std::string(server) + "/" + std::to_string(clients));
      const auto ref = results.find("reference/" + std::to_string(clients));
      if (it == results.end() || ref == results.end()) continue;
      const double rate = it->second.commandsPerSecond / ref->second.commandsPerSecond;
      const double p99 = it->second.p99Ms / ref->second.p99Ms;
      const bool isReference = std::strcmp(server, "reference") == 0;
      const bool met = rate >= 0.8 && p99 <= 2.0 && it->second.failures == 0;
      if (!isReference) allMet = allMet && met;
      std::printf("%-10s %4d %12.0f %9.3f %9.3f %8.2f %8.2f  %s\n", server, clients,
                  it->second.commandsPerSecond, it->second.p50Ms, it->second.p99Ms, rate, p99,
                  isReference ? "" : (met ? "met" : "MISSED"));
    }
  }
  std::printf("goal %s\n", allMet ? "met" : "missed");
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--seconds=", 10) == 0) loadSeconds = std::atof(argv[i] + 10);
  signal(SIGPIPE, SIG_IGN);
  server_bench::raiseDescriptorLimit(8192);
  reference = std::make_unique<server_bench::ReferenceServer>();
  idleDaemon = std::make_unique<server_bench::Daemon>();
  recordingDaemon = std::make_unique<server_bench::Daemon>();
  if (server_bench::exchange(recordingDaemon->port(), "START Box|5|0|load.ts|Great") != "OK")
    std::fprintf(stderr, "the recording did not start\n");

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  server_bench::exchange(recordingDaemon->port(), "STOP");
  summarize();
  recordingDaemon.reset();
  idleDaemon.reset();
  reference.reset();
  return 0;
}
