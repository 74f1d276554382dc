// The daemon recording the virtual cable box at its real rate (38.8 Mbit/s): CPU time per second
// of recording and peak resident memory, read from /proc while it runs.
//
//   daemon_recording_bench [--seconds=60]
//
// Starts the daemon with `--simulateddevice "" --record 0 2 <file>`, lets it record for the
// given time, reads utime + stime from /proc/<pid>/stat and VmHWM from /proc/<pid>/status, then
// stops it with SIGTERM and checks how much it wrote. Goals: under 5 ms of CPU per second of
// recording, under 8 MiB peak resident memory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/server_bench_support.h"

extern char** environ;

namespace {

double gSeconds = 60;

// utime + stime of the process, in seconds (fields 14 and 15 of /proc/<pid>/stat).
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces; the fields after it are counted from its closing ')'.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int n = 3; fields >> field; ++n) {
    if (n == 14) utime = std::stoul(field);
    if (n == 15) {
      stime = std::stoul(field);
      break;
    }
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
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
    double cpuAtStart = cpuSeconds(pid);
    auto wallAtStart = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(gSeconds));
    double cpuAtEnd = cpuSeconds(pid);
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
    state.counters["cpu_ms_per_s"] = (cpuAtEnd - cpuAtStart) * 1000.0 / wall;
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
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--seconds=", 10) == 0)
      gSeconds = std::atof(argv[i] + 10);
    else
      rest.push_back(argv[i]);
  }
  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
