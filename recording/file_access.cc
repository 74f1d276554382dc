#include "recording/file_access.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/string_exception.h"

namespace recording {
namespace {

using platform::Result;
using platform::Status;

// The walk's own failure: a symlink on the way, which it never follows, whether it leads out or
// not. Not an errno value (those are positive).
constexpr int kThroughSymlink = -1;

// Set once openat2 has answered ENOSYS, so that later names go straight to the walk.
std::atomic<bool> openat2Missing{false};

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// `name` for a message: control characters written as escapes, so that a reply or log line can
// never be split or cut by a name.
std::string escaped(std::string_view name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (unsigned char c : name) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\0') {
      out += "\\0";
    } else if (isControl(c)) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string quotedFile(std::string_view name) { return "File '" + escaped(name) + "'"; }

// The components of `path` between slashes, without empty and `.` components.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t begin = 0;
  while (begin <= path.size()) {
    size_t end = path.find('/', begin);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(begin, end - begin);
    if (!part.empty() && part != ".") parts.push_back(part);
    begin = end + 1;
  }
  return parts;
}

// Backslashes count as separators too: a name that skipped the prefix map (SWITCH) may still
// be in the media server's terms, and refusing `\..\` there costs nothing.
bool hasDotDotComponent(std::string_view name) {
  size_t begin = 0;
  while (begin <= name.size()) {
    size_t end = name.find_first_of("/\\", begin);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(begin, end - begin) == "..") return true;
    begin = end + 1;
  }
  return false;
}

// The last component of `name` is a file's name: not empty (a trailing slash) and not `.`.
bool namesAFile(std::string_view name) {
  size_t slash = name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  return !last.empty() && last != ".";
}

std::string joined(const std::vector<std::string_view>& parts, size_t from) {
  std::string out;
  for (size_t i = from; i < parts.size(); ++i) {
    if (!out.empty()) out += '/';
    out += parts[i];
  }
  return out;
}

// Where `name` lies beneath `directories`: the directory's index and the path below it.
struct Beneath {
  size_t directory;
  std::string relative;
};

std::optional<Beneath> locate(const std::vector<std::string>& directories, std::string_view name) {
  const std::vector<std::string_view> nameParts = components(name);
  for (size_t d = 0; d < directories.size(); ++d) {
    const std::vector<std::string_view> dirParts = components(directories[d]);
    if (nameParts.size() <= dirParts.size()) continue;
    bool prefix = true;
    for (size_t i = 0; i < dirParts.size() && prefix; ++i) prefix = nameParts[i] == dirParts[i];
    if (prefix) return Beneath{d, joined(nameParts, dirParts.size())};
  }
  return std::nullopt;
}

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// An opened descriptor, or why it could not be opened (an errno value or kThroughSymlink).
struct Opened {
  Descriptor fd;
  int error = 0;
  bool ok() const { return error == 0; }
};

Opened failedWith(int error) { return Opened{Descriptor(), error}; }

// Opens `relative` one component at a time below `dirfd`, following no symlink at all: each
// directory on the way with O_PATH|O_DIRECTORY|O_NOFOLLOW, the last with `flags` (which carry
// O_NOFOLLOW). The names handed in have no `..` component, so the walk cannot climb out.
Opened walk(int dirfd, const std::string& relative, int flags, mode_t mode) {
  const std::vector<std::string_view> parts = components(relative);
  if (parts.empty()) return failedWith(EINVAL);
  Descriptor current;
  int at = dirfd;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string part(parts[i]);
    Descriptor next(openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      const int error = errno;
      struct stat st;
      if (error == ENOTDIR && fstatat(at, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode))
        return failedWith(kThroughSymlink);
      return failedWith(error);
    }
    current = std::move(next);
    at = current.get();
  }
  const std::string last(parts.back());
  Descriptor fd(openat(at, last.c_str(), flags, mode));
  if (fd.get() < 0) {
    const int error = errno;
    struct stat st;
    if (error == ENOTDIR && (flags & O_DIRECTORY) &&
        fstatat(at, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      return failedWith(kThroughSymlink);
    return failedWith(error);
  }
  return Opened{std::move(fd)};
}

Opened openBeneath(int dirfd, const std::string& relative, int flags, mode_t mode,
                   FileAccess::Resolution resolution) {
  if (resolution == FileAccess::Resolution::automatic && !openat2Missing.load()) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = syscall(SYS_openat2, dirfd, relative.c_str(), &how, sizeof how);
    if (fd >= 0) return Opened{Descriptor(static_cast<int>(fd))};
    if (errno != ENOSYS) return failedWith(errno);
    openat2Missing.store(true);
  }
  return walk(dirfd, relative, flags, mode);
}

// The place a name is opened from: its recording directory and the path below it, or (without
// recording directories) the working directory and the name as given.
struct Place {
  Descriptor directory;  // not open: the working directory
  std::string relative;
  bool beneath = false;
  int at() const { return beneath ? directory.get() : AT_FDCWD; }
};

std::string openFailure(std::string_view name, int error) {
  switch (error) {
    case kThroughSymlink:
      return quotedFile(name) + " is reached through a symbolic link, which is not followed";
    case ELOOP:
      return quotedFile(name) + " is a symbolic link";
    case EXDEV:
      return quotedFile(name) + " leads out of the recording directories";
    case EISDIR:
    case ENXIO:  // a FIFO without a reader, a socket, a device without its driver
      return quotedFile(name) + " is not a regular file";
    default:
      return "Cannot open file '" + escaped(name) + "': " + std::strerror(error);
  }
}

// Why an existing file (as fstat saw it) may not be captured into or sized; empty when it may.
std::string unusable(std::string_view name, const struct stat& st, bool capturing) {
  if (S_ISLNK(st.st_mode)) return quotedFile(name) + " is a symbolic link";
  if (!S_ISREG(st.st_mode)) return quotedFile(name) + " is not a regular file";
  // Emptying a file that is linked elsewhere too would change that other name's contents, which
  // may lie anywhere on the same file system.
  if (capturing && st.st_nlink > 1) return quotedFile(name) + " has other hard links";
  return {};
}

std::string normalisedDirectory(const std::string& given) {
  if (given.empty()) throw StringException("Recording directory is empty");
  for (unsigned char c : given)
    if (isControl(c))
      throw StringException("Recording directory '" + escaped(given) +
                            "' holds a control character");
  if (hasDotDotComponent(given))
    throw StringException("Recording directory '" + given + "' has a '..' component");
  std::string absolute = given;
  if (given.front() != '/') {
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd))
      throw StringException("Recording directory '" + given +
                            "': cannot read the working directory: " + std::strerror(errno));
    absolute = std::string(cwd) + "/" + given;
  }
  const std::vector<std::string_view> parts = components(absolute);
  return "/" + joined(parts, 0);
}

}  // namespace

FileAccess::FileAccess(std::vector<std::string> recordingDirectories, Resolution resolution)
    : resolution_(resolution) {
  for (const std::string& directory : recordingDirectories)
    directories_.push_back(normalisedDirectory(directory));
}

Status FileAccess::check(const std::string& name) const {
  if (name.empty()) return Status::failure("File name is empty");
  for (unsigned char c : name)
    if (isControl(c))
      return Status::failure("File name '" + escaped(name) + "' holds a control character");
  if (hasDotDotComponent(name))
    return Status::failure("File name '" + name + "' has a '..' component");
  if (!namesAFile(name)) return Status::failure("File name '" + name + "' does not name a file");
  if (!restricted()) return Status::success();
  if (name.front() != '/')
    return Status::failure(quotedFile(name) +
                           " is outside the recording directories (the name is relative)");
  if (!locate(directories_, name)) {
    return Status::failure(quotedFile(name) + " is outside the recording directories");
  }
  return Status::success();
}

namespace {

// check() passed: the place to open `name` from.
Result<Place> placeOf(const std::vector<std::string>& directories, const std::string& name) {
  Place place;
  if (directories.empty()) {
    place.relative = name;
    return place;
  }
  std::optional<Beneath> beneath = locate(directories, name);
  const std::string& directory = directories[beneath->directory];
  place.directory = Descriptor(open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (place.directory.get() < 0)
    return Status::failure("Recording directory '" + directory +
                           "' cannot be opened: " + std::strerror(errno));
  place.relative = std::move(beneath->relative);
  place.beneath = true;
  return place;
}

Opened openAt(const Place& place, const std::string& relative, int flags, mode_t mode,
              FileAccess::Resolution resolution) {
  if (place.beneath) return openBeneath(place.at(), relative, flags, mode, resolution);
  Descriptor fd(openat(AT_FDCWD, relative.c_str(), flags, mode));
  if (fd.get() < 0) return failedWith(errno);
  return Opened{std::move(fd)};
}

}  // namespace

Result<int> FileAccess::openForCapture(const std::string& name) const {
  if (Status checked = check(name); !checked.ok()) return checked;
  Result<Place> place = placeOf(directories_, name);
  if (!place.ok()) return place.status();

  // Look before opening for writing: opening a device can have effects of its own (a tape
  // rewinds), and a FIFO would block.
  Opened existing =
      openAt(*place, place->relative, O_PATH | O_NOFOLLOW | O_CLOEXEC, 0, resolution_);
  if (existing.ok()) {
    struct stat st;
    if (fstat(existing.fd.get(), &st) != 0) return Status::failure(openFailure(name, errno));
    if (std::string why = unusable(name, st, true); !why.empty()) return Status::failure(why);
  } else if (existing.error != ENOENT) {
    return Status::failure(openFailure(name, existing.error));
  }

  // No O_TRUNC: the file is emptied only once the descriptor is known to be a regular file, in
  // case something else was put in its place since the look. O_NONBLOCK keeps a FIFO put there
  // from blocking the open.
  Opened opened = openAt(*place, place->relative,
                         O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666,
                         resolution_);
  if (!opened.ok()) {
    if (opened.error == ENOENT)
      return Status::failure("Cannot create file '" + escaped(name) +
                             "': its directory does not exist");
    return Status::failure(openFailure(name, opened.error));
  }
  const int fd = opened.fd.get();
  struct stat st;
  if (fstat(fd, &st) != 0) return Status::failure(openFailure(name, errno));
  if (std::string why = unusable(name, st, true); !why.empty()) return Status::failure(why);
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || ftruncate(fd, 0) != 0)
    return Status::failure("Cannot empty file '" + escaped(name) + "': " + std::strerror(errno));
  return opened.fd.release();
}

Result<int64_t> FileAccess::fileSize(const std::string& name) const {
  if (Status checked = check(name); !checked.ok()) return checked;
  Result<Place> place = placeOf(directories_, name);
  if (!place.ok()) return place.status();
  Opened opened = openAt(*place, place->relative, O_PATH | O_NOFOLLOW | O_CLOEXEC, 0, resolution_);
  if (!opened.ok()) {
    if (opened.error == ENOENT) return Status::failure(quotedFile(name) + " does not exist");
    return Status::failure(openFailure(name, opened.error));
  }
  struct stat st;
  if (fstat(opened.fd.get(), &st) != 0) return Status::failure(openFailure(name, errno));
  if (std::string why = unusable(name, st, false); !why.empty()) return Status::failure(why);
  return static_cast<int64_t>(st.st_size);
}

Result<int64_t> FileAccess::freeSpace(const std::string& name) const {
  if (Status checked = check(name); !checked.ok()) return checked;
  Result<Place> place = placeOf(directories_, name);
  if (!place.ok()) return place.status();

  // The directory that would hold the file, resolved as the file's own directories are: a
  // trailing "." makes its last directory an inner component, followed as openForCapture follows
  // it.
  std::string directory;
  const size_t slash = place->relative.rfind('/');
  if (slash == std::string::npos)
    directory = place->beneath ? "" : ".";
  else
    directory = slash == 0 ? "/" : place->relative.substr(0, slash) + "/.";

  Descriptor held;
  int fd = place->at();
  if (!directory.empty()) {
    Opened opened =
        openAt(*place, directory, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0, resolution_);
    if (!opened.ok()) {
      if (opened.error == kThroughSymlink || opened.error == EXDEV)
        return Status::failure(openFailure(name, opened.error));
      return Status::failure("Cannot find the free space for '" + escaped(name) +
                             "': " + std::strerror(opened.error));
    }
    held = std::move(opened.fd);
    fd = held.get();
  }
  struct statvfs fs;
  if (fstatvfs(fd, &fs) != 0)
    return Status::failure("Cannot find the free space for '" + escaped(name) +
                           "': " + std::strerror(errno));
  const uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  const uint64_t blocks = fs.f_bavail, blockSize = fs.f_frsize;
  if (blockSize != 0 && blocks > kMax / blockSize) return static_cast<int64_t>(kMax);
  return static_cast<int64_t>(blocks * blockSize);
}

}  // namespace recording
