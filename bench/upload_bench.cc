// CPU of an upload to the media server against a local capture file, at the real rate and side
// by side in one program: every 40 ms one batch of a 38.8 Mbit/s stream (1,032 packets) goes to
// two uploads over loopback to the upload stand-in and to one CaptureFile in /tmp.
//
//   upload_bench --benchmark_filter=BM_UploadBesideCaptureFile --seconds=20
//   upload_bench --benchmark_filter=BM_UploadQueueMemory
//
// BM_UploadBesideCaptureFile reports, per second of stream: upload_cpu_us (one upload: its
// write() calls on the capture thread plus its sender thread, from /proc/self/task/*/schedstat),
// capture_cpu_us (the capture file's write() calls) and ratio = upload / capture (goal: at
// most 1.5). The stand-in's own thread is the media server's cost and is left out.
// BM_UploadQueueMemory reports the resident memory one upload with the default queue adds once
// its queue has been full (a stalled server), and the process's peak (VmHWM).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_main.h"
#include "platform/avs/virtual/synthetic_stream.h"
#include "recording/capture.h"
#include "recording/upload.h"
#include "tests/support/upload_server_standin.h"

namespace {

using namespace std::chrono_literals;

constexpr size_t kPacket = vbox::kPacketSize;
constexpr double kRateBits = 38.8e6;
constexpr auto kBatchInterval = 40ms;
// 38.8 Mbit/s for 40 ms, in whole packets.
constexpr size_t kBatchPackets = static_cast<size_t>(kRateBits / 8 * 0.040 / kPacket);

double secondsOfStream = 10;  // --seconds=N

int64_t threadCpuNs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// CPU time (ns) of this process's threads named `name`, from schedstat's first field.
int64_t namedThreadsCpuNs(const std::string& name) {
  int64_t total = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + entry->d_name;
    std::string comm;
    std::ifstream(base + "/comm") >> comm;
    if (comm != name) continue;
    int64_t ns = 0;
    std::ifstream(base + "/schedstat") >> ns;
    total += ns;
  }
  closedir(tasks);
  return total;
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
int64_t statusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(status, line))
    if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + key.size());
  return 0;
}

std::vector<std::vector<uint8_t>> makeBatches(size_t count) {
  std::vector<std::vector<uint8_t>> batches(count, std::vector<uint8_t>(kBatchPackets * kPacket));
  uint64_t index = 0;
  for (auto& batch : batches)
    for (size_t i = 0; i < kBatchPackets; ++i)
      vbox::syntheticPacket(index++, 5, batch.data() + i * kPacket);
  return batches;
}

void BM_UploadBesideCaptureFile(benchmark::State& state) {
  testing_support::UploadServerStandIn server;
  const auto batches = makeBatches(64);  // made before the clock runs; reused round and round
  const size_t total = static_cast<size_t>(secondsOfStream / 0.040);
  const std::string path = "/tmp/orvane-upload-bench-" + std::to_string(getpid()) + ".ts";
  for (auto _ : state) {
    server.grant("/srv/tv/a.ts", 1);
    server.grant("/srv/tv/b.ts", 2);
    recording::Upload a({"127.0.0.1", server.port()}, "/srv/tv/a.ts", 1, 0);
    recording::Upload b({"127.0.0.1", server.port()}, "/srv/tv/b.ts", 2, 0);
    if (!a.open(5s).ok() || !b.open(5s).ok()) state.SkipWithError("the uploads did not open");
    recording::CaptureFile local(-1);
    if (!local.open(path).ok()) state.SkipWithError("cannot open the capture file");

    const int64_t senders0 = namedThreadsCpuNs("upload");
    int64_t uploadWriteNs = 0, captureWriteNs = 0;
    auto due = std::chrono::steady_clock::now();
    for (size_t n = 0; n < total; ++n) {
      std::this_thread::sleep_until(due);
      due += kBatchInterval;
      const auto& batch = batches[n % batches.size()];
      // The order turns every batch, so that neither path always meets the warmer caches.
      const auto uploads = [&] {
        const int64_t t0 = threadCpuNs();
        a.write(batch);
        b.write(batch);
        uploadWriteNs += threadCpuNs() - t0;
      };
      const auto capture = [&] {
        const int64_t t0 = threadCpuNs();
        local.write(batch);
        captureWriteNs += threadCpuNs() - t0;
      };
      if (n % 2 == 0) {
        uploads();
        capture();
      } else {
        capture();
        uploads();
      }
    }
    // Read while the sender threads still exist (a thread's schedstat goes with it).
    const int64_t handed = static_cast<int64_t>(total * kBatchPackets * kPacket);
    for (int i = 0; i < 500 && (a.bytesHandedOver() < handed || b.bytesHandedOver() < handed); ++i)
      std::this_thread::sleep_for(10ms);
    const int64_t sendersNs = namedThreadsCpuNs("upload") - senders0;
    if (!a.finish().ok() || !b.finish().ok()) state.SkipWithError("the uploads did not finish");
    local.close();
    std::remove(path.c_str());

    const double seconds = static_cast<double>(total) * 0.040;
    const double uploadUs = (uploadWriteNs + sendersNs) / 2.0 / 1000 / seconds;
    const double captureUs = captureWriteNs / 1000.0 / seconds;
    state.counters["upload_cpu_us"] = uploadUs;
    state.counters["capture_cpu_us"] = captureUs;
    state.counters["ratio"] = uploadUs / captureUs;
    state.counters["sender_cpu_us"] = sendersNs / 2.0 / 1000 / seconds;
    state.counters["lost"] = static_cast<double>(a.lostPackets() + b.lostPackets());
    state.counters["complete"] = a.bytesHandedOver() == handed && b.bytesHandedOver() == handed;
    state.counters["seconds_of_stream"] = seconds;
  }
}
BENCHMARK(BM_UploadBesideCaptureFile)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_UploadQueueMemory(benchmark::State& state) {
  testing_support::UploadServerStandIn server(2000ms, 64 << 10);
  const auto batches = makeBatches(8);
  for (auto _ : state) {
    server.grant("/srv/tv/m.ts", 3);
    const int64_t before = statusKiB("VmRSS");
    {
      recording::Upload upload({"127.0.0.1", server.port()}, "/srv/tv/m.ts", 3, 0);
      if (!upload.open(5s).ok()) state.SkipWithError("the upload did not open");
      server.stall(10min);
      // More than the queue and the sockets hold: the queue ends full.
      const size_t needed =
          (recording::Upload::kDefaultQueueBytes + (16 << 20)) / (kBatchPackets * kPacket);
      for (size_t n = 0; n < needed; ++n) upload.write(batches[n % batches.size()]);
      state.counters["added_rss_MiB"] = (statusKiB("VmRSS") - before) / 1024.0;
      state.counters["queue_MiB"] = recording::Upload::kDefaultQueueBytes / 1048576.0;
      state.counters["lost"] = static_cast<double>(upload.lostPackets());
      server.stall(0ms);
      if (!upload.finish(30s).ok()) state.SkipWithError("the upload did not finish");
    }
    state.counters["peak_rss_MiB"] = statusKiB("VmHWM") / 1024.0;
  }
}
BENCHMARK(BM_UploadQueueMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  secondsOfStream = bench::takeNumber(argc, argv, "--seconds=", secondsOfStream);
  return bench::runBenchmarks(argc, argv);
}
