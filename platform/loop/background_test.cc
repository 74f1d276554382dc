// Blocking work off the loop's thread, and its completion back on the loop.
#include "platform/loop/background.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

using namespace std::chrono_literals;

namespace {

TEST(Background, WorkRunsOffTheLoopWhichGoesOnServingAndThenRunsOnTheLoop) {
  loop::EventLoop loop;
  loop::Background background(loop);
  const auto loopThread = std::this_thread::get_id();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread::id workThread, thenThread;
  bool thenRan = false;
  background.run(
      [&] {
        workThread = std::this_thread::get_id();
        released.wait();  // blocks as a peer that does not answer would
      },
      [&] {
        thenThread = std::this_thread::get_id();
        thenRan = true;
      });
  // The entry is added before run() returns and erased only by the completion, which needs the
  // loop to run, so the count is 1 however far the thread has got.
  EXPECT_EQ(background.pending(), 1u);

  // The loop keeps firing timers while the work is blocked.
  int ticks = 0;
  loop::Timer tick = loop.every(5ms, [&] { ++ticks; });
  EXPECT_TRUE(loop.runFor(5s, [&] { return ticks >= 5; }));
  EXPECT_FALSE(thenRan);

  release.set_value();
  EXPECT_TRUE(loop.runFor(5s, [&] { return thenRan; }));
  // The completion joins the worker before it calls `then`, so the worker's write to the plain
  // workThread is visible here.
  EXPECT_NE(workThread, loopThread);
  EXPECT_EQ(thenThread, loopThread);
  EXPECT_EQ(background.pending(), 0u);
}

TEST(Background, DestructionWaitsForTheWorkAndTheCompletionStillComes) {
  loop::EventLoop loop;
  std::atomic<bool> workDone{false};
  bool thenRan = false;
  {
    loop::Background background(loop);
    background.run(
        [&] {
          std::this_thread::sleep_for(50ms);
          workDone = true;
        },
        [&] { thenRan = true; });
  }
  EXPECT_TRUE(workDone);  // joined, not abandoned
  EXPECT_FALSE(thenRan);  // never from inside the destructor
  // The list of threads went with the Background, so the completion's weak pointer locks to null:
  // it skips the join and erase and still calls `then`.
  EXPECT_TRUE(loop.runFor(5s, [&] { return thenRan; }));
}

TEST(Background, PiecesRunAtOnceEachCompletingOnItsOwn) {
  loop::EventLoop loop;
  loop::Background background(loop);
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  int completed = 0;
  for (int i = 0; i < 4; ++i)
    background.run(
        [&] {
          const int now = ++inside;
          int seen = most.load();
          // Raises the maximum without a lock. A failed exchange reloads `seen`: with now 3 and
          // seen 2, if another piece stores 4 first, seen becomes 4 and the loop ends, keeping the
          // 4.
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          // Holds each piece inside long enough to overlap the others; run one after another, they
          // would leave `most` at 1.
          std::this_thread::sleep_for(100ms);
          --inside;
        },
        [&] { ++completed; });
  EXPECT_TRUE(loop.runFor(5s, [&] { return completed == 4; }));
  EXPECT_GT(most.load(), 1);  // none waited for another
  EXPECT_EQ(background.pending(), 0u);
}

}  // namespace
