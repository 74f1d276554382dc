// Where recordings may be written, and how their files are opened: the checks every file name
// of START, BUFFER, SWITCH, BUFFER_SWITCH and GET_FILE_SIZE goes through after the prefix map.
//
// Always: a name holding a NUL byte or another control character, or with a `..` component, is
// refused; a capture file is opened without following a symlink in its last component and must
// be a regular file (a device or FIFO is refused). With recording directories set, the name must
// also lie beneath one of them, resolved beneath that directory (openat2 RESOLVE_BENEATH where
// the kernel has it, an equivalent walk otherwise), so a symlink that leads out is refused too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/result.h"

namespace recording {

class FileAccess {
 public:
  // `recordingDirectories` empty: any path the daemon may write is allowed (after the checks
  // that always apply).
  explicit FileAccess(std::vector<std::string> recordingDirectories = {});

  // Whether recording directories restrict the names.
  bool restricted() const { return !directories_.empty(); }
  const std::vector<std::string>& directories() const { return directories_; }

  // Fails, with a message naming the file and the reason, when `name` may not be used.
  platform::Status check(const std::string& name) const;
  // Creates or truncates `name` for writing (O_WRONLY|O_CREAT|O_TRUNC|O_CLOEXEC, mode 0666
  // before the umask) after check(); the descriptor is the caller's to close. Refuses a
  // symlink as last component and anything that is not a regular file, without truncating it.
  platform::Result<int> openForCapture(const std::string& name) const;
  // The size of `name` in bytes, after check() (GET_FILE_SIZE of a file not being written).
  platform::Result<int64_t> fileSize(const std::string& name) const;
  // The bytes free, for an unprivileged writer, on the file system that would hold `name`
  // (its directory's), for refusing a ring larger than the disk.
  platform::Result<int64_t> freeSpace(const std::string& name) const;

 private:
  std::vector<std::string> directories_;  // absolute, without trailing slashes
};

}  // namespace recording
