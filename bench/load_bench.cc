// Load on the command server: C concurrent clients, each connecting, sending one command,
// reading the reply and closing, for T seconds. The daemon (NOOP while idle, GET_SIZE while
// recording) is measured beside a minimal reference server (one thread, poll: accept, read a
// line, write OK CR LF, close). Goal: at least 0.8 of the reference's commands per second at
// C = 1, 8 and 64, with a p99 latency at most twice the reference's.
//
//   bench/load_bench [--seconds=T]  (default 3)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "bench/server_bench_support.h"

namespace {

using server_bench::LoadResult;

double loadSeconds = 3;
std::map<std::string, LoadResult> results;  // by "<server>/<clients>"

std::unique_ptr<server_bench::ReferenceServer> reference;
std::unique_ptr<server_bench::Daemon> idleDaemon;
std::unique_ptr<server_bench::Daemon> recordingDaemon;

void report(benchmark::State& state, const std::string& name, const LoadResult& result) {
  state.counters["cmd_per_s"] = result.commandsPerSecond;
  state.counters["p50_ms"] = result.p50Ms;
  state.counters["p99_ms"] = result.p99Ms;
  state.counters["failures"] = static_cast<double>(result.failures);
  results[name] = result;
}

void run(benchmark::State& state, const std::string& server, int port, const std::string& line,
         bool numericReply) {
  const int clients = static_cast<int>(state.range(0));
  LoadResult result;
  for (auto _ : state) {
    result = server_bench::runLoad(port, clients, loadSeconds, line, [&](const std::string& r) {
      if (!numericReply) return r == "OK";
      return !r.empty() && r.find_first_not_of("0123456789") == std::string::npos;
    });
  }
  report(state, server + "/" + std::to_string(clients), result);
}

void BM_Reference(benchmark::State& state) {
  run(state, "reference", reference->port(), "NOOP", false);
}
void BM_DaemonNoop(benchmark::State& state) {
  run(state, "noop", idleDaemon->port(), "NOOP", false);
}
void BM_DaemonGetSizeRecording(benchmark::State& state) {
  run(state, "get_size", recordingDaemon->port(), "GET_SIZE", true);
}

void summarize() {
  std::printf("\n%-10s %4s %12s %9s %9s %8s %8s  %s\n", "server", "C", "cmd/s", "p50 ms", "p99 ms",
              "rate", "p99", "goal (rate >= 0.8, p99 <= 2x)");
  bool allMet = true;
  for (const char* server : {"reference", "noop", "get_size"}) {
    for (int clients : {1, 8, 64}) {
      const auto it = results.find(std::string(server) + "/" + std::to_string(clients));
      const auto ref = results.find("reference/" + std::to_string(clients));
      if (it == results.end() || ref == results.end()) continue;
      const double rate = it->second.commandsPerSecond / ref->second.commandsPerSecond;
      const double p99 = it->second.p99Ms / ref->second.p99Ms;
      const bool met = rate >= 0.8 && p99 <= 2.0 && it->second.failures == 0;
      if (std::strcmp(server, "reference") != 0) allMet = allMet && met;
      std::printf("%-10s %4d %12.0f %9.3f %9.3f %8.2f %8.2f  %s\n", server, clients,
                  it->second.commandsPerSecond, it->second.p50Ms, it->second.p99Ms, rate, p99,
                  std::strcmp(server, "reference") == 0 ? "" : (met ? "met" : "MISSED"));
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

  std::vector<benchmark::internal::Benchmark*> registered;
  for (int clients : {1, 8, 64}) {
    registered.push_back(
        benchmark::RegisterBenchmark("reference_noop", BM_Reference)->Arg(clients));
    registered.push_back(benchmark::RegisterBenchmark("daemon_noop", BM_DaemonNoop)->Arg(clients));
    registered.push_back(
        benchmark::RegisterBenchmark("daemon_get_size_recording", BM_DaemonGetSizeRecording)
            ->Arg(clients));
  }
  for (benchmark::internal::Benchmark* b : registered) b->Iterations(1)->UseRealTime();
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
