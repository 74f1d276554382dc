// UDP over the loop: non-blocking recvfrom/sendto on one socket, addresses as text.
#include "platform/loop/udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace loop {
namespace {

// Opens, watches, reads and writes one UDP socket, turning address text into socket addresses on
// the way in and back into text on the way out. open() converts and binds first and builds the
// object only on success; from then on the object owns the descriptor until its destructor closes
// it. watch() reports that something waits, and receive() then takes one datagram whose source can
// be passed straight to sendTo(). System errors come back as a failed status with the errno text,
// while an empty queue is a success without a value.
std::string withErrno(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

// Fills `storage` from an address literal and port; false when the text is neither IPv4 nor
// IPv6. Empty text is every IPv4 address.
bool toSocketAddress(const std::string& address, uint16_t port, uint32_t scopeId,
                     sockaddr_storage& storage, socklen_t& size) {
  // Clears what an earlier use left behind, so the fields not set below are zero.
  storage = {};
  auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
  // Tested first because inet_pton accepts no empty text.
  if (address.empty()) {
    in4->sin_family = AF_INET;
    in4->sin_addr.s_addr = htonl(INADDR_ANY);
  } else if (inet_pton(AF_INET, address.c_str(), &in4->sin_addr) == 1) {
    in4->sin_family = AF_INET;
  } else if (inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    in6->sin6_scope_id = scopeId;
    // Leaves here because the shared end below writes the IPv4 port and size.
    size = sizeof *in6;
    return true;
  } else {
    return false;
  }
  in4->sin_port = htons(port);
  size = sizeof *in4;
  return true;
}

UdpEndpoint toEndpoint(const sockaddr_storage& storage) {
  UdpEndpoint endpoint;
  // Long enough for either family, and zeroed so that an unknown family gives an empty address
  // with port 0.
  char text[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET) {
    const auto& in4 = reinterpret_cast<const sockaddr_in&>(storage);
    inet_ntop(AF_INET, &in4.sin_addr, text, sizeof text);
    endpoint.port = ntohs(in4.sin_port);
  } else if (storage.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(storage);
    inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    endpoint.port = ntohs(in6.sin6_port);
    endpoint.scopeId = in6.sin6_scope_id;
  }
  endpoint.address = text;
  return endpoint;
}

}  // namespace

platform::Result<std::unique_ptr<UdpSocket>> UdpSocket::open(EventLoop& loop,
                                                             const std::string& address,
                                                             uint16_t port) {
  sockaddr_storage storage{};
  socklen_t size = 0;
  if (!toSocketAddress(address, port, 0, storage, size))
    return platform::Status::failure("Cannot bind UDP port " + std::to_string(port) + ": '" +
                                     address + "' is not an IPv4 or IPv6 address");
  // The family follows the address text. Non-blocking mode lets receive() return when nothing
  // waits instead of stalling the loop, and close-on-exec keeps the descriptor out of programs
  // started later.
  const int fd = socket(storage.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return platform::Status::failure(withErrno("Unable to create UDP socket", errno));
  if (bind(fd, reinterpret_cast<const sockaddr*>(&storage), size) != 0) {
    // Saved first, since close() may overwrite errno.
    const int error = errno;
    close(fd);
    return platform::Status::failure(
        withErrno("Cannot bind UDP port " + std::to_string(port), error));
  }
  // The constructor is private, which rules out make_unique. The new object takes over the
  // descriptor.
  return std::unique_ptr<UdpSocket>(new UdpSocket(loop, fd));
}

UdpSocket::~UdpSocket() {
  watch_.cancel();  // before the descriptor goes, so that its number may be reused at once
  close(fd_);
}

void UdpSocket::watch(std::function<void()> onReadable) {
  // The member keeps the watch going after this call. The wrapper drops the event bits, as only
  // readability was asked for.
  watch_ = loop_.watch(fd_, kReadable,
                       [onReadable = std::move(onReadable)](unsigned) { onReadable(); });
}

platform::Result<std::optional<UdpDatagram>> UdpSocket::receive(std::span<uint8_t> buffer) {
  sockaddr_storage source{};
  // Goes in as the room available and comes back as the length of the source address.
  socklen_t sourceSize = sizeof source;
  // MSG_TRUNC: the datagram's real length comes back even when the buffer is shorter.
  ssize_t length;
  // A signal may interrupt the call before anything is read, so it is simply repeated.
  do {
    length = recvfrom(fd_, buffer.data(), buffer.size(), MSG_TRUNC,
                      reinterpret_cast<sockaddr*>(&source), &sourceSize);
  } while (length < 0 && errno == EINTR);
  if (length < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<UdpDatagram>();
    return platform::Status::failure(withErrno("Unable to receive a datagram", errno));
  }
  UdpDatagram datagram;
  datagram.fullSize = static_cast<size_t>(length);
  // For 10 bytes read into a buffer of 4, fullSize is 10 and size is 4. A length of 0 is a valid
  // empty datagram, not an end of stream.
  datagram.size = std::min(datagram.fullSize, buffer.size());
  datagram.from = toEndpoint(source);
  return std::optional<UdpDatagram>(std::move(datagram));
}

platform::Status UdpSocket::sendTo(std::span<const uint8_t> bytes, const UdpEndpoint& to) {
  sockaddr_storage storage{};
  socklen_t size = 0;
  // Empty text would convert to the wildcard address, which is meant for binding, so it is refused
  // as a destination here.
  if (to.address.empty() || !toSocketAddress(to.address, to.port, to.scopeId, storage, size))
    return platform::Status::failure("Cannot send to '" + to.address +
                                     "': not an IPv4 or IPv6 address");
  ssize_t sent;
  do {
    sent = sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                  reinterpret_cast<const sockaddr*>(&storage), size);
  } while (sent < 0 && errno == EINTR);
  // A datagram is sent whole or not at all, so there is no partial count to handle.
  if (sent < 0)
    return platform::Status::failure(withErrno(
        "Unable to send a datagram to " + to.address + ":" + std::to_string(to.port), errno));
  return platform::Status::success();
}

uint16_t UdpSocket::port() const {
  sockaddr_storage bound{};
  socklen_t size = sizeof bound;
  // Asks the system, because binding to port 0 leaves the choice to it. A failure reads as port 0.
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &size) != 0) return 0;
  return toEndpoint(bound).port;
}

}  // namespace loop
