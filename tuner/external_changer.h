// The external channel changer: a program of the user's (an IR blaster's or a serial port's
// tool) that tunes the box, run with the channel as its last argument. It runs in a process
// group of its own, with standard input from /dev/null and its standard output and error into
// one pipe that is read as it comes; what it writes goes to the log through an OutputLog. It is
// given a time-out, after which its whole process group is killed with SIGKILL at once (a
// program that hangs is not asked twice) and reaped.
//
// The daemon's other children are never waited for: only the program's own process id is. A
// SIGCHLD that the process ignores (inherited so from its parent) is set back to its default
// before the program starts, so that its exit status stays to be had.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/loop/event_loop.h"
#include "platform/result.h"

namespace tuner {

// How one run of the program ended, for the log.
struct ChangerOutcome {
  enum class Kind { kExited, kKilled, kTimedOut, kNotStarted, kLost };
  Kind kind = Kind::kNotStarted;
  int code = 0;  // kExited: the exit status; kKilled: the signal; kNotStarted: the errno
  bool ok() const { return kind == Kind::kExited && code == 0; }
  // "exit status 1", "killed by signal 9", "timed out after 10000 ms: killed", "could not start:
  // No such file or directory", "its end was lost (reaped elsewhere)".
  std::string reason(loop::Duration timeout) const;
};

class ExternalChanger {
 public:
  // Where the program's output lines (prefixed, escaped and limited) go.
  using LogLine = std::function<void(const std::string& line)>;
  using Done = std::function<void(const ChangerOutcome& outcome)>;

  // `loop` must outlive the changer.
  explicit ExternalChanger(loop::EventLoop& loop);
  // Abandons a run as cancel() does.
  ~ExternalChanger();
  ExternalChanger(const ExternalChanger&) = delete;
  ExternalChanger& operator=(const ExternalChanger&) = delete;

  // Starts `argv` (argv[0] the program, looked for in PATH when it has no slash) without
  // holding the loop: the output is read from a loop watch, the program's end is noticed from a
  // watch on its pidfd (or, where the kernel has none, from a 50 ms poll of waitpid with
  // WNOHANG), and the time-out is a loop timer on the loop's clock. `done` runs once, from the
  // loop, when the program has ended and been reaped (for a program that could not start: inside
  // the call). Output lines go to `log`, each beginning with `prefix`. One run at a time: a
  // second start abandons the first.
  void start(const std::vector<std::string>& argv, loop::Duration timeout, std::string prefix,
             LogLine log, Done done);
  // Kills a running program's process group, reaps the program, and forgets the run: its `done`
  // never runs. Nothing when none runs.
  void cancel();
  bool running() const { return child_ != nullptr; }

  // start() without a loop: blocks the calling thread until the program has ended, or until
  // `timeout` of real time has passed and it has been killed; returns how it ended.
  static ChangerOutcome run(const std::vector<std::string>& argv, loop::Duration timeout,
                            const std::string& prefix, const LogLine& log);

 private:
  struct Child;
  // The child has ended (or was killed): reaps it, reads the rest of its output and tells.
  void ended();

  loop::EventLoop& loop_;
  std::unique_ptr<Child> child_;
  loop::Watch output_;
  loop::Watch exit_;
  loop::Timer poll_;     // without a pidfd: waitpid with WNOHANG every 50 ms
  loop::Timer timeout_;  // kills the process group
  Done done_;
};

}  // namespace tuner
