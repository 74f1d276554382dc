/*
 * Starts child processes with their output redirected to scratch files, follows them to their end,
 * and talks to them over loopback TCP. Process keeps no pipe: out(), err() and waitForOutput()
 * read the files afresh on each call. Only running() reaps the child and records its status, so
 * wait(), signal() and the destructor go through it first. runDaemon and ListeningDaemon build
 * command lines on top of Process, and the timeouts are counted on the steady clock.
 */
#include "tests/support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace testing_support {
namespace {

double monotonicSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The process id keeps test processes running at once apart, and the counter keeps names within
// one process apart: the third call, with "proc" in process 412, ends in proc-412-2. Nothing is
// created here.
std::string uniqueName(const std::string& stem) {
  static std::atomic<int> counter{0};
  std::ostringstream name;
  name << ORVANE_BINARY_DIR << "/test-scratch/" << stem << "-" << getpid() << "-" << counter++;
  return name.str();
}

}  // namespace

std::string daemonPath() { return ORVANE_EXECUTABLE; }

Process::Process(std::vector<std::string> argv) {
  std::filesystem::create_directories(std::string(ORVANE_BINARY_DIR) + "/test-scratch");
  std::string base = uniqueName("proc");
  outPath_ = base + ".out";
  errPath_ = base + ".err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  // A daemon under test answers no search for encoders and serves no status page unless its
  // test asks (with a port of its own): the well-known ports would collide between tests run at
  // once, and a media server on the network would find the test.
  if (!argv.empty() && argv[0] == daemonPath())
    argv.insert(argv.begin() + 1, {"--discovery", "off", "--statusport", "0"});
  // These pointers lead into argv's own strings, so argv must not change from here until the
  // spawn; the options above have to be inserted first.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // The child inherits this process's environment as it stands now. After a failed spawn pid_ is
  // -1, so running() is false and wait() returns -1 at once.
  if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

Process::~Process() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    // Collects the killed child, so that no zombie stays behind.
    wait(10);
  }
  std::remove(outPath_.c_str());
  std::remove(errPath_.c_str());
}

bool Process::running() {
  // Once the status is recorded the child has been reaped and its pid may belong to another
  // process, so waitpid must not be called again.
  if (pid_ <= 0 || status_ != -1) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // A child killed by SIGKILL (9) gives 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return r == 0;
}

int Process::wait(double timeoutSeconds) {
  const double deadline = monotonicSeconds() + timeoutSeconds;
  const bool terminating = lastSignal_ == SIGTERM || lastSignal_ == SIGINT || lastSignal_ == SIGHUP;
  double resendAt = monotonicSeconds() + 5;
  while (running()) {
    const double now = monotonicSeconds();
    // Checked after running(), so a child that has ended gives its status even past the deadline.
    // On -1 the child is left running.
    if (now > deadline) return -1;
    if (terminating && now > resendAt) {
      ::kill(pid_, lastSignal_);
      resendAt = now + 5;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

void Process::signal(int sig) {
  // Keeps kill() from a pid of -1, which would signal every process this user may signal, and from
  // the pid of a child already reaped.
  if (!running()) return;
  lastSignal_ = sig;
  ::kill(pid_, sig);
}

std::string Process::out() const { return readFile(outPath_); }
std::string Process::err() const { return readFile(errPath_); }

bool Process::waitForOutput(const std::string& text, double timeoutSeconds) {
  double deadline = monotonicSeconds() + timeoutSeconds;
  while (out().find(text) == std::string::npos) {
    if (monotonicSeconds() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

RunResult runDaemon(const std::vector<std::string>& args, double timeoutSeconds) {
  std::vector<std::string> argv{daemonPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  Process p(argv);
  int status = p.wait(timeoutSeconds);
  // The status stays -1 in the result, not the 137 of the kill, so the caller can tell a timeout.
  // The second wait lets the child end before its output is read.
  if (status == -1) {
    p.signal(SIGKILL);
    p.wait(5);
  }
  return {status, p.out(), p.err()};
}

int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then reads the choice back.
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

int connectTo(int port, double receiveTimeoutSeconds) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (receiveTimeoutSeconds > 0) {
    timeval timeout{};
    timeout.tv_sec = static_cast<time_t>(receiveTimeoutSeconds);
    // The fraction goes into microseconds: 1.5 s becomes tv_sec 1 and tv_usec 500000.
    timeout.tv_usec = static_cast<suseconds_t>((receiveTimeoutSeconds - timeout.tv_sec) * 1e6);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  return fd;
}

bool waitForPort(int port, double timeoutSeconds) {
  double deadline = monotonicSeconds() + timeoutSeconds;
  while (monotonicSeconds() < deadline) {
    // Each try that succeeds is a real connection, which the peer sees open and close without a
    // byte.
    int fd = connectTo(port);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string tcpExchange(int port, const std::string& bytes, double timeoutSeconds) {
  int fd = connectTo(port);
  if (fd < 0) return "";
  // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would end
  // the test process.
  if (!bytes.empty()) (void)!send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string reply;
  double deadline = monotonicSeconds() + timeoutSeconds;
  char buf[4096];
  while (monotonicSeconds() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Short polls let the loop look at the deadline while the peer is silent. At the deadline,
    // whatever has arrived is returned.
    if (poll(&p, 1, 50) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return reply;
}

TempDir::TempDir() {
  path_ = uniqueName("dir");
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal here instead of throwing out of a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
}

ListeningDaemon::ListeningDaemon(const std::vector<std::string>& args,
                                 const std::string& executable)
    : port(freePort()) {
  std::vector<std::string> argv{executable, "--portnumber", std::to_string(port),
                                "--channelchangedelay", "0"};
  // The caller's arguments come last, after the port and delay, and Process puts its own options
  // ahead of them all when the executable is daemonPath().
  argv.insert(argv.end(), args.begin(), args.end());
  process = std::make_unique<Process>(argv);
}

bool ListeningDaemon::listening() { return process->waitForOutput(kStartUpLine, 15); }

std::string ListeningDaemon::send(const std::string& line) {
  std::string reply = tcpExchange(port, line + "\r\n");
  // Only one final CRLF is cut; line ends inside the reply stay.
  if (reply.size() >= 2 && reply.compare(reply.size() - 2, 2, "\r\n") == 0)
    reply.resize(reply.size() - 2);
  return reply;
}

long long ListeningDaemon::size() {
  const std::string reply = send("GET_SIZE");
  // atoll stops at the first character that is no digit, so "123 456" gives 123.
  return reply.empty() || !std::isdigit(static_cast<unsigned char>(reply[0]))
             ? -1
             : std::atoll(reply.c_str());
}

}  // namespace testing_support
