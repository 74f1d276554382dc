// The capture path's file: the packets of a recording into a plain file or a ring of fixed size,
// and the counters it keeps (what the stream itself reports is counted by StreamHealth). write()
// runs on the stream's capture thread for every batch; the counters are read on the loop's thread.
//
// Packets gather in a buffer of whole packets and reach the file one buffer at a time, by pwrite
// at the file's end or at the ring's offset. The sizes count only what the kernel took, cut back
// to whole packets, so a size never exceeds what the file holds and the file never holds a
// partial packet followed by more data; a stop, a switch or a crash (kill -9) leaves whole
// packets only. A write that fails is reported once on standard error, with the file's name and
// the reason; the stream goes on, packets that cannot be written are counted as lost, and writing
// is tried again at most once a second until it succeeds, at a packet boundary.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "platform/avs/avs.h"
#include "platform/loop/event_loop.h"
#include "platform/result.h"
#include "recording/file_writer.h"

namespace recording {

// Creates or truncates `name` for a capture (O_WRONLY|O_CREAT|O_TRUNC|O_CLOEXEC, mode 0666 before
// the umask); the descriptor is the caller's. The failure's message is the system's reason.
// The one place the recording layer opens capture files: FileAccess::openForCapture, which also
// checks the name against the recording directories, is meant to take its place.
platform::Result<int> openCaptureDescriptor(const std::string& name);

class CaptureFile {
 public:
  // The buffer every file gets, made once here so that the capture path never allocates: whole
  // packets only, so that every flush ends at a packet boundary.
  static constexpr size_t kBufferPackets = 348;
  static constexpr size_t kFileBufferSize = kBufferPackets * avs::kPacketSize;  // 65,424 bytes
  // While writes fail, the next attempt comes no sooner than this after the last one.
  static constexpr loop::Duration kRetryInterval = std::chrono::seconds(1);

  // `ringSize` > 0 makes every file a ring of that many bytes; otherwise files are plain.
  // `clock` times the retries; `writer` makes the writes. Both must outlive the capture file.
  explicit CaptureFile(int64_t ringSize, const loop::Clock& clock = loop::realClock(),
                       FileWriter& writer = posixFileWriter());
  // Closes the file.
  ~CaptureFile();
  CaptureFile(const CaptureFile&) = delete;
  CaptureFile& operator=(const CaptureFile&) = delete;

  // openCaptureDescriptor, then adopt.
  platform::Status open(const std::string& name);
  // Takes `fd`, open for writing, as the file named `name`; its count and ring position start at
  // `alreadyWritten` (0 but in tests). The packets buffered for the file open before go into it
  // first and it is closed, so that the last packet of the old file and the first of the new one
  // are consecutive. Safe while the capture thread writes: the change falls between two batches.
  // Returns the bytes the file open before holds once closed, or -1 when none was open.
  int64_t adopt(int fd, const std::string& name, int64_t alreadyWritten = 0);
  // Writes what is buffered and closes the file, if one is open. Returns the bytes it holds
  // then, or -1 when none was open.
  int64_t close();
  bool isOpen() const { return fd_ >= 0; }
  // The open file's name; empty when none is open.
  const std::string& fileName() const { return fileName_; }
  // Whether `name` names the open file: the same text (while the file still has that name), or
  // a name of the same file.
  bool isOpenAs(const std::string& name) const;
  // Whether the open file has lost its last name (it was unlinked while being written).
  bool unlinked() const;

  // Capture thread: takes whole 188-byte packets; a packet that meets the end of a ring goes on
  // at offset 0. False when some of them could not be written (they are counted as lost).
  bool write(std::span<const uint8_t> packets);

  int64_t ringSize() const { return ringSize_; }
  // Where the next byte goes inside the ring (0 for plain files).
  int64_t ringPosition() const { return ringSize_ > 0 ? fileBytesWritten() % ringSize_ : 0; }
  // Bytes in the files since construction or resetTotal(), across files (GET_SIZE).
  int64_t bytesWritten() const { return bytesWritten_.load(std::memory_order_relaxed); }
  // Bytes of the stream in the open file (GET_FILE_SIZE); for a ring, its next write lies at
  // this modulo the ring size.
  int64_t fileBytesWritten() const { return fileBytesWritten_.load(std::memory_order_relaxed); }
  void resetTotal();
  // Packets handed to write(), written or not; wraps at 2^32.
  uint32_t packetCount() const { return packetCount_.load(std::memory_order_relaxed); }
  // Packets handed to write() that never reached a file.
  uint64_t lostPacketCount() const { return lostPackets_.load(std::memory_order_relaxed); }
  // Whether the last write failed (and writing waits to be tried again).
  bool writeFailing() const { return failing_.load(std::memory_order_relaxed); }

 private:
  // All with mutex_ held.
  bool flush();
  void cutBack(int64_t fileLength, int* error);
  void lose(uint64_t packets);
  void failed(int error, int truncateError);
  void recovered();
  void publish();

  const int64_t ringSize_;
  const loop::Clock& clock_;
  FileWriter& writer_;
  const std::unique_ptr<uint8_t[]> buffer_;

  // Held by write() for a whole batch and by whoever changes the file: between the capture
  // thread and a switch, once per batch, so uncontended but for the switch itself.
  std::mutex mutex_;
  int fd_ = -1;           // changed under mutex_, on the loop's thread only
  std::string fileName_;  // likewise
  size_t pending_ = 0;    // bytes in buffer_, a whole number of packets
  int64_t fileBytes_ = 0;
  int64_t totalBytes_ = 0;
  loop::TimePoint retryAt_{};
  uint64_t lostSinceFailure_ = 0;

  std::atomic<bool> failing_{false};
  std::atomic<int64_t> bytesWritten_{0};
  std::atomic<int64_t> fileBytesWritten_{0};
  std::atomic<uint32_t> packetCount_{0};
  std::atomic<uint64_t> lostPackets_{0};
};

}  // namespace recording
