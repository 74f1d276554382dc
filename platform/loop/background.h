// Blocking work kept off the loop's thread: each piece runs on a thread of its own, and what
// follows it runs back on the loop. For work that waits on a peer (an upload's last bytes and
// the server's answer to its CLOSE), so that the loop goes on serving everyone else meanwhile.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <thread>

#include "platform/loop/event_loop.h"

namespace loop {

class Background {
 public:
  // `loop` must outlive this.
  explicit Background(EventLoop& loop) : loop_(loop) {}
  // Waits for the work still running, so nothing it holds outlives its owner unseen; the work
  // must end in bounded time of its own (its time-outs). Completions not yet run still run on
  // the loop, later, unless the loop has gone by then.
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // Runs `work` on a new thread, then `then` (may be empty) on the loop's thread as a callback
  // of its own. `then` runs even when this Background has gone by then, so it must hold (or
  // hold weakly) whatever it uses. Loop thread only.
  void run(std::function<void()> work, std::function<void()> then);
  // Pieces of work begun whose completion has not yet run on the loop.
  size_t pending() const { return threads_->size(); }

 private:
  using Threads = std::list<std::thread>;
  EventLoop& loop_;
  // Shared with the completions (weakly), which join and drop their own thread.
  std::shared_ptr<Threads> threads_ = std::make_shared<Threads>();
};

}  // namespace loop
