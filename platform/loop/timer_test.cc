// Timers, driven by the virtual clock (and a few by the real one).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/loop/event_loop.h"
#include "tests/support/virtual_clock.h"

using namespace std::chrono_literals;
using loop::Duration;
using loop::TimePoint;

namespace {

// Runs one-shot and repeating timers against a clock that the tests move themselves, then compares
// the order and the moments of firing with fixed expectations. Callbacks from logger() append to
// names and times, which start empty for every test because the fixture is built anew. advanceBy()
// fires timers while the clock moves, sleepFor() moves the clock alone, and runUntilIdle() fires
// what is due without moving it. The tests at the end use a loop on the real clock, so they check
// bounds instead of exact moments.
class VirtualTimers : public ::testing::Test {
 protected:
  // Seconds since the clock's start.
  Duration elapsed() const { return clock.now() - start; }
  TimePoint at(Duration sinceStart) const { return start + sinceStart; }

  // A callback that logs its name and the time it ran at.
  std::function<void()> logger(std::string name) {
    // The callback holds a pointer to the fixture, so it must not run after the fixture is gone;
    // the timers are locals of the test body and end first.
    return [this, name] {
      names.push_back(name);
      times.push_back(elapsed());
    };
  }

  testing_support::VirtualClock clock;
  // Members are built in declaration order, so the clock has to stay above the loop that is
  // constructed from it.
  loop::EventLoop loop{clock};
  // Read before a test can move the clock, which makes elapsed() zero at the start of each test
  // body.
  const TimePoint start = clock.now();
  std::vector<std::string> names;
  // Matches names entry by entry only where logger() made all the callbacks; some tests append to
  // one list alone.
  std::vector<Duration> times;
};

TEST_F(VirtualTimers, FireInDueOrderWithTheClockAtEachDueTime) {
  loop::Timer c = loop.after(30s, logger("c"));
  loop::Timer a = loop.after(10s, logger("a"));
  loop::Timer b = loop.after(20s, logger("b"));
  // The earliest due time counts, not the first timer created, which is due at 30 s.
  EXPECT_EQ(loop.nextTimerDue(), at(10s));
  clock.advanceBy(loop, 100s);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
  // The clock has to stop at each due time on its way; one jump to the end would log 100 s three
  // times.
  EXPECT_EQ(times, (std::vector<Duration>{10s, 20s, 30s}));
  EXPECT_EQ(elapsed(), 100s);
  for (auto* t : {&a, &b, &c}) EXPECT_FALSE(t->pending());  // one-shot timers are spent
  EXPECT_EQ(loop.nextTimerDue(), std::nullopt);
}

TEST_F(VirtualTimers, EqualDueTimesFireInCreationOrder) {
  std::vector<loop::Timer> timers;
  for (const char* name : {"first", "second", "third", "fourth"})
    timers.push_back(loop.after(5s, logger(name)));
  timers[0].restart(5s);  // same due time again: still a creation-order tie, not last
  clock.advanceBy(loop, 5s);
  // Had the restart counted as a new creation, "first" would come last here.
  EXPECT_EQ(names, (std::vector<std::string>{"first", "second", "third", "fourth"}));
}

TEST_F(VirtualTimers, OneShotFiresOnceRepeatingKeepsItsGrid) {
  loop::Timer once = loop.after(5s, logger("once"));
  loop::Timer every = loop.every(10s, logger("every"));
  clock.advanceBy(loop, 45s);
  EXPECT_EQ(names, (std::vector<std::string>{"once", "every", "every", "every", "every"}));
  // The grid points within 45 s are 10, 20, 30 and 40, so the repeating timer fires four times and
  // next waits for 50.
  EXPECT_EQ(times, (std::vector<Duration>{5s, 10s, 20s, 30s, 40s}));
  EXPECT_TRUE(every.pending());
  EXPECT_EQ(every.due(), at(50s));
  EXPECT_FALSE(once.pending());
}

TEST_F(VirtualTimers, RepeatingTimerThatFellBehindFiresOnceThenOnTheGrid) {
  loop::Timer every = loop.every(10s, logger("every"));
  clock.sleepFor(55s);  // the clock moves, nothing fires
  EXPECT_TRUE(names.empty());
  // The points at 10, 20, 30, 40 and 50 s have all passed, yet they give a single callback.
  EXPECT_EQ(loop.runUntilIdle(), 1);  // no burst for the missed points
  // The next point stays on the grid counted from creation: 60 s, not 55 + 10 = 65 s.
  EXPECT_EQ(every.due(), at(60s));
}

TEST_F(VirtualTimers, RepeatingTimerWhoseCallbackSleepsSkipsThePointsItSleptOver) {
  loop::Timer every = loop.every(10s, [&] {
    times.push_back(elapsed());
    clock.sleepFor(25s);
  });
  clock.advanceBy(loop, 100s);
  // Fired at 10 s, slept to 35 s; the next point after that is 40 s, and so on.
  ASSERT_GE(times.size(), 2u);
  EXPECT_EQ(times[0], 10s);
  // The points at 20 and 30 s went by during the sleep and are not made up for.
  EXPECT_EQ(times[1], 40s);
}

TEST_F(VirtualTimers, ZeroOrNegativeDelayFiresAtTheNextPass) {
  loop::Timer now = loop.after(0s, logger("now"));
  loop::Timer past = loop.after(-500s, logger("past"));
  EXPECT_EQ(loop.runUntilIdle(), 2);
  EXPECT_EQ(names, (std::vector<std::string>{"past", "now"}));  // the earlier due time first
  EXPECT_EQ(elapsed(), 0s);
}

TEST_F(VirtualTimers, RestartedBeforeItFires) {
  loop::Timer a = loop.after(10s, logger("a"));
  loop::Timer b = loop.after(20s, logger("b"));
  // The delay counts from the moment of the restart, here still 0 s, and replaces the old due time
  // of 10 s.
  a.restart(30s);
  EXPECT_EQ(a.due(), at(30s));
  clock.advanceBy(loop, 25s);
  // Both 10 s and 20 s have passed by now, so an "a" in the list would mean that the old due time
  // survived.
  EXPECT_EQ(names, (std::vector<std::string>{"b"}));
  clock.advanceBy(loop, 10s);
  EXPECT_EQ(names, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(times, (std::vector<Duration>{20s, 30s}));
}

TEST_F(VirtualTimers, RestartInsideOwnCallbackWinsOverTheRepeat) {
  int movesLeft = 2;
  // Declared before it is assigned, so that the callback can capture it by reference and restart
  // it.
  loop::Timer t;
  // Defaults to firing at 100 s intervals; the first two firings move it 3 s ahead instead.
  t = loop.every(100s, [&] {
    times.push_back(elapsed());
    // The counter reads 2, then 1, then 0 at the successive firings, so only the first two restart
    // the timer.
    if (movesLeft-- > 0) t.restart(3s);
  });
  // Changes only the first due time; the interval of 100 s is kept for later.
  t.restart(10s);
  clock.advanceBy(loop, 200s);
  // 10 moves to 13, which moves to 16; then the interval applies again from 16.
  EXPECT_EQ(times, (std::vector<Duration>{10s, 13s, 16s, 116s}));
}

TEST_F(VirtualTimers, OneShotRestartedInsideOwnCallbackFiresAgainAndIsThenSpent) {
  int movesLeft = 1;
  loop::Timer t;
  t = loop.after(10s, [&] {
    times.push_back(elapsed());
    if (movesLeft-- > 0) t.restart(5s);
    // In the first call the counter has dropped to 0 and the restart makes the timer pending; in
    // the second it drops to -1 and the timer is already spent while its callback runs.
    EXPECT_EQ(t.pending(), movesLeft >= 0);
  });
  clock.advanceBy(loop, 100s);
  EXPECT_EQ(times, (std::vector<Duration>{10s, 15s}));
  EXPECT_FALSE(t.pending());
}

// Cancel, destroy and move from inside a timer's own callback.
enum class SelfAction { kCancel, kDestroy, kMoveAway };

class SelfHandling : public VirtualTimers, public ::testing::WithParamInterface<SelfAction> {};

TEST_P(SelfHandling, NoCallbackAfterItAndCapturesLiveUntilItReturns) {
  // The callback captures a copy of this pointer, so the use count shows whether the callback
  // still exists.
  auto token = std::make_shared<int>(3);
  // On the heap, so that the callback can destroy the very timer that is running it.
  auto handle = std::make_unique<loop::Timer>();
  loop::Timer movedTo;
  int calls = 0, seen = 0;
  *handle = loop.every(10s, [&, token] {
    ++calls;
    switch (GetParam()) {
      case SelfAction::kCancel:
        handle->cancel();
        break;
      case SelfAction::kDestroy:
        handle.reset();
        break;
      case SelfAction::kMoveAway:
        movedTo = std::move(*handle);
        // Cancelling through the new handle has to stop the repeat, since the timer now belongs to
        // it.
        movedTo.cancel();
        break;
    }
    // Reads a capture after the timer was cancelled, destroyed or moved; freeing the callback
    // before it returns would make this a use of dead memory.
    seen = *token;
  });
  clock.advanceBy(loop, 100s);
  // Left alone, a 10 s timer would fire again and again within these 100 s.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, 3);
  EXPECT_EQ(token.use_count(), 1);  // the callback is gone
  EXPECT_EQ(loop.nextTimerDue(), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Timers, SelfHandling,
                         ::testing::Values(SelfAction::kCancel, SelfAction::kDestroy,
                                           SelfAction::kMoveAway));

TEST_F(VirtualTimers, NoCallbackAfterCancelAndRestartBringsNothingBack) {
  loop::Timer t = loop.every(10s, logger("t"));
  t.cancel();
  // A cancelled timer has no callback left to arm, so the restart does nothing.
  t.restart(1s);
  clock.advanceBy(loop, 100s);
  EXPECT_TRUE(names.empty());
  EXPECT_FALSE(t.pending());
}

TEST_F(VirtualTimers, MoveAssignmentCancelsTheTimerItHeld) {
  loop::Timer t = loop.after(10s, logger("replaced"));
  // The first timer was due at 10 s, within the advance below, so only its cancellation keeps
  // "replaced" out of the list.
  t = loop.after(20s, logger("kept"));
  clock.advanceBy(loop, 30s);
  EXPECT_EQ(names, (std::vector<std::string>{"kept"}));
}

TEST_F(VirtualTimers, CallbackCancelsATimerDueAtTheSameTime) {
  loop::Timer second;
  int firstCalls = 0;
  loop::Timer first = loop.after(10s, [&] {
    ++firstCalls;
    second.cancel();
  });
  // Created after the other timer, so the tie at 10 s is settled in that one's favour and its
  // callback can still cancel this one.
  second = loop.after(10s, logger("second"));
  clock.advanceBy(loop, 20s);
  EXPECT_EQ(firstCalls, 1);
  EXPECT_TRUE(names.empty());
}

TEST_F(VirtualTimers, TimersMadeByCallbacksDuringAdvanceAreHonouredInOrder) {
  // Keeps the child's handle beyond the callback; a handle local to the callback would cancel the
  // child on leaving it.
  std::vector<loop::Timer> made;
  loop::Timer parent = loop.after(10s, [&] {
    names.push_back("parent");
    times.push_back(elapsed());
    // Made during advanceBy, due before a timer that already waits: it must come first.
    made.push_back(loop.after(5s, logger("child")));
  });
  loop::Timer waiting = loop.after(20s, logger("late"));
  clock.advanceBy(loop, 30s);
  EXPECT_EQ(names, (std::vector<std::string>{"parent", "child", "late"}));
  EXPECT_EQ(times, (std::vector<Duration>{10s, 15s, 20s}));
}

TEST_F(VirtualTimers, FarFutureDueTimes) {
  // 24 * 36525 / 10 is 87660 hours, or 3652.5 days: ten years of 365.25 days, with no remainder
  // lost in the division.
  constexpr Duration kTenYears = std::chrono::hours(24 * 36525 / 10);
  loop::Timer t = loop.every(kTenYears, logger("t"));
  clock.advanceBy(loop, 1h);
  EXPECT_TRUE(names.empty());
  // Ends one hour past the first due time, because the clock had already moved by an hour.
  clock.advanceBy(loop, kTenYears);
  ASSERT_EQ(times.size(), 1u);
  EXPECT_EQ(times[0], kTenYears);
  EXPECT_EQ(t.due(), at(2 * kTenYears));
}

// A watchdog like the command time-out: pushed 900 s ahead by activity.
TEST_F(VirtualTimers, NineHundredSecondWatchdogInMilliseconds) {
  int expiries = 0;
  loop::Timer watchdog = loop.after(900s, [&] { ++expiries; });
  // Activity every 600 s keeps it from firing for an hour.
  for (int i = 0; i < 6; ++i) {
    watchdog.restart(900s);
    // Each round leaves 300 s of the 900 s unused, and the next restart sets the full time again.
    clock.advanceBy(loop, 600s);
  }
  EXPECT_EQ(expiries, 0);
  watchdog.restart(900s);
  // One millisecond short of the limit, so a due time rounded down to whole seconds would show
  // here.
  clock.advanceBy(loop, 899999ms);
  EXPECT_EQ(expiries, 0);
  clock.advanceBy(loop, 1ms);
  EXPECT_EQ(expiries, 1);
  clock.advanceBy(loop, 10 * 900s);
  EXPECT_EQ(expiries, 1);
}

TEST_F(VirtualTimers, RunUntilIdleCountsCallbacksAndDoesNotMoveTheClock) {
  // Already overdue when created, while the other timer lies ahead of the still clock.
  loop::Timer a = loop.after(-1s, logger("a"));
  loop::Timer b = loop.after(1s, logger("b"));
  EXPECT_EQ(loop.runUntilIdle(), 1);
  EXPECT_EQ(elapsed(), 0s);
  EXPECT_EQ(loop.runUntilIdle(), 0);
  EXPECT_TRUE(b.pending());
}

TEST_F(VirtualTimers, RunWithAStillClockFiresOnlyWhatIsDue) {
  loop::Timer due = loop.after(0s, logger("due"));
  loop::Timer later = loop.after(1s, logger("later"));
  EXPECT_FALSE(loop.runFor(30ms));  // does not wait for "later": the clock does not move
  EXPECT_EQ(names, (std::vector<std::string>{"due"}));
}

TEST(RealClockTimer, FiresOnceWithinARun) {
  loop::EventLoop loop;
  // Taken before the timer is made, so the due time cannot be earlier than this plus 50 ms.
  const auto start = std::chrono::steady_clock::now();
  std::vector<TimePoint> fired;
  loop::Timer t = loop.after(50ms, [&] { fired.push_back(loop.now()); });
  // The condition ends the run at the first firing; the 5 s are only a limit for a slow machine.
  EXPECT_TRUE(loop.runFor(5s, [&] { return !fired.empty(); }));
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_GE(fired[0], start + 50ms);
  EXPECT_FALSE(t.pending());
}

TEST(RealClockTimer, RunForTimesOutBeforeALaterTimer) {
  loop::EventLoop loop;
  const auto start = std::chrono::steady_clock::now();
  bool fired = false;
  loop::Timer t = loop.after(100s, [&] { fired = true; });
  EXPECT_FALSE(loop.runFor(50ms));
  // Only the lower bound is checked, as a busy machine may return later.
  EXPECT_GE(std::chrono::steady_clock::now(), start + 50ms);
  EXPECT_FALSE(fired);
  EXPECT_TRUE(t.pending());
}

TEST(RealClockTimer, RepeatingTimerKeepsFiring) {
  loop::EventLoop loop;
  int count = 0;
  loop::Timer t = loop.every(5ms, [&] { ++count; });
  EXPECT_TRUE(loop.runFor(5s, [&] { return count >= 3; }));
}

}  // namespace
