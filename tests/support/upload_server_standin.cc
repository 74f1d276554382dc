/*
 * Serves an in-memory upload protocol over loopback TCP on a thread of its own, with faults that a
 * test can switch on. serve() polls the wake pipe, the listener and the connections, and passes
 * received bytes to consume(), which separates command lines from WRITE bodies and gives each line
 * to serveLine(). Grants, files, events and fault settings are shared with the test's threads
 * under mutex_, while the connection list belongs to serve() alone. The mutex is free during the
 * poll and held while a round is handled; changed_ is notified after each round.
 */
#include "tests/support/upload_server_standin.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>
#include <stdexcept>

namespace testing_support {

namespace {

using Clock = std::chrono::steady_clock;

// A decimal number of at most 18 digits, nothing else.
bool parseNumber(const std::string& text, uint64_t& value) {
  // Eighteen digits keep the value below 10^18, so neither the arithmetic here nor the sum of a
  // WRITE's offset and length can overflow 64 bits.
  if (text.empty() || text.size() > 18) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

}  // namespace

// What has to survive between two reads of one connection, since a line or a body may arrive in
// pieces. bodyOffset is where the next body byte goes. The descriptor is not closed by this type;
// serve() does that.
struct UploadServerStandIn::Connection {
  int fd = -1;
  std::string line;     // the line being read
  bool inBody = false;  // reading the bytes of a WRITE
  uint64_t bodyLeft = 0;
  uint64_t bodyOffset = 0;
  Clock::time_point lastByte{};
  bool hasFile = false;
  std::string path;  // the file opened by WRITEOPEN
};

UploadServerStandIn::UploadServerStandIn(std::chrono::milliseconds shortWriteWait,
                                         int receiveBuffer)
    : shortWriteWait_(shortWriteWait) {
  // Close-on-exec keeps child processes started by a test from inheriting the socket and holding
  // the port open.
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set on the listener, before the handshake, so that accepted connections inherit it.
  if (receiveBuffer > 0)
    setsockopt(listenFd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listenFd_, 16) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0)
    throw std::runtime_error(std::string("upload stand-in: ") + std::strerror(errno));
  port_ = ntohs(address.sin_port);
  // Started last, because serve() uses the listener and the pipe at once.
  thread_ = std::thread([this] { serve(); });
}

UploadServerStandIn::~UploadServerStandIn() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake();
  // The descriptors are closed only after the join, as the thread may still be polling them.
  thread_.join();
  close(listenFd_);
  close(wakePipe_[0]);
  close(wakePipe_[1]);
}

void UploadServerStandIn::wake() {
  const char byte = 0;
  // The result can be ignored: the pipe does not block, and a full one already wakes the poll.
  [[maybe_unused]] ssize_t n = ::write(wakePipe_[1], &byte, 1);
}

void UploadServerStandIn::grant(const std::string& path, uint32_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An id stands for one path, so granting it again replaces the earlier path; a path may have
  // several ids.
  grants_[id] = path;
}

void UploadServerStandIn::revoke(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(grants_, [&](const auto& grant) { return grant.second == path; });
}

void UploadServerStandIn::refuseNextOpens(int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  refuseOpens_ = count;
}

void UploadServerStandIn::dropAfterBytes(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  dropAfter_ = bytes;
}

void UploadServerStandIn::stall(std::chrono::milliseconds duration) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stallUntil_ = Clock::now() + duration;
  }
  // Cuts the current poll short so that the next round takes up the new stall time.
  wake();
}

bool UploadServerStandIn::stalled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return Clock::now() < stallUntil_;
}

std::string UploadServerStandIn::file(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = files_.find(path);
  return found == files_.end() ? std::string() : found->second;
}

bool UploadServerStandIn::hasFile(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // A granted WRITEOPEN is enough to make this true, even when no byte was written and file()
  // returns an empty string.
  return files_.count(path) != 0;
}

std::vector<std::string> UploadServerStandIn::events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

bool UploadServerStandIn::waitFor(const std::function<bool()>& done,
                                  std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  // Called without mutex_, because the accessors that done() may use lock it themselves.
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::unique_lock<std::mutex> lock(mutex_);
    // A notification that falls between done() and this wait is missed; the 10 ms limit makes up
    // for it.
    changed_.wait_for(lock, std::chrono::milliseconds(10));
  }
  return true;
}

void UploadServerStandIn::serve() {
  pthread_setname_np(pthread_self(), "upload-standin");
  std::list<Connection> connections;
  std::vector<char> block(64 * 1024);
  for (;;) {
    bool isStalled;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) break;
      isStalled = Clock::now() < stallUntil_;
    }
    // Slot 0 is the wake pipe, slot 1 the listener, and the connections follow in list order from
    // slot 2, which the index below relies on.
    std::vector<pollfd> fds{{wakePipe_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
    for (Connection& connection : connections)
      fds.push_back({connection.fd, static_cast<short>(isStalled ? 0 : POLLIN), 0});
    // The 10 ms limit lets unfinished bodies time out and stalls end without any traffic.
    poll(fds.data(), fds.size(), 10);
    if (fds[0].revents & POLLIN) {
      char drain[64];
      while (::read(wakePipe_[0], drain, sizeof drain) > 0) {
      }
    }
    std::unique_lock<std::mutex> lock(mutex_);
    const auto now = Clock::now();
    if (fds[1].revents & POLLIN) {
      const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        connections.push_back(Connection{});
        connections.back().fd = fd;
        events_.push_back("connect");
      }
    }
    // Looked up again under the lock, since a stall may have begun during the poll; readiness
    // reported before it is then ignored.
    const bool nowStalled = now < stallUntil_;
    size_t index = 2;
    // The index moves on even when a connection is erased, because it follows the slots of fds and
    // not the shrinking list.
    for (auto it = connections.begin(); it != connections.end(); ++index) {
      Connection& connection = *it;
      bool keep = true;
      // A new connection has no pollfd of its own yet.
      const short revents = index < fds.size() ? fds[index].revents : 0;
      if (nowStalled) {
        connection.lastByte = now;  // a stalled server times nobody out
      } else if (revents & (POLLIN | POLLHUP | POLLERR)) {
        // The mutex is held here, so a blocking read would shut out the test's threads as well.
        const ssize_t n = recv(connection.fd, block.data(), block.size(), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
          events_.push_back("closed");
          keep = false;
        } else if (n > 0) {
          connection.lastByte = now;
          size_t take = static_cast<size_t>(n);
          bool cut = false;
          // The count runs across all connections. With 10 armed, a read of 6 leaves 4; a
          // following read of 7 is cut to 4 bytes, the rest is discarded and the fault is
          // disarmed.
          if (dropAfter_ > 0) {
            if (take >= dropAfter_) {
              take = static_cast<size_t>(dropAfter_);
              dropAfter_ = 0;
              cut = true;
            } else {
              dropAfter_ -= take;
            }
          }
          keep = consume(connection, block.data(), take);
          // When consume() has already refused the connection, its own event is recorded and no
          // second one is added.
          if (keep && cut) {
            events_.push_back("drop");
            keep = false;
          }
        }
      } else if (connection.inBody && now - connection.lastByte > shortWriteWait_) {
        events_.push_back("drop");  // a WRITE that announced more than it sent
        keep = false;
      }
      if (keep) {
        ++it;
      } else {
        close(connection.fd);
        it = connections.erase(it);
      }
    }
    lock.unlock();
    changed_.notify_all();
  }
  for (Connection& connection : connections) close(connection.fd);
}

bool UploadServerStandIn::consume(Connection& connection, const char* bytes, size_t size) {
  // One read may hold several commands and bodies. "WRITE 0 5\nhelloSIZE\n" is a line, five body
  // bytes written at offset 0, and another line.
  while (size > 0) {
    if (connection.inBody) {
      const size_t take = static_cast<size_t>(std::min<uint64_t>(connection.bodyLeft, size));
      std::string& file = files_[connection.path];
      const uint64_t end = connection.bodyOffset + take;
      // A write past the end fills the gap with zeros: 3 bytes at offset 10 of a 4-byte file make
      // it 13 long, with bytes 4 to 9 zero.
      if (file.size() < end) file.resize(end, '\0');
      file.replace(connection.bodyOffset, take, bytes, take);
      connection.bodyOffset += take;
      connection.bodyLeft -= take;
      connection.inBody = connection.bodyLeft > 0;
      bytes += take;
      size -= take;
      continue;
    }
    const char* lf = static_cast<const char*>(std::memchr(bytes, '\n', size));
    if (lf == nullptr) {
      // The unfinished line waits here for the next read.
      connection.line.append(bytes, size);
      return true;
    }
    connection.line.append(bytes, static_cast<size_t>(lf - bytes));
    size -= static_cast<size_t>(lf - bytes) + 1;
    bytes = lf + 1;
    std::string line;
    line.swap(connection.line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!serveLine(connection, line)) return false;
  }
  return true;
}

bool UploadServerStandIn::serveLine(Connection& connection, const std::string& line) {
  const size_t space = line.find(' ');
  const std::string command = line.substr(0, space);
  const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
  if (command == "WRITEOPEN" && rest.rfind(' ') != std::string::npos) {
    // The last space separates the id, so a path may contain spaces: "WRITEOPEN /a b.ts 7" opens
    // "/a b.ts" with id 7.
    const size_t last = rest.rfind(' ');
    const std::string path = rest.substr(0, last);
    uint64_t id = 0;
    bool granted = false;
    if (parseNumber(rest.substr(last + 1), id)) {
      auto grant = grants_.find(static_cast<uint32_t>(id));
      // A grant covers every path that starts with it, so "/tv/x" also admits "/tv/x.ts".
      granted = grant != grants_.end() && path.rfind(grant->second, 0) == 0;
    }
    // An armed refusal is used up even by an open that had no grant. A refused open leaves the
    // file opened earlier on this connection in place.
    if (refuseOpens_ > 0) {
      --refuseOpens_;
      granted = false;
    }
    events_.push_back(line + (granted ? " -> OK" : " -> NON_MEDIA"));
    if (granted) {
      connection.hasFile = true;
      connection.path = path;
      files_[path];  // opened for writing, not truncated
    }
    reply(connection, granted ? "OK" : "NON_MEDIA");
    return true;
  }
  if (command == "WRITE") {
    const size_t gap = rest.find(' ');
    uint64_t offset = 0, length = 0;
    // A WRITE whose numbers do not parse falls through to the unknown-command reply and starts no
    // body.
    if (gap != std::string::npos && parseNumber(rest.substr(0, gap), offset) &&
        parseNumber(rest.substr(gap + 1), length)) {
      events_.push_back(line);
      if (!connection.hasFile) {
        events_.push_back("drop");
        return false;
      }
      // A WRITE of length 0 has no body, so the next byte already belongs to a command line.
      connection.inBody = length > 0;
      connection.bodyLeft = length;
      connection.bodyOffset = offset;
      return true;
    }
  } else if (command == "SIZE" && rest.empty()) {
    events_.push_back(line);
    const std::string size =
        connection.hasFile ? std::to_string(files_[connection.path].size()) : "-1";
    // The size is sent twice: "1234 1234" for a file of 1234 bytes, "-1 -1" with none open.
    reply(connection, size + " " + size);
    return true;
  } else if (command == "CLOSE" && rest.empty()) {
    events_.push_back(line);
    connection.hasFile = false;
    reply(connection, "OK");
    return true;
  } else if (command == "QUIT" && rest.empty()) {
    events_.push_back(line);
    return false;
  }
  events_.push_back(line);
  reply(connection, "UNKNOWN COMMAND " + line);
  return true;
}

// Runs with mutex_ held, so a send that blocked would also hold up every accessor.
void UploadServerStandIn::reply(Connection& connection, const std::string& line) {
  const std::string whole = line + "\r\n";
  // Replies are short and the peer reads them before it goes on: a full buffer means it has gone.
  [[maybe_unused]] ssize_t n =
      send(connection.fd, whole.data(), whole.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace testing_support
