// Helpers shared by the recording tests: batches of synthetic packets as the receiver hands
// them over, and a scripted file stream that logs every write and fails on demand.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/avs/virtual/synthetic_stream.h"

namespace recording_testing {

// Packets `first` .. `first + count - 1` of the synthetic stream, and the array of pointers to
// them that a receiver passes to the data callback.
class PacketBatch {
 public:
  PacketBatch(uint64_t first, uint32_t count, uint32_t channel = 5) : packets_(count) {
    for (uint32_t i = 0; i < count; ++i) {
      vbox::syntheticPacket(first + i, channel, packets_[i].bytes);
      pointers_.push_back(packets_[i].words);
    }
  }
  PacketBatch(const PacketBatch&) = delete;
  PacketBatch& operator=(const PacketBatch&) = delete;
  uint32_t count() const { return static_cast<uint32_t>(packets_.size()); }
  uint32_t** pointers() { return pointers_.empty() ? nullptr : pointers_.data(); }
  std::string bytes(size_t i) const {
    return std::string(reinterpret_cast<const char*>(packets_[i].bytes), vbox::kPacketSize);
  }
  std::string all() const {
    std::string out;
    for (size_t i = 0; i < packets_.size(); ++i) out += bytes(i);
    return out;
  }

 private:
  // Receivers hand packets over as words; keep each packet word-aligned like theirs.
  union Packet {
    uint8_t bytes[vbox::kPacketSize];
    uint32_t words[vbox::kPacketSize / 4];
  };
  std::vector<Packet> packets_;
  std::vector<uint32_t*> pointers_;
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
