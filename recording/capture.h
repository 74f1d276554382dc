// The capture path's file: the packets of a recording into a plain file or a ring of fixed size,
// and the counters it keeps. write() runs on the stream's capture thread for every batch, so it
// allocates nothing, takes no lock and never flushes; the counters are read on the loop's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>

#include "platform/avs/avs.h"

namespace recording {

class CaptureFile {
 public:
  // The stream buffer every file gets: made once here, on the loop's thread, so that the capture
  // path never allocates, and large enough for one write(2) per 64 KiB rather than per 4 KiB.
  static constexpr size_t kFileBufferSize = 64 * 1024;

  // `ringSize` > 0 makes every file a ring of that many bytes; otherwise files are plain.
  explicit CaptureFile(int64_t ringSize);
  // Closes the file.
  ~CaptureFile();
  CaptureFile(const CaptureFile&) = delete;
  CaptureFile& operator=(const CaptureFile&) = delete;

  // Opens `name` ("wb", with the 64 KiB buffer); its count and ring position start at 0. False
  // when it cannot be opened (then no file is open).
  bool open(const std::string& name);
  // Takes an open `file` (tests, benchmarks), the next byte going to ring offset `position`.
  void adopt(FILE* file, const std::string& name, int64_t position = 0);
  // Flushes and closes the file, if one is open.
  void close();
  bool isOpen() const { return file_ != nullptr; }
  // The open file's name; empty when none is open.
  const std::string& fileName() const { return fileName_; }

  // Capture thread: writes whole 188-byte packets; a packet that meets the end of a ring goes
  // on at offset 0. Stops at a refused write, logging "Error writing capture file" and returning
  // false. The counters are published once per batch.
  bool write(std::span<const uint8_t> packets);
  // Any thread: counts a stream's overrun and bad-packet reports (wrapping).
  void count(avs::StreamMessage message, uint32_t n);

  int64_t ringSize() const { return ringSize_; }
  // Where the next byte goes inside the ring (0 for plain files).
  int64_t ringPosition() const { return position_; }
  // Bytes accepted since construction or resetTotal(), across files.
  int64_t bytesWritten() const { return bytesWritten_.load(std::memory_order_relaxed); }
  // Bytes accepted into the open file (what GET_FILE_SIZE reports for it).
  int64_t fileBytesWritten() const { return fileBytesWritten_.load(std::memory_order_relaxed); }
  void resetTotal() { bytesWritten_.store(0, std::memory_order_relaxed); }
  // Packets handed to write(), written or not; wraps at 2^32.
  uint32_t packetCount() const { return packetCount_.load(std::memory_order_relaxed); }
  int32_t overrunCount() const { return overruns_.load(std::memory_order_relaxed); }
  int32_t badPacketCount() const { return badPackets_.load(std::memory_order_relaxed); }

 private:
  const int64_t ringSize_;
  std::unique_ptr<char[]> buffer_;
  FILE* file_ = nullptr;
  std::string fileName_;
  int64_t position_ = 0;  // capture thread only, while a stream runs
  std::atomic<int64_t> bytesWritten_{0};
  std::atomic<int64_t> fileBytesWritten_{0};
  std::atomic<uint32_t> packetCount_{0};
  std::atomic<int32_t> overruns_{0};
  std::atomic<int32_t> badPackets_{0};
};

}  // namespace recording
