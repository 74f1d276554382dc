// Soak of the command server: 100,000 commands while a recording runs (with every tenth
// connection abandoned half-way through a line, as a peer that goes away would), then the
// daemon's open descriptors must be back to their count before the run and its resident memory
// within 1 MiB of what it was.
//
//   bench/server_soak_bench [--commands=N]  (default 100000)
#include <benchmark/benchmark.h>

#include <cstring>

#include "bench/bench_main.h"
#include "bench/server_bench_support.h"

namespace {

long commandCount = 100000;

// Waits for the daemon to finish closing what the clients left; returns the descriptor count.
size_t settledDescriptors(pid_t pid, size_t target) {
  size_t count = server_bench::openDescriptors(pid);
  for (int i = 0; i < 200 && count > target; ++i) {
    usleep(10000);
    count = server_bench::openDescriptors(pid);
  }
  return count;
}

void runCommands(int port, long commands, int clients, std::atomic<long>& failures) {
  std::atomic<long> next{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      static const char* const lines[] = {"GET_SIZE", "NOOP", "GET_FILE_SIZE soak.ts", "VERSION"};
      for (long i; (i = next.fetch_add(1)) < commands;) {
        if (i % 10 == 9) {  // a peer that goes away before its line is complete
          const int s = server_bench::connectTo(port);
          if (s >= 0) {
            send(s, "GET_", 4, MSG_NOSIGNAL);
            close(s);
          }
        }
        const std::string reply = server_bench::exchange(port, lines[i % 4]);
        if (reply.empty() || reply.rfind("Error", 0) == 0) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
}

void BM_Soak(benchmark::State& state) {
  server_bench::Daemon daemon;
  if (server_bench::exchange(daemon.port(), "START Box|5|0|soak.ts|Great") != "OK")
    state.SkipWithError("the recording did not start");
  std::atomic<long> failures{0};
  runCommands(daemon.port(), 2000, 8, failures);  // warm up: stdio buffers, allocator pools
  const size_t descriptorsBefore = settledDescriptors(daemon.pid(), 0);
  const long residentBefore = server_bench::residentKiB(daemon.pid());
  const double start = server_bench::now();
  for (auto _ : state) runCommands(daemon.port(), commandCount, 8, failures);
  const double elapsed = server_bench::now() - start;
  const size_t descriptorsAfter = settledDescriptors(daemon.pid(), descriptorsBefore);
  const long residentAfter = server_bench::residentKiB(daemon.pid());
  const bool recording = server_bench::exchange(daemon.port(), "GET_SIZE").rfind("Error", 0) != 0;
  server_bench::exchange(daemon.port(), "STOP");

  state.counters["commands"] = static_cast<double>(commandCount);
  state.counters["cmd_per_s"] = static_cast<double>(commandCount) / elapsed;
  state.counters["failures"] = static_cast<double>(failures.load());
  state.counters["fd_before"] = static_cast<double>(descriptorsBefore);
  state.counters["fd_after"] = static_cast<double>(descriptorsAfter);
  state.counters["rss_before_KiB"] = static_cast<double>(residentBefore);
  state.counters["rss_after_KiB"] = static_cast<double>(residentAfter);
  const bool met = descriptorsAfter == descriptorsBefore &&
                   residentAfter - residentBefore <= 1024 && failures.load() == 0 && recording;
  std::printf(
      "soak: %ld commands in %.1f s, %ld failures, still recording: %s; descriptors "
      "%zu -> %zu; resident %ld KiB -> %ld KiB (%+ld KiB); goal %s\n",
      commandCount, elapsed, failures.load(), recording ? "yes" : "no", descriptorsBefore,
      descriptorsAfter, residentBefore, residentAfter, residentAfter - residentBefore,
      met ? "met" : "MISSED");
}
BENCHMARK(BM_Soak)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  commandCount = static_cast<long>(bench::takeNumber(argc, argv, "--commands=", commandCount));
  signal(SIGPIPE, SIG_IGN);
  return bench::runBenchmarks(argc, argv);
}
