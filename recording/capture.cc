// The capture path: packets from the stream's capture thread into the plain or circular file,
// and the stream's overrun and bad-packet reports. Runs for every batch, so it allocates
// nothing, takes no lock and never flushes.
#include "recording/capture.h"

#include <algorithm>

namespace recording {

namespace {

constexpr int64_t kPacketSize = avs::kPacketSize;

// Counters only the capture thread writes: a plain load and store keeps every update whole for
// the readers on the loop's thread, without the cost of a read-modify-write.
template <class T>
void advance(std::atomic<T>& counter, T amount) {
  counter.store(counter.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
}

}  // namespace

CaptureFile::CaptureFile(int64_t ringSize)
    : ringSize_(ringSize), buffer_(new char[kFileBufferSize]) {}

CaptureFile::~CaptureFile() { close(); }

bool CaptureFile::open(const std::string& name) {
  close();
  FILE* file = std::fopen(name.c_str(), "wb");
  if (file == nullptr) return false;
  std::setvbuf(file, buffer_.get(), _IOFBF, kFileBufferSize);
  adopt(file, name, 0);
  return true;
}

void CaptureFile::adopt(FILE* file, const std::string& name, int64_t position) {
  close();
  file_ = file;
  fileName_ = name;
  // A new file is a file of its own: its size counts from 0, so that its next write lies at
  // fileBytesWritten modulo the ring size.
  position_ = position;
  fileBytesWritten_.store(0, std::memory_order_relaxed);
}

void CaptureFile::close() {
  if (file_ == nullptr) return;
  std::fclose(file_);
  file_ = nullptr;
  fileName_.clear();
}

bool CaptureFile::write(std::span<const uint8_t> packets) {
  const size_t count = packets.size() / kPacketSize;
  advance(packetCount_, static_cast<uint32_t>(count));  // the whole batch, written or not

  // Bytes accepted in this batch; published to the counters once, on every way out.
  int64_t accepted = 0;
  bool failed = false;
  const uint8_t* source = packets.data();
  for (size_t i = 0; i < count && !failed; ++i, source += kPacketSize) {
    if (ringSize_ <= 0) {
      if (std::fwrite(source, 1, kPacketSize, file_) < static_cast<size_t>(kPacketSize)) {
        failed = true;
        break;
      }
      accepted += kPacketSize;
      continue;
    }
    // Ring: a packet that meets the end of the ring goes on at offset 0. 64-bit arithmetic
    // throughout, so rings of 4 GiB and more wrap at exactly their size.
    const uint8_t* rest = source;
    int64_t remainder = kPacketSize;
    while (remainder > 0) {
      const int64_t chunk = std::min(remainder, ringSize_ - position_);
      if (std::fwrite(rest, 1, static_cast<size_t>(chunk), file_) < static_cast<size_t>(chunk)) {
        failed = true;
        break;
      }
      position_ += chunk;
      accepted += chunk;
      if (position_ == ringSize_) {
        std::rewind(file_);
        position_ = 0;
      }
      remainder -= chunk;
      rest += chunk;
    }
  }

  advance(bytesWritten_, accepted);
  advance(fileBytesWritten_, accepted);
  if (failed) {
    std::fputs("Error writing capture file", stderr);
    return false;
  }
  return true;
}

void CaptureFile::count(avs::StreamMessage message, uint32_t n) {
  // Reports may come on any thread: a read-modify-write, wrapping (they are rare).
  std::atomic<int32_t>& counter = message == avs::StreamMessage::kOverrun ? overruns_ : badPackets_;
  int32_t old = counter.load(std::memory_order_relaxed);
  while (!counter.compare_exchange_weak(old, static_cast<int32_t>(static_cast<uint32_t>(old) + n),
                                        std::memory_order_relaxed)) {
  }
}

}  // namespace recording
