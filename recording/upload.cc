/*
 * Moves packets from a capture thread to a TCP server through a circular buffer addressed by
 * ever-growing logical offsets. write() advances end_, while one sender thread in run() connects,
 * opens the file, sends up to end_ and sleeps on an eventfd until more arrives. The mutex guards
 * the offsets and the outcome fields, and network calls and waits happen outside it. finish()
 * first stops new packets, then asks for the close, and sets the abort flag if its deadline
 * passes; only then does it join the thread. A lost connection moves sent_ back, so sent_ is not
 * monotonic, but bytesHandedOver() is.
 */
#include "recording/upload.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace recording {

namespace {

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;

// write() moves end_ in steps of this and capacity_ is a multiple of it, so no packet straddles
// the buffer's end. The sender ignores packet borders: sent_ may stop in the middle of one.
constexpr size_t kPacketSize = 188;
// Poll's time-out for a deadline: at least 0, rounded up to whole milliseconds; -1 for none.
int pollTimeout(TimePoint deadline) {
  if (deadline == TimePoint::max()) return -1;
  const auto left = deadline - SteadyClock::now();
  if (left <= SteadyClock::duration::zero()) return 0;
  // With 0.4 ms left this gives 1. Rounding down would give 0, and the callers would spin through
  // poll() until the deadline.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<int64_t>(ms, 1 << 30));
}

// One read takes the whole eventfd counter and resets it, however many wakes were added. The
// descriptor is non-blocking, so an empty counter does not hold the caller up.
void drain(int eventFd) {
  uint64_t count;
  [[maybe_unused]] ssize_t n = ::read(eventFd, &count, sizeof count);
}

}  // namespace

// One TCP connection to the upload port, used by the sender thread alone. Every wait also
// watches the upload's wake descriptor, so that an abort ends it at once.
class Upload::Connection {
 public:
  // Takes ownership of `fd`, but only borrows the wake descriptor and the abort flag, so the
  // Upload must outlive it.
  Connection(int fd, int wakeFd, const std::atomic<bool>& aborted)
      : fd_(fd), wakeFd_(wakeFd), aborted_(aborted) {}
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects to `endpoint` within `timeout`; nothing (and why in `failure`) when it cannot.
  static std::unique_ptr<Connection> open(const UploadEndpoint& endpoint, Duration timeout,
                                          int wakeFd, const std::atomic<bool>& aborted,
                                          std::string& failure) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // Numeric only: a name lookup could block in getaddrinfo, where neither `timeout` nor an abort
    // reaches.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(endpoint.port);
    const int lookup = getaddrinfo(endpoint.address.c_str(), port.c_str(), &hints, &found);
    if (lookup != 0) {
      failure = "not an address (" + std::string(gai_strerror(lookup)) + ")";
      return nullptr;
    }
    const int fd =
        socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      // errno is read before freeaddrinfo(), which might change it; the connect below keeps its
      // error for the same reason.
      failure = std::strerror(errno);
      freeaddrinfo(found);
      return nullptr;
    }
    // From here on the object owns the socket, so each early return below closes it.
    auto connection = std::make_unique<Connection>(fd, wakeFd, aborted);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // the lines go out at once
    int error = ::connect(fd, found->ai_addr, found->ai_addrlen) == 0 ? 0 : errno;
    freeaddrinfo(found);
    // A non-blocking connect usually ends here. Becoming writable only means that the attempt is
    // over; SO_ERROR then tells whether it worked (0) or why not.
    if (error == EINPROGRESS) {
      if (!connection->waitFor(POLLOUT, SteadyClock::now() + timeout, failure)) return nullptr;
      socklen_t length = sizeof error;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    }
    if (error != 0) {
      failure = std::strerror(error);
      return nullptr;
    }
    return connection;
  }

  // Writes all of `parts` (header and body) or fails; without a deadline it waits as long as
  // the server takes data at least once every `stallTimeout`.
  bool sendAll(iovec* parts, int count, TimePoint deadline, Duration stallTimeout,
               std::string& failure) {
    while (count > 0) {
      msghdr message{};
      message.msg_iov = parts;
      message.msg_iovlen = static_cast<size_t>(count);
      // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; otherwise SIGPIPE could end
      // the process.
      const ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          failure = std::strerror(errno);
          return false;
        }
        // Counted afresh at each wait, so a slow server that keeps taking bytes never runs into
        // it.
        const TimePoint stallEnd = SteadyClock::now() + stallTimeout;
        if (!waitFor(POLLOUT, std::min(deadline, stallEnd), failure)) {
          // Names the stall only when that was the nearer limit; a passed deadline stays "timed
          // out".
          if (failure == "timed out" && deadline > stallEnd)
            failure =
                "the server took nothing for " +
                std::to_string(std::chrono::ceil<std::chrono::seconds>(stallTimeout).count()) +
                " s";
          return false;
        }
        continue;
      }
      size_t done = static_cast<size_t>(n);
      // Steps past what was taken, changing the caller's array. With a 14-byte header and a
      // 1000-byte body, n = 114 uses up the header, leaves done = 100, and the next call sends the
      // body's last 900 bytes.
      while (count > 0 && done >= parts->iov_len) {
        done -= parts->iov_len;
        ++parts;
        --count;
      }
      if (count > 0) {
        parts->iov_base = static_cast<uint8_t*>(parts->iov_base) + done;
        parts->iov_len -= done;
      }
    }
    return true;
  }

  // The time left serves as the stall limit too, so the deadline alone decides and a failure reads
  // "timed out". The const_cast is needed because iovec has no const form; sendmsg only reads the
  // bytes.
  bool sendLine(const std::string& line, TimePoint deadline, std::string& failure) {
    iovec part{const_cast<char*>(line.data()), line.size()};
    return sendAll(&part, 1, deadline, deadline - SteadyClock::now(), failure);
  }

  // Reads one line (LF ends it, a CR before it is dropped) before `deadline`.
  bool readLine(std::string& line, TimePoint deadline, std::string& failure) {
    for (;;) {
      // Looks at the buffered bytes before the socket: one recv may have brought more than one
      // line, and the rest must serve the next call.
      const size_t lf = input_.find('\n');
      if (lf != std::string::npos) {
        line = input_.substr(0, lf);
        input_.erase(0, lf + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
      char block[512];
      const ssize_t n = ::recv(fd_, block, sizeof block, MSG_DONTWAIT);
      if (n > 0) {
        input_.append(block, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) {
        failure = "the server closed the connection";
        return false;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        failure = std::strerror(errno);
        return false;
      }
      if (!waitFor(POLLIN, deadline, failure)) {
        if (failure == "timed out") failure = "no answer from the server";
        return false;
      }
    }
  }

 private:
  // Waits until the socket is ready for `events`; false on the deadline ("timed out"), an abort
  // ("stopped") or a poll error.
  bool waitFor(short events, TimePoint deadline, std::string& failure) {
    for (;;) {
      // Checked on every turn, before poll(): drain() below may have swallowed the wake that
      // announced the abort, and finish() sets the flag before it wakes.
      if (aborted_.load()) {
        failure = "stopped";
        return false;
      }
      pollfd fds[2] = {{fd_, events, 0}, {wakeFd_, POLLIN, 0}};
      const int ready = ::poll(fds, 2, pollTimeout(deadline));
      if (ready < 0 && errno != EINTR) {
        failure = std::strerror(errno);
        return false;
      }
      // An undrained wake would make every later poll() return at once. Swallowing one meant for
      // new data or finish() loses nothing, since run() checks both again before it sleeps.
      if (fds[1].revents & POLLIN) drain(wakeFd_);
      if (fds[0].revents != 0) return true;  // errors and hang-ups show in the next call
      if (ready == 0 && SteadyClock::now() >= deadline) {
        failure = "timed out";
        return false;
      }
    }
  }

  const int fd_;
  const int wakeFd_;
  const std::atomic<bool>& aborted_;
  // Received bytes not yet returned as a line. They go away with the connection, so an old answer
  // is never taken for a reply on the next one.
  std::string input_;
};

// A queueBytes of 1000 gives 5 packets, 940 bytes; anything under 188 still gives one packet. A
// negative ringSize counts as a plain file. queue_ is sized from capacity_, so capacity_ must stay
// declared before it.
Upload::Upload(UploadEndpoint endpoint, std::string fileName, uint32_t uploadId, int64_t ringSize,
               size_t queueBytes, Timing timing, Reporter report)
    : endpoint_(std::move(endpoint)),
      fileName_(std::move(fileName)),
      uploadId_(uploadId),
      ringSize_(ringSize > 0 ? ringSize : 0),
      timing_(timing),
      reporter_(std::move(report)),
      capacity_(std::max<size_t>(queueBytes / kPacketSize, 1) * kPacketSize),
      // Not zeroed: the pages are touched only as far as the queue ever fills.
      queue_(new uint8_t[capacity_]),
      wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Upload::~Upload() {
  bool started;
  {
    // The lock is released before finish(), which takes the same mutex. An upload that was never
    // started skips finish(), which would otherwise start the sender.
    std::lock_guard<std::mutex> lock(mutex_);
    started = started_;
  }
  if (started) {
    [[maybe_unused]] platform::Status status = finish(timing_.destroyTimeout);
  }
  // Only after the join in finish(), because the sender polls this descriptor.
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void Upload::start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (started_) return;
  started_ = true;
  sender_ = std::thread([this] { run(); });
}

platform::Status Upload::open(Duration timeout) {
  start();
  std::unique_lock<std::mutex> lock(mutex_);
  // firstOutcome_ is set once and then kept, so a later open() returns the first attempt's result
  // even if the connection has changed since.
  outcomeChanged_.wait_for(lock, timeout, [this] { return firstOutcome_ != Outcome::kNone; });
  switch (firstOutcome_) {
    case Outcome::kOpened:
      return platform::Status::success();
    case Outcome::kFailed:
      return platform::Status::failure(firstFailure_);
    case Outcome::kNone:
      break;
  }
  return platform::Status::failure(describe() + ": no answer to WRITEOPEN in time");
}

bool Upload::write(std::span<const uint8_t> packets) {
  // Rounds down: a tail shorter than a packet is neither queued nor counted as lost.
  const size_t count = packets.size() / kPacketSize;
  std::string line;
  size_t take = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (accepting_) {
      // Only unsent bytes take up room; those already sent may be overwritten. With capacity 940
      // and 400 bytes unsent, 540 / 188 leaves room for 2 packets.
      const size_t room = (capacity_ - static_cast<size_t>(end_ - sent_)) / kPacketSize;
      take = std::min(count, room);
      const size_t bytes = take * kPacketSize;
      const size_t at = static_cast<size_t>(end_ % static_cast<int64_t>(capacity_));
      // Splits the copy at the buffer's end. With capacity 940, end_ at 752 and two packets to
      // store, 188 bytes go to position 752 and the other 188 to position 0.
      const size_t first = std::min(bytes, capacity_ - at);
      std::memcpy(queue_.get() + at, packets.data(), first);
      std::memcpy(queue_.get(), packets.data() + first, bytes - first);
      end_ += static_cast<int64_t>(bytes);
      // Gives up the oldest bytes just overwritten: end_ = 1128 with capacity 940 makes retained_
      // at least 188. It cannot pass sent_, because `room` was measured from there.
      retained_ = std::max(retained_, end_ - static_cast<int64_t>(capacity_));
    }
    const size_t lost = count - take;
    if (lost > 0) {
      lostPackets_.fetch_add(lost, std::memory_order_relaxed);
      // Losses after finish() are counted but bring no line, since they are expected then.
      if (!losing_ && accepting_)
        line = describe() + ": the upload queue is full; packets are being lost";
      losing_ = losing_ || accepting_;
      lostInEpisode_ += lost;
    } else if (losing_ && count > 0 && static_cast<size_t>(end_ - sent_) <= capacity_ / 2) {
      // Over only once the queue has drained to half: a server that reads a little now and then
      // makes one episode, not a line every batch.
      line = describe() + ": the upload queue takes packets again; " +
             std::to_string(lostInEpisode_) + " packets were lost";
      losing_ = false;
      lostInEpisode_ = 0;
    }
  }
  if (!line.empty()) report(line);
  // Spares the system call while the sender is busy. end_ was updated before sleeping_ is read,
  // and run() does the reverse, so one of the two sides notices the other.
  if (take > 0 && sleeping_.load()) wake();
  return take == count;
}

platform::Status Upload::finish(Duration timeout) {
  const TimePoint deadline = SteadyClock::now() + timeout;
  start();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Must come before finishing_ is set: once the sender sees that flag, end_ no longer grows and
    // sent_ == end_ really means everything.
    accepting_ = false;
  }
  finishing_.store(true);
  wake();
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!outcomeChanged_.wait_until(lock, deadline, [this] { return finished_; })) {
      // The flag comes before the wake, so that a sender roused by it finds the abort.
      aborted_.store(true);
      lock.unlock();
      wake();
    }
  }
  if (sender_.joinable()) sender_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  // Judged after the join, not by the time-out: a sender that got its CLOSE acknowledged just as
  // the deadline passed still counts as success.
  if (finishFailure_.empty()) return platform::Status::success();
  return platform::Status::failure(finishFailure_);
}

void Upload::run() {
  pthread_setname_np(pthread_self(), "upload");  // for top -H and the benchmark
  std::unique_ptr<Connection> connection;
  bool everOpened = false;
  while (!aborted_.load()) {
    if (!connection) {
      std::string failure;
      if (!connectAndOpen(connection, failure)) {
        if (aborted_.load()) break;
        connectionFailed(failure);
        // sleeping_ is false here, so write() does not cut the pause short; the wake from finish()
        // does, which brings an immediate further attempt.
        if (!sleepUntil(SteadyClock::now() + timing_.retryInterval)) break;
        continue;
      }
      // Has to run before anything is sent, as it may move sent_ back. On the first opening
      // nothing has been sent yet, so there is nothing to correct.
      if (everOpened) resumeAfterReconnect(*connection);
      bool reopened;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        reopened = failing_;
        failing_ = false;
        // A failed first attempt is not overwritten by a later success.
        if (firstOutcome_ == Outcome::kNone) firstOutcome_ = Outcome::kOpened;
      }
      outcomeChanged_.notify_all();
      if (reopened) report(describe() + ": the file is open again");
      everOpened = true;
    }
    if (!connection) continue;
    std::string lost;
    if (!sendQueued(*connection, lost)) {
      connection.reset();
      open_.store(false);
      if (aborted_.load()) break;
      connectionFailed("the connection was lost (" + lost + ")");
      continue;  // at once: a new connection usually comes up straight away
    }
    // Everything queued went out.
    if (finishing_.load()) {
      std::string failure;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // A batch may have been queued between sendQueued()'s last look and finish() closing the
        // queue; another turn sends it before the CLOSE.
        if (sent_ != end_) continue;  // queued before finish() closed the queue
      }
      if (closeFile(*connection, failure)) {
        std::lock_guard<std::mutex> lock(mutex_);
        finished_ = true;
        break;
      }
      connection.reset();
      open_.store(false);
      if (aborted_.load()) break;
      connectionFailed(failure);
      continue;
    }
    // Set before the queue is checked. The other way round, a batch queued between check and store
    // would see no sleeper and wake nobody, and the sender would sleep on with data waiting.
    sleeping_.store(true);
    bool idle;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      idle = sent_ == end_ && !finishing_.load();
    }
    if (idle) sleepUntil(TimePoint::max());
    sleeping_.store(false);
  }
  open_.store(false);
  std::lock_guard<std::mutex> lock(mutex_);
  // Still false only after an abort, since an acknowledged CLOSE sets it before leaving the loop.
  if (!finished_) {
    finishFailure_ = describe() + ": gave up before the server acknowledged the CLOSE; " +
                     std::to_string(end_ - sent_) + " bytes were not sent";
    // Lets a caller still waiting in open() return with a reason when the upload was aborted
    // before any outcome.
    if (firstOutcome_ == Outcome::kNone) {
      firstOutcome_ = Outcome::kFailed;
      firstFailure_ = finishFailure_;
    }
  }
  finished_ = true;
  outcomeChanged_.notify_all();
}

bool Upload::connectAndOpen(std::unique_ptr<Connection>& connection, std::string& failure) {
  auto fresh = Connection::open(endpoint_, timing_.connectTimeout, wakeFd_, aborted_, failure);
  if (!fresh) {
    failure = "cannot connect: " + failure;
    return false;
  }
  // One deadline for both the request and its answer.
  const TimePoint deadline = SteadyClock::now() + timing_.replyTimeout;
  std::string reply;
  if (!fresh->sendLine("WRITEOPEN " + fileName_ + " " + std::to_string(uploadId_) + "\n", deadline,
                       failure) ||
      !fresh->readLine(reply, deadline, failure)) {
    failure = "WRITEOPEN failed: " + failure;
    return false;
  }
  if (reply != "OK") {
    failure = reply == "NON_MEDIA" ? "the server refused the file (NON_MEDIA)"
                                   : "unexpected answer to WRITEOPEN: " + reply.substr(0, 200);
    return false;
  }
  // Handed over only after OK; on any earlier return `fresh` closes the socket, so run() never
  // holds a connection without an open file.
  connection = std::move(fresh);
  open_.store(true);
  return true;
}

void Upload::resumeAfterReconnect(Connection& connection) {
  // The lost connection may have taken bytes that never reached the file: the server's length
  // says where a plain file (or a ring not yet round once) really ends.
  std::string reply, failure;
  const TimePoint deadline = SteadyClock::now() + timing_.replyTimeout;
  // Stays -1 when SIZE fails or its answer does not start with a number of at least 0; the resume
  // point then comes from the queue alone.
  int64_t length = -1;
  if (connection.sendLine("SIZE\n", deadline, failure) &&
      connection.readLine(reply, deadline, failure)) {
    char* end = nullptr;
    const long long value = std::strtoll(reply.c_str(), &end, 10);
    if (end != reply.c_str() && value >= 0) length = value;
  }
  std::string line;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    int64_t resume;
    // For a ring of 1000 bytes with sent_ at 2500, the other branch goes back to 1500 and rewrites
    // each place once. Sending bytes twice does no harm, because each WRITE names its offset.
    if (length >= 0 && (ringSize_ == 0 || sent_ < ringSize_)) {
      // With 1000 bytes sent and a length of 700, the last 300 go again. A longer file, say 5000,
      // must not push sent_ past bytes that were never sent.
      resume = std::min(length, sent_);
    } else {
      // A ring that has come round: its length says nothing, so the bytes still retained go
      // again, to the places they went before (one ring's worth at most).
      resume = ringSize_ > 0 ? sent_ - std::min<int64_t>(sent_, ringSize_) : retained_;
    }
    // With resume at 700 and retained_ at 900, 200 bytes have been overwritten in the queue, so
    // sending goes on at 900 and leaves a gap.
    if (resume < retained_) {
      line = describe() + ": " + std::to_string(retained_ - resume) +
             " bytes the server lost with the connection are gone from the queue";
      resume = retained_;
    }
    sent_ = std::max(resume, retained_);
  }
  if (!line.empty()) report(line);
}

bool Upload::sendQueued(Connection& connection, std::string& failure) {
  for (;;) {
    int64_t offset;
    size_t length, at;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (sent_ == end_) return true;
      offset = sent_;
      at = static_cast<size_t>(offset % static_cast<int64_t>(capacity_));
      // A run ends at the queued data, the buffer's end or the WRITE limit, whichever comes first;
      // the loop sends the rest as further WRITEs.
      length =
          std::min<size_t>({static_cast<size_t>(end_ - sent_), capacity_ - at, kMaxWriteBytes});
    }
    int64_t position = offset;
    if (ringSize_ > 0) {
      // The file's ring and the memory buffer wrap independently. With a ring of 1000, offset 900
      // and 300 bytes waiting, this WRITE carries 100 bytes at 900 and the next starts at 0.
      position = offset % ringSize_;
      length = static_cast<size_t>(
          std::min<int64_t>(static_cast<int64_t>(length), ringSize_ - position));
    }
    // The header and its body in one call: never a header without all of its bytes behind it.
    const std::string header =
        "WRITE " + std::to_string(position) + " " + std::to_string(length) + "\r\n";
    // The body is sent straight from the queue without the lock. write() cannot overwrite it, as
    // it counts room from sent_, which moves only after the send.
    iovec parts[2] = {{const_cast<char*>(header.data()), header.size()},
                      {queue_.get() + at, length}};
    const TimePoint deadline = TimePoint::max();  // an abort ends a long wait
    if (!connection.sendAll(parts, 2, deadline, timing_.stallTimeout, failure)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    // Reached only when the whole WRITE went out; after a failure sent_ still points at its start.
    // Only the sender thread changes sent_, so `offset` is still current.
    sent_ = offset + static_cast<int64_t>(length);
    // After a reconnect sent_ may be lower than before; the published count then waits until
    // sending passes its old peak.
    if (sent_ > handedOver_.load(std::memory_order_relaxed))
      handedOver_.store(sent_, std::memory_order_relaxed);
  }
}

bool Upload::closeFile(Connection& connection, std::string& failure) {
  const TimePoint deadline = SteadyClock::now() + timing_.replyTimeout;
  std::string reply;
  if (!connection.sendLine("CLOSE\n", deadline, failure) ||
      !connection.readLine(reply, deadline, failure)) {
    failure = "the connection was lost at CLOSE (" + failure + ")";
    return false;
  }
  if (reply != "OK") {
    failure = "unexpected answer to CLOSE: " + reply.substr(0, 200);
    return false;
  }
  // The OK settles the result. QUIT is a courtesy, so its failure is ignored and does not cause a
  // reconnect.
  open_.store(false);
  std::string ignored;
  [[maybe_unused]] bool said = connection.sendLine("QUIT\n", deadline, ignored);
  return true;
}

void Upload::connectionFailed(const std::string& failure) {
  bool first;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // run() clears failing_ when the file opens, so a server that stays away brings one line, not
    // one per attempt.
    first = !failing_;
    failing_ = true;
    if (firstOutcome_ == Outcome::kNone) {
      firstOutcome_ = Outcome::kFailed;
      firstFailure_ = describe() + ": " + failure;
    }
  }
  outcomeChanged_.notify_all();
  if (first) {
    const auto every = std::chrono::duration<double>(timing_.retryInterval).count();
    char interval[32];
    // %g prints 2 and 0.5, where std::to_string would print 2.000000 and 0.500000.
    std::snprintf(interval, sizeof interval, "%g", every);
    report(describe() + ": " + failure + "; trying again every " + interval + " s");
  }
}

bool Upload::sleepUntil(TimePoint until) {
  while (!aborted_.load()) {
    pollfd fd{wakeFd_, POLLIN, 0};
    const int ready = ::poll(&fd, 1, pollTimeout(until));
    // A wake ends the sleep before `until`, and true does not say which it was; callers check
    // their own condition again. A poll() interrupted by a signal goes round the loop.
    if (ready > 0) {
      drain(wakeFd_);
      return !aborted_.load();
    }
    if (ready == 0) return true;
  }
  return false;
}

// The eventfd stays readable until drained, so a wake sent just before the sender enters poll() is
// not missed.
void Upload::wake() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void Upload::report(const std::string& line) const {
  if (reporter_) {
    reporter_(line);
    return;
  }
  // Joined first so that the line and its end go out in one write and other output does not fall
  // between them.
  const std::string whole = line + "\n";
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, whole.data(), whole.size());
}

// Brackets keep an IPv6 address apart from the port, as in [::1]:7818. It reads const members
// only, so it may be called with or without the mutex held.
std::string Upload::describe() const {
  const bool v6 = endpoint_.address.find(':') != std::string::npos;
  return "Upload of " + fileName_ + " to " + (v6 ? "[" : "") + endpoint_.address + (v6 ? "]" : "") +
         ":" + std::to_string(endpoint_.port);
}

}  // namespace recording
