// Throughput of the capture path (packets per second) against a bare loop of 188-byte fwrites to
// the same kind of file, in the same program: a regular file in /tmp.
//
//   capture_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//       --benchmark_report_aggregates_only=true   (one command line)
//
// Compare items_per_second of BM_CapturePlain and BM_CaptureRing with BM_BareFwrite (goals: plain
// at least 0.95 of it, ring at least 0.85). Each iteration is one batch of kBatch packets, as a
// receiver hands them over. The plain cases rewind their file every kRewindEvery packets so that
// the disk does not fill; the rings wrap by themselves. Every lap of a ring costs the stream a
// flush and a seek, so tiny rings (1,000 bytes: a lap every 5.3 packets) are bound by those
// system calls.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/avs/AVS.h"
#include "platform/avs/virtual/synthetic_stream.h"
#include "recording/recording.h"

namespace {

using Recording = OrvaneFirewireNetworkEncoder::Recording;

constexpr uint32_t kBatch = 64;
constexpr uint64_t kRewindEvery = 1 << 14;  // packets: about 3 MB

// Packets to hand over, word-aligned like a receiver's, and the pointer array of one batch.
struct Packets {
  std::vector<uint32_t> words;
  std::vector<uint32_t*> pointers;
  Packets() : words(kBatch * (vbox::kPacketSize / 4)) {
    for (uint32_t i = 0; i < kBatch; ++i) {
      uint32_t* p = &words[i * (vbox::kPacketSize / 4)];
      vbox::syntheticPacket(i + 2, 5, reinterpret_cast<uint8_t*>(p));
      pointers.push_back(p);
    }
  }
};

std::string scratchPath(const char* stem) {
  return std::string("/tmp/orvane-capture-bench-") + stem + "-" + std::to_string(getpid()) + ".ts";
}

// An encoder with one virtual box, and a recording opened on it but not started: the benchmark
// plays the receiver.
struct Bench {
  std::unique_ptr<OrvaneFirewireNetworkEncoder> encoder;
  std::unique_ptr<Recording> recording;
  std::string path;

  Bench(const char* stem, int64_t ringSize) : path(scratchPath(stem)) {
    encoder = std::make_unique<OrvaneFirewireNetworkEncoder>();
    std::string error;
    if (!AVS::AddSimulatedDevice(encoder->deviceController, "name=BenchBox", &error)) {
      std::fprintf(stderr, "AddSimulatedDevice: %s\n", error.c_str());
      std::abort();
    }
    CFArrayRef devices = encoder->deviceController->avcDeviceArray;
    auto* device = static_cast<AVS::AVCDevice*>(
        const_cast<void*>(CFArrayGetValueAtIndex(devices, CFArrayGetCount(devices) - 1)));
    recording = std::make_unique<Recording>(*encoder, device);
    // The stream's default buffering, as in the bare loop; see BM_CapturePlainRecordingBuffer.
    recording->file = std::fopen(path.c_str(), "wb");
    recording->fileName = path;
    recording->circularBufferSize = ringSize;
  }
  ~Bench() {
    recording.reset();
    encoder.reset();
    std::remove(path.c_str());
  }
};

void BM_BareFwrite(benchmark::State& state) {
  Packets packets;
  std::string path = scratchPath("bare");
  FILE* file = std::fopen(path.c_str(), "wb");
  uint64_t written = 0;
  for (auto _ : state) {
    for (uint32_t i = 0; i < kBatch; ++i) {
      if (std::fwrite(packets.pointers[i], 1, vbox::kPacketSize, file) != vbox::kPacketSize)
        state.SkipWithError("fwrite failed");
    }
    written += kBatch;
    if (written % kRewindEvery == 0) std::rewind(file);
  }
  std::fclose(file);
  std::remove(path.c_str());
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * vbox::kPacketSize);
}
BENCHMARK(BM_BareFwrite);

// Plain capture into a regular file, rewound now and then so the disk does not fill.
void capturePlain(benchmark::State& state, Bench& bench) {
  Packets packets;
  uint64_t written = 0;
  for (auto _ : state) {
    if (bench.recording->notificationMPEGPacketData(kBatch, packets.pointers.data(), 0, 0, 0, 0))
      state.SkipWithError("capture failed");
    written += kBatch;
    if (written % kRewindEvery == 0) std::rewind(bench.recording->file);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * vbox::kPacketSize);
}

void BM_CapturePlain(benchmark::State& state) {
  Bench bench("plain", -1);
  capturePlain(state, bench);
}
BENCHMARK(BM_CapturePlain);

// As a recording opens its files: with the recording's own, larger stream buffer.
void BM_CapturePlainRecordingBuffer(benchmark::State& state) {
  Bench bench("plainbuf", -1);
  std::setvbuf(bench.recording->file, bench.recording->fileBuffer.get(), _IOFBF,
               Recording::kFileBufferSize);
  capturePlain(state, bench);
}
BENCHMARK(BM_CapturePlainRecordingBuffer);

void BM_CaptureRing(benchmark::State& state) {
  Packets packets;
  Bench bench("ring", state.range(0));
  for (auto _ : state) {
    if (bench.recording->notificationMPEGPacketData(kBatch, packets.pointers.data(), 0, 0, 0, 0))
      state.SkipWithError("capture failed");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * vbox::kPacketSize);
}
BENCHMARK(BM_CaptureRing)->ArgName("ring")->Arg(1000000)->Arg(100000)->Arg(10000)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
