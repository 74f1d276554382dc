// The loop over epoll (level-triggered), an eventfd for posted work and stop(), a process-wide
// self-pipe for the termination signals and another for the signals served by callbacks.
//
// Each pass serves the work posted before it began, then the timers that are due (the earliest
// first, chosen again after every callback so that timers made or moved by callbacks keep their
// order), then the new watches assumed ready, then waits in epoll_wait for the descriptors, at
// most until the next timer.
//
// A callback is moved out of its entry while it runs: the handle may then cancel, restart or
// destroy itself without destroying the code that is running. An entry inside its callback is
// not served again by a nested run.
#include "platform/loop/event_loop.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace loop {
namespace {

// epoll_data of the loop's own descriptors; watches and timers are numbered above them.
constexpr uint64_t kWakeId = 0;
constexpr uint64_t kSignalId = 1;
constexpr uint64_t kSignalCallbackId = 2;
constexpr uint64_t kFirstHandleId = 16;

constexpr int kEventsPerWait = 256;
// The longest single wait: the loop then looks again.
constexpr Duration kMaxWait = std::chrono::hours(1);
// With a clock that does not move on its own, a wait never lasts longer than this, so that a
// clock moved by another thread is noticed.
constexpr Duration kStillClockMaxWait = std::chrono::milliseconds(10);

// ---- Termination signals: one pipe for the process, served by the loop that asked ----

int signalPipe[2] = {-1, -1};

void onTerminationSignal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] ssize_t ignored = write(signalPipe[1], &byte, 1);
  errno = saved;
}

bool drainSignalPipe() {
  char buffer[64];
  bool any = false;
  while (read(signalPipe[0], buffer, sizeof buffer) > 0) any = true;
  return any;
}

// ---- Signals served by callbacks: their numbers, one byte each, through a second pipe ----

int callbackSignalPipe[2] = {-1, -1};

void onCallbackSignal(int signal) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal);
  [[maybe_unused]] ssize_t ignored = write(callbackSignalPipe[1], &byte, 1);
  errno = saved;
}

void drainEventfd(int fd) {
  uint64_t count;
  [[maybe_unused]] ssize_t ignored = read(fd, &count, sizeof count);
}

uint32_t toEpoll(unsigned events) {
  uint32_t result = 0;
  if (events & kReadable) result |= EPOLLIN;
  if (events & kWritable) result |= EPOLLOUT;
  return result;
}

unsigned fromEpoll(uint32_t events) {
  unsigned result = 0;
  if (events & EPOLLIN) result |= kReadable;
  if (events & EPOLLOUT) result |= kWritable;
  if (events & (EPOLLHUP | EPOLLERR | EPOLLRDHUP)) result |= kHangUp;
  return result;
}

int toMilliseconds(Duration wait) {
  if (wait <= Duration::zero()) return 0;
  if (wait > kMaxWait) wait = kMaxWait;
  // Rounded up: waking before the timer is due would only make the loop spin until it is.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
}

}  // namespace

namespace detail {

struct TimerEntry {
  TimePoint due;
  Duration interval{};  // zero: fires once
  uint64_t sequence = 0;
  std::function<void()> callback;
  bool firing = false;  // inside its callback, out of the schedule meanwhile
  bool moved = false;   // restarted by its own callback
};

struct WatchEntry {
  int fd = -1;
  unsigned events = 0;
  bool registered = false;    // in the epoll set (a paused watch is not)
  bool assumedReady = false;  // to be called back at the next pass, not yet in the epoll set
  bool inCallback = false;
  int signal = 0;  // > 0: a signal's watch, on no descriptor (fd -1)
  std::function<void(unsigned)> callback;
};

struct LoopState {
  explicit LoopState(Clock& clock) : clock(clock) {}

  Clock& clock;
  int epoll = -1;
  int wake = -1;
  bool servesSignals = false;
  bool servesCallbackSignals = false;
  uint64_t nextId = kFirstHandleId;

  std::unordered_map<uint64_t, TimerEntry> timers;
  std::map<std::pair<TimePoint, uint64_t>, uint64_t> schedule;  // (due, sequence) -> timer id
  std::unordered_map<uint64_t, WatchEntry> watches;
  std::vector<uint64_t> assumedReady;  // watches whose first callback needs no wait

  // Shared with other threads.
  std::mutex mutex;
  std::deque<std::function<void()>> posted;  // guarded by mutex
  std::atomic<bool> stopRequested{false};

  void wakeUp() const {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = write(wake, &one, sizeof one);
  }

  void addToSchedule(uint64_t id, TimerEntry& timer) {
    schedule.emplace(std::pair(timer.due, timer.sequence), id);
  }
  void unschedule(TimerEntry& timer) { schedule.erase(std::pair(timer.due, timer.sequence)); }

  void cancelTimer(uint64_t id) {
    auto it = timers.find(id);
    if (it == timers.end()) return;
    if (!it->second.firing) unschedule(it->second);
    // Destroyed after it has left the map: its callback may own other handles of this loop.
    TimerEntry gone = std::move(it->second);
    timers.erase(it);
  }

  void restartTimer(uint64_t id, Duration delay) {
    auto it = timers.find(id);
    if (it == timers.end()) return;
    TimerEntry& timer = it->second;
    if (timer.firing) {
      timer.moved = true;
      timer.due = clock.now() + delay;
      return;
    }
    unschedule(timer);
    timer.due = clock.now() + delay;
    addToSchedule(id, timer);
  }

  // After a callback: a move made by the callback wins; a repeating timer goes on at the first
  // point of its grid after now (missed points are skipped); a one-shot timer is spent.
  void afterFiring(uint64_t id, TimePoint firedFor) {
    auto it = timers.find(id);
    if (it == timers.end()) return;  // cancelled by the callback
    TimerEntry& timer = it->second;
    timer.firing = false;
    if (!timer.moved) {
      if (timer.interval <= Duration::zero()) {
        TimerEntry spent = std::move(timer);
        timers.erase(it);
        return;
      }
      const TimePoint now = clock.now();
      TimePoint next = firedFor + timer.interval;
      if (next <= now) next = firedFor + timer.interval * ((now - firedFor) / timer.interval + 1);
      timer.due = next;
    }
    timer.moved = false;
    addToSchedule(id, timer);
  }

  // Fires every timer that is due now, in order; returns the number of callbacks.
  int fireDueTimers() {
    int fired = 0;
    while (!schedule.empty()) {
      auto first = schedule.begin();
      if (first->first.first > clock.now()) break;
      const uint64_t id = first->second;
      schedule.erase(first);
      TimerEntry& timer = timers.at(id);
      const TimePoint firedFor = timer.due;
      timer.firing = true;
      timer.moved = false;
      std::function<void()> callback = std::move(timer.callback);
      struct Finish {
        LoopState& state;
        uint64_t id;
        TimePoint firedFor;
        std::function<void()>& callback;
        ~Finish() {
          auto it = state.timers.find(id);
          if (it != state.timers.end()) it->second.callback = std::move(callback);
          state.afterFiring(id, firedFor);
        }
      } finish{*this, id, firedFor, callback};
      callback();
      ++fired;
    }
    return fired;
  }

  // Runs the work posted before it began (later work waits for the next pass).
  int servePosted() {
    size_t count;
    {
      std::lock_guard lock(mutex);
      count = posted.size();
    }
    int served = 0;
    for (; count > 0; --count) {
      std::function<void()> work;
      {
        std::lock_guard lock(mutex);
        if (posted.empty()) break;
        work = std::move(posted.front());
        posted.pop_front();
      }
      work();
      ++served;
    }
    return served;
  }

  bool hasPosted() {
    std::lock_guard lock(mutex);
    return !posted.empty();
  }

  void updateWatch(uint64_t id, WatchEntry& watch, unsigned events) {
    watch.events = events & (kReadable | kWritable);
    if (watch.assumedReady) return;  // enters the epoll set after its first callback
    if (watch.signal > 0) return;    // served from the signal pipe, never in the epoll set
    epoll_event event{};
    event.events = toEpoll(watch.events);
    event.data.u64 = id;
    if (watch.events == 0) {
      if (watch.registered) epoll_ctl(epoll, EPOLL_CTL_DEL, watch.fd, nullptr);
      watch.registered = false;
    } else if (watch.registered) {
      epoll_ctl(epoll, EPOLL_CTL_MOD, watch.fd, &event);
    } else {
      watch.registered = epoll_ctl(epoll, EPOLL_CTL_ADD, watch.fd, &event) == 0;
    }
  }

  void cancelWatch(uint64_t id) {
    auto it = watches.find(id);
    if (it == watches.end()) return;
    // A descriptor closed before its watch has already left the epoll set: EBADF is harmless.
    if (it->second.registered) epoll_ctl(epoll, EPOLL_CTL_DEL, it->second.fd, nullptr);
    WatchEntry gone = std::move(it->second);
    watches.erase(it);
  }

  // Calls back the watches assumed ready, once each, then puts those still there in the epoll
  // set. Returns the number of callbacks.
  int serveAssumedReady() {
    if (assumedReady.empty()) return 0;
    std::vector<uint64_t> ids = std::exchange(assumedReady, {});
    int served = 0;
    for (uint64_t id : ids) {
      auto it = watches.find(id);
      if (it == watches.end()) continue;
      const unsigned events = it->second.events;
      if (events != 0 && !it->second.inCallback) {
        it->second.assumedReady = false;  // a nested run may not serve it twice
        served += call(id, it->second, events);
        it = watches.find(id);
        if (it == watches.end()) continue;
      }
      it->second.assumedReady = false;
      updateWatch(id, it->second, it->second.events);
    }
    return served;
  }

  // Serves one watch event; true if a callback was made. A watch cancelled by an earlier
  // callback of the same batch is gone from the map, and its number is never used again.
  bool dispatch(uint64_t id, uint32_t epollEvents) {
    auto it = watches.find(id);
    if (it == watches.end()) return false;
    WatchEntry& watch = it->second;
    if (!watch.registered || watch.inCallback) return false;
    const unsigned events = fromEpoll(epollEvents) & (watch.events | kHangUp);
    if (events == 0) return false;
    return call(id, watch, events);
  }

  bool call(uint64_t id, WatchEntry& watch, unsigned events) {
    watch.inCallback = true;
    std::function<void(unsigned)> callback = std::move(watch.callback);
    struct Restore {
      LoopState& state;
      uint64_t id;
      std::function<void(unsigned)>& callback;
      ~Restore() {
        auto it = state.watches.find(id);
        if (it == state.watches.end()) return;
        it->second.inCallback = false;
        it->second.callback = std::move(callback);
      }
    } restore{*this, id, callback};
    callback(events);
    return true;
  }

  // Reads the signals that came and calls each watch waiting for one of them, once per signal
  // whatever the number of times it came. Returns the number of callbacks.
  int serveCallbackSignals() {
    bool came[256] = {};
    unsigned char buffer[64];
    ssize_t n;
    while ((n = read(callbackSignalPipe[0], buffer, sizeof buffer)) > 0)
      for (ssize_t i = 0; i < n; ++i) came[buffer[i]] = true;
    std::vector<uint64_t> due;
    for (const auto& [id, watch] : watches)
      if (watch.signal > 0 && watch.signal < 256 && came[watch.signal]) due.push_back(id);
    std::sort(due.begin(), due.end());  // in the order the watches were made
    int served = 0;
    for (uint64_t id : due) {
      auto it = watches.find(id);  // an earlier callback may have cancelled it
      if (it == watches.end() || it->second.inCallback) continue;
      call(id, it->second, kReadable);
      ++served;
    }
    return served;
  }

  // Waits at most `wait` for the descriptors and serves them. Returns the number of callbacks;
  // sets `terminated` when a termination signal came (only if asked to look for one).
  int waitAndServe(Duration wait, bool* terminated) {
    epoll_event events[kEventsPerWait];
    const int count = epoll_wait(epoll, events, kEventsPerWait, toMilliseconds(wait));
    int served = 0;
    for (int i = 0; i < count; ++i) {
      const uint64_t id = events[i].data.u64;
      if (id == kWakeId) {
        drainEventfd(wake);
      } else if (id == kSignalId) {
        // Left in the pipe for run() unless this pass is one that stops for it.
        if (terminated && drainSignalPipe()) *terminated = true;
      } else if (id == kSignalCallbackId) {
        served += serveCallbackSignals();
      } else if (dispatch(id, events[i].events)) {
        ++served;
      }
    }
    return served;
  }

  // How long a pass may wait: not at all when work is queued, until the next timer when the
  // clock moves on its own, and briefly when it does not.
  Duration waitBound(Duration limit) {
    if (hasPosted() || stopRequested.load() || !assumedReady.empty()) return Duration::zero();
    if (!clock.advancesOnItsOwn()) return std::min(limit, kStillClockMaxWait);
    if (!schedule.empty()) return std::min(limit, schedule.begin()->first.first - clock.now());
    return limit;
  }
};

}  // namespace detail

// ---- Handles ----

Timer::Timer(Timer&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    cancel();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void Timer::cancel() {
  if (auto state = state_.lock()) state->cancelTimer(id_);
  state_.reset();
  id_ = 0;
}

bool Timer::pending() const {
  auto state = state_.lock();
  if (!state) return false;
  auto it = state->timers.find(id_);
  if (it == state->timers.end()) return false;
  const detail::TimerEntry& timer = it->second;
  // Inside its own callback a one-shot timer is spent unless the callback restarted it.
  return !timer.firing || timer.moved || timer.interval > Duration::zero();
}

void Timer::restart(Duration delay) {
  if (auto state = state_.lock()) state->restartTimer(id_, delay);
}

TimePoint Timer::due() const {
  auto state = state_.lock();
  if (!state) return TimePoint{};
  auto it = state->timers.find(id_);
  return it == state->timers.end() ? TimePoint{} : it->second.due;
}

Watch::Watch(Watch&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

Watch& Watch::operator=(Watch&& other) noexcept {
  if (this != &other) {
    cancel();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void Watch::cancel() {
  if (auto state = state_.lock()) state->cancelWatch(id_);
  state_.reset();
  id_ = 0;
}

bool Watch::active() const {
  auto state = state_.lock();
  return state && state->watches.count(id_) != 0;
}

void Watch::setEvents(unsigned events) {
  auto state = state_.lock();
  if (!state) return;
  auto it = state->watches.find(id_);
  if (it != state->watches.end()) state->updateWatch(id_, it->second, events);
}

// ---- The loop ----

EventLoop::EventLoop(Clock& clock)
    : clock_(clock), state_(std::make_shared<detail::LoopState>(clock)) {
  state_->epoll = epoll_create1(EPOLL_CLOEXEC);
  state_->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kWakeId;
  epoll_ctl(state_->epoll, EPOLL_CTL_ADD, state_->wake, &event);
}

EventLoop::~EventLoop() {
  const int epoll = state_->epoll;
  const int wake = state_->wake;
  // Handles see an expired state from here on, also those destroyed by the callbacks and posted
  // work that go with it.
  state_.reset();
  close(epoll);
  close(wake);
}

Timer EventLoop::after(Duration delay, std::function<void()> callback) {
  const uint64_t id = state_->nextId++;
  detail::TimerEntry& timer = state_->timers[id];
  timer.due = clock_.now() + delay;
  timer.sequence = id;
  timer.callback = std::move(callback);
  state_->addToSchedule(id, timer);
  return Timer(state_, id);
}

Timer EventLoop::every(Duration interval, std::function<void()> callback) {
  // A zero interval would fire at every pass; the smallest step keeps it on a grid.
  if (interval <= Duration::zero()) interval = Duration(1);
  Timer timer = after(interval, std::move(callback));
  state_->timers.at(timer.id_).interval = interval;
  return timer;
}

Watch EventLoop::watch(int fd, unsigned events, std::function<void(unsigned events)> callback) {
  const uint64_t id = state_->nextId++;
  detail::WatchEntry& watch = state_->watches[id];
  watch.fd = fd;
  watch.callback = std::move(callback);
  state_->updateWatch(id, watch, events);
  return Watch(state_, id);
}

Watch EventLoop::watchAssumingReady(int fd, unsigned events,
                                    std::function<void(unsigned events)> callback) {
  const uint64_t id = state_->nextId++;
  detail::WatchEntry& watch = state_->watches[id];
  watch.fd = fd;
  watch.callback = std::move(callback);
  watch.assumedReady = true;
  state_->updateWatch(id, watch, events);
  state_->assumedReady.push_back(id);
  return Watch(state_, id);
}

void EventLoop::post(std::function<void()> work) {
  if (!work) return;
  bool wasEmpty;
  {
    std::lock_guard lock(state_->mutex);
    wasEmpty = state_->posted.empty();
    state_->posted.push_back(std::move(work));
  }
  // The loop looks at the queue before every wait, so only the first of a batch needs a wake-up.
  if (wasEmpty) state_->wakeUp();
}

void EventLoop::stopOnTerminationSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (pipe2(signalPipe, O_NONBLOCK | O_CLOEXEC) != 0) signalPipe[0] = signalPipe[1] = -1;
  });
  if (signalPipe[0] < 0 || state_->servesSignals) return;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kSignalId;
  // The pipe leaves this loop's epoll set when the set is closed.
  state_->servesSignals = epoll_ctl(state_->epoll, EPOLL_CTL_ADD, signalPipe[0], &event) == 0;
  struct sigaction action {};
  action.sa_handler = onTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

Watch EventLoop::onSignal(int signal, std::function<void()> callback) {
  static std::once_flag once;
  std::call_once(once, [] {
    if (pipe2(callbackSignalPipe, O_NONBLOCK | O_CLOEXEC) != 0)
      callbackSignalPipe[0] = callbackSignalPipe[1] = -1;
  });
  if (!state_->servesCallbackSignals && callbackSignalPipe[0] >= 0) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kSignalCallbackId;
    state_->servesCallbackSignals =
        epoll_ctl(state_->epoll, EPOLL_CTL_ADD, callbackSignalPipe[0], &event) == 0;
  }
  const uint64_t id = state_->nextId++;
  detail::WatchEntry& watch = state_->watches[id];
  watch.signal = signal;
  watch.callback = [callback = std::move(callback)](unsigned) { callback(); };

  struct sigaction action {};
  action.sa_handler = onCallbackSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(signal, &action, nullptr);
  return Watch(state_, id);
}

void EventLoop::ignoreSignal(int signal) { ::signal(signal, SIG_IGN); }

void EventLoop::run() { runFor(Duration::max()); }

void EventLoop::stop() {
  state_->stopRequested.store(true);
  state_->wakeUp();
}

int EventLoop::runUntilIdle() {
  detail::LoopState& state = *state_;
  int total = 0;
  for (;;) {
    const int served = state.servePosted() + state.fireDueTimers() + state.serveAssumedReady() +
                       state.waitAndServe(Duration::zero(), nullptr);
    if (served == 0) return total;
    total += served;
  }
}

bool EventLoop::runFor(Duration duration, const std::function<bool()>& done) {
  detail::LoopState& state = *state_;
  const auto start = std::chrono::steady_clock::now();
  const bool forever = duration >= std::chrono::hours(24 * 365 * 100);
  const auto end = forever ? std::chrono::steady_clock::time_point::max() : start + duration;
  auto answer = [&] { return done ? done() : false; };
  for (;;) {
    if (state.stopRequested.exchange(false)) return answer();
    state.servePosted();
    state.fireDueTimers();
    state.serveAssumedReady();
    if (state.stopRequested.exchange(false)) return answer();
    if (done && done()) return true;
    const auto realNow = std::chrono::steady_clock::now();
    if (realNow >= end) return answer();
    const Duration left = forever ? kMaxWait : Duration(end - realNow);
    bool terminated = false;
    state.waitAndServe(state.waitBound(left), state.servesSignals ? &terminated : nullptr);
    if (terminated) return answer();
    if (done && done()) return true;
    if (std::chrono::steady_clock::now() >= end) return answer();
  }
}

std::optional<TimePoint> EventLoop::nextTimerDue() const {
  if (state_->schedule.empty()) return std::nullopt;
  return state_->schedule.begin()->first.first;
}

}  // namespace loop
