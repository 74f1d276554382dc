// The C library calls through which programs reach the kernel's FireWire device files,
// interposed (LD_PRELOAD) so that /dev/fwN are the emulated card's. Every other file passes
// through untouched. A device file's descriptor is a real socket, so poll, epoll and close work
// on it natively; only the calls whose meaning is the kernel's are taken here.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/kernel_bus/emulated_card.h"

namespace {

// Null until the first call looks the function up. These are constant-initialised at namespace
// scope, so calls that come before this library's constructors have run can use them.
std::atomic<void*> next_close{nullptr};
std::atomic<void*> next_closedir{nullptr};
std::atomic<void*> next_inotify_add_watch{nullptr};
std::atomic<void*> next_ioctl{nullptr};
std::atomic<void*> next_mmap{nullptr};
std::atomic<void*> next_munmap{nullptr};
std::atomic<void*> next_open{nullptr};
std::atomic<void*> next_open64{nullptr};
std::atomic<void*> next_openat{nullptr};
std::atomic<void*> next_opendir{nullptr};
std::atomic<void*> next_read{nullptr};
std::atomic<void*> next_readdir{nullptr};
std::atomic<void*> next_readdir64{nullptr};

constexpr int kMaxFd = 65536;
std::atomic<bool> deviceFd[kMaxFd];
// After a fork the child has only a copy of the card's state. With this set, the checks below
// answer no, so the child's calls go to the C library and closing an inherited descriptor does not
// reach the card.
std::atomic<bool> forkedChild{false};
// The isochronous buffers mapped from device files, so that munmap (which the allocator calls
// too) consults the card only for them.
constexpr int kMaxMappings = 64;
std::atomic<void*> mappings[kMaxMappings];

// The next definition of a C library function. No function-local statics here: a sanitizer's
// runtime calls mmap while it initialises, before it can serve the guards of such statics.
template <typename F>
F real(std::atomic<void*>& slot, const char* name) {
  void* next = slot.load(std::memory_order_relaxed);
  if (!next) {
    // RTLD_NEXT searches behind this library; a default lookup could find the shim's own function
    // and recurse. Threads racing here store the same address, so relaxed order is enough.
    next = dlsym(RTLD_NEXT, name);
    slot.store(next, std::memory_order_relaxed);
  }
  return reinterpret_cast<F>(next);
}

bool isDevice(int fd) { return fd >= 0 && fd < kMaxFd && deviceFd[fd] && !forkedChild; }

// "/dev/fw" and a digit: a name the kernel's FireWire devices have.
bool isDevicePath(const char* path) {
  // Seven matching characters mean that path[7] is at worst the terminator. "/dev/fw0" passes;
  // "/dev/fwupd" and a bare "/dev/fw" do not.
  return path && strncmp(path, "/dev/fw", 7) == 0 && path[7] >= '0' && path[7] <= '9' &&
         !forkedChild;
}

bool isDevDirectory(const char* path) {
  return path && (strcmp(path, "/dev") == 0 || strcmp(path, "/dev/") == 0) && !forkedChild;
}

int openDevice(const char* path, int flags) {
  kbus::EmulatedCard* card = kbus::EmulatedCard::get();
  if (!card) {
    errno = ENOENT;
    return -1;
  }
  int fd = card->open(path, flags);
  if (fd >= 0 && fd < kMaxFd) deviceFd[fd] = true;
  return fd;
}

// A listing of /dev: the real entries, then the emulated device files.
struct Listing {
  std::vector<std::string> names;
  // Stays 0 while the real entries are being read, then counts the names handed out.
  size_t next = 0;
  // readdir returns a pointer to this, so the next call on the same directory overwrites it and
  // closedir frees it.
  dirent entry{};
  dirent64 entry64{};
};
std::mutex listingsMutex;
std::map<DIR*, Listing>& listings() {
  // Never destroyed, so directory calls made while the process exits still find it. Callers hold
  // listingsMutex.
  static auto* map = new std::map<DIR*, Listing>();
  return *map;
}

template <typename Entry>
Entry* nextEntry(DIR* dir, Entry* (*readReal)(DIR*), Entry Listing::*slot) {
  std::unique_lock<std::mutex> lock(listingsMutex);
  auto it = listings().find(dir);
  if (it == listings().end()) {
    lock.unlock();
    return readReal(dir);
  }
  Listing& listing = it->second;
  // When readReal returns null the real entries are over and the names follow. The first name
  // makes next 1, so the real directory is not read again.
  if (listing.next == 0) {
    while (Entry* e = readReal(dir)) {
      if (strncmp(e->d_name, "fw", 2) != 0) return e;  // a real card's files are hidden
    }
  }
  if (listing.next >= listing.names.size()) return nullptr;
  Entry& entry = listing.*slot;
  // Zeroing also supplies the terminator, since strncpy copies at most one byte less than the
  // field holds.
  memset(&entry, 0, sizeof entry);
  const std::string& name = listing.names[listing.next++];
  // next has already moved on, so the first name gets 0x10001. Some directory readers skip entries
  // whose inode is 0.
  entry.d_ino = 0x10000 + listing.next;
  entry.d_type = DT_CHR;
  entry.d_reclen = sizeof entry;
  strncpy(entry.d_name, name.c_str(), sizeof entry.d_name - 1);
  return &entry;
}

// Runs when the library is loaded. The handler is registered for the child's side of a fork alone.
__attribute__((constructor)) void watchForks() {
  pthread_atfork(nullptr, nullptr, [] { forkedChild = true; });
}

}  // namespace

#define SHIM_EXPORT __attribute__((visibility("default")))

extern "C" {

SHIM_EXPORT const unsigned long* orvane_kernel_bus_ioctls(size_t* count) {
  *count = kbus::handledIoctls().size();
  return kbus::handledIoctls().data();
}

SHIM_EXPORT int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  if (isDevicePath(path)) return openDevice(path, flags);
  auto next = real<int (*)(const char*, int, ...)>(next_open, "open");
  return next(path, flags, mode);
}

SHIM_EXPORT int open64(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  if (isDevicePath(path)) return openDevice(path, flags);
  auto next = real<int (*)(const char*, int, ...)>(next_open64, "open64");
  return next(path, flags, mode);
}

SHIM_EXPORT int openat(int dirfd, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  // An absolute path makes openat ignore dirfd, so the path alone decides.
  if (isDevicePath(path)) return openDevice(path, flags);
  auto next = real<int (*)(int, const char*, int, ...)>(next_openat, "openat");
  return next(dirfd, path, flags, mode);
}

SHIM_EXPORT int close(int fd) {
  if (isDevice(fd)) {
    // Cleared first: once the card lets go of the number, another thread's open may receive it,
    // and that new mark must not be wiped.
    deviceFd[fd] = false;
    kbus::EmulatedCard::get()->close(fd);
    return 0;
  }
  auto next = real<int (*)(int)>(next_close, "close");
  return next(fd);
}

SHIM_EXPORT ssize_t read(int fd, void* buffer, size_t size) {
  if (isDevice(fd)) return kbus::EmulatedCard::get()->read(fd, buffer, size);
  auto next = real<ssize_t (*)(int, void*, size_t)>(next_read, "read");
  return next(fd, buffer, size);
}

// Declared noexcept because glibc declares it so and a differing redeclaration would not compile.
// open, close and read are cancellation points and go without it.
SHIM_EXPORT int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list args;
  va_start(args, request);
  void* argument = va_arg(args, void*);
  va_end(args);
  if (isDevice(fd)) return kbus::EmulatedCard::get()->ioctl(fd, request, argument);
  auto next = real<int (*)(int, unsigned long, ...)>(next_ioctl, "ioctl");
  return next(fd, request, argument);
}

SHIM_EXPORT void* mmap(void* address, size_t length, int prot, int flags, int fd,
                       off_t offset) noexcept {
  if (isDevice(fd)) {
    void* area = kbus::EmulatedCard::get()->mmap(fd, length, prot);
    for (auto& slot : mappings) {
      // A failed exchange writes the slot's value here, so it has to start as null again for each
      // slot.
      void* empty = nullptr;
      if (area != MAP_FAILED && slot.compare_exchange_strong(empty, area)) break;
    }
    return area;
  }
  auto next = real<void* (*)(void*, size_t, int, int, int, off_t)>(next_mmap, "mmap");
  return next(address, length, prot, flags, fd, offset);
}

SHIM_EXPORT int munmap(void* address, size_t length) noexcept {
  auto next = real<int (*)(void*, size_t)>(next_munmap, "munmap");
  for (auto& slot : mappings) {
    void* mine = address;
    // A null address would match a free slot, hence the first test. The exchange lets one caller
    // alone claim the mapping.
    if (address && slot.compare_exchange_strong(mine, nullptr)) {
      // The card is only told; the real munmap below still removes the pages.
      if (kbus::EmulatedCard* card = kbus::EmulatedCard::getIfMade()) card->munmap(address, length);
      break;
    }
  }
  return next(address, length);
}

SHIM_EXPORT DIR* opendir(const char* path) {
  auto next = real<DIR* (*)(const char*)>(next_opendir, "opendir");
  DIR* dir = next(path);
  if (!dir || !isDevDirectory(path)) return dir;
  kbus::EmulatedCard* card = kbus::EmulatedCard::get();
  if (!card) return dir;
  Listing listing;
  // The names are fixed here: a device that appears later shows up at the next opendir.
  listing.names = card->deviceNames();
  std::lock_guard<std::mutex> lock(listingsMutex);
  listings()[dir] = std::move(listing);
  return dir;
}

SHIM_EXPORT dirent* readdir(DIR* dir) {
  auto next = real<dirent* (*)(DIR*)>(next_readdir, "readdir");
  return nextEntry<dirent>(dir, next, &Listing::entry);
}

SHIM_EXPORT dirent64* readdir64(DIR* dir) {
  auto next = real<dirent64* (*)(DIR*)>(next_readdir64, "readdir64");
  return nextEntry<dirent64>(dir, next, &Listing::entry64);
}

SHIM_EXPORT int closedir(DIR* dir) {
  {
    // Erased before the real closedir: the freed DIR address may come back from another thread's
    // opendir, whose new listing would then be lost.
    std::lock_guard<std::mutex> lock(listingsMutex);
    listings().erase(dir);
  }
  auto next = real<int (*)(DIR*)>(next_closedir, "closedir");
  return next(dir);
}

SHIM_EXPORT int inotify_add_watch(int fd, const char* path, uint32_t mask) noexcept {
  auto next =
      real<int (*)(int, const char*, uint32_t)>(next_inotify_add_watch, "inotify_add_watch");
  if (isDevDirectory(path)) {
    // The watch goes on the card's own directory, so changes there reach the caller as events for
    // /dev. Without a card the real /dev is watched.
    if (kbus::EmulatedCard* card = kbus::EmulatedCard::get())
      return next(fd, card->deviceDirectory().c_str(), mask);
  }
  return next(fd, path, mask);
}

}  // extern "C"
