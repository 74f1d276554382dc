#include "tests/support/virtual_clock.h"

#include <algorithm>

namespace testing_support {

void VirtualClock::sleepFor(loop::Duration duration) {
  if (duration > loop::Duration::zero())
    now_.fetch_add(duration.count(), std::memory_order_acq_rel);
}

void VirtualClock::set(loop::TimePoint time) {
  now_.store(time.time_since_epoch().count(), std::memory_order_release);
}

void VirtualClock::advanceBy(loop::EventLoop& loop, loop::Duration duration) {
  const loop::TimePoint end = now() + std::max(duration, loop::Duration::zero());
  for (;;) {
    loop.runUntilIdle();
    const std::optional<loop::TimePoint> next = loop.nextTimerDue();
    if (!next || *next > end) break;
    if (*next > now()) set(*next);
  }
  // A callback may have slept past the end; the clock never goes back here.
  if (now() < end) set(end);
  loop.runUntilIdle();
}

}  // namespace testing_support
