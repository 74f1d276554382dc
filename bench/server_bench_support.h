// Shared pieces of the command-server benchmarks: running the daemon, talking to it as the media
// server does (one command per connection), a load of concurrent clients, a minimal reference
// server to compare with, and the daemon's descriptor and memory use.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace server_bench {

inline double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline int freePort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  close(s);
  return ntohs(address.sin_port);
}

inline int connectTo(int port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(s);
    return -1;
  }
  const int on = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return s;
}

// A fresh connection with `line` and CR LF sent in one write, as the media server sends a
// command; -1 when it could not connect or send.
inline int connectAndSend(int port, const std::string& line) {
  const int s = connectTo(port);
  if (s < 0) return -1;
  const std::string bytes = line + "\r\n";
  if (send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    close(s);
    return -1;
  }
  return s;
}

// One command on a fresh connection, as the media server sends it; the reply without its line
// end, or "" when the connection failed.
inline std::string exchange(int port, const std::string& line) {
  const int s = connectAndSend(port, line);
  if (s < 0) return "";
  std::string reply;
  char buffer[512];
  ssize_t n;
  while ((n = recv(s, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, n);
  close(s);
  if (reply.size() >= 2 && reply.compare(reply.size() - 2, 2, "\r\n") == 0)
    reply.resize(reply.size() - 2);
  return reply;
}

// As exchange, but gives up after `seconds` without the server's close: "" then too, so that a
// command the daemon never answers counts as a failure instead of holding the benchmark.
inline std::string exchangeWithin(int port, const std::string& line, double seconds) {
  const int s = connectAndSend(port, line);
  if (s < 0) return "";
  const double end = now() + seconds;
  std::string reply;
  for (;;) {
    const double left = end - now();
    pollfd watched{s, POLLIN, 0};
    if (left <= 0 || poll(&watched, 1, static_cast<int>(left * 1000) + 1) <= 0) {
      close(s);
      return "";
    }
    char buffer[512];
    const ssize_t n = recv(s, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<size_t>(n));
  }
  close(s);
  if (reply.size() >= 2 && reply.compare(reply.size() - 2, 2, "\r\n") == 0)
    reply.resize(reply.size() - 2);
  return reply;
}

inline bool waitForPort(int port, double seconds = 10) {
  const double end = now() + seconds;
  while (now() < end) {
    const int s = connectTo(port);
    if (s >= 0) {
      close(s);
      return true;
    }
    usleep(10000);
  }
  return false;
}

inline void raiseDescriptorLimit(rlim_t wanted) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Starts the daemon's executable with `options` (nothing added), its standard output and
// error going to `logPath`; a benchmark that is killed takes its daemon along
// (PR_SET_PDEATHSIG). The child's pid.
inline pid_t spawnDaemon(const std::vector<std::string>& options, const std::string& logPath) {
  std::vector<std::string> args = {ORVANE_EXECUTABLE};
  args.insert(args.end(), options.begin(), options.end());
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(log, 1);
    dup2(log, 2);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// The daemon on a free port with a virtual box, no channel-change pause, files in a private
// directory; its log goes to a file there, as a real deployment's goes to a file or journal.
class Daemon {
 public:
  // `extra` options go after the others (e.g. a connection cap of the benchmark's own).
  explicit Daemon(const std::string& boxOptions = "name=Box",
                  const std::vector<std::string>& extra = {})
      : port_(freePort()) {
    char pattern[] = "/tmp/orvane-server-bench-XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    dir_ = pattern;
    std::vector<std::string> args = {"--simulateddevice",    boxOptions,
                                     "--channelchangedelay", "0",
                                     "--directoryprefixmap", "|" + dir_ + "/",
                                     "--portnumber",         std::to_string(port_),
                                     "--recordingdirectory", dir_,
                                     "--discovery",          "off"};
    args.insert(args.end(), extra.begin(), extra.end());
    // ORVANE_BENCH_DAEMON_LOG names another place for the log (/dev/null: leave its cost out).
    const char* logPath = std::getenv("ORVANE_BENCH_DAEMON_LOG");
    pid_ = spawnDaemon(args, logPath ? logPath : dir_ + "/daemon.log");
    if (!waitForPort(port_)) std::fprintf(stderr, "the daemon does not listen on %d\n", port_);
  }
  ~Daemon() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& dir() const { return dir_; }

 private:
  int port_;
  pid_t pid_ = -1;
  std::string dir_;
};

inline size_t openDescriptors(pid_t pid) {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    ++count;
  return count;
}

// CPU time, in nanoseconds, that the daemon's main thread (the event loop, where every command
// is served) has used: /proc/<pid>/schedstat, exact rather than in 10 ms ticks, and without the
// virtual box's packet thread.
inline double mainThreadCpuNs(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/schedstat");
  double ns = -1;
  stat >> ns;
  return ns;
}

// Resident memory in KiB.
inline long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Accepts, reads one line, writes OK CR LF and closes: the least any such server must do, on one
// thread with poll(2).
class ReferenceServer {
 public:
  ReferenceServer() : port_(freePort()) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    const int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, SOMAXCONN);
    thread_ = std::thread([this] { serve(); });
  }
  ~ReferenceServer() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }
  int port() const { return port_; }
  // CPU time its serving thread has used, in nanoseconds.
  double cpuNs() const {
    clockid_t clock;
    timespec used{};
    if (pthread_getcpuclockid(const_cast<std::thread&>(thread_).native_handle(), &clock) != 0 ||
        clock_gettime(clock, &used) != 0)
      return -1;
    return static_cast<double>(used.tv_sec) * 1e9 + static_cast<double>(used.tv_nsec);
  }
  // Bytes it has read from its connections.
  size_t bytesRead() const { return bytesRead_.load(); }

 private:
  void serve() {
    // The open connections; a line end is looked for in each block as it comes, so that a peer
    // that never sends one costs only the reading of its bytes.
    std::set<int> open;
    std::vector<pollfd> watched;
    while (!stop_) {
      watched.assign(1, pollfd{listener_, POLLIN, 0});
      for (int connection : open) watched.push_back(pollfd{connection, POLLIN, 0});
      if (poll(watched.data(), watched.size(), 50) <= 0) continue;
      if (watched[0].revents & POLLIN) {
        int connection;
        while ((connection = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK)) >= 0)
          open.insert(connection);
      }
      for (size_t i = 1; i < watched.size(); ++i) {
        if (!watched[i].revents) continue;
        const int connection = watched[i].fd;
        char buffer[4096];
        const ssize_t n = read(connection, buffer, sizeof buffer);
        if (n < 0 && errno == EAGAIN) continue;
        if (n > 0) bytesRead_ += static_cast<size_t>(n);
        const bool lineEnd = n > 0 && (std::memchr(buffer, '\r', static_cast<size_t>(n)) ||
                                       std::memchr(buffer, '\n', static_cast<size_t>(n)));
        if (n <= 0 || lineEnd) {
          if (n > 0) send(connection, "OK\r\n", 4, MSG_NOSIGNAL);
          close(connection);
          open.erase(connection);
        }
      }
    }
    for (int connection : open) close(connection);
  }

  int port_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> bytesRead_{0};
  std::thread thread_;
};

// Connections that connect and then never send a byte, as a crowd of stale peers would.
class IdleConnections {
 public:
  IdleConnections(int port, int count) {
    for (int i = 0; i < count; ++i) {
      const int s = connectTo(port);
      if (s >= 0) descriptors_.push_back(s);
    }
  }
  ~IdleConnections() {
    for (int s : descriptors_) close(s);
  }
  size_t size() const { return descriptors_.size(); }

 private:
  std::vector<int> descriptors_;
};

// CPU time of every live thread of the process, in seconds: the first field of each
// /proc/<pid>/task/<tid>/schedstat is its time on a CPU in nanoseconds (threads that have ended
// are gone from the count, so read it while the threads that matter still run).
inline double processCpuSeconds(pid_t pid) {
  uint64_t nanoseconds = 0;
  std::error_code error;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream in(task.path() / "schedstat");
    uint64_t onCpu = 0;
    if (in >> onCpu) nanoseconds += onCpu;
  }
  return static_cast<double>(nanoseconds) * 1e-9;
}

// A line of /proc/<pid>/status in KiB ("VmHWM", "VmRSS"), or -1.
inline long statusKiB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, key.size() + 1, key + ":") == 0)
      return std::atol(line.c_str() + key.size() + 1);
  return -1;
}

// The daemon's executable with exactly the options given (nothing added), its standard output
// and error going to `logPath`. Killed with the benchmark (PR_SET_PDEATHSIG).
class DaemonProcess {
 public:
  DaemonProcess(const std::vector<std::string>& options, const std::string& logPath)
      : logPath_(logPath), pid_(spawnDaemon(options, logPath)) {}
  ~DaemonProcess() { stop(); }
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  pid_t pid() const { return pid_; }
  // SIGTERM, then waits; the exit status (128 + signal when killed), the same on every call.
  int stop() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return status_;
  }
  // Everything it has written so far.
  std::string log() const {
    std::ifstream in(logPath_);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  std::string logPath_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// A connection kept open for many commands, as the media server keeps it in version 3: each
// command is one write, each reply one line read up to CR LF.
class CommandConnection {
 public:
  explicit CommandConnection(int port) : fd_(connectTo(port)) {}
  ~CommandConnection() {
    if (fd_ >= 0) close(fd_);
  }
  CommandConnection(const CommandConnection&) = delete;
  CommandConnection& operator=(const CommandConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends `line` and returns the reply without its line end; "" when the connection failed or
  // no whole reply came within `seconds`.
  std::string command(const std::string& line, double seconds = 20) {
    if (fd_ < 0) return "";
    const std::string bytes = line + "\r\n";
    if (send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
      return "";
    const double end = now() + seconds;
    for (;;) {
      const size_t lineEnd = pending_.find("\r\n");
      if (lineEnd != std::string::npos) {
        std::string reply = pending_.substr(0, lineEnd);
        pending_.erase(0, lineEnd + 2);
        return reply;
      }
      const double left = end - now();
      pollfd watched{fd_, POLLIN, 0};
      if (left <= 0 || poll(&watched, 1, static_cast<int>(left * 1000) + 1) <= 0) return "";
      char buffer[4096];
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return "";
      pending_.append(buffer, static_cast<size_t>(n));
    }
  }
  // QUIT (no reply), then close.
  void quit() {
    if (fd_ < 0) return;
    send(fd_, "QUIT\r\n", 6, MSG_NOSIGNAL);
    close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  std::string pending_;
};

struct LoadResult {
  double commandsPerSecond = 0;
  double p50Ms = 0;
  double p99Ms = 0;
  long commands = 0;
  long failures = 0;  // connections that failed or replies that were not `expect`
};

inline double percentile(std::vector<double>& values, double fraction) {
  if (values.empty()) return 0;
  const size_t index = std::min(values.size() - 1, static_cast<size_t>(fraction * values.size()));
  std::nth_element(values.begin(), values.begin() + index, values.end());
  return values[index];
}

// `clients` threads, each one command per connection for `seconds`; latency from connect to the
// server's close. `check` judges a reply.
template <class Check>
LoadResult runLoad(int port, int clients, double seconds, const std::string& line, Check check) {
  std::vector<std::vector<double>> latencies(clients);
  std::vector<long> failures(clients, 0);
  std::vector<std::thread> threads;
  const double start = now();
  const double end = start + seconds;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      while (now() < end) {
        const double begin = now();
        const std::string reply = exchange(port, line);
        const double took = now() - begin;
        if (check(reply))
          latencies[c].push_back(took);
        else
          ++failures[c];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const double elapsed = now() - start;
  std::vector<double> all;
  LoadResult result;
  for (int c = 0; c < clients; ++c) {
    all.insert(all.end(), latencies[c].begin(), latencies[c].end());
    result.failures += failures[c];
  }
  result.commands = static_cast<long>(all.size());
  result.commandsPerSecond = static_cast<double>(all.size()) / elapsed;
  result.p50Ms = percentile(all, 0.50) * 1e3;
  result.p99Ms = percentile(all, 0.99) * 1e3;
  return result;
}

}  // namespace server_bench
