// The system calls through which a capture file reaches the disk. CaptureFile makes every write
// through one of these, so that tests can put a full disk, an I/O error, a short write or space
// that comes back in front of it; the daemon uses posixFileWriter().
//
// Each call behaves as the system call of the same name: the count of bytes taken, or -1 with
// errno set to the reason.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace recording {

class FileWriter {
 public:
  virtual ~FileWriter() = default;
  // Writes up to `size` bytes at `offset`, leaving the descriptor's own offset alone.
  virtual ssize_t pwrite(int fd, const void* data, size_t size, int64_t offset) = 0;
  // Cuts (or extends) the file to `length` bytes.
  virtual int ftruncate(int fd, int64_t length) = 0;
  virtual int close(int fd) = 0;
};

// The real system calls. Thread-safe; lives for the whole program.
FileWriter& posixFileWriter();

}  // namespace recording
