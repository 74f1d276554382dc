#include "platform/loop/background.h"

#include <utility>

namespace loop {

Background::~Background() {
  for (std::thread& thread : *threads_)
    if (thread.joinable()) thread.join();
  threads_->clear();
}

void Background::run(std::function<void()> work, std::function<void()> then) {
  threads_->emplace_back();
  const Threads::iterator self = std::prev(threads_->end());
  std::weak_ptr<Threads> owner = threads_;
  EventLoop& loop = loop_;
  // The thread is stored before it starts, so that its completion always finds it.
  *self = std::thread([&loop, owner, self, work = std::move(work), then = std::move(then)] {
    work();
    loop.post([owner, self, then] {
      if (const std::shared_ptr<Threads> threads = owner.lock()) {
        self->join();
        threads->erase(self);
      }
      if (then) then();
    });
  });
}

}  // namespace loop
