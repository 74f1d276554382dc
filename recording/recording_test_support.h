// Helpers shared by the recording tests: batches of synthetic packets as a stream hands them
// over, and a scripted file system that logs every write and fills up or fails on demand.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/avs/virtual/synthetic_stream.h"
#include "recording/file_writer.h"

namespace recording_testing {

// Packets `first` .. `first + count - 1` of the synthetic stream, back to back, as a stream
// hands a batch to its onPackets handler.
class PacketBatch {
 public:
  PacketBatch(uint64_t first, uint32_t count, uint32_t channel = 5)
      : bytes_(size_t{count} * vbox::kPacketSize) {
    for (uint32_t i = 0; i < count; ++i)
      vbox::syntheticPacket(first + i, channel, bytes_.data() + i * vbox::kPacketSize);
  }
  PacketBatch(const PacketBatch&) = delete;
  PacketBatch& operator=(const PacketBatch&) = delete;
  uint32_t count() const { return static_cast<uint32_t>(bytes_.size() / vbox::kPacketSize); }
  std::span<const uint8_t> span() const { return bytes_; }
  std::string bytes(size_t i) const {
    return std::string(reinterpret_cast<const char*>(bytes_.data() + i * vbox::kPacketSize),
                       vbox::kPacketSize);
  }
  std::string all() const { return std::string(bytes_.begin(), bytes_.end()); }

 private:
  std::vector<uint8_t> bytes_;
};

// A file system in front of the real one, as unkind as a real disk: it holds at most
// `capacity` bytes across the files written through it (a write that would pass that takes what
// fits, the next one fails with ENOSPC), or fails every write with a chosen error, and it takes
// space back when a file is cut or closed. Each write is logged with its offset and length. With
// `forward` false nothing reaches a real file (for rings far larger than a test may write).
// Thread-safe: the capture thread writes while the test changes the script.
class ScriptedWriter final : public recording::FileWriter {
 public:
  struct Write {
    int fd;
    int64_t offset;
    size_t size;  // what was taken
  };
  static constexpr int64_t kUnlimited = INT64_MAX;

  explicit ScriptedWriter(bool forward = true) : forward_(forward) {}

  // Space for `bytes` in all (what the files hold already counts against it).
  void setCapacity(int64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    capacity_ = bytes;
  }
  // Every write fails with `error` (EIO, say) until failWith(0).
  void failWith(int error) {
    std::lock_guard<std::mutex> lock(mutex_);
    error_ = error;
  }
  // Calls of pwrite so far, taken or not.
  int calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  std::vector<Write> writes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
  }

  ssize_t pwrite(int fd, const void* data, size_t size, int64_t offset) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++calls_;
    if (error_ != 0) return fail(error_);
    int64_t& extent = extents_[fd];
    const int64_t end = offset + static_cast<int64_t>(size);
    const int64_t free = capacity_ - used();
    int64_t take = static_cast<int64_t>(size);
    if (end > extent && end - extent > free) take = std::max<int64_t>(0, extent + free - offset);
    if (take == 0) return fail(ENOSPC);
    if (forward_) {
      const ssize_t n = ::pwrite(fd, data, static_cast<size_t>(take), offset);
      if (n < 0) return -1;
      take = n;
    }
    extent = std::max(extent, offset + take);
    writes_.push_back({fd, offset, static_cast<size_t>(take)});
    return static_cast<ssize_t>(take);
  }
  int ftruncate(int fd, int64_t length) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (forward_ && ::ftruncate(fd, length) != 0) return -1;
    extents_[fd] = length;
    return 0;
  }
  int close(int fd) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The file stays on the disk: its bytes go on counting against the capacity.
    closedBytes_ += extents_[fd];
    extents_.erase(fd);
    return forward_ ? ::close(fd) : 0;
  }

 private:
  static ssize_t fail(int error) {
    errno = error;
    return -1;
  }
  int64_t used() const {
    int64_t sum = closedBytes_;
    for (const auto& [fd, extent] : extents_) sum += extent;
    return sum;
  }

  const bool forward_;
  mutable std::mutex mutex_;
  int64_t capacity_ = kUnlimited;
  int error_ = 0;
  int calls_ = 0;
  int64_t closedBytes_ = 0;
  std::map<int, int64_t> extents_;
  std::vector<Write> writes_;
};

}  // namespace recording_testing
