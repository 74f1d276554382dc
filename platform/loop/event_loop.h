// The daemon's event loop: one thread, callbacks one at a time. Descriptor watches, one-shot and
// repeating timers, work posted from other threads, and the termination signals. Built on epoll
// (level-triggered), so the cost of an event does not depend on how many descriptors are idle.
//
// Timers and watches are RAII handles: destroying one cancels it. Every handle may be cancelled,
// moved or destroyed from inside its own callback; no callback comes after cancellation.
// Everything but post(), stop() and now() belongs to the loop's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace loop {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

// Where a loop reads the time. The real clock is the monotonic one; tests install a virtual
// clock (tests/support) in which time moves only when the test moves it.
class Clock {
 public:
  virtual ~Clock() = default;
  // Thread-safe.
  virtual TimePoint now() const = 0;
  // Whether time passes on its own: the loop waits for its next timer only when it does. With a
  // virtual clock the loop fires only the timers whose time the clock has reached.
  virtual bool advancesOnItsOwn() const = 0;
  // Blocks the calling thread for `duration` (a virtual clock moves itself instead, and fires
  // nothing: timers that fell due run when the loop is served next).
  virtual void sleepFor(Duration duration) = 0;
};
// The monotonic clock.
Clock& realClock();

class EventLoop;
namespace detail {
// The loop's inner state. Handles hold it weakly, so that a handle that outlives its loop is
// empty and harmless.
struct LoopState;
}  // namespace detail

// A pending one-shot or repeating timer. An empty (default-made, moved-from, cancelled or spent
// one-shot) timer does nothing.
class Timer {
 public:
  Timer() = default;
  Timer(Timer&& other) noexcept;
  // Cancels the timer this one held before taking over `other`'s.
  Timer& operator=(Timer&& other) noexcept;
  ~Timer() { cancel(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // No callback comes afterwards. Safe inside the timer's own callback.
  void cancel();
  // Whether a callback is still to come.
  bool pending() const;
  // Moves the next firing to `delay` from now (a repeating timer goes on at its interval after
  // that). Inside the timer's own callback the move wins over the repeat and keeps a one-shot
  // timer pending. Does nothing on an empty timer.
  void restart(Duration delay);
  // When it fires next; only while pending.
  TimePoint due() const;

 private:
  friend class EventLoop;
  Timer(std::weak_ptr<detail::LoopState> state, uint64_t id) : state_(std::move(state)), id_(id) {}
  std::weak_ptr<detail::LoopState> state_;
  uint64_t id_ = 0;
};

// What a watch waits for, and what it was told.
enum Events : unsigned { kReadable = 1u << 0, kWritable = 1u << 1, kHangUp = 1u << 2 };

// A descriptor being watched. Destroying the watch stops watching (it never closes the
// descriptor: whoever opened it closes it, after the watch is gone).
class Watch {
 public:
  Watch() = default;
  Watch(Watch&& other) noexcept;
  Watch& operator=(Watch&& other) noexcept;
  ~Watch() { cancel(); }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // No callback comes afterwards. Safe inside the watch's own callback.
  void cancel();
  bool active() const;
  // Changes what is waited for (kReadable, kWritable or both; 0 pauses the watch).
  void setEvents(unsigned events);

 private:
  friend class EventLoop;
  Watch(std::weak_ptr<detail::LoopState> state, uint64_t id) : state_(std::move(state)), id_(id) {}
  std::weak_ptr<detail::LoopState> state_;
  uint64_t id_ = 0;
};

class EventLoop {
 public:
  // A loop on `clock` (the real clock unless a test gives its own, which must outlive the loop).
  explicit EventLoop(Clock& clock = realClock());
  // Cancels every timer and watch still registered (their handles become empty) and drops the
  // posted work that has not run.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  Clock& clock() const { return clock_; }
  TimePoint now() const { return clock_.now(); }

  // Calls `callback` once, `delay` from now (a delay of 0 or less: at the next pass).
  Timer after(Duration delay, std::function<void()> callback);
  // Calls `callback` every `interval`, the first time `interval` from now. When the loop falls
  // behind, missed firings are skipped, never made up in a burst.
  Timer every(Duration interval, std::function<void()> callback);
  // Calls `callback` with the events seen (kReadable, kWritable, kHangUp) while `fd` is ready
  // for any of `events`.
  Watch watch(int fd, unsigned events, std::function<void(unsigned events)> callback);
  // Like watch(), for a descriptor that is probably ready already (a connection just accepted,
  // whose first bytes came with it): the first callback comes at the next pass with `events`,
  // without asking the kernel, and the descriptor is watched only if the watch is still there
  // afterwards. The callback must take a readiness that was not there (EAGAIN) in its stride.
  // A connection that is served and closed at once then never enters the epoll set.
  Watch watchAssumingReady(int fd, unsigned events, std::function<void(unsigned events)> callback);

  // Queues `work` to run on the loop's thread as a callback of its own, in the order posted, and
  // wakes the loop. Safe from any thread. Work still queued when the loop is destroyed is
  // destroyed without running.
  void post(std::function<void()> work);

  // Makes SIGTERM, SIGINT and SIGHUP stop run(), and ignores SIGPIPE so that writing to a peer
  // that has gone never kills the process. A signal that comes while the loop is not running
  // makes the next run() return at once. One loop per process may do this.
  void stopOnTerminationSignals();

  // Calls `callback` on the loop's thread, as a callback of its own, each time `signal` comes
  // (signals that come together may be served as one). Several watches may wait for one
  // signal; each is called. From the first call on, the signal's default action is gone for the
  // process: when no watch waits for it, it is ignored. Signals are served by the loop that
  // asked (one loop per process at a time); not for SIGKILL, SIGSTOP or the termination signals
  // of stopOnTerminationSignals().
  Watch onSignal(int signal, std::function<void()> callback);
  // Ignores `signal` for the whole process (SIG_IGN): it neither ends the process nor
  // interrupts anything.
  static void ignoreSignal(int signal);

  // Serves events until stop() or a termination signal.
  void run();
  // Makes run() return after the callback in progress. Safe from any thread; a stop asked for
  // while the loop is not running makes the next run() return at once.
  void stop();

  // For tests: serves, without blocking, everything ready now (posted work, ready descriptors,
  // due timers), again and again until nothing is. Returns the number of callbacks made.
  int runUntilIdle();
  // For tests: serves events for at most `duration` of real time, or until `done` says yes
  // (asked after every pass). Returns what `done` said last.
  bool runFor(Duration duration, const std::function<bool()>& done = nullptr);
  // For tests that move a virtual clock: when the earliest pending timer is due.
  std::optional<TimePoint> nextTimerDue() const;

 private:
  Clock& clock_;
  std::shared_ptr<detail::LoopState> state_;
};

}  // namespace loop
