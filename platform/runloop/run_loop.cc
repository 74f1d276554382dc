// The loop, posted tasks, timers, the clocks and the termination signals.
//
// One loop per thread, made on first use and shut down when the thread ends. Each pass of a run
// serves the posted tasks, then the timers that are due (earliest fire date first, chosen again
// after every callback so that timers made or moved by callbacks are honoured in order), then
// waits in ppoll(2) for the sockets, the loop's eventfd (posted tasks, CFRunLoopStop) and the
// termination self-pipe, at most until the next timer or the run's end.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>

#include "platform/runloop/internal.h"
#include "platform/runloop/run_loop_testing.h"

using runloop_internal::Ref;

namespace {
struct NullAllocator {};
const NullAllocator nullAllocator{};
}  // namespace

const CFAllocatorRef kCFAllocatorDefault = nullptr;
const CFAllocatorRef kCFAllocatorNull = reinterpret_cast<CFAllocatorRef>(&nullAllocator);
const CFRunLoopMode kCFRunLoopCommonModes = "kCFRunLoopCommonModes";
const CFRunLoopMode kCFRunLoopDefaultMode = "kCFRunLoopDefaultMode";

void CFRelease(CFTypeRef object) {
  runloop_internal::release(static_cast<const runloop_internal::Object*>(object));
}

CFTypeRef CFRetain(CFTypeRef object) {
  runloop_internal::retain(static_cast<const runloop_internal::Object*>(object));
  return object;
}

// ---- Clocks ----

namespace {
std::atomic<bool> virtualClockOn{false};
std::atomic<double> virtualClockNow{0.0};

void setVirtualNow(double now) { virtualClockNow.store(now, std::memory_order_release); }

constexpr double kInfinity = std::numeric_limits<double>::infinity();
// Under the virtual clock a wait is never longer than this, so that a clock moved by another
// thread is noticed.
constexpr double kVirtualClockMaxWait = 0.01;
// The longest single wait (the loop then looks again).
constexpr double kMaxWait = 3600.0;
}  // namespace

double runloop_internal::realNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

CFAbsoluteTime CFAbsoluteTimeGetCurrent() {
  if (virtualClockOn.load(std::memory_order_acquire))
    return virtualClockNow.load(std::memory_order_acquire);
  return runloop_internal::realNow();
}

bool runloop_internal::advanceVirtualClock(double seconds) {
  if (!virtualClockOn.load(std::memory_order_acquire)) return false;
  double now = virtualClockNow.load(std::memory_order_acquire);
  while (!virtualClockNow.compare_exchange_weak(now, now + seconds, std::memory_order_acq_rel)) {
  }
  return true;
}

// ---- Termination signals ----

namespace {
int signalPipe[2] = {-1, -1};
std::atomic<CFRunLoopRef> signalLoop{nullptr};

void onTerminationSignal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] ssize_t ignored = write(signalPipe[1], &byte, 1);
  errno = saved;
}

// True (and the pipe drained) if a termination signal has come for this loop.
bool takeTerminationSignal() {
  char buffer[64];
  bool any = false;
  while (read(signalPipe[0], buffer, sizeof buffer) > 0) any = true;
  return any;
}
}  // namespace

void RunLoopStopOnTerminationSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (pipe2(signalPipe, O_NONBLOCK | O_CLOEXEC) != 0) signalPipe[0] = signalPipe[1] = -1;
  });
  signalLoop.store(CFRunLoopGetCurrent());
  struct sigaction action {};
  action.sa_handler = onTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

// ---- Loop object ----

__CFRunLoop::__CFRunLoop() { wakeDescriptor = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

__CFRunLoop::~__CFRunLoop() {
  shutDown();
  if (wakeDescriptor >= 0) close(wakeDescriptor);
}

void __CFRunLoop::shutDown() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex);
    closed = true;
    dropped.swap(tasks);
  }
  dropped.clear();
  CFRunLoopRef self = this;
  signalLoop.compare_exchange_strong(self, nullptr);
  // Detach everything first, so that releasing one object cannot reach back into this loop.
  auto oldSources = std::exchange(sources, {});
  auto oldTimers = std::exchange(timers, {});
  for (CFRunLoopSourceRef source : oldSources) source->loop = nullptr;
  for (CFRunLoopTimerRef timer : oldTimers) {
    timer->loop = nullptr;
    timer->valid = false;
  }
  for (CFRunLoopTimerRef timer : oldTimers) runloop_internal::release(timer);
  for (CFRunLoopSourceRef source : oldSources) runloop_internal::release(source);
}

void __CFRunLoop::addSource(CFRunLoopSourceRef source) {
  if (source->loop) return;  // already in a loop (this one or another)
  runloop_internal::retain(source);
  source->loop = this;
  sources.push_back(source);
}

void __CFRunLoop::removeSource(CFRunLoopSourceRef source) {
  for (auto it = sources.begin(); it != sources.end(); ++it) {
    if (*it == source) {
      sources.erase(it);
      source->loop = nullptr;
      runloop_internal::release(source);
      return;
    }
  }
}

void __CFRunLoop::addTimer(CFRunLoopTimerRef timer) {
  if (timer->loop || !timer->valid) return;
  runloop_internal::retain(timer);
  timer->loop = this;
  timers.push_back(timer);
}

void __CFRunLoop::removeTimer(CFRunLoopTimerRef timer) {
  for (auto it = timers.begin(); it != timers.end(); ++it) {
    if (*it == timer) {
      timers.erase(it);
      timer->loop = nullptr;
      runloop_internal::release(timer);
      return;
    }
  }
}

void __CFRunLoop::wake() const {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t ignored = write(wakeDescriptor, &one, sizeof one);
}

namespace {
// Holds the thread's loop; at thread exit the loop drops everything it holds, and goes when
// nobody else has retained it.
struct CurrentLoop {
  CFRunLoopRef loop = nullptr;
  ~CurrentLoop() {
    if (loop) {
      loop->shutDown();
      runloop_internal::release(std::exchange(loop, nullptr));
    }
  }
};
thread_local CurrentLoop currentLoop;
}  // namespace

CFRunLoopRef CFRunLoopGetCurrent() {
  if (!currentLoop.loop) currentLoop.loop = new __CFRunLoop;
  return currentLoop.loop;
}

void CFRunLoopAddSource(CFRunLoopRef loop, CFRunLoopSourceRef source, CFRunLoopMode) {
  if (loop && source && source->socket && CFSocketIsValid(source->socket)) loop->addSource(source);
}

void CFRunLoopAddTimer(CFRunLoopRef loop, CFRunLoopTimerRef timer, CFRunLoopMode) {
  if (loop && timer) loop->addTimer(timer);
}

void RunLoopPerform(CFRunLoopRef loop, std::function<void()> task) {
  if (!loop || !task) return;
  std::lock_guard lock(loop->mutex);
  if (loop->closed) return;  // the task is destroyed by the caller's frame, never run
  loop->tasks.push_back(std::move(task));
  loop->wake();  // under the lock: the loop cannot be shut down in between
}

void CFRunLoopStop(CFRunLoopRef loop) {
  if (!loop) return;
  loop->stopRequested.store(true);
  loop->wake();
}

// ---- Timers ----

__CFRunLoopTimer::~__CFRunLoopTimer() {
  if (context.release) context.release(context.info);
}

CFRunLoopTimerRef CFRunLoopTimerCreate(CFAllocatorRef, CFAbsoluteTime fireDate,
                                       CFTimeInterval interval, CFOptionFlags, CFIndex,
                                       CFRunLoopTimerCallBack callout,
                                       CFRunLoopTimerContext* context) {
  static std::atomic<unsigned long long> sequence{0};
  auto* timer = new __CFRunLoopTimer;
  timer->fireDate = fireDate;
  timer->interval = interval > 0 ? interval : 0;
  timer->callout = callout;
  timer->sequence = sequence.fetch_add(1, std::memory_order_relaxed);
  timer->context = runloop_internal::adoptContext(context);
  return timer;
}

void CFRunLoopTimerSetNextFireDate(CFRunLoopTimerRef timer, CFAbsoluteTime fireDate) {
  if (!timer) return;
  timer->fireDate = fireDate;
  if (timer->firing) timer->moved = true;
}

CFAbsoluteTime CFRunLoopTimerGetNextFireDate(CFRunLoopTimerRef timer) {
  return timer ? timer->fireDate : 0;
}

void CFRunLoopTimerInvalidate(CFRunLoopTimerRef timer) {
  if (!timer || !timer->valid) return;
  Ref<__CFRunLoopTimer> keep = Ref<__CFRunLoopTimer>::share(timer);
  timer->valid = false;
  if (timer->loop) timer->loop->removeTimer(timer);
}

bool CFRunLoopTimerIsValid(CFRunLoopTimerRef timer) { return timer && timer->valid; }

namespace {

// The valid timer to fire next (earliest fire date, then creation order), or null. A timer
// inside its own callback is not chosen again by a nested run.
CFRunLoopTimerRef nextTimer(CFRunLoopRef loop) {
  CFRunLoopTimerRef best = nullptr;
  for (CFRunLoopTimerRef timer : loop->timers) {
    if (timer->firing) continue;
    if (!best || timer->fireDate < best->fireDate ||
        (timer->fireDate == best->fireDate && timer->sequence < best->sequence))
      best = timer;
  }
  return best;
}

double nextFireDate(CFRunLoopRef loop) {
  CFRunLoopTimerRef timer = nextTimer(loop);
  return timer ? timer->fireDate : kInfinity;
}

// After a callback: a repeating timer goes on at its interval from the date it fired for, at the
// first date of that grid after now (never a burst); a one-shot timer is done. A move made by the
// callback itself wins over both.
void afterFiring(CFRunLoopTimerRef timer, CFAbsoluteTime firedFor) {
  timer->firing = false;
  if (!timer->valid || timer->moved) return;
  if (timer->interval <= 0) {
    CFRunLoopTimerInvalidate(timer);
    return;
  }
  const CFAbsoluteTime now = CFAbsoluteTimeGetCurrent();
  CFAbsoluteTime next = firedFor + timer->interval;
  if (next <= now) {
    next = firedFor + timer->interval * (std::floor((now - firedFor) / timer->interval) + 1);
    if (next <= now) next = std::nextafter(now, kInfinity);
  }
  timer->fireDate = next;
}

void fireTimer(CFRunLoopTimerRef timer) {
  Ref<__CFRunLoopTimer> keep = Ref<__CFRunLoopTimer>::share(timer);
  const CFAbsoluteTime firedFor = timer->fireDate;
  timer->firing = true;
  timer->moved = false;
  try {
    if (timer->callout) timer->callout(timer, timer->context.info);
  } catch (...) {
    afterFiring(timer, firedFor);
    throw;
  }
  afterFiring(timer, firedFor);
}

// Fires every timer that is due now, in order; returns the number of callbacks.
int fireDueTimers(CFRunLoopRef loop) {
  int fired = 0;
  for (;;) {
    CFRunLoopTimerRef timer = nextTimer(loop);
    if (!timer || timer->fireDate > CFAbsoluteTimeGetCurrent()) return fired;
    fireTimer(timer);
    ++fired;
  }
}

// Runs the tasks queued when it starts (later ones wait for the next pass); returns their number.
int serveTasks(CFRunLoopRef loop) {
  size_t count;
  {
    std::lock_guard lock(loop->mutex);
    count = loop->tasks.size();
  }
  int served = 0;
  for (; count > 0; --count) {
    std::function<void()> task;
    {
      std::lock_guard lock(loop->mutex);
      if (loop->tasks.empty()) break;
      task = std::move(loop->tasks.front());
      loop->tasks.pop_front();
    }
    task();
    ++served;
  }
  return served;
}

bool hasTasks(CFRunLoopRef loop) {
  std::lock_guard lock(loop->mutex);
  return !loop->tasks.empty();
}

void drain(int descriptor) {
  uint64_t buffer[8];
  while (read(descriptor, buffer, sizeof buffer) > 0) {
  }
}

// Waits at most `wait` seconds for the loop's descriptors, then serves the sockets that are
// ready. `terminated` (if given) is set when a termination signal came for this loop. Returns the
// number of socket callbacks.
int waitAndServeSockets(CFRunLoopRef loop, double wait, bool* terminated) {
  std::vector<pollfd> descriptors;
  std::vector<Ref<__CFSocket>> watched;
  descriptors.push_back({loop->wakeDescriptor, POLLIN, 0});
  // signalLoop is set only once the pipe exists: read it first.
  const bool withSignals = terminated && signalLoop.load() == loop && signalPipe[0] >= 0;
  if (withSignals) descriptors.push_back({signalPipe[0], POLLIN, 0});
  const size_t firstSocket = descriptors.size();
  for (CFRunLoopSourceRef source : loop->sources) {
    if (!runloop_internal::socketWantsPoll(source->socket)) continue;
    descriptors.push_back({runloop_internal::socketDescriptor(source->socket), POLLIN, 0});
    watched.push_back(Ref<__CFSocket>::share(source->socket));
  }
  wait = std::clamp(wait, 0.0, kMaxWait);
  timespec timeout{};
  timeout.tv_sec = static_cast<time_t>(wait);
  timeout.tv_nsec = static_cast<long>((wait - static_cast<double>(timeout.tv_sec)) * 1e9);
  if (ppoll(descriptors.data(), descriptors.size(), &timeout, nullptr) <= 0) return 0;
  if (descriptors[0].revents) drain(loop->wakeDescriptor);
  if (withSignals && descriptors[1].revents && takeTerminationSignal()) *terminated = true;
  int served = 0;
  for (size_t i = 0; i < watched.size(); ++i) {
    const short revents = descriptors[firstSocket + i].revents;
    if (revents && runloop_internal::socketPerform(watched[i].get(), revents)) ++served;
  }
  return served;
}

bool nothingLeft(CFRunLoopRef loop) {
  return loop->sources.empty() && loop->timers.empty() && !hasTasks(loop);
}

int run(CFRunLoopRef loop, double seconds, bool returnAfterSourceHandled) {
  const double end = seconds >= kMaxWait * 1e6 ? kInfinity : runloop_internal::realNow() + seconds;
  Ref<__CFRunLoop> keep = Ref<__CFRunLoop>::share(loop);
  for (;;) {
    if (loop->stopRequested.exchange(false)) return kCFRunLoopRunStopped;
    if (nothingLeft(loop)) return kCFRunLoopRunFinished;
    int handled = serveTasks(loop);
    fireDueTimers(loop);
    if (loop->stopRequested.exchange(false)) return kCFRunLoopRunStopped;
    if (handled && returnAfterSourceHandled) return kCFRunLoopRunHandledSource;
    if (nothingLeft(loop)) return kCFRunLoopRunFinished;

    const double now = runloop_internal::realNow();
    double wait = end - now;
    if (hasTasks(loop)) {
      wait = 0;
    } else if (virtualClockOn.load()) {
      wait = std::min(wait, kVirtualClockMaxWait);  // never waits for a timer
    } else {
      wait = std::min(wait, nextFireDate(loop) - CFAbsoluteTimeGetCurrent());
    }
    bool terminated = false;
    handled = waitAndServeSockets(loop, wait, &terminated);
    if (terminated) return kCFRunLoopRunStopped;
    if (loop->stopRequested.exchange(false)) return kCFRunLoopRunStopped;
    if (handled && returnAfterSourceHandled) return kCFRunLoopRunHandledSource;
    if (runloop_internal::realNow() >= end) return kCFRunLoopRunTimedOut;
  }
}

}  // namespace

void CFRunLoopRun() {
  int result;
  do {
    result = run(CFRunLoopGetCurrent(), kInfinity, false);
  } while (result != kCFRunLoopRunStopped && result != kCFRunLoopRunFinished);
}

int CFRunLoopRunInMode(CFRunLoopMode, CFTimeInterval seconds, bool returnAfterSourceHandled) {
  return run(CFRunLoopGetCurrent(), seconds, returnAfterSourceHandled);
}

// ---- Test seam ----

namespace runloop_testing {

void UseVirtualClock(CFAbsoluteTime start) {
  setVirtualNow(start);
  virtualClockOn.store(true, std::memory_order_release);
}

void UseRealClock() { virtualClockOn.store(false, std::memory_order_release); }

bool VirtualClockInUse() { return virtualClockOn.load(std::memory_order_acquire); }

int RunUntilIdle() {
  CFRunLoopRef loop = CFRunLoopGetCurrent();
  Ref<__CFRunLoop> keep = Ref<__CFRunLoop>::share(loop);
  int total = 0;
  for (;;) {
    const int served =
        serveTasks(loop) + fireDueTimers(loop) + waitAndServeSockets(loop, 0, nullptr);
    if (served == 0) return total;
    total += served;
  }
}

void AdvanceBy(CFTimeInterval seconds) {
  if (!VirtualClockInUse()) {
    CFRunLoopRunInMode(kCFRunLoopDefaultMode, seconds, false);
    return;
  }
  CFRunLoopRef loop = CFRunLoopGetCurrent();
  const CFAbsoluteTime end = CFAbsoluteTimeGetCurrent() + std::max(seconds, 0.0);
  for (;;) {
    RunUntilIdle();
    const double next = nextFireDate(loop);
    if (!(next <= end)) break;
    if (next > CFAbsoluteTimeGetCurrent()) setVirtualNow(next);
  }
  // A callback may have slept past the end; the clock never goes back.
  if (CFAbsoluteTimeGetCurrent() < end) setVirtualNow(end);
  RunUntilIdle();
}

}  // namespace runloop_testing
