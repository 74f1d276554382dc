// The UDP socket over loopback, served by a real loop, against plain blocking peers.
#include "platform/loop/udp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

// A plain UDP socket on the loopback of one family, closed with the test.
struct Peer {
  // The zeroed address and port bind the peer to every address of its family, on a port the system
  // picks. A failure is only recorded in bound, so a test can choose between failing and skipping.
  explicit Peer(int family = AF_INET) : family(family) {
    fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage any{};
    any.ss_family = static_cast<sa_family_t>(family);
    // The length has to fit the family: the storage is larger than either address type.
    bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&any),
                            family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6)) == 0;
  }
  ~Peer() {
    if (fd >= 0) close(fd);
  }
  uint16_t port() const {
    sockaddr_storage local{};
    socklen_t size = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
    return ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(local).sin_port
                                   : reinterpret_cast<sockaddr_in6&>(local).sin6_port);
  }
  // Returns nothing because ASSERT_EQ needs a void function. A failed assertion leaves this helper
  // only, and the calling test goes on.
  void sendTo(uint16_t port, const std::string& bytes) {
    sockaddr_storage to{};
    socklen_t size;
    if (family == AF_INET) {
      auto& in4 = reinterpret_cast<sockaddr_in&>(to);
      in4.sin_family = AF_INET;
      in4.sin_port = htons(port);
      in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      size = sizeof in4;
    } else {
      auto& in6 = reinterpret_cast<sockaddr_in6&>(to);
      in6.sin6_family = AF_INET6;
      in6.sin6_port = htons(port);
      in6.sin6_addr = in6addr_loopback;
      size = sizeof in6;
    }
    ASSERT_EQ(sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), size),
              static_cast<ssize_t>(bytes.size()));
  }
  // The next datagram within a second, or "<none>".
  std::string receive() {
    pollfd ready{fd, POLLIN, 0};
    // The socket is blocking, so without this limit a lost datagram would hang the test in recv().
    if (poll(&ready, 1, 1000) != 1) return "<none>";
    char buffer[2048];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    // Built from the length, so an empty datagram gives empty text, distinct from both markers.
    return n < 0 ? "<error>" : std::string(buffer, static_cast<size_t>(n));
  }
  int family;
  int fd = -1;
  bool bound = false;
};

// Only a view: the text must outlive its use. A temporary in the same call expression lives long
// enough.
std::span<const uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// EXPECT_TRUE records the failure with its message but does not stop the test, as ASSERT macros
// cannot be used in a function that returns a value. Callers check for null themselves before
// going on.
std::unique_ptr<loop::UdpSocket> openOrFail(loop::EventLoop& loop, const std::string& address,
                                            uint16_t port = 0) {
  auto opened = loop::UdpSocket::open(loop, address, port);
  EXPECT_TRUE(opened.ok()) << opened.message();
  return opened.ok() ? std::move(opened.value()) : nullptr;
}

TEST(UdpSocket, ReceivesWithItsSourceAndAnswersThere) {
  loop::EventLoop loop;
  auto socket = openOrFail(loop, "127.0.0.1");
  ASSERT_TRUE(socket);
  // Port 0 was requested, so the socket has to report the one it was given.
  ASSERT_NE(socket->port(), 0);
  Peer peer;
  ASSERT_TRUE(peer.bound);

  std::vector<std::string> received;
  std::vector<loop::UdpEndpoint> sources;
  socket->watch([&] {
    uint8_t buffer[64];
    // Reads one datagram per call; the second one makes the loop call again.
    auto datagram = socket->receive(buffer);
    // A failed assertion in here returns from the callback, not from the test.
    ASSERT_TRUE(datagram.ok()) << datagram.message();
    ASSERT_TRUE(datagram->has_value()) << "told readable, nothing read";
    received.emplace_back(reinterpret_cast<char*>(buffer), (*datagram)->size);
    sources.push_back((*datagram)->from);
    EXPECT_TRUE(socket->sendTo(bytesOf("re:" + received.back()), (*datagram)->from).ok());
  });
  // Both are sent before the loop runs, so two datagrams already wait at the first callback.
  peer.sendTo(socket->port(), "one");
  peer.sendTo(socket->port(), "two");
  ASSERT_TRUE(loop.runFor(5s, [&] { return received.size() == 2; }));
  EXPECT_EQ(received, (std::vector<std::string>{"one", "two"}));
  for (const auto& source : sources) {
    EXPECT_EQ(source.address, "127.0.0.1");
    EXPECT_EQ(source.port, peer.port());
  }
  // The answers arrive at the peer's own port, which shows that the reported source works as a
  // destination.
  EXPECT_EQ(peer.receive(), "re:one");
  EXPECT_EQ(peer.receive(), "re:two");
  // Both read, nothing left: the level-triggered watch does not come back.
  EXPECT_EQ(loop.runUntilIdle(), 0);
}

TEST(UdpSocket, ShortBufferTellsTheFullSizeAndDropsTheRest) {
  loop::EventLoop loop;
  auto socket = openOrFail(loop, "127.0.0.1");
  ASSERT_TRUE(socket);
  Peer peer;
  peer.sendTo(socket->port(), "0123456789");
  peer.sendTo(socket->port(), "");  // an empty datagram is a datagram too
  peer.sendTo(socket->port(), "next");
  uint8_t buffer[4];
  // receive() does not wait and no loop runs in this test, so poll() gives each datagram up to a
  // second to arrive.
  auto waitForOne = [&] {
    pollfd ready{socket->descriptor(), POLLIN, 0};
    return poll(&ready, 1, 1000) == 1;
  };
  struct Expected {
    std::string bytes;
    size_t fullSize;
  };
  // The first read keeps 4 of 10 bytes. The second then yields the empty datagram and not "4567",
  // so the rest was dropped instead of left for the next read.
  for (const Expected& expected : {Expected{"0123", 10}, Expected{"", 0}, Expected{"next", 4}}) {
    ASSERT_TRUE(waitForOne());
    auto datagram = socket->receive(buffer);
    ASSERT_TRUE(datagram.ok() && datagram->has_value()) << datagram.message();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), (*datagram)->size), expected.bytes);
    EXPECT_EQ((*datagram)->fullSize, expected.fullSize);
  }
  auto none = socket->receive(buffer);
  ASSERT_TRUE(none.ok()) << none.message();
  // No value at all means that nothing waits, unlike the empty datagram above, which had a value
  // of size 0.
  EXPECT_FALSE(none->has_value());
}

TEST(UdpSocket, PortHeldByAnotherSocketFailsNamingIt) {
  loop::EventLoop loop;
  Peer holder;
  ASSERT_TRUE(holder.bound);
  // Empty text binds every IPv4 address, as the holder did, so the two clash on the port.
  auto second = loop::UdpSocket::open(loop, "", holder.port());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.message(),
            "Cannot bind UDP port " + std::to_string(holder.port()) + ": Address already in use");
}

TEST(UdpSocket, TextThatIsNoAddressFails) {
  loop::EventLoop loop;
  // Host names are not looked up; only address literals are accepted.
  auto opened = loop::UdpSocket::open(loop, "localhost", 0);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.message(), "Cannot bind UDP port 0: 'localhost' is not an IPv4 or IPv6 address");
  auto socket = openOrFail(loop, "");
  ASSERT_TRUE(socket);
  // Empty text was fine for binding just above but is no destination, and 300 does not fit in one
  // part of an IPv4 address.
  for (const char* address : {"", "localhost", "300.1.1.1"}) {
    const platform::Status sent = socket->sendTo(bytesOf("x"), {address, 9, 0});
    EXPECT_FALSE(sent.ok()) << address;
  }
}

TEST(UdpSocket, Ipv6LoopbackRoundTrip) {
  Peer peer(AF_INET6);
  // A machine without IPv6 cannot bind the peer, which says nothing about the socket under test.
  if (!peer.bound) GTEST_SKIP() << "no IPv6 loopback here";
  loop::EventLoop loop;
  auto socket = openOrFail(loop, "::1");
  ASSERT_TRUE(socket);
  // Stays empty until a datagram has been read, and so serves as the condition that ends the run.
  std::optional<loop::UdpEndpoint> source;
  socket->watch([&] {
    uint8_t buffer[16];
    auto datagram = socket->receive(buffer);
    if (datagram.ok() && datagram->has_value()) source = (*datagram)->from;
  });
  peer.sendTo(socket->port(), "hello");
  ASSERT_TRUE(loop.runFor(5s, [&] { return source.has_value(); }));
  EXPECT_EQ(source->address, "::1");
  EXPECT_EQ(source->port, peer.port());
  // The endpoint is passed back unchanged, so its scope goes along with the address and port.
  ASSERT_TRUE(socket->sendTo(bytesOf("back"), *source).ok());
  EXPECT_EQ(peer.receive(), "back");
}

TEST(UdpSocket, DestroyedInsideItsCallback) {
  loop::EventLoop loop;
  auto socket = openOrFail(loop, "127.0.0.1");
  ASSERT_TRUE(socket);
  int calls = 0;
  socket->watch([&] {
    ++calls;
    // Destroys the socket, and with it the watch, while the watch's own callback is still running.
    socket.reset();  // the datagram stays unread: only the watch's end keeps the loop quiet
  });
  Peer peer;
  peer.sendTo(socket->port(), "x");
  ASSERT_TRUE(loop.runFor(5s, [&] { return calls > 0; }));
  // The run above has already ended, so this extra pass would expose a watch that outlived its
  // socket.
  EXPECT_EQ(loop.runUntilIdle(), 0);
  EXPECT_EQ(calls, 1);
}

}  // namespace
