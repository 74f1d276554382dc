// The capture path: packets from the receiver's thread into the plain or circular file, and the
// receiver's overrun and bad-packet reports. Runs for every batch, so it allocates nothing,
// takes no lock of ours and never flushes.
#include <algorithm>
#include <cstdio>

#include "recording/recording.h"

using Recording = OrvaneFirewireNetworkEncoder::Recording;

namespace {

constexpr int64_t kPacketSize = AVS::kMPEG2TSPacketSize;
constexpr int32_t kWriteFailed = AVS::kIOReturnError;

// Counters only this thread writes: a plain load and store keeps every update whole for the
// readers on the run-loop thread, without the cost of a read-modify-write.
void advance(std::atomic<int64_t>& counter, int64_t bytes) {
  counter.store(counter.load(std::memory_order_relaxed) + bytes, std::memory_order_relaxed);
}

int32_t addWrapping(int32_t counter, int32_t n) {
  return static_cast<int32_t>(static_cast<uint32_t>(counter) + static_cast<uint32_t>(n));
}

}  // namespace

int32_t Recording::notificationMPEGPacketData(uint32_t count, uint32_t** packets, uint32_t,
                                              uint32_t, uint32_t, uint32_t) {
  packetCount += count;  // the whole batch, before any of it is written; wraps

  // Bytes accepted in this batch; published to the atomic counters once, on every way out.
  int64_t accepted = 0;
  bool failed = false;
  for (uint32_t i = 0; i < count && !failed; ++i) {
    const auto* source = reinterpret_cast<const unsigned char*>(packets[i]);
    if (circularBufferSize <= 0) {
      if (std::fwrite(source, 1, kPacketSize, file) < static_cast<size_t>(kPacketSize)) {
        failed = true;
        break;
      }
      accepted += kPacketSize;
      continue;
    }
    // Ring: a packet that meets the end of the ring goes on at offset 0. 64-bit arithmetic
    // throughout, so rings of 4 GiB and more wrap at exactly their size.
    int64_t remainder = kPacketSize;
    while (remainder > 0) {
      int64_t chunk = std::min(remainder, circularBufferSize - bufferPosition);
      if (std::fwrite(source, 1, static_cast<size_t>(chunk), file) < static_cast<size_t>(chunk)) {
        failed = true;
        break;
      }
      bufferPosition += chunk;
      accepted += chunk;
      if (bufferPosition == circularBufferSize) {
        std::rewind(file);
        bufferPosition = 0;
      }
      remainder -= chunk;
      source += chunk;
    }
  }

  advance(bytesWritten, accepted);
  advance(fileBytesWritten, accepted);
  if (failed) {
    std::fputs("Error writing capture file", stderr);
    return kWriteFailed;
  }
  return 0;
}

void Recording::badPackets(int32_t n) { badPacketCount = addWrapping(badPacketCount, n); }

void Recording::dclOverruns(int32_t n) { dclOverrunCount = addWrapping(dclOverrunCount, n); }

int32_t MPEGPacketDataStoreHandler(uint32_t tsPacketCount, uint32_t** ppBuf, void* context,
                                   uint32_t isochHeader, uint32_t cipHeader0, uint32_t cipHeader1,
                                   uint32_t fireWireTimeStamp) {
  return static_cast<Recording*>(context)->notificationMPEGPacketData(
      tsPacketCount, ppBuf, isochHeader, cipHeader0, cipHeader1, fireWireTimeStamp);
}

void MPEGReceiverMessageReceivedProc(uint32_t message, uint32_t, uint32_t, void* context) {
  auto* recording = static_cast<Recording*>(context);
  if (message == AVS::kMpeg2ReceiverDCLOverrun)
    recording->dclOverruns(1);
  else if (message == AVS::kMpeg2ReceiverReceivedBadPacket)
    recording->badPackets(1);
}
