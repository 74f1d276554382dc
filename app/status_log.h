// The daemon's last lines of output, for the status page, caught without touching the places
// that write them: standard output and standard error (descriptors 1 and 2) are replaced by
// pipes that a thread of its own reads, writing everything on at once to the descriptors they
// replaced, and keeping the last complete lines. Lines are neither lost, reordered within their
// stream, nor held back: each read is written on before the next is waited for.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/result.h"

namespace app {

class StatusLog {
 public:
  static constexpr size_t kLinesKept = 50;
  // Bytes a line may have before what has come of it counts as a line of its own.
  static constexpr size_t kLongestLine = 4096;

  // Replaces descriptors 1 and 2 and starts the thread; a failure (no pipe, no thread) leaves
  // them as they were.
  static platform::Result<std::unique_ptr<StatusLog>> start();
  // Flushes stdio, puts the original descriptors back, lets the thread write on everything still
  // in the pipes, and joins it: every line written before reaches the real outputs.
  ~StatusLog();
  StatusLog(const StatusLog&) = delete;
  StatusLog& operator=(const StatusLog&) = delete;

  // The last complete lines of both outputs, oldest first, without their line ends. Any thread.
  std::vector<std::string> lines() const;

 private:
  // One caught output: the pipe's read end, the descriptor it replaced, and its partial line.
  struct Output {
    int target = -1;    // 1 or 2
    int original = -1;  // a duplicate of what `target` was
    int read = -1;
    std::string partial;
  };
  StatusLog() = default;
  void pass();
  // Writes `data` to `fd` whole, waiting out a full or interrupted descriptor.
  static void writeAll(int fd, const char* data, size_t size);
  void keep(Output& output, const char* data, size_t size);

  Output outputs_[2];
  std::thread thread_;
  mutable std::mutex mutex_;
  std::deque<std::string> lines_;  // guarded by mutex_
};

}  // namespace app
