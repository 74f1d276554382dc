// Timers, driven by the virtual clock (and once by the real one).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/runloop/run_loop.h"
#include "platform/runloop/run_loop_testing.h"
#include "platform/runloop/sleep.h"

using namespace runloop_testing;

namespace {

// Checks the timer half of a CFRunLoop-style run loop: firing order, repeats, moves, invalidation
// and ownership of references. Tests add timers whose info pointer leads to a small struct on the
// test's stack, let time pass, then compare what the callbacks recorded there. In the fixture
// tests time stands at 1000 until AdvanceBy or SleepMicroseconds moves it, so exact dates can be
// expected. RunUntilIdle serves what is already due. The real-clock tests wait in
// CFRunLoopRunInMode and check bounds instead.
struct Log {
  std::vector<std::string> entries;
  // Runs parallel to entries: times[i] is the clock as read inside the callback that added
  // entries[i].
  std::vector<CFAbsoluteTime> times;
};

struct Named {
  Log* log;
  std::string name;
};

void logCallBack(CFRunLoopTimerRef, void* info) {
  auto* named = static_cast<Named*>(info);
  named->log->entries.push_back(named->name);
  named->log->times.push_back(CFAbsoluteTimeGetCurrent());
}

// The context has no retain or release callbacks, so info must outlive every possible firing. The
// caller receives the creation reference and has to release it.
CFRunLoopTimerRef addTimer(CFAbsoluteTime fireDate, CFTimeInterval interval,
                           CFRunLoopTimerCallBack callout, void* info) {
  CFRunLoopTimerContext context{0, info, nullptr, nullptr, nullptr};
  CFRunLoopTimerRef timer =
      CFRunLoopTimerCreate(kCFAllocatorDefault, fireDate, interval, 0, 0, callout, &context);
  CFRunLoopAddTimer(CFRunLoopGetCurrent(), timer, kCFRunLoopCommonModes);
  return timer;
}

// Invalidating comes first because the loop holds its own reference to an added timer: a release
// alone would leave a repeating timer scheduled, with info pointing into a finished test.
void dispose(CFRunLoopTimerRef timer) {
  CFRunLoopTimerInvalidate(timer);
  CFRelease(timer);
}

class VirtualTimers : public ::testing::Test {
 protected:
  void SetUp() override { UseVirtualClock(1000.0); }
  // The clock is shared by the whole process; without this the real-clock tests further down would
  // start on virtual time.
  void TearDown() override { UseRealClock(); }
};

TEST_F(VirtualTimers, FireInFireDateOrderWithTheClockAtEachDate) {
  Log log;
  Named a{&log, "a"}, b{&log, "b"}, c{&log, "c"};
  // Added in the order c, a, b, so the expected order can only come from the fire dates.
  CFRunLoopTimerRef tc = addTimer(1030, 0, logCallBack, &c);
  CFRunLoopTimerRef ta = addTimer(1010, 0, logCallBack, &a);
  CFRunLoopTimerRef tb = addTimer(1020, 0, logCallBack, &b);
  AdvanceBy(100);
  EXPECT_EQ(log.entries, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(log.times, (std::vector<CFAbsoluteTime>{1010, 1020, 1030}));
  // The clock ends at the full 100 s, not at the last fire date of 1030.
  EXPECT_DOUBLE_EQ(CFAbsoluteTimeGetCurrent(), 1100);
  for (auto t : {ta, tb, tc}) {
    EXPECT_FALSE(CFRunLoopTimerIsValid(t));  // one-shot timers are done after firing
    CFRelease(t);
  }
}

TEST_F(VirtualTimers, OneShotFiresOnceRepeatingKeepsItsGrid) {
  Log log;
  Named once{&log, "once"}, every{&log, "every"};
  CFRunLoopTimerRef t1 = addTimer(1005, 0, logCallBack, &once);
  CFRunLoopTimerRef t2 = addTimer(1010, 10, logCallBack, &every);
  AdvanceBy(45);
  EXPECT_EQ(log.entries, (std::vector<std::string>{"once", "every", "every", "every", "every"}));
  EXPECT_EQ(log.times, (std::vector<CFAbsoluteTime>{1005, 1010, 1020, 1030, 1040}));
  EXPECT_DOUBLE_EQ(CFRunLoopTimerGetNextFireDate(t2), 1050);
  EXPECT_TRUE(CFRunLoopTimerIsValid(t2));
  dispose(t1);
  dispose(t2);
}

// The sleep takes the clock to 1055, past the dates 1010, 1020, 1030, 1040 and 1050. One call
// stands for all five, and the next date is the first grid point still ahead, 1060.
TEST_F(VirtualTimers, RepeatingTimerThatFellBehindFiresOnceThenOnTheGrid) {
  Log log;
  Named every{&log, "every"};
  CFRunLoopTimerRef t = addTimer(1010, 10, logCallBack, &every);
  SleepMicroseconds(55'000'000);  // the clock moves, nothing fires
  EXPECT_TRUE(log.entries.empty());
  EXPECT_EQ(RunUntilIdle(), 1);  // no burst for the missed dates
  EXPECT_DOUBLE_EQ(CFRunLoopTimerGetNextFireDate(t), 1060);
  dispose(t);
}

TEST_F(VirtualTimers, NotAddedNeverFires) {
  Log log;
  Named n{&log, "n"};
  CFRunLoopTimerContext context{0, &n, nullptr, nullptr, nullptr};
  // Due at 1001, well within the 10 s advance, so the silence comes from the missing
  // CFRunLoopAddTimer. No loop holds this timer, so a release is enough at the end.
  CFRunLoopTimerRef t = CFRunLoopTimerCreate(nullptr, 1001, 0, 0, 0, logCallBack, &context);
  AdvanceBy(10);
  EXPECT_TRUE(log.entries.empty());
  CFRelease(t);
}

TEST_F(VirtualTimers, PastFireDateFiresWhenServed) {
  Log log;
  Named n{&log, "n"};
  CFRunLoopTimerRef t = addTimer(500, 0, logCallBack, &n);
  EXPECT_EQ(RunUntilIdle(), 1);
  EXPECT_EQ(log.entries.size(), 1u);
  CFRelease(t);
}

TEST_F(VirtualTimers, MovedBeforeItFires) {
  Log log;
  Named a{&log, "a"}, b{&log, "b"};
  CFRunLoopTimerRef ta = addTimer(1010, 0, logCallBack, &a);
  CFRunLoopTimerRef tb = addTimer(1020, 0, logCallBack, &b);
  // From 1010 to 1030, behind b: at 1025 only b has fired, and by 1035 a has followed at its new
  // date.
  CFRunLoopTimerSetNextFireDate(ta, 1030);
  EXPECT_DOUBLE_EQ(CFRunLoopTimerGetNextFireDate(ta), 1030);
  AdvanceBy(25);
  EXPECT_EQ(log.entries, (std::vector<std::string>{"b"}));
  AdvanceBy(10);
  EXPECT_EQ(log.entries, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(log.times, (std::vector<CFAbsoluteTime>{1020, 1030}));
  CFRelease(ta);
  CFRelease(tb);
}

struct Mover {
  std::vector<CFAbsoluteTime> times;
  CFAbsoluteTime moveBy = 0;
  int movesLeft = 0;
};

void moverCallBack(CFRunLoopTimerRef timer, void* info) {
  auto* mover = static_cast<Mover*>(info);
  mover->times.push_back(CFAbsoluteTimeGetCurrent());
  // The count goes on falling below zero once the moves are used up, which keeps the condition
  // false. With movesLeft 2 the first two calls move the timer and later ones leave it to its
  // interval.
  if (mover->movesLeft-- > 0)
    CFRunLoopTimerSetNextFireDate(timer, CFAbsoluteTimeGetCurrent() + mover->moveBy);
}

TEST_F(VirtualTimers, MoveInsideOwnCallbackWinsOverTheRepeat) {
  Mover mover{{}, 3, 2};
  CFRunLoopTimerRef t = addTimer(1010, 100, moverCallBack, &mover);
  AdvanceBy(200);
  // 1010 moves to 1013, which moves to 1016; then the interval applies again from 1016.
  EXPECT_EQ(mover.times, (std::vector<CFAbsoluteTime>{1010, 1013, 1016, 1116}));
  dispose(t);
}

// The move to 1015 keeps the one-shot valid past its first firing. The second call makes no move,
// so the timer then becomes invalid as usual.
TEST_F(VirtualTimers, OneShotMovedInsideOwnCallbackFiresAgain) {
  Mover mover{{}, 5, 1};
  CFRunLoopTimerRef t = addTimer(1010, 0, moverCallBack, &mover);
  AdvanceBy(100);
  EXPECT_EQ(mover.times, (std::vector<CFAbsoluteTime>{1010, 1015}));
  EXPECT_FALSE(CFRunLoopTimerIsValid(t));
  CFRelease(t);
}

struct Owner {
  // Holds the creation reference, which the callback gives up; null afterwards shows that it ran
  // to its end.
  CFRunLoopTimerRef timer = nullptr;
  int calls = 0;
};

// Drops the test's reference while the timer is still firing, so the loop has to keep the timer
// alive until this returns and must not schedule it again. Left valid, it would fire ten times by
// 1100.
void invalidateAndReleaseCallBack(CFRunLoopTimerRef, void* info) {
  auto* owner = static_cast<Owner*>(info);
  ++owner->calls;
  CFRunLoopTimerInvalidate(owner->timer);
  CFRelease(owner->timer);
  owner->timer = nullptr;
}

TEST_F(VirtualTimers, InvalidateAndReleaseInsideOwnCallback) {
  Owner owner;
  owner.timer = addTimer(1010, 10, invalidateAndReleaseCallBack, &owner);
  AdvanceBy(100);
  EXPECT_EQ(owner.calls, 1);
  EXPECT_EQ(owner.timer, nullptr);
}

TEST_F(VirtualTimers, NoCallbackAfterInvalidation) {
  Log log;
  Named n{&log, "n"};
  CFRunLoopTimerRef t = addTimer(1010, 10, logCallBack, &n);
  CFRunLoopTimerInvalidate(t);
  CFRunLoopTimerSetNextFireDate(t, 1001);  // moving an invalid timer brings nothing back
  AdvanceBy(100);
  EXPECT_TRUE(log.entries.empty());
  EXPECT_FALSE(CFRunLoopTimerIsValid(t));
  CFRelease(t);
}

struct Canceller {
  CFRunLoopTimerRef other = nullptr;
  int calls = 0;
};

void cancelOtherCallBack(CFRunLoopTimerRef, void* info) {
  auto* canceller = static_cast<Canceller*>(info);
  ++canceller->calls;
  // Null means nothing to cancel, which lets both timers of the test share this callback.
  if (canceller->other) {
    CFRunLoopTimerInvalidate(canceller->other);
    CFRelease(canceller->other);
    canceller->other = nullptr;
  }
}

TEST_F(VirtualTimers, CallbackCancelsATimerDueAtTheSameTime) {
  Canceller first, second;
  CFRunLoopTimerRef a = addTimer(1010, 0, cancelOtherCallBack, &first);
  second.other = nullptr;
  // Added after a with the same date, so a is expected to run first and cancel it. In the opposite
  // order second.calls would be 1. The callback also releases this timer, which leaves only a to
  // release below.
  first.other = addTimer(1010, 0, cancelOtherCallBack, &second);
  AdvanceBy(20);
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(second.calls, 0);
  CFRelease(a);
}

struct Spawner {
  Log* log;
  // Keeps the creation references of the timers made in the callback, for the test to release
  // after the advance.
  std::vector<CFRunLoopTimerRef> made;
  Named child;
};

void spawnCallBack(CFRunLoopTimerRef, void* info) {
  auto* spawner = static_cast<Spawner*>(info);
  spawner->log->entries.push_back("parent");
  spawner->log->times.push_back(CFAbsoluteTimeGetCurrent());
  // Made during AdvanceBy, due before a timer that already waits: it must come first.
  spawner->made.push_back(
      addTimer(CFAbsoluteTimeGetCurrent() + 5, 0, logCallBack, &spawner->child));
}

TEST_F(VirtualTimers, TimersMadeByCallbacksDuringAdvanceAreHonouredInOrder) {
  Log log;
  Spawner spawner{&log, {}, {&log, "child"}};
  Named late{&log, "late"};
  CFRunLoopTimerRef parent = addTimer(1010, 0, spawnCallBack, &spawner);
  CFRunLoopTimerRef waiting = addTimer(1020, 0, logCallBack, &late);
  AdvanceBy(30);
  EXPECT_EQ(log.entries, (std::vector<std::string>{"parent", "child", "late"}));
  EXPECT_EQ(log.times, (std::vector<CFAbsoluteTime>{1010, 1015, 1020}));
  for (auto t : spawner.made) CFRelease(t);
  CFRelease(parent);
  CFRelease(waiting);
}

TEST_F(VirtualTimers, FarFutureDates) {
  Log log;
  Named n{&log, "n"};
  const double tenYears = 315576000;
  CFRunLoopTimerRef t = addTimer(CFAbsoluteTimeGetCurrent() + tenYears, tenYears, logCallBack, &n);
  AdvanceBy(3600);
  EXPECT_TRUE(log.entries.empty());
  // The clock now passes the fire date by the 3600 s already spent, yet the callback must see the
  // date itself and the next one must be counted from there.
  AdvanceBy(tenYears);
  // An assertion that stops the test, since the next line indexes times.
  ASSERT_EQ(log.times.size(), 1u);
  EXPECT_DOUBLE_EQ(log.times[0], 1000 + tenYears);
  EXPECT_DOUBLE_EQ(CFRunLoopTimerGetNextFireDate(t), 1000 + 2 * tenYears);
  dispose(t);
}

// A watchdog like the command time-out: quiet for ten years, pushed 900 s ahead by activity.
struct Watchdog {
  int expiries = 0;
};

void watchdogCallBack(CFRunLoopTimerRef, void* info) { ++static_cast<Watchdog*>(info)->expiries; }

TEST_F(VirtualTimers, NineHundredSecondWatchdogInMilliseconds) {
  Watchdog watchdog;
  const double tenYears = 315576000;
  CFRunLoopTimerRef t =
      addTimer(CFAbsoluteTimeGetCurrent() + tenYears, tenYears, watchdogCallBack, &watchdog);
  // Activity every 600 s keeps it from firing for an hour.
  for (int i = 0; i < 6; ++i) {
    // Each push lands 300 s beyond the coming advance: at 1000 the date becomes 1900 while the
    // clock stops at 1600. After six rounds the clock is at 4600 and the date at 4900.
    CFRunLoopTimerSetNextFireDate(t, CFAbsoluteTimeGetCurrent() + 900);
    AdvanceBy(600);
  }
  EXPECT_EQ(watchdog.expiries, 0);
  CFRunLoopTimerSetNextFireDate(t, CFAbsoluteTimeGetCurrent() + 900);
  AdvanceBy(899.999);
  EXPECT_EQ(watchdog.expiries, 0);
  AdvanceBy(0.001);
  EXPECT_EQ(watchdog.expiries, 1);
  AdvanceBy(10 * 900);  // then quiet again, for ten years
  EXPECT_EQ(watchdog.expiries, 1);
  dispose(t);
}

// The timer at 999 is overdue and counts once. The one at 1001 stays a second ahead however often
// the loop is served, so the second call returns 0.
TEST_F(VirtualTimers, RunUntilIdleCountsCallbacksAndDoesNotMoveTheClock) {
  Log log;
  Named a{&log, "a"}, b{&log, "b"};
  CFRunLoopTimerRef ta = addTimer(999, 0, logCallBack, &a);
  CFRunLoopTimerRef tb = addTimer(1001, 0, logCallBack, &b);
  EXPECT_EQ(RunUntilIdle(), 1);
  EXPECT_DOUBLE_EQ(CFAbsoluteTimeGetCurrent(), 1000);
  EXPECT_EQ(RunUntilIdle(), 0);
  CFRelease(ta);
  dispose(tb);
}

TEST(RealClockTimer, FiresOnceWithinARun) {
  ASSERT_FALSE(VirtualClockInUse());
  Log log;
  Named n{&log, "n"};
  const CFAbsoluteTime start = CFAbsoluteTimeGetCurrent();
  CFRunLoopTimerRef t = addTimer(start + 0.05, 0, logCallBack, &n);
  // The one-shot timer is the only thing in the loop: once it has fired the run is finished.
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 5, false), kCFRunLoopRunFinished);
  ASSERT_EQ(log.times.size(), 1u);
  // The lower bound is strict, as a timer may not fire early; the upper one leaves room for a slow
  // machine.
  EXPECT_GE(log.times[0], start + 0.05);
  EXPECT_LT(log.times[0], start + 2);
  CFRelease(t);
}

TEST(RealClockTimer, RunInModeTimesOut) {
  Log log;
  Named n{&log, "n"};
  const CFAbsoluteTime start = CFAbsoluteTimeGetCurrent();
  // Far beyond the 0.05 s run, but it has to be there: with no timer in the mode the run would
  // return as finished at once instead of timing out.
  CFRunLoopTimerRef t = addTimer(start + 100, 0, logCallBack, &n);
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.05, false), kCFRunLoopRunTimedOut);
  EXPECT_GE(CFAbsoluteTimeGetCurrent(), start + 0.05);
  EXPECT_TRUE(log.entries.empty());
  dispose(t);
}

}  // namespace

namespace {

// At namespace scope because the context takes plain function pointers, and only lambdas without
// captures convert to those.
int contextReferences = 0;

TEST(TimerContext, InfoIsRetainedAndReleasedThroughTheContext) {
  contextReferences = 0;
  int info = 0;
  CFRunLoopTimerContext context{0, &info,
                                [](const void* i) -> const void* {
                                  ++contextReferences;
                                  return i;
                                },
                                [](const void*) { --contextReferences; }, nullptr};
  // The timer is never added to a loop, so the null callout is never called. Creation alone must
  // take one reference on info.
  CFRunLoopTimerRef t = CFRunLoopTimerCreate(nullptr, 0, 0, 0, 0, nullptr, &context);
  EXPECT_EQ(contextReferences, 1);
  // This is the only reference, so the timer is destroyed here and must hand info back through the
  // context's release callback.
  CFRelease(t);
  EXPECT_EQ(contextReferences, 0);
}

}  // namespace
