// Posted work, stopping, termination signals, watches, sleeping and the loop's end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/loop/event_loop.h"
#include "tests/support/virtual_clock.h"

using namespace std::chrono_literals;

namespace {

// A pipe whose ends close with the test.
struct Pipe {
  // Non-blocking, so that a callback reading an empty pipe gets an error back at once instead of
  // hanging the test.
  Pipe() { EXPECT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0); }
  ~Pipe() {
    // An end the test has closed itself is marked -1 and skipped, since its number may by then
    // belong to another descriptor.
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
  void put(const char* text) { ASSERT_GT(write(fds[1], text, strlen(text)), 0); }
  int readEnd() const { return fds[0]; }
  int writeEnd() const { return fds[1]; }
  int fds[2] = {-1, -1};
};

// The posts race with the start of run(), so some may arrive before the loop waits and some while
// it does. The stop is posted last by the same thread, so it doubles as an end marker: if order is
// kept, all 1000 numbers have been served when run() returns.
TEST(Post, WorkFromAnotherThreadRunsOnTheLoopThreadInOrder) {
  loop::EventLoop loop;
  const auto loopThread = std::this_thread::get_id();
  std::vector<int> seen;  // touched on the loop thread only
  bool otherThread = false;
  std::thread poster([&] {
    for (int i = 0; i < 1000; ++i)
      loop.post([&, i] {
        seen.push_back(i);
        // A plain bool is enough: it is written on another thread only in the failing case, and
        // read after the join.
        if (std::this_thread::get_id() != loopThread) otherThread = true;
      });
    loop.post([&] { loop.stop(); });
  });
  loop.run();
  poster.join();
  ASSERT_EQ(seen.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_FALSE(otherThread);
}

// Order is promised per posting thread, not between threads, so each thread gets a vector of its
// own and the interleaving is left unchecked.
TEST(Post, ManyThreadsEachKeepTheirOrder) {
  loop::EventLoop loop;
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> finished{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t)
    posters.emplace_back([&, t] {
      // `t` and `i` are copied because both change, or are gone, before the work runs. The vectors
      // need no lock, as the pushes happen on the loop thread.
      for (int i = 0; i < kEach; ++i) loop.post([&, t, i] { seen[t].push_back(i); });
      // The atomic increment gives the value 4 to exactly one thread, so a single stop is posted
      // however the threads finish.
      if (++finished == kThreads) loop.post([&] { loop.stop(); });
    });
  loop.run();
  for (auto& poster : posters) poster.join();
  loop.runUntilIdle();  // a stop posted before another thread's last work
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), size_t(kEach));
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(seen[t][i], i);
  }
}

// The return value counts the callbacks served: the outer work and the one it posted make 2. The
// second call finds nothing and gives 0, so no work is run twice.
TEST(Post, RunUntilIdleServesWorkThatPostsMore) {
  loop::EventLoop loop;
  int runs = 0;
  loop.post([&] {
    ++runs;
    loop.post([&] { ++runs; });
  });
  EXPECT_EQ(loop.runUntilIdle(), 2);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(loop.runUntilIdle(), 0);
}

TEST(Post, WorkLeftWhenTheLoopGoesIsDroppedNotRun) {
  auto counted = std::make_shared<int>(0);
  {
    // The inner scope destroys the loop with the work still queued, as nothing has run it.
    loop::EventLoop loop;
    loop.post([counted] { ++*counted; });
  }
  EXPECT_EQ(*counted, 0);
  EXPECT_EQ(counted.use_count(), 1);  // the work and its captures are gone
}

// The flag proves that the loop is already serving before the stop comes. The further 20 ms let it
// settle into its wait, so the stop has to wake it and not merely be noticed on the way in.
TEST(Stop, FromAnotherThread) {
  loop::EventLoop loop;
  std::atomic<bool> running{false};
  loop.post([&] { running = true; });
  std::thread stopper([&] {
    while (!running) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    loop.stop();
  });
  loop.run();  // returns: the test would hang otherwise
  stopper.join();
  EXPECT_TRUE(running);
}

// A stop made while nothing runs is remembered rather than lost, and is used up by one run. If it
// stayed set, the second run could return before its work was served and `ran` would be 0.
TEST(Stop, BeforeRunMakesTheNextRunReturnOnce) {
  loop::EventLoop loop;
  loop.stop();
  loop.run();  // returns at once
  // Consumed: the next run goes on until the work stops it.
  int ran = 0;
  loop.post([&] { ++ran; });
  loop.post([&] { loop.stop(); });
  loop.run();
  EXPECT_EQ(ran, 1);
}

// stop() asks for the end of the run and returns normally, so the rest of the callback is still
// carried out.
TEST(Stop, InsideACallbackEndsTheRunAfterThatCallback) {
  loop::EventLoop loop;
  std::vector<std::string> order;
  loop.post([&] {
    order.push_back("first");
    loop.stop();
    order.push_back("still first");
  });
  loop.run();
  EXPECT_EQ(order, (std::vector<std::string>{"first", "still first"}));
}

// True means that the condition was met, false that the time ran out. The 10 s are just an upper
// bound, whereas the 50 ms must pass in full because `count` stays at 1.
TEST(RunFor, EndsWhenDoneSaysSoOrTheTimeRunsOut) {
  loop::EventLoop loop;
  int count = 0;
  loop.post([&] { ++count; });
  EXPECT_TRUE(loop.runFor(10s, [&] { return count == 1; }));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(loop.runFor(50ms, [&] { return count == 2; }));
  // Measured with the steady clock, so that a change of the system time cannot upset the check.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

// The outer callback is still on the stack while the nested run serves the inner one. Without the
// stop the nested run would last its full 10 s, as it has no condition of its own.
TEST(RunFor, NestedInsideACallbackAndStoppedThere) {
  loop::EventLoop loop;
  std::vector<std::string> order;
  loop.post([&] {
    order.push_back("outer");
    loop.post([&] {
      order.push_back("inner");
      loop.stop();  // ends the nested run only
    });
    loop.runFor(10s);
    order.push_back("outer again");
  });
  // The third entry is pushed after the nested run has returned, so this condition can be met only
  // if the outer callback was resumed.
  EXPECT_TRUE(loop.runFor(10s, [&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<std::string>{"outer", "inner", "outer again"}));
}

// Signals go to the whole process: these tests run one at a time within this program.
class TerminationSignals : public ::testing::TestWithParam<int> {};

TEST_P(TerminationSignals, MakeRunReturnWhileRunning) {
  loop::EventLoop loop;
  loop.stopOnTerminationSignals();
  std::atomic<bool> running{false};
  loop.post([&] { running = true; });
  std::thread signaller([&] {
    while (!running) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    // A signal sent to the process may be handled on whichever thread does not block it, so the
    // loop has to be woken even when the handler runs on another thread.
    kill(getpid(), GetParam());
  });
  loop.run();
  signaller.join();
  EXPECT_TRUE(running);
}

TEST_P(TerminationSignals, BeforeTheRunStopTheNextRunOnce) {
  loop::EventLoop loop;
  loop.stopOnTerminationSignals();
  // raise() returns after the handler has run, so the signal is certainly noted before run() is
  // entered.
  raise(GetParam());
  loop.run();  // returns at once
  // Consumed: the next run is not stopped by it.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(loop.runFor(30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

// Names the cases by signal, such as TERM, INT and HUP, in place of 0, 1 and 2.
INSTANTIATE_TEST_SUITE_P(Loop, TerminationSignals, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

TEST(TerminationSignalsAlso, IgnoreSigpipe) {
  // Puts back the default first, so that a SIG_IGN inherited or left by an earlier test cannot
  // make this one pass.
  signal(SIGPIPE, SIG_DFL);
  loop::EventLoop loop;
  loop.stopOnTerminationSignals();
  struct sigaction current {};
  sigaction(SIGPIPE, nullptr, &current);
  EXPECT_EQ(current.sa_handler, SIG_IGN);
}

// A termination signal is not counted as served work, nor does runUntilIdle() use it up: the count
// is 0 and run() still finds the signal.
TEST(TerminationSignalsAlso, RunUntilIdleLeavesTheSignalForRun) {
  loop::EventLoop loop;
  loop.stopOnTerminationSignals();
  raise(SIGTERM);
  EXPECT_EQ(loop.runUntilIdle(), 0);
  loop.run();  // still stopped by it
}

// Signals served by callbacks: SIGUSR1 and SIGWINCH here (SIGUSR2 is the one ignored below).
TEST(SignalCallbacks, EachWatchOfTheSignalIsCalledOnTheLoopThreadAndNoOther) {
  loop::EventLoop loop;
  const auto loopThread = std::this_thread::get_id();
  int first = 0, second = 0, other = 0;
  bool offThread = false;
  // Two watches share one signal and a third has another, which shows both that a signal reaches
  // more than one watch and that it does not spill over.
  loop::Watch a = loop.onSignal(SIGUSR1, [&] {
    ++first;
    if (std::this_thread::get_id() != loopThread) offThread = true;
  });
  loop::Watch b = loop.onSignal(SIGUSR1, [&] { ++second; });
  loop::Watch c = loop.onSignal(SIGWINCH, [&] { ++other; });
  EXPECT_TRUE(a.active());

  raise(SIGUSR1);  // would end the process with the default action
  EXPECT_EQ(first, 0) << "called from the loop, never from the handler";
  EXPECT_GT(loop.runUntilIdle(), 0);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(other, 0);

  // From another thread, while the loop waits in run().
  std::thread signaller([] {
    std::this_thread::sleep_for(20ms);
    kill(getpid(), SIGUSR1);
  });
  // The condition looks at `first` alone, so the check of `second` afterwards also requires that
  // both watches were served before the run ended.
  EXPECT_TRUE(loop.runFor(10s, [&] { return first == 2; }));
  signaller.join();
  EXPECT_EQ(second, 2);
  EXPECT_FALSE(offThread);

  raise(SIGWINCH);
  loop.runUntilIdle();
  EXPECT_EQ(other, 1);
  EXPECT_EQ(first, 2);
}

TEST(SignalCallbacks, CancelledWatchesGetNothingAndTheSignalNoLongerEndsTheProcess) {
  loop::EventLoop loop;
  int calls = 0;
  // Declared ahead of the first watch because that one's callback refers to it; it is filled in
  // below, before any signal is raised.
  loop::Watch second;
  // Watches are called in the order made: the first cancels the second before its turn.
  loop::Watch first = loop.onSignal(SIGUSR1, [&] {
    ++calls;
    second.cancel();
  });
  second = loop.onSignal(SIGUSR1, [&] { ++calls; });
  raise(SIGUSR1);
  loop.runUntilIdle();
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(second.active());

  first.cancel();
  // The default action of SIGUSR1 ends the process, so getting past this line shows that
  // cancelling the last watch did not restore it.
  raise(SIGUSR1);  // no watch waits: dropped, and the process goes on
  EXPECT_EQ(loop.runUntilIdle(), 0);
  EXPECT_EQ(calls, 1);
}

// The loop learns that a signal came, not how often: two raises before it is served give one call.
// The third raise shows that the mark is cleared once served, so later signals are not swallowed.
TEST(SignalCallbacks, SignalsThatCameTogetherAreServedOnce) {
  loop::EventLoop loop;
  int calls = 0;
  loop::Watch watch = loop.onSignal(SIGUSR1, [&] { ++calls; });
  raise(SIGUSR1);
  raise(SIGUSR1);
  loop.runUntilIdle();
  EXPECT_EQ(calls, 1);
  raise(SIGUSR1);
  loop.runUntilIdle();
  EXPECT_EQ(calls, 2);
}

// The disposition belongs to the process and not to one loop, hence a static call and a signal
// that no other test here watches.
TEST(SignalCallbacks, IgnoredSignalNeitherEndsTheProcessNorReachesTheLoop) {
  loop::EventLoop loop;
  loop::EventLoop::ignoreSignal(SIGUSR2);
  struct sigaction current {};
  sigaction(SIGUSR2, nullptr, &current);
  EXPECT_EQ(current.sa_handler, SIG_IGN);
  raise(SIGUSR2);
  EXPECT_EQ(loop.runUntilIdle(), 0);
}

TEST(Watches, ReadableAndWritableAsAskedAndPausedByZero) {
  loop::EventLoop loop;
  Pipe pipe;
  std::vector<unsigned> reads, writes;
  loop::Watch reader = loop.watch(pipe.readEnd(), loop::kReadable, [&](unsigned events) {
    reads.push_back(events);
    char buffer[16];
    // Takes the byte out. Left in the pipe, it would keep the descriptor readable and
    // runUntilIdle() would not come to an end.
    [[maybe_unused]] ssize_t n = read(pipe.readEnd(), buffer, sizeof buffer);
  });
  // Declared before it is assigned, because the callback needs the handle to pause itself.
  loop::Watch writer;
  // A pipe stays writable: the callback pauses its own watch, or the loop would never be idle.
  writer = loop.watch(pipe.writeEnd(), loop::kWritable, [&](unsigned events) {
    writes.push_back(events);
    writer.setEvents(0);
  });
  // The writable end accounts for the 1; the empty read end adds nothing.
  EXPECT_EQ(loop.runUntilIdle(), 1);
  EXPECT_TRUE(reads.empty());
  EXPECT_EQ(writes, (std::vector<unsigned>{loop::kWritable}));
  EXPECT_TRUE(writer.active());  // paused, not cancelled
  pipe.put("x");
  EXPECT_EQ(loop.runUntilIdle(), 1);
  EXPECT_EQ(reads, (std::vector<unsigned>{loop::kReadable}));
  EXPECT_EQ(writes.size(), 1u);
  writer.setEvents(loop::kWritable);
  EXPECT_EQ(loop.runUntilIdle(), 1);
  EXPECT_EQ(writes.size(), 2u);
}

TEST(Watches, HangUpIsReportedWithoutBeingAskedFor) {
  loop::EventLoop loop;
  Pipe pipe;
  unsigned seen = 0;
  loop::Watch watch = loop.watch(pipe.readEnd(), loop::kReadable, [&](unsigned events) {
    seen = events;
    // A hang-up does not go away by itself, so without the cancel the loop would go on reporting
    // it.
    watch.cancel();
  });
  // Closes the write end and leaves -1 in its place, so that the destructor does not close the
  // same number again.
  close(std::exchange(pipe.fds[1], -1));
  EXPECT_EQ(loop.runUntilIdle(), 1);
  EXPECT_TRUE(seen & loop::kHangUp);
  EXPECT_FALSE(watch.active());
}

// Each callback cancels both watches, so the test does not depend on which pipe comes first.
// Cancelling its own watch is needed too: the byte is not read, and the pipe would stay ready.
TEST(Watches, CancelledByAnEarlierCallbackOfTheSameBatchGetsNoCallback) {
  loop::EventLoop loop;
  Pipe first, second;
  first.put("a");
  second.put("b");
  int calls = 0;
  loop::Watch a, b;
  // Whichever is served first cancels the other, although both are ready in the same wait.
  a = loop.watch(first.readEnd(), loop::kReadable, [&](unsigned) {
    ++calls;
    b.cancel();
    a.cancel();
  });
  b = loop.watch(second.readEnd(), loop::kReadable, [&](unsigned) {
    ++calls;
    a.cancel();
    b.cancel();
  });
  // The cancelled watch is missing from the count as well, not just its callback left out.
  EXPECT_EQ(loop.runUntilIdle(), 1);
  EXPECT_EQ(calls, 1);
}

TEST(Watches, DestroyedInsideItsOwnCallbackWithWhatItCaptured) {
  loop::EventLoop loop;
  Pipe pipe;
  pipe.put("x");
  auto owned = std::make_unique<loop::Watch>();
  auto token = std::make_shared<int>(7);
  int seen = 0;
  *owned = loop.watch(pipe.readEnd(), loop::kReadable, [&, token](unsigned) {
    owned.reset();  // destroys the watch, and with it this callback's captures after it returns
    seen = *token;  // still valid while it runs
  });
  EXPECT_EQ(loop.runUntilIdle(), 1);
  EXPECT_EQ(seen, 7);
  EXPECT_EQ(token.use_count(), 1);
}

TEST(Watches, MovedHandleKeepsWatchingAndTheEmptyOneDoesNothing) {
  loop::EventLoop loop;
  Pipe pipe;
  int calls = 0;
  loop::Watch first = loop.watch(pipe.readEnd(), loop::kReadable, [&](unsigned) {
    ++calls;
    char c;
    [[maybe_unused]] ssize_t n = read(pipe.readEnd(), &c, 1);
  });
  loop::Watch second = std::move(first);
  EXPECT_FALSE(first.active());
  // Calls on the moved-from handle must not reach the watch that now belongs to `second`, or the
  // byte written below would go unseen.
  first.cancel();
  first.setEvents(loop::kReadable);
  EXPECT_TRUE(second.active());
  pipe.put("x");
  EXPECT_EQ(loop.runUntilIdle(), 1);
  EXPECT_EQ(calls, 1);
  second = loop::Watch();  // assigning cancels what it held
  pipe.put("y");
  EXPECT_EQ(loop.runUntilIdle(), 0);
}

// Closes both ends while the watch is still registered, so cancel() later has to deal with a
// descriptor number that is no longer open.
TEST(Watches, CancelAfterTheDescriptorWasClosedIsHarmless) {
  loop::EventLoop loop;
  auto pipe = std::make_unique<Pipe>();
  loop::Watch watch = loop.watch(pipe->readEnd(), loop::kReadable, [](unsigned) {});
  pipe.reset();
  EXPECT_EQ(loop.runUntilIdle(), 0);
  watch.cancel();
  EXPECT_FALSE(watch.active());
}

TEST(WatchesAssumingReady, FirstCallbackAtTheNextPassThenOnlyWhenReady) {
  loop::EventLoop loop;
  Pipe pipe;
  std::vector<unsigned> seen;
  loop::Watch watch =
      loop.watchAssumingReady(pipe.readEnd(), loop::kReadable, [&](unsigned events) {
        seen.push_back(events);
        char buffer[16];
        // The first call reads an empty pipe, which fails at once because the pipe is
        // non-blocking. A callback used with watchAssumingReady() must accept such a false start.
        [[maybe_unused]] ssize_t n = read(pipe.readEnd(), buffer, sizeof buffer);
      });
  EXPECT_TRUE(seen.empty());          // not inside watchAssumingReady itself
  EXPECT_EQ(loop.runUntilIdle(), 1);  // assumed ready, although nothing was written
  EXPECT_EQ(seen, (std::vector<unsigned>{loop::kReadable}));
  EXPECT_EQ(loop.runUntilIdle(), 0);  // from now on only when the descriptor is ready
  pipe.put("x");
  EXPECT_EQ(loop.runUntilIdle(), 1);
  EXPECT_EQ(seen.size(), 2u);
}

TEST(WatchesAssumingReady, CancelledOrPausedBeforeThePassGetsNoCallback) {
  loop::EventLoop loop;
  Pipe cancelled, paused;
  // Both pipes hold data, so a count of 0 below can come only from the cancel and the pause, not
  // from a lack of something to read.
  cancelled.put("x");
  paused.put("y");
  int calls = 0;
  loop::Watch a =
      loop.watchAssumingReady(cancelled.readEnd(), loop::kReadable, [&](unsigned) { ++calls; });
  loop::Watch b = loop.watchAssumingReady(paused.readEnd(), loop::kReadable, [&](unsigned) {
    ++calls;
    // The byte stays unread, so the callback pauses its watch to let the loop become idle.
    b.setEvents(0);
  });
  a.cancel();
  b.setEvents(0);
  EXPECT_EQ(loop.runUntilIdle(), 0);
  EXPECT_EQ(calls, 0);
  b.setEvents(loop::kReadable);  // resumed: served as any watch, the pipe being readable
  EXPECT_EQ(loop.runUntilIdle(), 1);
  EXPECT_EQ(calls, 1);
}

TEST(WatchesAssumingReady, DestroyedInItsFirstCallback) {
  loop::EventLoop loop;
  Pipe pipe;
  pipe.put("x");
  // On the heap, so that the callback can destroy the handle itself rather than just cancel it.
  auto watch = std::make_unique<loop::Watch>();
  int calls = 0;
  *watch = loop.watchAssumingReady(pipe.readEnd(), loop::kReadable, [&](unsigned) {
    ++calls;
    watch.reset();
  });
  EXPECT_EQ(loop.runUntilIdle(), 1);
  EXPECT_EQ(loop.runUntilIdle(), 0);  // the pipe is still readable, but nobody watches it
  EXPECT_EQ(calls, 1);
}

TEST(LoopEnd, HandlesThatOutliveTheLoopAreEmptyAndHarmless) {
  // Declared outside the loop's scope, so that both handles are still there when the loop has
  // gone.
  loop::Timer timer;
  loop::Watch watch;
  Pipe pipe;
  {
    loop::EventLoop loop;
    timer = loop.after(1s, [] {});
    watch = loop.watch(pipe.readEnd(), loop::kReadable, [](unsigned) {});
    EXPECT_TRUE(timer.pending());
    EXPECT_TRUE(watch.active());
  }
  EXPECT_FALSE(timer.pending());
  EXPECT_FALSE(watch.active());
  // Without a loop these calls have nothing to act on; restart() and setEvents() must neither
  // reach for it nor bring the handles back to life.
  timer.restart(1s);
  watch.setEvents(loop::kReadable);
  timer.cancel();
  watch.cancel();
}

TEST(LoopEnd, CallbacksAndWorkGoWithTheLoopAlsoWhenTheyOwnHandles) {
  loop::Timer outer;  // outlives the loop
  auto token = std::make_shared<int>(0);
  {
    loop::EventLoop loop;
    // The local pointer goes before the loop, being declared after it. From then on the inner
    // timer is owned by the outer timer's callback and the posted work, so whichever is dropped
    // last destroys a Timer while the loop is being torn down.
    auto inner = std::make_shared<loop::Timer>(loop.after(1s, [token] {}));
    // Destroying these callbacks destroys a timer of the loop that is going away.
    outer = loop.after(1s, [inner] {});
    loop.post([inner, token] {});
  }
  EXPECT_EQ(token.use_count(), 1);  // every callback and its captures went with the loop
  EXPECT_FALSE(outer.pending());
}

// A sleep may overrun but must not end early, so there is a lower bound and no upper one.
TEST(Clock, RealClockMovesAndSleepsTheWholeTime) {
  loop::Clock& clock = loop::realClock();
  EXPECT_TRUE(clock.advancesOnItsOwn());
  const loop::TimePoint before = clock.now();
  clock.sleepFor(20ms);
  EXPECT_GE(clock.now() - before, 20ms);
}

TEST(Clock, VirtualSleepMovesTheClockAndFiresNothing) {
  testing_support::VirtualClock clock;
  loop::EventLoop loop(clock);
  EXPECT_FALSE(clock.advancesOnItsOwn());
  const loop::TimePoint start = clock.now();
  bool fired = false;
  loop::Timer timer = loop.after(1s, [&] { fired = true; });
  // Beyond 32 bits of microseconds.
  const auto pause = std::chrono::microseconds((uint64_t{1} << 32) + 1'234'567);
  clock.sleepFor(pause);
  // The pause is 4,296,201,863 us, about 72 minutes. Cut to 32 bits it would be 1.234567 s, still
  // enough to make the 1 s timer due, so this exact comparison is what would reveal the loss.
  EXPECT_EQ(clock.now(), start + pause);
  EXPECT_FALSE(fired);  // sleeping fires nothing...
  EXPECT_EQ(loop.runUntilIdle(), 1);
  EXPECT_TRUE(fired);  // ...the timer runs when the loop is served next
}

TEST(Clock, VirtualClockSetAndAdvance) {
  testing_support::VirtualClock clock;
  loop::EventLoop loop(clock);
  EXPECT_EQ(loop.now(), testing_support::VirtualClock::kStart);
  // set() takes a point in time and advanceBy() a distance: 42 s and then 8 s more give 50 s.
  clock.set(loop::TimePoint(42s));
  EXPECT_EQ(loop.now(), loop::TimePoint(42s));
  clock.advanceBy(loop, 8s);
  EXPECT_EQ(loop.now(), loop::TimePoint(50s));
}

}  // namespace
