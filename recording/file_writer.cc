/*
 * Passes each capture file call straight to the system, without retrying, so short counts, -1 and
 * errno reach the caller unchanged.
 */
#include "recording/file_writer.h"

#include <unistd.h>

namespace recording {

namespace {

class PosixFileWriter final : public FileWriter {
 public:
  ssize_t pwrite(int fd, const void* data, size_t size, int64_t offset) override {
    // Without the leading `::` the member function would call itself.
    return ::pwrite(fd, data, size, static_cast<off_t>(offset));
  }
  int ftruncate(int fd, int64_t length) override {
    return ::ftruncate(fd, static_cast<off_t>(length));
  }
  int close(int fd) override { return ::close(fd); }
};

}  // namespace

FileWriter& posixFileWriter() {
  static PosixFileWriter writer;
  return writer;
}

}  // namespace recording
