// Where recordings may be written, and how their files are opened: the checks every file name
// of START, BUFFER, SWITCH, BUFFER_SWITCH and GET_FILE_SIZE goes through after the prefix map.
//
// Always: a name holding a NUL byte or another control character, or with a `..` component, is
// refused; a capture file is opened without following a symlink in its last component and must
// be a regular file with no other hard link (a device, FIFO, socket or directory is refused
// before it is opened for writing, and nothing is truncated until that is known). With
// recording directories set, the name must be absolute and lie beneath one of them
// (lexically, component by component), and is resolved beneath that directory (openat2
// RESOLVE_BENEATH where the kernel has it, an openat walk otherwise), so a symlink that leads
// out is refused too. A name outside the directories is refused before the file system is
// looked at, so a refusal never tells whether such a file exists.
//
// Every message names the file with its control characters escaped (\r, \n, \0, \xNN), so that
// a message can never carry a raw control character into a reply line or a log.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/result.h"

namespace recording {

class FileAccess {
 public:
  // How a name is resolved beneath its recording directory. `automatic`: openat2 with
  // RESOLVE_BENEATH, or the walk where the kernel lacks openat2 (ENOSYS). `walk`: always the
  // walk, which opens one component at a time with O_NOFOLLOW and so refuses every symlink on
  // the way, also one that stays inside (stricter than openat2, which follows those).
  enum class Resolution { automatic, walk };

  // `recordingDirectories` empty: any path the daemon may write is allowed (after the checks
  // that always apply), relative names from the working directory. Otherwise each directory is
  // made absolute from the working directory now, its empty and `.` components and trailing
  // slashes dropped. A directory that is empty, holds a control character or has a `..`
  // component throws StringException (a start-up failure, rather than a daemon that refuses
  // every recording later). A directory that does not exist yet is kept: it is opened at each
  // use, and names beneath it fail while it cannot be opened.
  explicit FileAccess(std::vector<std::string> recordingDirectories = {},
                      Resolution resolution = Resolution::automatic);

  // Whether recording directories restrict the names.
  bool restricted() const { return !directories_.empty(); }
  const std::vector<std::string>& directories() const { return directories_; }

  // Fails, with a message naming the file and the reason, when `name` may not be used. Purely
  // lexical: it does not look at the file system.
  platform::Status check(const std::string& name) const;
  // Creates `name`, or empties it when it is an existing regular file, for writing
  // (O_WRONLY|O_CREAT|O_NOFOLLOW|O_CLOEXEC, mode 0666 before the umask) after check(); the
  // descriptor is the caller's to close. Refuses a symlink as last component and anything that
  // is not a regular file (or is a regular file with another hard link), without changing it.
  platform::Result<int> openForCapture(const std::string& name) const;
  // The size of `name` in bytes, after check() (GET_FILE_SIZE of a file not being written). A
  // symlink as last component and anything but a regular file are refused.
  platform::Result<int64_t> fileSize(const std::string& name) const;
  // The bytes free, for an unprivileged writer, on the file system that would hold `name`
  // (its directory's, resolved as openForCapture resolves it), after check(); for refusing a
  // ring larger than the disk.
  platform::Result<int64_t> freeSpace(const std::string& name) const;

 private:
  std::vector<std::string> directories_;  // absolute, without trailing slashes
  Resolution resolution_;
};

}  // namespace recording
