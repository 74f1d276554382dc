// Inside the run loop: the object types behind the opaque references of run_loop.h, shared by
// run_loop.cc (loop, tasks, timers, clock), socket.cc and data.cc. Not for use outside this folder.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/runloop/run_loop.h"

namespace runloop_internal {

// The common base of every object: an atomic reference count and a virtual destructor, so that
// CFRetain/CFRelease work on any of them. Every object starts with one reference.
struct Object {
  Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  virtual ~Object() = default;
  mutable std::atomic<long> references{1};
};

inline void retain(const Object* object) {
  if (object) object->references.fetch_add(1, std::memory_order_relaxed);
}
inline void release(const Object* object) {
  if (object && object->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete object;
}

// Holds one reference for the life of a scope (RAII), e.g. while calling out to a callback that
// may release the object.
template <class T>
class Ref {
 public:
  Ref() = default;
  static Ref share(T* object) {
    retain(object);
    return Ref(object);
  }
  static Ref adopt(T* object) { return Ref(object); }
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~Ref() { release(object_); }
  T* get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  explicit Ref(T* object) : object_(object) {}
  T* object_ = nullptr;
};

// A copy of a callback context (timer or socket), with its info retained through its own
// retain callback; its release callback is kept only if there is an info to release.
template <class Context>
Context adoptContext(const Context* context) {
  Context copy{};
  if (!context) return copy;
  copy = *context;
  if (copy.retain && copy.info) copy.info = const_cast<void*>(copy.retain(copy.info));
  if (!copy.info) copy.release = nullptr;
  return copy;
}

// Seconds on the monotonic clock, whatever clock CFAbsoluteTimeGetCurrent shows.
double realNow();

// Moves the virtual clock forward if it is in use; false (and nothing done) otherwise.
bool advanceVirtualClock(double seconds);

// Socket hooks used by the loop (socket.cc).
bool socketWantsPoll(const __CFSocket* socket);
int socketDescriptor(const __CFSocket* socket);
// Serves one readiness event; true if a callback was made.
bool socketPerform(__CFSocket* socket, short revents);

}  // namespace runloop_internal

struct __CFRunLoop : runloop_internal::Object {
  __CFRunLoop();
  ~__CFRunLoop() override;
  // Drops every source, timer and queued task (at thread exit); later posts are dropped too.
  void shutDown();
  void addSource(CFRunLoopSourceRef source);
  void removeSource(CFRunLoopSourceRef source);
  void addTimer(CFRunLoopTimerRef timer);
  void removeTimer(CFRunLoopTimerRef timer);
  void wake() const;

  // Loop-thread state.
  std::vector<CFRunLoopSourceRef> sources;  // one reference each
  std::vector<CFRunLoopTimerRef> timers;    // valid timers only, one reference each
  // Shared with other threads.
  std::mutex mutex;
  std::deque<std::function<void()>> tasks;  // guarded by mutex
  bool closed = false;                      // guarded by mutex
  std::atomic<bool> stopRequested{false};
  int wakeDescriptor = -1;          // eventfd
  std::vector<uint8_t> readBuffer;  // where data sockets read their blocks
};

struct __CFRunLoopTimer : runloop_internal::Object {
  ~__CFRunLoopTimer() override;
  CFAbsoluteTime fireDate = 0;
  CFTimeInterval interval = 0;  // 0: fires once
  CFRunLoopTimerCallBack callout = nullptr;
  CFRunLoopTimerContext context{};
  unsigned long long sequence = 0;  // creation order: breaks ties between equal fire dates
  CFRunLoopRef loop = nullptr;      // the loop holding it, or null
  bool valid = true;
  bool firing = false;  // inside its callback
  bool moved = false;   // moved by CFRunLoopTimerSetNextFireDate during its callback
};

struct __CFRunLoopSource : runloop_internal::Object {
  ~__CFRunLoopSource() override;
  CFSocketRef socket = nullptr;  // one reference
  CFRunLoopRef loop = nullptr;   // the loop holding it, or null
};

struct __CFSocket : runloop_internal::Object {
  ~__CFSocket() override;
  int descriptor = -1;
  CFOptionFlags kind = kCFSocketNoCallBack;  // read, accept or data
  CFSocketCallBack callout = nullptr;
  CFSocketContext context{};
  bool valid = true;
  bool listening = false;  // an accepting socket that listens: only then is it watched
  bool atEnd = false;      // end of file, an error, or unable to accept: not watched any more
  bool paused = false;     // a listening socket waiting for resumeTimer
  bool inCallout = false;  // not served again by a nested run
  CFRunLoopSourceRef source = nullptr;      // not owned: the source owns the socket
  CFRunLoopTimerRef resumeTimer = nullptr;  // owned
};

struct __CFData : runloop_internal::Object {
  ~__CFData() override;
  std::vector<uint8_t> copy;       // the bytes, when the object owns a copy
  const uint8_t* bytes = nullptr;  // the bytes seen (the copy, or wrapped bytes)
  CFIndex length = 0;
  bool freeBytes = false;  // wrapped bytes to hand to free() at the end
};

struct __CFArray : runloop_internal::Object {
  std::vector<const void*> values;
};
