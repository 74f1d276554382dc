// The daemon recording the virtual cable box at its real rate (38.8 Mbit/s): CPU time per second
// of recording and peak resident memory, read from /proc while it runs, beside its floor in the
// same run: a paced bare writer in this process that appends the same packets at the same rate,
// in the same batches (one per 40 ms, as the virtual box delivers them), through the same 64 KiB
// stream buffer, one fwrite per packet.
//
//   daemon_recording_bench [--seconds=60]
//
// Starts the daemon with `--simulateddevice "" --record 0 2 <file>`, lets it record for the
// given time while the bare writer and a paced packet generator (the virtual box's share: it
// makes the packets on the same thread that records them) run here, then stops it with SIGTERM.
// CPU comes from the scheduler's nanosecond counts (/proc/<pid>/task/*/schedstat for the daemon,
// CLOCK_THREAD_CPUTIME_ID for the threads here), not from 10 ms ticks.
// Counters: daemon_cpu_ms_per_s, bare_cpu_ms_per_s, generate_cpu_ms_per_s and
// ratio = (daemon - generate) / bare. Goals: ratio at most 1.1; under 8 MiB peak resident memory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_main.h"
#include "bench/server_bench_support.h"
#include "platform/avs/virtual/synthetic_stream.h"
#include "recording/capture.h"

extern char** environ;

namespace {

double gSeconds = 60;

double threadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// The virtual box's pace: 38.8 Mbit/s in batches every 40 ms.
constexpr double kBitsPerSecond = 38800000;
constexpr double kBatchSeconds = 0.040;
const size_t kBatch =
    static_cast<size_t>(kBitsPerSecond / (vbox::kPacketSize * 8) * kBatchSeconds + 0.5);

// Runs `batch` once per 40 ms for `seconds` on this thread; returns the thread's CPU seconds.
template <class Batch>
double paced(double seconds, Batch batch) {
  using Clock = std::chrono::steady_clock;
  const double cpuAtStart = threadCpuSeconds();
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  for (uint64_t n = 1;; ++n) {
    batch();
    const auto next = start + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(kBatchSeconds * double(n)));
    if (next >= end) break;
    std::this_thread::sleep_until(next);
  }
  return threadCpuSeconds() - cpuAtStart;
}

// The floor: the same packets appended as a recording appends them, nothing else.
double bareWriter(double seconds, const std::string& path) {
  std::vector<uint8_t> packets(kBatch * vbox::kPacketSize);
  for (size_t i = 0; i < kBatch; ++i)
    vbox::syntheticPacket(i, 0, packets.data() + i * vbox::kPacketSize);
  std::vector<char> buffer(recording::CaptureFile::kFileBufferSize);
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return -1;
  std::setvbuf(file, buffer.data(), _IOFBF, buffer.size());
  bool failed = false;
  const double cpu = paced(seconds, [&] {
    for (size_t i = 0; i < kBatch; ++i)
      failed |= std::fwrite(packets.data() + i * vbox::kPacketSize, 1, vbox::kPacketSize, file) !=
                vbox::kPacketSize;
  });
  std::fclose(file);
  std::remove(path.c_str());
  return failed ? -1 : cpu;
}

// The virtual box's own share: making the packets at the same pace, writing nothing.
double generator(double seconds) {
  std::vector<uint8_t> packets(kBatch * vbox::kPacketSize);
  uint64_t index = 0;
  const double cpu = paced(seconds, [&] {
    for (size_t i = 0; i < kBatch; ++i)
      vbox::syntheticPacket(index++, 0, packets.data() + i * vbox::kPacketSize);
    benchmark::DoNotOptimize(packets.data());
  });
  return cpu;
}

// A line of /proc/<pid>/status in kB (VmHWM, VmRSS), or -1.
long statusKilobytes(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, key.size() + 1, key + ":") == 0)
      return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

void BM_DaemonRecordingAtRealRate(benchmark::State& state) {
  std::string file = "/tmp/orvane-daemon-bench-" + std::to_string(getpid()) + ".ts";
  std::string log = file + ".log";
  for (auto _ : state) {
    std::vector<std::string> argv = {ORVANE_EXECUTABLE,
                                     "--portnumber",
                                     std::to_string(server_bench::freePort()),
                                     "--channelchangedelay",
                                     "0",
                                     "--simulateddevice",
                                     "",
                                     "--record",
                                     "0",
                                     "2",
                                     file};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
      state.SkipWithError("cannot start the daemon");
      break;
    }
    posix_spawn_file_actions_destroy(&actions);

    // Start-up (device discovery, tuning) is left out of the steady figure.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    double cpuAtStart = server_bench::processCpuSeconds(pid);
    auto wallAtStart = std::chrono::steady_clock::now();
    double bareCpu = 0, generateCpu = 0;
    std::thread bare([&] { bareCpu = bareWriter(gSeconds, file + ".bare"); });
    std::thread generate([&] { generateCpu = generator(gSeconds); });
    bare.join();
    generate.join();
    double cpuAtEnd = server_bench::processCpuSeconds(pid);
    double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallAtStart).count();
    long peakKb = statusKilobytes(pid, "VmHWM");
    long rssKb = statusKilobytes(pid, "VmRSS");

    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    struct stat info {};
    stat(file.c_str(), &info);

    state.SetIterationTime(wall);
    const double daemonMsPerS = (cpuAtEnd - cpuAtStart) * 1000.0 / wall;
    const double bareMsPerS = bareCpu * 1000.0 / wall;
    const double generateMsPerS = generateCpu * 1000.0 / wall;
    if (bareCpu <= 0) state.SkipWithError("the bare writer failed");
    state.counters["daemon_cpu_ms_per_s"] = daemonMsPerS;
    state.counters["bare_cpu_ms_per_s"] = bareMsPerS;
    state.counters["generate_cpu_ms_per_s"] = generateMsPerS;
    state.counters["ratio"] = (daemonMsPerS - generateMsPerS) / bareMsPerS;
    state.counters["cpu_ms_total"] = cpuAtEnd * 1000.0;
    state.counters["peak_rss_MiB"] = double(peakKb) / 1024.0;
    state.counters["rss_MiB"] = double(rssKb) / 1024.0;
    state.counters["file_MB"] = double(info.st_size) / 1e6;
    state.counters["Mbit_per_s"] = double(info.st_size) * 8 / 1e6 / (wall + 2);
    state.counters["exit_status"] =
        WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::remove(file.c_str());
  std::remove(log.c_str());
}
BENCHMARK(BM_DaemonRecordingAtRealRate)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  gSeconds = bench::takeNumber(argc, argv, "--seconds=", gSeconds);
  return bench::runBenchmarks(argc, argv);
}
