// An in-process daemon for tests: on the virtual clock, with one virtual cable box as its only
// device, no channel-change pause, a 1 s power-off delay, every file name the media server sends
// under /tv/ mapped into a TempDir, and its command server listening on a port of the system's
// choosing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/daemon.h"
#include "tests/support/process.h"
#include "tests/support/virtual_clock.h"

namespace testing_support {

class DaemonFixture {
 public:
  // `boxOptions`: the virtual box's options (name, rate, avclog, fail, ...).
  explicit DaemonFixture(const std::string& boxOptions = "name=Box");
  // Destroys the daemon, ending a recording in progress.
  ~DaemonFixture();

  app::Daemon& daemon() { return *daemon_; }
  server::CommandServer& server() { return *daemon_->server(); }
  recording::Recorder& recorder() { return daemon_->recorder(); }
  // The recording in progress, or null.
  recording::Recording* recording() { return daemon_->recorder().current(); }
  loop::EventLoop& loop() { return daemon_->loop(); }
  VirtualClock& clock() { return clock_; }
  const TempDir& dir() const { return dir_; }

  // What the prefix map makes of a name without backslashes.
  std::string mapped(const std::string& name) const { return dir_.path() + "/" + name; }
  // The reply a connection would send for `line` (without line end), "Error '<message>'" for
  // a failure; it moves the command time-out as a connection's command does. A command that
  // waits (a channel change settling, or the box's commands before it) is waited for: the loop
  // is served and the virtual clock moved to each timer in turn until the reply has come, so
  // that the wait shows as virtual time passed.
  std::string reply(const std::string& line);
  // Sends `line` as reply() does, without waiting: the reply, once it has come, is in the
  // returned slot.
  std::shared_ptr<std::optional<std::string>> send(const std::string& line);
  // Serves the loop and moves the virtual clock from timer to timer until `slot` holds a
  // reply; fails the test if no timer is left to wait for.
  std::string await(const std::shared_ptr<std::optional<std::string>>& slot);
  // Moves the virtual clock on, firing every timer that falls due on the way.
  void advanceBy(loop::Duration duration);
  // Serves, without blocking, everything the loop has ready.
  void serve() { daemon_->loop().runUntilIdle(); }
  // Waits (real time) until the current recording has written at least `bytes`; false if not
  // within `timeoutSeconds`.
  bool waitForBytes(int64_t bytes, double timeoutSeconds = 10);

 private:
  TempDir dir_;
  VirtualClock clock_;
  std::unique_ptr<app::Daemon> daemon_;
};

}  // namespace testing_support
