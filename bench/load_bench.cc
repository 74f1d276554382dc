// Load on the command server, measured in the same run beside a minimal reference server (one
// thread, poll: accept, read a line, write OK CR LF, close).
//
// Load: C concurrent clients, each connecting, sending one command, reading the reply and
// closing, for T seconds; NOOP and GET_FILE_SIZE of the file being written, while the daemon
// records. Goal: at least 0.95 of the reference's commands per second at C = 1, 8, 64 and 256,
// with a p99 latency at most 1.2 times the reference's.
//
// Idle connections: the CPU the daemon's loop thread spends per command (8 clients, NOOP, while
// recording) with 5,000 idle connections held open, against the cost with none. Goal: at most
// 1.5 times. The reference is measured the same way, for comparison (poll(2) walks every idle
// descriptor on every wake-up).
//
//   bench/load_bench [--seconds=T]  (default 5: per server and client count, in 5 rounds)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "bench/bench_main.h"
#include "bench/server_bench_support.h"

namespace {

using server_bench::LoadResult;

double loadSeconds = 5;  // per server and client count, split over kRounds
constexpr int kRounds = 5;
constexpr int kIdleConnections = 5000;
const int kClientCounts[] = {1, 8, 64, 256};
const char* const kServers[] = {"reference", "noop", "get_file_size"};
std::map<std::string, LoadResult> results;  // by "<server>/<clients>"

std::unique_ptr<server_bench::ReferenceServer> reference;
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
      return server_bench::runLoad(recordingDaemon->port(), clients, seconds, "NOOP", ok);
    default:
      return server_bench::runLoad(recordingDaemon->port(), clients, seconds,
                                   "GET_FILE_SIZE load.ts", number);
  }
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The servers take turns in short rounds, so that whatever else the machine is doing weighs on
// all of them alike; each figure is the median over the rounds.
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
BENCHMARK(BM_Load)->Arg(1)->Arg(8)->Arg(64)->Arg(256)->Iterations(1)->UseRealTime()->Unit(
    benchmark::kSecond);

// CPU per command of each server, without and with the idle connections.
struct CpuPerCommand {
  double daemonNs[2] = {0, 0};  // [0] none idle, [1] kIdleConnections idle
  double referenceNs[2] = {0, 0};
  size_t idleHeld[2] = {0, 0};  // daemon, reference
  long failures = 0;
} cpu;

// Runs NOOPs for `seconds` with 8 clients and returns the CPU `used` reports per command.
template <class CpuReader>
double cpuPerCommand(int port, double seconds, CpuReader used, long& failures) {
  const double before = used();
  const LoadResult r = server_bench::runLoad(
      port, 8, seconds, "NOOP", [](const std::string& reply) { return reply == "OK"; });
  failures += r.failures;
  return r.commands > 0 ? (used() - before) / static_cast<double>(r.commands) : 0;
}

void BM_IdleConnections(benchmark::State& state) {
  const pid_t pid = recordingDaemon->pid();
  const auto daemonCpu = [pid] { return server_bench::mainThreadCpuNs(pid); };
  const auto referenceCpu = [] { return reference->cpuNs(); };
  const double seconds = std::max(1.0, loadSeconds / 2);
  for (auto _ : state) {
    cpu.daemonNs[0] = cpuPerCommand(recordingDaemon->port(), seconds, daemonCpu, cpu.failures);
    cpu.referenceNs[0] = cpuPerCommand(reference->port(), seconds, referenceCpu, cpu.failures);
    {
      server_bench::IdleConnections idle(recordingDaemon->port(), kIdleConnections);
      cpu.idleHeld[0] = idle.size();
      usleep(200000);  // let the daemon take them all in before measuring
      cpu.daemonNs[1] = cpuPerCommand(recordingDaemon->port(), seconds, daemonCpu, cpu.failures);
    }
    {
      server_bench::IdleConnections idle(reference->port(), kIdleConnections);
      cpu.idleHeld[1] = idle.size();
      usleep(200000);
      cpu.referenceNs[1] = cpuPerCommand(reference->port(), seconds, referenceCpu, cpu.failures);
    }
  }
  state.counters["daemon_ns_per_cmd"] = cpu.daemonNs[0];
  state.counters["daemon_idle_ns_per_cmd"] = cpu.daemonNs[1];
  state.counters["reference_ns_per_cmd"] = cpu.referenceNs[0];
  state.counters["reference_idle_ns_per_cmd"] = cpu.referenceNs[1];
}
BENCHMARK(BM_IdleConnections)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

bool summarize() {
  std::printf("\n%-14s %4s %12s %9s %9s %8s %8s  %s\n", "server", "C", "cmd/s", "p50 ms", "p99 ms",
              "rate", "p99", "goal (rate >= 0.95, p99 <= 1.2x)");
  bool allMet = true;
  for (const char* server : kServers) {
    for (int clients : kClientCounts) {
      const auto it = results.find(std::string(server) + "/" + std::to_string(clients));
      const auto ref = results.find("reference/" + std::to_string(clients));
      if (it == results.end() || ref == results.end()) continue;
      const double rate = it->second.commandsPerSecond / ref->second.commandsPerSecond;
      const double p99 = it->second.p99Ms / ref->second.p99Ms;
      const bool isReference = std::strcmp(server, "reference") == 0;
      const bool met = rate >= 0.95 && p99 <= 1.2 && it->second.failures == 0;
      if (!isReference) allMet = allMet && met;
      std::printf("%-14s %4d %12.0f %9.3f %9.3f %8.2f %8.2f  %s\n", server, clients,
                  it->second.commandsPerSecond, it->second.p50Ms, it->second.p99Ms, rate, p99,
                  isReference ? "" : (met ? "met" : "MISSED"));
    }
  }
  if (cpu.daemonNs[0] > 0) {
    const double ratio = cpu.daemonNs[1] / cpu.daemonNs[0];
    const bool met = ratio <= 1.5 && cpu.idleHeld[0] == kIdleConnections && cpu.failures == 0;
    allMet = allMet && met;
    std::printf(
        "\nCPU per NOOP (8 clients)  none idle   %d idle   ratio\n"
        "daemon loop thread       %8.1f us %8.1f us %7.2f  %s (goal <= 1.5, %zu idle held)\n"
        "reference thread         %8.1f us %8.1f us %7.2f  (%zu idle held)\n",
        kIdleConnections, cpu.daemonNs[0] / 1e3, cpu.daemonNs[1] / 1e3, ratio,
        met ? "met" : "MISSED", cpu.idleHeld[0], cpu.referenceNs[0] / 1e3, cpu.referenceNs[1] / 1e3,
        cpu.referenceNs[1] / cpu.referenceNs[0], cpu.idleHeld[1]);
  }
  std::printf("goal %s\n", allMet ? "met" : "missed");
  return allMet;
}

}  // namespace

int main(int argc, char** argv) {
  loadSeconds = bench::takeNumber(argc, argv, "--seconds=", loadSeconds);
  signal(SIGPIPE, SIG_IGN);
  // The daemon inherits the limit: it must hold the idle connections and the load at once.
  server_bench::raiseDescriptorLimit(4 * kIdleConnections);
  reference = std::make_unique<server_bench::ReferenceServer>();
  // A cap above the idle connections held, so that they measure what idle peers cost rather
  // than what evicting them does (the hostile-peer benchmark measures the cap at work).
  recordingDaemon = std::make_unique<server_bench::Daemon>(
      "name=Box",
      std::vector<std::string>{"--maxconnections", std::to_string(2 * kIdleConnections)});
  if (server_bench::exchange(recordingDaemon->port(), "START Box|5|0|load.ts|Great") != "OK")
    std::fprintf(stderr, "the recording did not start\n");

  bench::runBenchmarks(argc, argv);
  server_bench::exchange(recordingDaemon->port(), "STOP");
  summarize();
  recordingDaemon.reset();
  reference.reset();
  return 0;
}
