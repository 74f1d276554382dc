#include "tuner/external_changer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "tuner/output_log.h"

extern char** environ;

namespace tuner {

namespace {

// Reads per loop callback: a flood is read in bounded bites, so that the loop goes on serving.
constexpr int kReadsPerCallback = 16;
// Reads once the program has ended: a background child of its own may go on writing.
constexpr int kFinalReads = 64;
constexpr size_t kReadSize = 64 * 1024;
constexpr auto kExitPoll = std::chrono::milliseconds(50);

int64_t millisecondsOf(loop::Duration duration) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

}  // namespace

std::string ChangerOutcome::reason(loop::Duration timeout) const {
  switch (kind) {
    case Kind::kExited:
      return "exit status " + std::to_string(code);
    case Kind::kKilled:
      return "killed by signal " + std::to_string(code);
    case Kind::kTimedOut:
      return "timed out after " + std::to_string(millisecondsOf(timeout)) + " ms: killed";
    case Kind::kLost:
      return "its end was lost (reaped elsewhere)";
    case Kind::kNotStarted:
      break;
  }
  return std::string("could not start: ") + std::strerror(code);
}

namespace {

// A SIGCHLD ignored (as a parent may leave it across exec) or SA_NOCLDWAIT would have the kernel
// reap the program itself, and its exit status would be lost: back to the default, which
// leaves a child for waitpid.
void reapOwnChildren() {
  struct sigaction current {};
  if (::sigaction(SIGCHLD, nullptr, &current) != 0) return;
  if (current.sa_handler != SIG_IGN && (current.sa_flags & SA_NOCLDWAIT) == 0) return;
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  ::sigaction(SIGCHLD, &standard, nullptr);
}

}  // namespace

struct ExternalChanger::Child {
  ~Child() {
    closeOutput();
    if (pidfd >= 0) ::close(pidfd);
  }
  void closeOutput() {
    if (out >= 0) ::close(out);
    out = -1;
  }

  // Starts `argv` with the output into a fresh pipe; 0, or the errno of the failure.
  int spawn(const std::vector<std::string>& argv) {
    reapOwnChildren();
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return errno;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34)
    // Nothing of the daemon's (its sockets, the boxes) reaches the program.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A group of its own, to be killed whole; no signal blocked, and the ones the daemon
    // ignores (SIGPIPE) back at their defaults, as the program would have them from a shell.
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t none, every;
    sigemptyset(&none);
    sigfillset(&every);
    sigdelset(&every, SIGKILL);
    sigdelset(&every, SIGSTOP);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &every);
    posix_spawnattr_setflags(
        &attributes,
        static_cast<short>(POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const int error = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (error != 0) {
      ::close(pipeFds[0]);
      pid = -1;
      return error;
    }
    out = pipeFds[0];
    ::fcntl(out, F_SETFL, ::fcntl(out, F_GETFL) | O_NONBLOCK);
    // The child is not reaped before this, so the id cannot have gone to another process.
    pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    return 0;
  }

  // Reads what the pipe holds now, at most `reads` times; true at its end (or when it cannot be
  // read), which the caller closes.
  bool drain(int reads) {
    char buffer[kReadSize];
    while (out >= 0 && reads-- > 0) {
      const ssize_t got = ::read(out, buffer, sizeof buffer);
      if (got > 0) {
        output->add(std::string_view(buffer, static_cast<size_t>(got)));
      } else if (got < 0 && errno == EINTR) {
        ++reads;
      } else {
        return !(got < 0 && errno == EAGAIN);
      }
    }
    return false;
  }

  // Waits for this child only (never another of the daemon's); true once it is reaped.
  bool reap(bool block) {
    if (reaped) return true;
    int status = 0;
    pid_t got;
    do {
      got = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == 0) return false;
    reaped = true;
    if (got < 0) {
      outcome = {ChangerOutcome::Kind::kLost, 0};  // reaped elsewhere: nothing known
    } else if (WIFEXITED(status)) {
      outcome = {ChangerOutcome::Kind::kExited, WEXITSTATUS(status)};
    } else {
      outcome = {ChangerOutcome::Kind::kKilled, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
    }
    if (timedOut) outcome.kind = ChangerOutcome::Kind::kTimedOut;
    return true;
  }

  // Kills the whole group (the program and whatever it started) and reaps the program.
  void kill() {
    if (reaped) return;
    timedOut = true;
    ::kill(-pid, SIGKILL);
    reap(true);  // bounded: SIGKILL cannot be caught
  }

  pid_t pid = -1;
  int out = -1;    // the pipe's read end, non-blocking; -1 once closed
  int pidfd = -1;  // -1 where the kernel has none
  bool timedOut = false;
  bool reaped = false;
  ChangerOutcome outcome;
  std::unique_ptr<OutputLog> output;
};

ExternalChanger::ExternalChanger(loop::EventLoop& loop) : loop_(loop) {}

ExternalChanger::~ExternalChanger() { cancel(); }

void ExternalChanger::start(const std::vector<std::string>& argv, loop::Duration timeout,
                            std::string prefix, LogLine log, Done done) {
  cancel();
  auto child = std::make_unique<Child>();
  child->output = std::make_unique<OutputLog>(std::move(prefix), std::move(log));
  if (const int error = child->spawn(argv); error != 0) {
    done(ChangerOutcome{ChangerOutcome::Kind::kNotStarted, error});
    return;
  }
  child_ = std::move(child);
  done_ = std::move(done);
  output_ = loop_.watch(child_->out, loop::kReadable, [this](unsigned) {
    if (!child_->drain(kReadsPerCallback)) return;
    output_.cancel();  // its end: watched no more, then closed
    child_->closeOutput();
  });
  if (child_->pidfd >= 0) {
    exit_ = loop_.watch(child_->pidfd, loop::kReadable, [this](unsigned) { ended(); });
  } else {
    poll_ = loop_.every(kExitPoll, [this] { ended(); });
  }
  timeout_ = loop_.after(timeout, [this] {
    // Killed at once: a program that overstays is not asked twice. Its end comes as any end.
    child_->timedOut = true;
    ::kill(-child_->pid, SIGKILL);
  });
}

void ExternalChanger::ended() {
  if (!child_->reap(false)) return;  // not yet (a poll, or a spurious wake-up)
  output_.cancel();
  exit_.cancel();
  poll_.cancel();
  timeout_.cancel();
  child_->drain(kFinalReads);
  child_->output->finish();
  const ChangerOutcome outcome = child_->outcome;
  child_.reset();
  const Done done = std::exchange(done_, nullptr);
  done(outcome);
}

void ExternalChanger::cancel() {
  if (!child_) return;
  output_.cancel();
  exit_.cancel();
  poll_.cancel();
  timeout_.cancel();
  child_->kill();
  child_.reset();
  done_ = nullptr;
}

ChangerOutcome ExternalChanger::run(const std::vector<std::string>& argv, loop::Duration timeout,
                                    const std::string& prefix, const LogLine& log) {
  Child child;
  child.output = std::make_unique<OutputLog>(prefix, log);
  if (const int error = child.spawn(argv); error != 0)
    return ChangerOutcome{ChangerOutcome::Kind::kNotStarted, error};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!child.reap(false)) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= loop::Duration::zero()) {
      child.kill();
      break;
    }
    pollfd fds[2];
    nfds_t count = 0;
    if (child.out >= 0) fds[count++] = {child.out, POLLIN, 0};
    if (child.pidfd >= 0) fds[count++] = {child.pidfd, POLLIN, 0};
    int64_t waitMs = millisecondsOf(left) + 1;
    if (child.pidfd < 0 && waitMs > kExitPoll.count()) waitMs = kExitPoll.count();
    if (::poll(fds, count, static_cast<int>(waitMs)) > 0 && child.out >= 0 && fds[0].revents != 0 &&
        child.drain(kReadsPerCallback))
      child.closeOutput();
  }
  child.drain(kFinalReads);
  child.output->finish();
  return child.outcome;
}

}  // namespace tuner
