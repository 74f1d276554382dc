// The command table: one text line in, one reply text out (the transport adds the line end).
// It knows nothing of sockets, so that tests, the fuzzer and the server drive it alike.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "config/directory_prefix_map.h"
#include "recording/recorder.h"

namespace server {

// The work waiting for one box, run one piece at a time in arrival order: a piece that waits
// for the box (a channel change settling) holds back those behind it, and nothing else.
class BoxQueue {
 public:
  // Called by a piece of work once it is over; the next one runs then.
  using Finished = std::function<void()>;
  using Work = std::function<void(Finished finished)>;

  // Runs `work` now when nothing runs, else after everything queued before it.
  void run(Work work);
  // Whether a piece of work has begun and not yet finished.
  bool busy() const { return running_; }

 private:
  void drain();

  std::deque<Work> waiting_;
  bool running_ = false;
  bool draining_ = false;
  // Held weakly by each Finished: one that comes after the queue has gone does nothing.
  std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
};

class CommandTable {
 public:
  // The recordings go through `recorder`; the media server's file names through `prefixMap`.
  // Both must outlive the table.
  CommandTable(recording::Recorder& recorder, const config::DirectoryPrefixMap& prefixMap)
      : recorder_(recorder), prefixMap_(prefixMap) {}

  // Executes one command line (without its line end) and returns the reply. A failure throws,
  // its message becoming the "Error '<message>'" reply. The words that start or move a
  // recording, and each file name mapped, are logged to standard output (not flushed: the
  // server flushes once per command).
  //
  // Every file name (START, BUFFER, SWITCH, BUFFER_SWITCH, GET_FILE_SIZE) goes through the
  // prefix map, then through the recorder's FileAccess (an unrestricted one when it has none):
  // a name it refuses is answered with its message before the box or the file system is
  // touched, capture files are opened through it, and other files are sized through it.
  //
  // The reply, or the failure (with an empty reply), goes to `done`, exactly once: at once for
  // a command that does not wait, else once the box has settled after a channel change. The
  // commands that need the box (START, BUFFER, STOP, SWITCH, BUFFER_SWITCH, TUNE, AUTOTUNE) run
  // one at a time, in arrival order, each after the box's work before it has finished; the
  // others (NOOP, VERSION, PROPERTIES, GET_SIZE, GET_FILE_SIZE) are answered at once, also while
  // the box waits. A `done` still to come when the table goes is never called.
  using Done = std::function<void(std::string reply, std::exception_ptr failure)>;
  void execute(const std::string& line, Done done);
  // Runs `work` in the box's queue: at once when the box is free, else after the commands
  // queued for it.
  void whenBoxFree(std::function<void()> work);
  // Runs `work` in the box's queue as a command that needs the box: it holds the box until it
  // calls its Finished.
  void queueForBox(BoxQueue::Work work) { box_.run(std::move(work)); }

  // Makes PROPERTIES answer what `reply` returns, asked at each PROPERTIES: the media server's
  // only reply of several lines, joined by CR LF (the transport ends the last as any other).
  // Without it PROPERTIES is an unknown command.
  void offerProperties(std::function<std::string()> reply) { properties_ = std::move(reply); }

 private:
  // The commands that need the box: START, BUFFER, STOP, SWITCH, BUFFER_SWITCH, TUNE, AUTOTUNE.
  static bool needsBox(const std::string& word);
  // The commands answered at once; throws as execute() says.
  std::string answer(const std::string& line);
  // A command that needs the box, run when the box is free; `done` as for execute().
  void runForBox(const std::string& line, Done done);
  std::string mapFileName(const std::string& name) const;
  const recording::FileAccess& files() const;
  // Throws FileAccess's message when `name` may not be used.
  void requireAllowed(const std::string& name) const;
  // Throws when a ring of `ringSize` bytes would not fit in the space free for `name`.
  void requireRoom(const std::string& name, int64_t ringSize) const;
  // GET_FILE_SIZE of the mapped `name`.
  std::string fileSize(const std::string& name) const;

  recording::Recorder& recorder_;
  const config::DirectoryPrefixMap& prefixMap_;
  std::function<std::string()> properties_;
  // Today's one box; with commands that name their box, one queue per box.
  BoxQueue box_;
  // Held weakly by each reply still to come: one that comes after the table has gone is dropped.
  std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
};

}  // namespace server
