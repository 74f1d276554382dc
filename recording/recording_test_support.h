// Helpers shared by the recording tests: batches of synthetic packets as a stream hands them
// over, and a scripted file stream that logs every write and fails on demand.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "platform/avs/virtual/synthetic_stream.h"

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

// An unbuffered file stream over a log of writes: every fwrite reaches it at once, so a test
// sees exactly which bytes the capture path handed over, at which offset. The write numbered
// `failAt` (counting from 1) accepts only `acceptOnFailure` bytes and reports an error.
class ScriptedFile {
 public:
  struct Write {
    int64_t offset;
    std::string bytes;
  };

  explicit ScriptedFile(int failAt = 0, size_t acceptOnFailure = 0)
      : failAt_(failAt), acceptOnFailure_(acceptOnFailure) {}

  // A new stream on this log; the caller closes it (fclose) before the log goes.
  FILE* open() {
    cookie_io_functions_t functions{};
    functions.write = &ScriptedFile::write;
    functions.seek = &ScriptedFile::seek;
    FILE* stream = fopencookie(this, "w", functions);
    if (stream != nullptr) setvbuf(stream, nullptr, _IONBF, 0);
    return stream;
  }

  const std::vector<Write>& writes() const { return writes_; }
  // Every byte written, in order, ignoring offsets.
  std::string concatenated() const {
    std::string out;
    for (const auto& w : writes_) out += w.bytes;
    return out;
  }

 private:
  static ssize_t write(void* cookie, const char* data, size_t size) {
    auto* self = static_cast<ScriptedFile*>(cookie);
    ++self->calls_;
    if (self->calls_ == self->failAt_) {
      size_t taken = std::min(size, self->acceptOnFailure_);
      if (taken > 0) self->record(data, taken);
      // A short count is how a cookie reports an error (glibc mistakes -1 for a huge count
      // on unbuffered streams).
      return static_cast<ssize_t>(taken);
    }
    self->record(data, size);
    return static_cast<ssize_t>(size);
  }
  static int seek(void* cookie, off64_t* offset, int whence) {
    auto* self = static_cast<ScriptedFile*>(cookie);
    if (whence == SEEK_SET)
      self->position_ = *offset;
    else if (whence == SEEK_CUR)
      self->position_ += *offset;
    else
      return -1;
    *offset = self->position_;
    return 0;
  }
  void record(const char* data, size_t size) {
    writes_.push_back({position_, std::string(data, size)});
    position_ += static_cast<int64_t>(size);
  }

  int failAt_;
  size_t acceptOnFailure_;
  int calls_ = 0;
  int64_t position_ = 0;
  std::vector<Write> writes_;
};

}  // namespace recording_testing
