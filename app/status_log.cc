// The caught outputs and their last lines.
#include "app/status_log.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <system_error>

namespace app {

namespace {

// Room in each pipe for bursts while the real output is slow (best effort: the system may
// allow less).
constexpr int kPipeBytes = 1 << 20;

// Setting -1 makes a second call on the same descriptor do nothing.
void closeIfOpen(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// Everything that can be prepared is made before descriptors 1 and 2 are switched, so a failure up
// to there leaves the daemon's output as it was.
platform::Result<std::unique_ptr<StatusLog>> StatusLog::start() {
  std::unique_ptr<StatusLog> log(new StatusLog);
  int writeEnds[2] = {-1, -1};
  const auto fail = [&](const char* what) {
    // The message is built first because closing descriptors may change errno.
    const std::string message = std::string(what) + ": " + std::strerror(errno);
    for (Output& output : log->outputs_) {
      closeIfOpen(output.original);
      closeIfOpen(output.read);
    }
    for (int& fd : writeEnds) closeIfOpen(fd);
    return platform::Status::failure(message);
  };
  for (int i = 0; i < 2; ++i) {
    Output& output = log->outputs_[i];
    output.target = i + 1;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return fail("Cannot make a pipe for the log");
    output.read = ends[0];
    writeEnds[i] = ends[1];
    (void)::fcntl(ends[1], F_SETPIPE_SZ, kPipeBytes);
    // The lowest number allowed is 3, so the copy cannot land on a standard descriptor that
    // happens to be closed.
    output.original = ::fcntl(output.target, F_DUPFD_CLOEXEC, 3);
    if (output.original < 0) return fail("Cannot keep the daemon's output");
  }
  // Text buffered so far goes to the real output before the switch.
  std::fflush(nullptr);
  for (int i = 0; i < 2; ++i) {
    if (::dup2(writeEnds[i], log->outputs_[i].target) < 0) {
      const int error = errno;
      // Puts back the outputs already switched: if the second fails, descriptor 1 is restored.
      // errno is saved around this for the message.
      for (int j = 0; j < i; ++j) ::dup2(log->outputs_[j].original, log->outputs_[j].target);
      errno = error;
      return fail("Cannot catch the daemon's output");
    }
  }
  // Descriptors 1 and 2 now hold the write ends; a further copy left open here would keep the
  // thread from seeing the end, and the destructor's join would wait forever.
  for (int& fd : writeEnds) closeIfOpen(fd);
  try {
    log->thread_ = std::thread([raw = log.get()] { raw->pass(); });
  } catch (const std::system_error&) {
    for (const Output& output : log->outputs_) ::dup2(output.original, output.target);
    // `fail` takes its reason from errno, which a thrown exception need not set.
    errno = EAGAIN;
    return fail("Cannot start the log's thread");
  }
  return log;
}

StatusLog::~StatusLog() {
  std::fflush(nullptr);
  // Each pipe's last write end goes with the descriptor put back: the thread then reads what is
  // left and sees the end.
  for (const Output& output : outputs_) ::dup2(output.original, output.target);
  // Joined before the closes below, as the thread uses both descriptors until it ends.
  if (thread_.joinable()) thread_.join();
  for (Output& output : outputs_) {
    closeIfOpen(output.original);
    closeIfOpen(output.read);
  }
}

std::vector<std::string> StatusLog::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::vector<std::string>(lines_.begin(), lines_.end());
}

// Runs on the log's thread until both pipes have ended, passing each chunk on before keeping its
// lines.
void StatusLog::pass() {
  char buffer[16384];
  pollfd fds[2] = {{outputs_[0].read, POLLIN, 0}, {outputs_[1].read, POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {  // every write end is gone
        // poll skips negative descriptors, so the other pipe can go on alone.
        fds[i].fd = -1;
        --open;
        continue;
      }
      writeAll(outputs_[i].original, buffer, static_cast<size_t>(got));
      keep(outputs_[i], buffer, static_cast<size_t>(got));
    }
  }
}

void StatusLog::writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t wrote = ::write(fd, data, size);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      // A real output in non-blocking mode may be full for now: wait for room and retry the rest.
      if (errno == EAGAIN) {
        pollfd writable{fd, POLLOUT, 0};
        (void)::poll(&writable, 1, -1);
        continue;
      }
      return;  // the real output is gone: the lines are still kept
    }
    data += wrote;
    size -= static_cast<size_t>(wrote);
  }
}

// Text without a line end waits in `partial` for the next chunk: "ab" then "c\nd" keeps "abc" and
// leaves "d". The lock is taken only for complete lines, as `lines_` is what other threads read.
void StatusLog::keep(Output& output, const char* data, size_t size) {
  std::vector<std::string> complete;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      complete.push_back(std::move(output.partial));
      output.partial.clear();
    } else {
      output.partial += data[i];
      // A line reaching kLongestLine is cut there, which bounds the memory that output without
      // line ends can take.
      if (output.partial.size() >= kLongestLine) {
        complete.push_back(std::move(output.partial));
        output.partial.clear();
      }
    }
  }
  if (complete.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  for (std::string& line : complete) {
    if (lines_.size() == kLinesKept) lines_.pop_front();
    lines_.push_back(std::move(line));
  }
}

}  // namespace app
