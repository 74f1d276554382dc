// The monotonic clock.
#include <time.h>

#include <cerrno>

#include "platform/loop/event_loop.h"

namespace loop {
namespace {

class MonotonicClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  bool advancesOnItsOwn() const override { return true; }
  void sleepFor(Duration duration) override {
    if (duration <= Duration::zero()) return;
    // An absolute deadline: a signal only makes the wait resume, never shortens or lengthens it.
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(nanoseconds / 1'000'000'000);
    deadline.tv_nsec += static_cast<long>(nanoseconds % 1'000'000'000);
    if (deadline.tv_nsec >= 1'000'000'000) {
      deadline.tv_nsec -= 1'000'000'000;
      ++deadline.tv_sec;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
  }
};

}  // namespace

Clock& realClock() {
  static MonotonicClock clock;
  return clock;
}

}  // namespace loop
