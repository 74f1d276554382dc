// The capture path: packets from the stream's capture thread into the plain or circular file
// through a buffer of whole packets.
#include "recording/capture.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace recording {

namespace {

constexpr int64_t kPacketSize = avs::kPacketSize;

// Counters written only with the capture file's mutex held: a plain load and store keeps every
// update whole for the readers, without the cost of a read-modify-write.
template <class T>
void advance(std::atomic<T>& counter, T amount) {
  counter.store(counter.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
}

// One line to standard error in one call, so that it is not torn by other writers.
void logLine(const std::string& line) {
  const std::string whole = line + "\n";
  std::fwrite(whole.data(), 1, whole.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

platform::Result<int> openCaptureDescriptor(const std::string& name) {
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return platform::Status::failure(std::strerror(errno));
  return fd;
}

CaptureFile::CaptureFile(int64_t ringSize, const loop::Clock& clock, FileWriter& writer)
    : ringSize_(ringSize), clock_(clock), writer_(writer), buffer_(new uint8_t[kFileBufferSize]) {}

CaptureFile::~CaptureFile() { close(); }

platform::Status CaptureFile::open(const std::string& name) {
  platform::Result<int> fd = openCaptureDescriptor(name);
  if (!fd.ok()) return fd.status();
  adopt(fd.value(), name);
  return platform::Status::success();
}

int64_t CaptureFile::adopt(int fd, const std::string& name, int64_t alreadyWritten) {
  int old = -1;
  int64_t oldBytes = -1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ >= 0) {
      flush();
      oldBytes = fileBytes_;
      if (failing_.load(std::memory_order_relaxed))
        logLine("Closed capture file " + fileName_ + " with " + std::to_string(lostSinceFailure_) +
                " packets lost");
      old = fd_;
    }
    fd_ = fd;
    fileName_ = name;
    // A new file is a file of its own: its size counts from 0, so that its next write lies at
    // fileBytesWritten modulo the ring size.
    fileBytes_ = alreadyWritten;
    pending_ = 0;
    lostSinceFailure_ = 0;
    failing_.store(false, std::memory_order_relaxed);
    publish();
  }
  // Outside the lock: closing may take a while, and the capture thread need not wait for it.
  if (old >= 0) writer_.close(old);
  return oldBytes;
}

int64_t CaptureFile::close() {
  int old = -1;
  int64_t bytes = -1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0) return -1;
    flush();
    bytes = fileBytes_;
    if (failing_.load(std::memory_order_relaxed))
      logLine("Closed capture file " + fileName_ + " with " + std::to_string(lostSinceFailure_) +
              " packets lost");
    failing_.store(false, std::memory_order_relaxed);
    old = fd_;
    fd_ = -1;
    fileName_.clear();
  }
  writer_.close(old);
  return bytes;
}

bool CaptureFile::isOpenAs(const std::string& name) const {
  if (fd_ < 0) return false;
  // A file that has lost its name is no longer the file that name gives.
  if (name == fileName_ && !unlinked()) return true;
  struct stat named {
  }, open{};
  return ::stat(name.c_str(), &named) == 0 && ::fstat(fd_, &open) == 0 &&
         named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

bool CaptureFile::unlinked() const {
  struct stat open {};
  return fd_ >= 0 && ::fstat(fd_, &open) == 0 && open.st_nlink == 0;
}

void CaptureFile::resetTotal() {
  std::lock_guard<std::mutex> lock(mutex_);
  totalBytes_ = 0;
  publish();
}

bool CaptureFile::write(std::span<const uint8_t> packets) {
  size_t left = packets.size() / kPacketSize;
  std::lock_guard<std::mutex> lock(mutex_);
  advance(packetCount_, static_cast<uint32_t>(left));  // the whole batch, written or not
  if (fd_ < 0) {
    lose(left);
    return false;
  }
  // While writes fail, the clock is read once per batch, and the batch waits for nothing.
  const bool retrying = failing_.load(std::memory_order_relaxed);
  if (retrying && clock_.now() < retryAt_) {
    lose(left);
    return false;
  }

  const uint8_t* source = packets.data();
  while (left > 0) {
    const size_t room = (kFileBufferSize - pending_) / kPacketSize;
    const size_t take = std::min(left, room);
    std::memcpy(buffer_.get() + pending_, source, take * kPacketSize);
    pending_ += take * kPacketSize;
    source += take * kPacketSize;
    left -= take;
    if (pending_ == kFileBufferSize && !flush()) {
      lose(left);
      return false;
    }
  }
  // A retry learns at once whether the file takes data again.
  if (retrying && !flush()) return false;
  return true;
}

bool CaptureFile::flush() {
  if (pending_ == 0) return true;
  const int64_t start = fileBytes_;
  size_t done = 0;
  int error = 0;
  while (done < pending_) {
    const int64_t at = start + static_cast<int64_t>(done);
    int64_t offset = at;
    size_t chunk = pending_ - done;
    if (ringSize_ > 0) {
      // 64-bit arithmetic throughout, so rings of 4 GiB and more wrap at exactly their size.
      offset = at % ringSize_;
      chunk =
          static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(chunk), ringSize_ - offset));
    }
    const ssize_t n = writer_.pwrite(fd_, buffer_.get() + done, chunk, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : ENOSPC;  // taking nothing of a non-empty write is a full disk
      break;
    }
    done += static_cast<size_t>(n);
  }

  const size_t whole = done / kPacketSize * kPacketSize;
  int truncateError = 0;
  if (whole < done) cutBack(start + static_cast<int64_t>(whole), &truncateError);
  fileBytes_ += static_cast<int64_t>(whole);
  totalBytes_ += static_cast<int64_t>(whole);
  const uint64_t unwritten = (pending_ - whole) / kPacketSize;
  pending_ = 0;
  publish();

  if (error != 0) {
    failed(error, truncateError);
    lose(unwritten);
    return false;
  }
  if (failing_.load(std::memory_order_relaxed)) recovered();
  return true;
}

// The kernel took part of a packet: what follows the last whole packet goes, so that a stop or a
// crash now leaves whole packets only. The next write goes to that boundary in any case.
void CaptureFile::cutBack(int64_t fileLength, int* error) {
  // A ring that has come round once holds older packets beyond the boundary: they stay.
  if (ringSize_ > 0 && fileLength >= ringSize_) return;
  if (writer_.ftruncate(fd_, fileLength) != 0) *error = errno;
}

void CaptureFile::lose(uint64_t packets) {
  if (packets == 0) return;
  advance(lostPackets_, packets);
  if (failing_.load(std::memory_order_relaxed)) lostSinceFailure_ += packets;
}

void CaptureFile::failed(int error, int truncateError) {
  retryAt_ = clock_.now() + kRetryInterval;
  if (failing_.load(std::memory_order_relaxed)) return;  // said once, when it began
  failing_.store(true, std::memory_order_relaxed);
  std::string line = "Error writing capture file " + fileName_ + ": " + std::strerror(error);
  if (truncateError != 0)
    line += " (and it could not be cut back to whole packets: " +
            std::string(std::strerror(truncateError)) + ")";
  logLine(line + "; packets are lost until it can be written again");
}

void CaptureFile::recovered() {
  failing_.store(false, std::memory_order_relaxed);
  logLine("Writing capture file " + fileName_ + " again; " + std::to_string(lostSinceFailure_) +
          " packets were lost");
  lostSinceFailure_ = 0;
}

void CaptureFile::publish() {
  bytesWritten_.store(totalBytes_, std::memory_order_relaxed);
  fileBytesWritten_.store(fileBytes_, std::memory_order_relaxed);
}

}  // namespace recording
