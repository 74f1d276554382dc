// Throughput of the capture path (packets per second) against a bare loop of 188-byte fwrites to
// the same kind of file, in the same program: a regular file in /tmp.
//
//   capture_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//       --benchmark_report_aggregates_only=true   (one command line)
//
// Compare items_per_second of BM_CapturePlain with BM_BareFwrite (goal: at least 0.95 of it) and
// of BM_CaptureRing with it (at least 0.85). Each iteration is one batch of kBatch packets, as a
// stream hands them over. Both plain loops append, the bare one through a stream buffer of the
// capture's buffer size (CaptureFile::kFileBufferSize), the capture through its own buffer of
// whole packets and one pwrite per buffer; they run a fixed number of batches (kBatchesPerRun,
// about 400 MB) so that the disk does not fill. Every lap of a ring costs the capture one more
// pwrite, so tiny rings (1,000 bytes: a lap every 5.3 packets) are bound by those system calls.
//
// BM_CapturePlainInspected is BM_CapturePlain with every batch first given to a StreamInspector,
// under a lock taken once per batch and with the time read once per batch, as a recording does.
// Goal: its items_per_second at least 1/1.05 of BM_CapturePlain's, i.e. at most 1.05 times the
// CPU per packet (cpu_time per batch, when the disk dominates the real time). The page cache's
// variance is a few percent between runs, so compare them interleaved:
//
//   capture_bench --benchmark_filter=CapturePlain --benchmark_repetitions=5
//       --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/avs/stream_inspector.h"
#include "platform/avs/virtual/synthetic_stream.h"
#include "recording/capture.h"

namespace {

using recording::CaptureFile;

constexpr uint32_t kBatch = 64;
constexpr int64_t kBatchesPerRun = 1 << 15;

// One batch of packets, back to back, as a stream hands them over.
struct Packets {
  std::vector<uint8_t> bytes;
  Packets() : bytes(kBatch * vbox::kPacketSize) {
    for (uint32_t i = 0; i < kBatch; ++i)
      vbox::syntheticPacket(i + 2, 5, bytes.data() + i * vbox::kPacketSize);
  }
  std::span<const uint8_t> span() const { return bytes; }
};

std::string scratchPath(const char* stem) {
  return std::string("/tmp/orvane-capture-bench-") + stem + "-" + std::to_string(getpid()) + ".ts";
}

void report(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * vbox::kPacketSize);
}

void BM_BareFwrite(benchmark::State& state) {
  Packets packets;
  std::string path = scratchPath("bare");
  std::vector<char> buffer(CaptureFile::kFileBufferSize);
  FILE* file = std::fopen(path.c_str(), "wb");
  std::setvbuf(file, buffer.data(), _IOFBF, buffer.size());
  for (auto _ : state) {
    for (uint32_t i = 0; i < kBatch; ++i) {
      if (std::fwrite(packets.bytes.data() + i * vbox::kPacketSize, 1, vbox::kPacketSize, file) !=
          vbox::kPacketSize)
        state.SkipWithError("fwrite failed");
    }
  }
  std::fclose(file);
  std::remove(path.c_str());
  report(state);
}
BENCHMARK(BM_BareFwrite)->Iterations(kBatchesPerRun);

// Plain capture, appending to a file opened as a recording opens it.
void BM_CapturePlain(benchmark::State& state) {
  Packets packets;
  std::string path = scratchPath("plain");
  CaptureFile capture(-1);
  if (!capture.open(path).ok()) state.SkipWithError("cannot open the file");
  for (auto _ : state) {
    if (!capture.write(packets.span())) state.SkipWithError("capture failed");
  }
  capture.close();
  std::remove(path.c_str());
  report(state);
}
BENCHMARK(BM_CapturePlain)->Iterations(kBatchesPerRun);

// BM_CapturePlain with the stream inspector before each write. The batch holds the PAT and PMT
// (packets 64 and 65 of the stream), so their sections are parsed in every batch as well.
void BM_CapturePlainInspected(benchmark::State& state) {
  Packets packets;
  std::string path = scratchPath("inspected");
  CaptureFile capture(-1);
  avs::StreamInspector inspector;
  std::mutex inspectorLock;
  if (!capture.open(path).ok()) state.SkipWithError("cannot open the file");
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> hold(inspectorLock);
      inspector.inspect(packets.span(), 0, std::chrono::steady_clock::now());
    }
    if (!capture.write(packets.span())) state.SkipWithError("capture failed");
  }
  capture.close();
  std::remove(path.c_str());
  if (inspector.report().packets != uint64_t{kBatch} * state.iterations())
    state.SkipWithError("the inspector missed packets");
  report(state);
}
BENCHMARK(BM_CapturePlainInspected)->Iterations(kBatchesPerRun);

void BM_CaptureRing(benchmark::State& state) {
  Packets packets;
  std::string path = scratchPath("ring");
  CaptureFile capture(state.range(0));
  if (!capture.open(path).ok()) state.SkipWithError("cannot open the file");
  for (auto _ : state) {
    if (!capture.write(packets.span())) state.SkipWithError("capture failed");
  }
  capture.close();
  std::remove(path.c_str());
  report(state);
}
BENCHMARK(BM_CaptureRing)->ArgName("ring")->Arg(1000000)->Arg(100000)->Arg(10000)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
