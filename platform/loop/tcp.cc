// TCP over the loop: accept4 with the flags set at once, level-triggered reads of one block per
// readiness, and blocking sends bounded in time.
#include "platform/loop/tcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

namespace loop {
namespace {

constexpr size_t kBlockSize = 64 * 1024;
// How long a listener is left alone after accept(2) ran out of descriptors or memory: the
// connection stays in the backlog and would make the loop spin.
constexpr Duration kAcceptPause = std::chrono::milliseconds(100);

std::string withErrno(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

// Where blocks are read: one buffer for the thread, and a private one for a read made while the
// first is still being looked at (a nested run inside a data callback).
thread_local std::array<char, kBlockSize> sharedBlock;
thread_local bool sharedBlockInUse = false;

}  // namespace

// ---- Connections ----

TcpConnection::TcpConnection(EventLoop& loop, int fd) : loop_(loop), fd_(fd) {}

TcpConnection::~TcpConnection() {
  watch_.cancel();  // before the descriptor goes, so that its number may be reused at once
  if (fd_ >= 0) close(fd_);
}

void TcpConnection::start(std::function<void(std::span<const char> block)> onData) {
  // A peer's first bytes mostly come with its connection: read at the next pass, and wait for
  // the descriptor only if they have not.
  watch_ = loop_.watchAssumingReady(
      fd_, kReadable, [this, onData = std::move(onData)](unsigned) { readReady(onData); });
}

void TcpConnection::readReady(const std::function<void(std::span<const char>)>& onData) {
  std::vector<char> privateBlock;
  char* block = sharedBlock.data();
  if (sharedBlockInUse) {
    privateBlock.resize(kBlockSize);
    block = privateBlock.data();
  }
  const ssize_t count = read(fd_, block, kBlockSize);
  if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (count <= 0) {
    // End of stream or an error: told once, then no longer read. The descriptor stays open
    // until the connection is destroyed.
    watch_.cancel();
    onData({});
    return;
  }
  const bool wasInUse = std::exchange(sharedBlockInUse, block == sharedBlock.data());
  struct Release {
    bool wasInUse;
    ~Release() { sharedBlockInUse = wasInUse; }
  } release{wasInUse};
  onData(std::span<const char>(block, static_cast<size_t>(count)));
}

platform::Status TcpConnection::send(std::string_view bytes, Duration timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto left = end - std::chrono::steady_clock::now();
      if (left <= Duration::zero()) {
        return platform::Status::failure("Timed out sending to " + peerAddress());
      }
      pollfd room{fd_, POLLOUT, 0};
      poll(&room, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
      continue;
    }
    return platform::Status::failure(withErrno("Unable to send", sent < 0 ? errno : EPIPE));
  }
  return platform::Status::success();
}

std::string TcpConnection::peerAddress() const {
  sockaddr_storage peer{};
  socklen_t size = sizeof peer;
  if (getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &size) != 0) return "unknown";
  char text[INET6_ADDRSTRLEN] = {};
  if (peer.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, text, sizeof text);
    return text;
  }
  if (peer.ss_family == AF_INET6) {
    const in6_addr& address = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&address)) {  // an IPv4 peer of a dual-stack listener
      inet_ntop(AF_INET, address.s6_addr + 12, text, sizeof text);
    } else {
      inet_ntop(AF_INET6, &address, text, sizeof text);
    }
    return text;
  }
  return "unknown";
}

// ---- Listener ----

platform::Result<std::unique_ptr<TcpListener>> TcpListener::open(EventLoop& loop,
                                                                 const std::string& address,
                                                                 uint16_t port,
                                                                 AcceptCallback onAccept) {
  sockaddr_storage storage{};
  socklen_t size = 0;
  auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (address.empty()) {
    in4->sin_family = AF_INET;
    in4->sin_addr.s_addr = htonl(INADDR_ANY);
    in4->sin_port = htons(port);
    size = sizeof *in4;
  } else if (inet_pton(AF_INET, address.c_str(), &in4->sin_addr) == 1) {
    in4->sin_family = AF_INET;
    in4->sin_port = htons(port);
    size = sizeof *in4;
  } else if (inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    size = sizeof *in6;
  } else {
    return platform::Status::failure("Failed to set socket address: '" + address +
                                     "' is not an IPv4 or IPv6 address");
  }

  const int fd = socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return platform::Status::failure(withErrno("Unable to create socket", errno));
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&storage), size) != 0 ||
      listen(fd, SOMAXCONN) != 0) {
    const int error = errno;
    close(fd);
    return platform::Status::failure(withErrno("Failed to set socket address", error));
  }
  return std::unique_ptr<TcpListener>(new TcpListener(loop, fd, std::move(onAccept)));
}

TcpListener::TcpListener(EventLoop& loop, int fd, AcceptCallback onAccept) : loop_(loop), fd_(fd) {
  watch_ = loop_.watch(fd_, kReadable,
                       [this, onAccept = std::move(onAccept)](unsigned) { acceptReady(onAccept); });
}

TcpListener::~TcpListener() {
  backOff_.cancel();
  watch_.cancel();
  close(fd_);
}

uint16_t TcpListener::port() const {
  sockaddr_storage bound{};
  socklen_t size = sizeof bound;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &size) != 0) return 0;
  if (bound.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6&>(bound).sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in&>(bound).sin_port);
}

// One connection per readiness: the watch is level-triggered, so the loop comes back while more
// wait, and no accept4 is made only to learn that the backlog is empty.
void TcpListener::acceptReady(const AcceptCallback& onAccept) {
  const int connection = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (connection >= 0) {
    onAccept(std::make_unique<TcpConnection>(loop_, connection));  // may destroy this listener
    return;
  }
  switch (errno) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      pauseAccepting();
      break;
    case EBADF:
    case EINVAL:
    case ENOTSOCK:
    case EOPNOTSUPP:
      watch_.setEvents(0);  // cannot accept at all: watching would only spin
      break;
    default:  // EAGAIN, EINTR, a connection aborted before it was taken, ...
      break;
  }
}

void TcpListener::pauseAccepting() {
  watch_.setEvents(0);
  backOff_ = loop_.after(kAcceptPause, [this] { watch_.setEvents(kReadable); });
}

}  // namespace loop
