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
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <span>
#include <string>
#include <vector>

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
