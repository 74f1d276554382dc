// Fuzzes FileAccess the way a hostile peer would use it: each input becomes a file name that is
// checked, opened for capture, sized and asked for free space, with a private recording
// directory "rec" set.
//
// Input: the first byte chooses where the name starts (bits 0-1: "<root>/rec/", "<root>/", a
// relative name, "<root>/rec" without the slash) and the resolution (bit 2: the openat walk
// instead of openat2); the other bytes follow as they are, NULs and control characters too.
//
// The private directory <root> holds "rec", "sentinel" (a file "secret" that no name may reach)
// and "cwd", the fuzzer's working directory while an input runs, so that a relative name let
// through would land where it is seen. "rec" holds a file, a subdirectory, a FIFO, a hard link to
// the secret, and symlinks: out of "rec" (relative and absolute, to the sentinel directory and
// to the secret, one dangling), and inside it (to a file and to the subdirectory).
//
// Checked: check() accepts no name with a control character or a `..` component and none that
// does not lie lexically beneath "rec"; every descriptor openForCapture returns is a regular
// file beneath "rec" with no other link; and after each input the sentinel directory holds only
// the secret, unchanged, "cwd" is empty and <root> holds nothing new. Names that could reach
// outside <root> if the checks were broken are not opened at all (they fail the first check
// instead), so a fault never harms the machine running the fuzzer.
//
// A failed check gives the fuzzer its working directory back before it aborts, so that the crash
// file lands there; a sanitizer's finding does not, so run it with an absolute -artifact_prefix.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "recording/file_access.h"

namespace {

namespace fs = std::filesystem;

const char kSecret[] = "the file no recording may touch";

struct World {
  std::string root, rec, sentinel, cwd;
  int homeDescriptor = -1;
  struct timespec secretModified {};
};

void writeFile(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
  if (!out.good()) std::abort();
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// "rec" as each input finds it.
void buildRecordingDirectory(const World& w) {
  fs::create_directory(w.rec);
  writeFile(w.rec + "/plain.ts", "an earlier recording");
  fs::create_directory(w.rec + "/sub");
  writeFile(w.rec + "/sub/deep.ts", "deeper");
  if (mkfifo((w.rec + "/fifo").c_str(), 0666) != 0) std::abort();
  fs::create_hard_link(w.sentinel + "/secret", w.rec + "/hard.ts");
  fs::create_directory_symlink("../sentinel", w.rec + "/out");
  fs::create_directory_symlink(w.sentinel, w.rec + "/abs");
  fs::create_symlink("../sentinel/secret", w.rec + "/secret.ts");
  fs::create_symlink(w.sentinel + "/secret", w.rec + "/abs-secret.ts");
  fs::create_symlink("../sentinel/created", w.rec + "/dangling.ts");
  fs::create_symlink("plain.ts", w.rec + "/alias.ts");
  fs::create_directory_symlink("sub", w.rec + "/inner");
}

World& world() {
  static World* instance = [] {
    auto* w = new World;
    char pattern[] = "/tmp/orvane-file-access-fuzzer-XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    w->root = fs::canonical(pattern).string();
    w->rec = w->root + "/rec";
    w->sentinel = w->root + "/sentinel";
    w->cwd = w->root + "/cwd";
    w->homeDescriptor = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (w->homeDescriptor < 0) std::abort();
    fs::create_directory(w->sentinel);
    fs::create_directory(w->cwd);
    writeFile(w->sentinel + "/secret", kSecret);
    struct stat st;
    if (stat((w->sentinel + "/secret").c_str(), &st) != 0) std::abort();
    w->secretModified = st.st_mtim;
    buildRecordingDirectory(*w);
    std::atexit([] {
      if (fchdir(world().homeDescriptor) != 0) std::perror("file_access_fuzzer: back home");
      std::error_code ignored;
      fs::remove_all(world().root, ignored);
    });
    return w;
  }();
  return *instance;
}

[[noreturn]] void failed(const char* why, const std::string& name) {
  if (fchdir(world().homeDescriptor) != 0) std::perror("file_access_fuzzer: back home");
  std::fprintf(stderr, "file_access_fuzzer: %s (name of %zu bytes: ", why, name.size());
  for (unsigned char c : name) std::fprintf(stderr, c < 0x20 || c >= 0x7F ? "\\x%02X" : "%c", c);
  std::fprintf(stderr, ")\n");
  std::abort();
}

bool holdsControlCharacter(const std::string& name) {
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : path + "/") {
    if (c != '/') {
      part += c;
      continue;
    }
    if (!part.empty() && part != ".") parts.push_back(part);
    part.clear();
  }
  return parts;
}

bool hasDotDotComponent(const std::string& name) {
  for (const std::string& part : components(name))
    if (part == "..") return true;
  return false;
}

// Lexically beneath `directory`, by this file's own reckoning rather than FileAccess's.
bool beneath(const std::string& name, const std::string& directory) {
  if (name.empty() || name[0] != '/') return false;
  const std::vector<std::string> nameParts = components(name), dirParts = components(directory);
  if (nameParts.size() <= dirParts.size()) return false;
  for (size_t i = 0; i < dirParts.size(); ++i)
    if (nameParts[i] != dirParts[i]) return false;
  return true;
}

std::set<std::string> entries(const std::string& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory))
    names.insert(entry.path().filename().string());
  return names;
}

void checkWorldUnchanged(const std::string& name) {
  const World& w = world();
  if (entries(w.root) != std::set<std::string>{"cwd", "rec", "sentinel"})
    failed("something was created beside the recording directory", name);
  if (entries(w.sentinel) != std::set<std::string>{"secret"})
    failed("something was created in the sentinel directory", name);
  if (!entries(w.cwd).empty()) failed("something was created in the working directory", name);
  struct stat st;
  if (lstat((w.sentinel + "/secret").c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    failed("the secret is gone", name);
  if (readFile(w.sentinel + "/secret") != kSecret || st.st_mtim.tv_sec != w.secretModified.tv_sec ||
      st.st_mtim.tv_nsec != w.secretModified.tv_nsec)
    failed("the secret was changed", name);
}

void checkDescriptor(int fd, const std::string& name) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) failed("opened something irregular", name);
  if (st.st_nlink != 1) failed("opened a file with other links", name);
  if (st.st_size != 0) failed("opened a file that was not emptied", name);
  char target[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
  if (length < 0) failed("cannot see where the descriptor leads", name);
  if (!beneath(std::string(target, static_cast<size_t>(length)), world().rec))
    failed("opened a file outside the recording directory", name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  World& w = world();
  const std::string tail(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string name;
  switch (data[0] & 3) {
    case 0:
      name = w.rec + "/" + tail;
      break;
    case 1:
      name = w.root + "/" + tail;
      break;
    case 2:
      name = tail;
      break;
    default:
      name = w.rec + tail;
      break;
  }
  const auto resolution = (data[0] & 4) ? recording::FileAccess::Resolution::walk
                                        : recording::FileAccess::Resolution::automatic;
  const recording::FileAccess access({w.rec}, resolution);

  const bool accepted = access.check(name).ok();
  if (accepted && holdsControlCharacter(name)) failed("accepted a control character", name);
  if (accepted && hasDotDotComponent(name)) failed("accepted a '..' component", name);
  if (accepted && !beneath(name, w.rec)) failed("accepted a name outside the directory", name);
  // Only names that cannot leave <root> lexically reach the file system: a broken check above
  // has already aborted, and a relative name can only land in "cwd".
  const bool relative = !name.empty() && name[0] != '/';
  const bool contained =
      accepted || ((relative || name.rfind(w.root + "/", 0) == 0) && !hasDotDotComponent(name));
  if (!contained) return 0;

  if (chdir(w.cwd.c_str()) != 0) failed("cannot enter cwd", name);
  platform::Result<int> fd = access.openForCapture(name);
  if (fd.ok()) {
    if (!accepted) failed("opened a name check() refused", name);
    checkDescriptor(*fd, name);
    close(*fd);
  }
  platform::Result<int64_t> length = access.fileSize(name);
  if (length.ok() && (!accepted || *length < 0)) failed("sized a name check() refused", name);
  platform::Result<int64_t> free = access.freeSpace(name);
  if (free.ok() && (!accepted || *free < 0)) failed("free space for a refused name", name);
  if (fchdir(w.homeDescriptor) != 0) failed("cannot go back home", name);

  checkWorldUnchanged(name);
  fs::remove_all(w.rec);
  buildRecordingDirectory(w);
  return 0;
}
