// Posted tasks, stopping, termination signals, sleeping, data and arrays.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/runloop/run_loop.h"
#include "platform/runloop/run_loop_testing.h"
#include "platform/runloop/sleep.h"

using namespace runloop_testing;

namespace {

// Does nothing: Keeper needs a timer that exists, not one that acts.
void noCallBack(CFRunLoopTimerRef, void*) {}

// Keeps a loop from being "finished" for the length of a test.
struct Keeper {
  Keeper() {
    // A million seconds ahead, so it never comes due during a test, yet its presence in the loop's
    // timer list keeps a run from returning kCFRunLoopRunFinished.
    timer = CFRunLoopTimerCreate(nullptr, CFAbsoluteTimeGetCurrent() + 1e6, 0, 0, 0, noCallBack,
                                 nullptr);
    CFRunLoopAddTimer(CFRunLoopGetCurrent(), timer, kCFRunLoopCommonModes);
  }
  ~Keeper() {
    // Invalidating takes the timer out of the loop and drops the loop's reference; CFRelease then
    // drops the one from creation. Without the first step the timer would stay in this thread's
    // loop and affect later tests.
    CFRunLoopTimerInvalidate(timer);
    CFRelease(timer);
  }
  CFRunLoopTimerRef timer;
};

TEST(Perform, TasksFromAnotherThreadRunOnTheLoopThreadInOrder) {
  Keeper keeper;
  CFRunLoopRef loop = CFRunLoopGetCurrent();
  const auto loopThread = std::this_thread::get_id();
  std::vector<int> seen;  // touched on the loop thread only
  bool otherThread = false;
  std::thread poster([&] {
    for (int i = 0; i < 100; ++i)
      RunLoopPerform(loop, [&, i] {
        seen.push_back(i);
        if (std::this_thread::get_id() != loopThread) otherThread = true;
      });
    // The stop is itself posted, as the 101st task, so the queue's order puts it after all the
    // numbers. Calling CFRunLoopStop directly from this thread could end the run with tasks still
    // queued.
    RunLoopPerform(loop, [loop] { CFRunLoopStop(loop); });
  });
  CFRunLoopRun();
  poster.join();
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_FALSE(otherThread);
}

TEST(Perform, RunUntilIdleServesPostedTasks) {
  int runs = 0;
  RunLoopPerform(CFRunLoopGetCurrent(), [&] {
    ++runs;
    RunLoopPerform(CFRunLoopGetCurrent(), [&] { ++runs; });  // a task that posts another
  });
  // A pass serves just the tasks queued when it starts, so the inner task waits for the second
  // pass: 1 + 1, then a pass that serves 0 ends the call.
  EXPECT_EQ(RunUntilIdle(), 2);
  EXPECT_EQ(runs, 2);
}

TEST(Perform, TasksForALoopThatIsGoneAreDroppedNotLeaked) {
  CFRunLoopRef loop = nullptr;
  auto counted = std::make_shared<int>(0);
  std::thread owner([&] {
    loop = CFRunLoopGetCurrent();
    CFRetain(loop);  // so that it may be posted to after its thread has ended
    RunLoopPerform(loop, [counted] { ++*counted; });  // never run: the thread ends first
  });
  owner.join();
  RunLoopPerform(loop, [counted] { ++*counted; });  // after the end: dropped at once
  EXPECT_EQ(*counted, 0);
  // The one left is `counted` itself. The queued copy went when the ending thread shut its loop
  // down, the late one when RunLoopPerform found the loop closed.
  EXPECT_EQ(counted.use_count(), 1);  // both tasks (and their captures) are gone
  CFRelease(loop);
}

TEST(Stop, FromAnotherThread) {
  Keeper keeper;
  CFRunLoopRef loop = CFRunLoopGetCurrent();
  std::atomic<bool> running{false};
  // Set from inside the run, so the stop cannot come before the run has begun.
  RunLoopPerform(loop, [&] { running = true; });
  std::thread stopper([&] {
    while (!running) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Gives the loop time to settle into its wait, so that the stop has to wake it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    CFRunLoopStop(loop);
  });
  const auto start = std::chrono::steady_clock::now();
  CFRunLoopRun();
  stopper.join();
  EXPECT_TRUE(running);
  // Without a wake-up the loop would sleep up to its longest single wait, 3600 seconds, as the
  // Keeper's timer is even further off.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(Stop, InsideACallbackEndsRunInMode) {
  Keeper keeper;
  CFRunLoopRef loop = CFRunLoopGetCurrent();
  RunLoopPerform(loop, [loop] { CFRunLoopStop(loop); });
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10, false), kCFRunLoopRunStopped);
}

TEST(Run, ReturnsWhenNothingIsLeft) {
  // A new thread gets a new loop, free of anything other tests may have left in this one.
  std::thread fresh([] {
    CFRunLoopRun();  // an empty loop: returns at once
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10, false), kCFRunLoopRunFinished);
  });
  fresh.join();
}

TEST(Run, ReturnAfterSourceHandled) {
  Keeper keeper;
  bool ran = false;
  RunLoopPerform(CFRunLoopGetCurrent(), [&] { ran = true; });
  // A posted task counts as a handled source; a timer callback does not.
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10, true), kCFRunLoopRunHandledSource);
  EXPECT_TRUE(ran);
}

TEST(Run, NestedRunInsideACallback) {
  Keeper keeper;
  CFRunLoopRef loop = CFRunLoopGetCurrent();
  std::vector<std::string> order;
  RunLoopPerform(loop, [&] {
    order.push_back("outer");
    RunLoopPerform(loop, [&] {
      order.push_back("inner");
      CFRunLoopStop(loop);  // ends the nested run only
    });
    // The nested run can take the inner task because the outer one was removed from the queue, and
    // the lock let go, before it was called. It also clears the stop request as it returns, so the
    // outer run never sees it and reports a handled source.
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10, false), kCFRunLoopRunStopped);
    order.push_back("outer again");
  });
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10, true), kCFRunLoopRunHandledSource);
  EXPECT_EQ(order, (std::vector<std::string>{"outer", "inner", "outer again"}));
}

TEST(TerminationSignals, SigtermMakesRunReturn) {
  Keeper keeper;
  RunLoopStopOnTerminationSignals();
  std::atomic<bool> running{false};
  RunLoopPerform(CFRunLoopGetCurrent(), [&] { running = true; });
  std::thread signaller([&] {
    while (!running) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The handler runs on this thread and just writes a byte to the pipe; the loop thread, waiting
    // on that pipe, wakes and returns.
    raise(SIGTERM);
  });
  CFRunLoopRun();
  signaller.join();
  EXPECT_TRUE(running);
}

TEST(TerminationSignals, SigintBeforeTheRunStopsTheNextRun) {
  Keeper keeper;
  RunLoopStopOnTerminationSignals();
  // raise returns after the handler has run, so the byte is already in the pipe when the run
  // starts to wait.
  raise(SIGINT);
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10, false), kCFRunLoopRunStopped);
  // Consumed: the next run is not stopped.
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.01, false), kCFRunLoopRunTimedOut);
}

TEST(TerminationSignals, SigpipeIsIgnored) {
  RunLoopStopOnTerminationSignals();
  struct sigaction current {};
  sigaction(SIGPIPE, nullptr, &current);
  EXPECT_EQ(current.sa_handler, SIG_IGN);
}

TEST(Sleep, BeyondThirtyTwoBitsOfMicrosecondsUnderTheVirtualClock) {
  UseVirtualClock(1000.0);
  // 4,296,201,863 microseconds, which should leave the clock at 5296.201863. Cut to 32 bits it
  // would be 1,234,567, and the clock would stop at 1001.234567.
  const uint64_t microseconds = (uint64_t{1} << 32) + 1'234'567;
  bool fired = false;
  CFRunLoopTimerContext context{0, &fired, nullptr, nullptr, nullptr};
  CFRunLoopTimerRef t = CFRunLoopTimerCreate(
      nullptr, 1001, 0, 0, 0,
      [](CFRunLoopTimerRef, void* info) { *static_cast<bool*>(info) = true; }, &context);
  CFRunLoopAddTimer(CFRunLoopGetCurrent(), t, kCFRunLoopCommonModes);
  SleepMicroseconds(microseconds);
  EXPECT_DOUBLE_EQ(CFAbsoluteTimeGetCurrent(), 1000.0 + static_cast<double>(microseconds) / 1e6);
  EXPECT_GT(CFAbsoluteTimeGetCurrent(), 1000.0 + 4294.967296);
  EXPECT_FALSE(fired);  // sleeping fires nothing...
  RunUntilIdle();
  EXPECT_TRUE(fired);  // ...the timer runs when the loop is served next
  CFRelease(t);
  // The virtual clock is shared by the whole process, so each test that turns it on must turn it
  // off again.
  UseRealClock();
}

TEST(Sleep, RealSleepLastsTheWholeTime) {
  const auto start = std::chrono::steady_clock::now();
  SleepMicroseconds(20'000);
  // Only the lower bound is checked: a busy machine may wake the thread late.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

TEST(Clock, MonotonicAndVirtual) {
  const CFAbsoluteTime a = CFAbsoluteTimeGetCurrent();
  const CFAbsoluteTime b = CFAbsoluteTimeGetCurrent();
  EXPECT_LE(a, b);
  UseVirtualClock(42.0);
  EXPECT_TRUE(VirtualClockInUse());
  EXPECT_DOUBLE_EQ(CFAbsoluteTimeGetCurrent(), 42.0);
  // With no timer due on the way, the clock goes straight to 42 + 8.
  AdvanceBy(8);
  EXPECT_DOUBLE_EQ(CFAbsoluteTimeGetCurrent(), 50.0);
  UseRealClock();
  EXPECT_FALSE(VirtualClockInUse());
  EXPECT_GE(CFAbsoluteTimeGetCurrent(), b);
}

TEST(Data, CopiesOrWraps) {
  uint8_t bytes[4] = {1, 2, 3, 4};
  CFDataRef copy = CFDataCreate(kCFAllocatorDefault, bytes, 4);
  CFDataRef wrap = CFDataCreateWithBytesNoCopy(kCFAllocatorDefault, bytes, 4, kCFAllocatorNull);
  // Changed after both objects are made, to tell them apart: the copy keeps 1, the wrapper shows
  // 9.
  bytes[0] = 9;
  EXPECT_EQ(CFDataGetLength(copy), 4);
  EXPECT_EQ(CFDataGetBytePtr(copy)[0], 1);
  EXPECT_EQ(CFDataGetBytePtr(wrap), bytes);
  EXPECT_EQ(CFDataGetBytePtr(wrap)[0], 9);
  // The count goes 1, 2, 1, 0, so the second release destroys the object.
  CFRetain(copy);
  CFRelease(copy);
  CFRelease(copy);
  CFRelease(wrap);
  CFDataRef empty = CFDataCreate(kCFAllocatorDefault, nullptr, 0);
  EXPECT_EQ(CFDataGetLength(empty), 0);
  EXPECT_NE(CFDataGetBytePtr(empty), nullptr);
  CFRelease(empty);
  // From malloc, since a deallocator other than kCFAllocatorNull makes the object pass the bytes
  // to free() when it is destroyed.
  auto* owned = static_cast<uint8_t*>(malloc(3));
  CFRelease(CFDataCreateWithBytesNoCopy(kCFAllocatorDefault, owned, 3, kCFAllocatorDefault));
}

TEST(Array, PlainPointers) {
  int a = 1, b = 2, c = 3;
  CFMutableArrayRef array = CFArrayCreateMutable(kCFAllocatorDefault, 0, nullptr);
  CFArrayAppendValue(array, &a);
  CFArrayAppendValue(array, &b);
  CFArrayAppendValue(array, &c);
  EXPECT_EQ(CFArrayGetCount(array), 3);
  CFArrayRemoveValueAtIndex(array, 1);
  EXPECT_EQ(CFArrayGetCount(array), 2);
  EXPECT_EQ(CFArrayGetValueAtIndex(array, 0), &a);
  // Removing index 1 moved &c down from index 2.
  EXPECT_EQ(CFArrayGetValueAtIndex(array, 1), &c);
  CFRelease(array);
}

}  // namespace
