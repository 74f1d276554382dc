// Helpers for process-level tests: run the daemon, talk TCP to it, look at its files.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace testing_support {

// A child process with its standard output and standard error captured into files.
class Process {
 public:
  // Starts `argv[0]` (a path) with the arguments; standard input is /dev/null.
  explicit Process(std::vector<std::string> argv);
  ~Process();  // kills the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Waits for the child to end, at most `timeoutSeconds`; returns its exit status (0-255), or
  // 128 + signal, or -1 when it did not end in time. A termination signal (SIGTERM, SIGINT,
  // SIGHUP) sent last is sent again every 5 s of the wait: the thread sanitizer's runtime now
  // and then drops a signal that comes at the wrong moment, and one more of the same changes
  // nothing for a daemon that did get the first.
  int wait(double timeoutSeconds = 30);
  void signal(int sig);
  bool running();
  // Everything the child wrote so far.
  std::string out() const;
  std::string err() const;
  // Waits until standard output contains `text`; false after `timeoutSeconds`.
  bool waitForOutput(const std::string& text, double timeoutSeconds = 10);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  int lastSignal_ = 0;
  std::string outPath_, errPath_;
};

// Runs the daemon's executable to its end with `args`; convenient for short-lived runs.
struct RunResult {
  int status;
  std::string out, err;
};
RunResult runDaemon(const std::vector<std::string>& args, double timeoutSeconds = 30);

// The daemon's executable, as built.
std::string daemonPath();

// A free TCP port on the loopback (bound and released; good enough for tests).
int freePort();

// A connection to 127.0.0.1:port as the media server opens one (TCP_NODELAY), reads on it
// timing out after `receiveTimeoutSeconds` when that is positive; -1 when it cannot connect.
int connectTo(int port, double receiveTimeoutSeconds = 0);

// The daemon's start-up line on standard output, written once it listens.
inline constexpr char kStartUpLine[] =
    "Starting OrvaneFirewireNetworkEncoder, listening for commands from Orvane.\n";

// The daemon's executable (`executable`) on a port of its own, with no channel-change pause and
// `args` after that, driven through its command line and TCP.
struct ListeningDaemon {
  explicit ListeningDaemon(const std::vector<std::string>& args,
                           const std::string& executable = daemonPath());
  // Waits up to 15 s for the start-up line.
  bool listening();
  // One command on a fresh connection; the reply without its line end.
  std::string send(const std::string& line);
  // GET_SIZE as a number; -1 when the answer is not one.
  long long size();

  int port;
  std::unique_ptr<Process> process;
};

// Connects to 127.0.0.1:port, sends `line` (add the line end yourself), reads until the peer
// closes, and returns what it sent. Empty on connection failure.
std::string tcpExchange(int port, const std::string& bytes, double timeoutSeconds = 20);
// Retries connecting for up to `timeoutSeconds`; true once the port accepts.
bool waitForPort(int port, double timeoutSeconds = 10);

// A fresh directory under the build tree, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& contents);

}  // namespace testing_support
