// The daemon: builds the parts and connects them (the settings, the device list with its
// backends, the box, the recorder, the command server), carries out the command line's actions
// in order, and serves commands until a termination signal. Destroying it ends everything in
// order: the command server, a recording in progress (its file closed with everything
// captured), the box, the devices, the loop.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/service_notify.h"
#include "app/status_history.h"
#include "app/status_log.h"
#include "app/status_server.h"
#include "config/settings.h"
#include "platform/avs/avs.h"
#include "platform/loop/event_loop.h"
#include "recording/file_access.h"
#include "recording/recorder.h"
#include "server/command_server.h"
#include "server/discovery.h"
#include "tuner/tuner.h"

namespace app {

class Daemon {
 public:
  // Which device backends to attach: the real FireWire bus (when built with it), or none but
  // the virtual boxes the settings add (for tests, which want a device list of their own).
  enum class Bus { kFireWire, kVirtualOnly };

  // Everything on `clock` (which must outlive the daemon). Each device added is logged as
  // "notificationcontroller <name>".
  explicit Daemon(loop::Clock& clock = loop::realClock(), Bus bus = Bus::kFireWire);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Reads the options and configuration files from left to right, carrying out each action
  // with the settings given before it. Returns the status to exit with at once (--help 0, a
  // missing value or --record's usage -1), or nothing to go on. Throws on a failure.
  std::optional<int> readCommandLine(int argc, const char* const* argv);
  // Starts the command server on the configured address and port, with the line time-out and
  // a connection cap that leaves descriptors for the recording and the devices (from
  // RLIMIT_NOFILE). Throws on failure.
  void listen();
  // Answers the media server's search for encoders on the discovery port, when `discovery` is
  // on. A port that cannot be bound is said once on standard error and discovery stays off.
  // With discovery on and several boxes offered, says once on standard error that version-2
  // commands go to the box `device` selects. After listen().
  void startDiscovery();
  // Serves the status page (its JSON and metrics) on `statusaddress` and `statusport`, unless
  // that is 0, and catches the daemon's output for its last lines. A port that cannot be bound
  // is said once on standard error and the page stays off: the recordings matter more. After
  // listen().
  void startStatusPage();
  // What the status page shows now, read on the loop's thread (each call adds a second to the
  // page's history: the page's own timer calls it once a second).
  StatusSnapshot statusSnapshot();
  // Logs the start-up warnings and line, tells systemd the daemon is ready (and pings its
  // watchdog), and serves until SIGTERM, SIGINT or SIGHUP; SIGUSR1 writes the status line to
  // standard error, SIGUSR2 is ignored.
  void run();

  // The device listing of --list: a 20-line block per device, 24 lines for a box on FireWire.
  void listDevices(std::ostream& stream) const;
  // What SIGUSR1 writes to standard error: whether a recording runs, its file or upload, the
  // bytes in it and in all, the packets lost, and the connections open; with several boxes
  // offered, that for each box, named as PROPERTIES names it. One line, without its line end.
  std::string statusLine();

  loop::EventLoop& loop() { return loop_; }
  config::Settings& settings() { return settings_; }
  avs::DeviceList& devices() { return devices_; }
  tuner::Tuner& tuner() { return tuner_; }
  recording::Recorder& recorder() { return recorder_; }
  // The recorder of the offered box that a version-3 source name names (the longest offered
  // name that equals it or is followed by a space in it): the version-2 box's own when that is
  // the box `device` selects, else one made on first use for that box alone (fixed to its
  // GUID), with its file access set. Throws StringException for a name that names no box.
  recording::Recorder& recorderFor(const std::string& source);
  // What VERSION answers: `commandversion`, where auto is 3.0 with several boxes offered.
  std::string versionAnswer();
  // The command server, once listening; else null.
  server::CommandServer* server() { return server_.get(); }

 private:
  void carryOut(const config::Action& action);
  // Hands the `connection` setting to the FireWire backend before anything connects a plug.
  void applyConnectionSetting();
  // --probe: the configured box's plugs and stream, told on standard output.
  void probe();

  // First, so that it goes last: every line written while the rest ends still passes through
  // it to the real outputs before they are put back.
  std::unique_ptr<StatusLog> statusLog_;
  loop::EventLoop loop_;
  config::Settings settings_;
  // Built from the recording directories by listen(); the recorder and the command table
  // check and open every peer's file name through it.
  recording::FileAccess fileAccess_;
  avs::DeviceList devices_;
  tuner::Tuner tuner_;
  recording::Recorder recorder_;
  // The boxes other than the one `device` selects, by GUID, made when first addressed; after
  // the recorder, so that they end before it and the devices.
  struct Box {
    std::unique_ptr<tuner::Tuner> tuner;
    std::unique_ptr<recording::Recorder> recorder;
  };
  std::map<uint64_t, Box> boxes_;
  std::unique_ptr<server::CommandServer> server_;
  std::unique_ptr<server::DiscoveryResponder> discovery_;
  std::unique_ptr<ServiceNotifier> notifier_;
  std::optional<int> exitStatus_;
  loop::Watch statusSignal_;
  // The status page: its history, its server and the timer that publishes a snapshot a second.
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  StatusHistory statusHistory_;
  std::unique_ptr<StatusServer> statusServer_;
  loop::Timer statusTick_;
};

// The lines the daemon writes to standard error as it starts serving, about settings that will
// fail the media server or leave the daemon open: a channel-change delay the media server's
// read time-out cannot wait for, and no recording directory.
std::vector<std::string> startUpWarnings(const config::Settings& settings);

// The whole process: main's body. Failures are printed as "Caught exception <message>" and end
// it with status 0.
int runDaemon(int argc, char** argv);

}  // namespace app
