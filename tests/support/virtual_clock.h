// The loop's virtual clock for tests: time stands still until the test moves it, so behaviours
// measured in minutes or years are tested in milliseconds.
#pragma once

#include <atomic>
#include <chrono>

#include "platform/loop/event_loop.h"

namespace testing_support {

class VirtualClock final : public loop::Clock {
 public:
  // Where a fresh clock stands: well clear of the steady clock's epoch, so that "now minus a
  // while" never goes before it.
  static constexpr loop::TimePoint kStart = loop::TimePoint(std::chrono::seconds(1000));

  explicit VirtualClock(loop::TimePoint start = kStart) : now_(start.time_since_epoch().count()) {}

  loop::TimePoint now() const override {
    return loop::TimePoint(loop::Duration(now_.load(std::memory_order_acquire)));
  }
  bool advancesOnItsOwn() const override { return false; }
  // Moves the clock and fires nothing: like a real pause, timers that fell due meanwhile run
  // when the loop is served next.
  void sleepFor(loop::Duration duration) override;

  // Puts the clock at `time` (it may go back: only for setting up a test).
  void set(loop::TimePoint time);

  // Moves the clock forward by `duration` on `loop`'s thread, firing on the way every timer that
  // falls due, in order, with the clock standing at each timer's due time while it runs. Posted
  // work and ready descriptors are served too, and timers made or moved by callbacks on the way
  // are honoured in order. Ends with the clock at the start plus `duration` (or later, if a
  // callback slept past it).
  void advanceBy(loop::EventLoop& loop, loop::Duration duration);

 private:
  std::atomic<loop::Duration::rep> now_;
};

}  // namespace testing_support
