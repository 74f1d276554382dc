// The listener and connections over loopback, served by a real loop.
#include "platform/loop/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// A plain blocking client socket, closed with the test.
struct Client {
  // Connects to an address of either family. The kernel completes the handshake from the
  // listener's backlog, so this blocking connect returns although the loop, on the same thread,
  // has not accepted yet.
  Client(const sockaddr* to, socklen_t size) {
    fd = socket(to->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Kept as a flag and not asserted, because one test expects the connection to be refused.
    connected = connect(fd, to, size) == 0;
  }
  explicit Client(uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connected = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~Client() {
    if (fd >= 0) close(fd);
  }
  // Blocks until all the bytes are taken, so text larger than the socket buffers has to be written
  // from another thread while the loop reads.
  void put(const std::string& text) {
    ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
  }
  int fd = -1;
  bool connected = false;
};

// A listener on 127.0.0.1 whose connections log what they receive.
class Loopback : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the kernel pick a free port, which keeps test programs running side by side from
    // colliding; the number is read back below.
    auto opened = loop::TcpListener::open(
        loop, "127.0.0.1", 0, [this](std::unique_ptr<loop::TcpConnection> connection) {
          // The raw pointer survives the move into the vector and later tells onBlock() which
          // connection is speaking.
          loop::TcpConnection* raw = connection.get();
          connections.push_back(std::move(connection));
          raw->start([this, raw](std::span<const char> block) { onBlock(raw, block); });
        });
    ASSERT_TRUE(opened.ok()) << opened.message();
    listener = std::move(opened.value());
    port = listener->port();
    ASSERT_NE(port, 0);
  }

  // An empty block is the sign for end of stream or a read error, so it is counted apart and does
  // not appear in `blocks`.
  void onBlock(loop::TcpConnection* connection, std::span<const char> block) {
    if (block.empty()) {
      ++endOfStream;
    } else {
      blocks.emplace_back(block.begin(), block.end());
    }
    if (destroyOnData) {
      for (auto& c : connections)
        if (c.get() == connection) c.reset();
    }
  }

  // The 5 s limit turns an event that does not come into a failed test rather than a hang.
  bool runUntil(const std::function<bool()>& done) { return loop.runFor(5s, done); }

  size_t received() const {
    size_t total = 0;
    for (const auto& block : blocks) total += block.size();
    return total;
  }

  // Declared before the listener and the connections and so destroyed after them, as both keep a
  // reference to the loop.
  loop::EventLoop loop;
  std::unique_ptr<loop::TcpListener> listener;
  uint16_t port = 0;
  std::vector<std::unique_ptr<loop::TcpConnection>> connections;
  std::vector<std::string> blocks;
  int endOfStream = 0;
  bool destroyOnData = false;
};

TEST_F(Loopback, AcceptsAndDeliversABlock) {
  Client client(port);
  ASSERT_TRUE(client.connected);
  ASSERT_TRUE(runUntil([&] { return connections.size() == 1; }));
  client.put("NOOP\r\n");
  ASSERT_TRUE(runUntil([&] { return !blocks.empty(); }));
  EXPECT_EQ(blocks, (std::vector<std::string>{"NOOP\r\n"}));
  EXPECT_EQ(endOfStream, 0);
  EXPECT_EQ(connections[0]->peerAddress(), "127.0.0.1");
}

TEST_F(Loopback, AcceptedDescriptorsAreNonBlockingAndCloseOnExec) {
  Client client(port);
  ASSERT_TRUE(runUntil([&] { return connections.size() == 1; }));
  // On Linux an accepted socket does not inherit O_NONBLOCK from its listener, so the flags must
  // be asked for at the accept.
  const int fd = connections[0]->descriptor();
  EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
}

// The 40 clients are connected before the loop runs, so they wait in the backlog together. The
// listener takes one per readiness and must be called again until none is left.
TEST_F(Loopback, EachOfABurstOfClientsIsAccepted) {
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 40; ++i) clients.push_back(std::make_unique<Client>(port));
  ASSERT_TRUE(runUntil([&] { return connections.size() == clients.size(); }));
  // False is the wanted answer: the 20 ms pass without a connection that no client made.
  EXPECT_FALSE(loop.runFor(20ms, [&] { return connections.size() > clients.size(); }));
}

TEST_F(Loopback, EndOfStreamIsOneEmptyBlockOnce) {
  Client client(port);
  ASSERT_TRUE(runUntil([&] { return connections.size() == 1; }));
  client.put("NO");
  // Closes the sending direction only, so the client can still receive the reply sent further
  // down.
  shutdown(client.fd, SHUT_WR);
  ASSERT_TRUE(runUntil([&] { return endOfStream == 1; }));
  EXPECT_EQ(blocks, (std::vector<std::string>{"NO"}));
  // No longer read: no second end of stream, and the loop is idle rather than spinning.
  EXPECT_EQ(loop.runUntilIdle(), 0);
  EXPECT_FALSE(loop.runFor(50ms, [&] { return endOfStream > 1; }));
  // The descriptor stays open until the connection goes: a reply can still be sent.
  EXPECT_TRUE(connections[0]->send("bye\r\n").ok());
  char buffer[8] = {};
  // "bye\r\n" is 5 bytes.
  EXPECT_EQ(read(client.fd, buffer, sizeof buffer), 5);
}

TEST_F(Loopback, DestroyedInsideItsDataCallback) {
  destroyOnData = true;
  Client client(port);
  ASSERT_TRUE(runUntil([&] { return connections.size() == 1; }));
  client.put("STOP\r\n");
  ASSERT_TRUE(runUntil([&] { return !blocks.empty(); }));
  EXPECT_EQ(connections[0], nullptr);
  // The descriptor is closed: the peer sees the end, and no further callback comes.
  char byte;
  // 0 is end of stream, so destroying the connection closed its descriptor.
  EXPECT_EQ(read(client.fd, &byte, 1), 0);
  // The result does not matter: the local kernel may take the bytes even though the other side has
  // closed.
  [[maybe_unused]] ssize_t n = write(client.fd, "more", 4);
  EXPECT_FALSE(loop.runFor(50ms, [&] { return blocks.size() > 1 || endOfStream > 0; }));
}

TEST_F(Loopback, SendReachesThePeer) {
  Client client(port);
  ASSERT_TRUE(runUntil([&] { return connections.size() == 1; }));
  EXPECT_TRUE(connections[0]->send("OK\r\n").ok());
  char buffer[16] = {};
  EXPECT_EQ(read(client.fd, buffer, sizeof buffer), 4);
  EXPECT_STREQ(buffer, "OK\r\n");
}

TEST_F(Loopback, SendingToAPeerThatHasGoneFailsWithoutSigpipe) {
  signal(SIGPIPE, SIG_DFL);  // a SIGPIPE would end the test program
  auto client = std::make_unique<Client>(port);
  ASSERT_TRUE(runUntil([&] { return connections.size() == 1; }));
  // Linger switched on with a time of 0 makes close() drop the connection with a reset in place of
  // the orderly end.
  linger hard{1, 0};
  setsockopt(client->fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);  // close with a reset
  client.reset();
  // The reset shows up as a read error, which the connection reports as an empty block just like
  // an end of stream. Waiting for it makes sure that the send below meets a connection already
  // known to be dead.
  ASSERT_TRUE(runUntil([&] { return endOfStream == 1; }));
  const std::string big(1 << 20, 'x');
  const platform::Status first = connections[0]->send(big);
  EXPECT_FALSE(first.ok());
  EXPECT_FALSE(first.message().empty());
  // A second attempt must fail as well, again without the signal.
  EXPECT_FALSE(connections[0]->send(big).ok());
}

TEST_F(Loopback, SendGivesUpWhenThePeerDoesNotRead) {
  Client client(port);  // never reads
  ASSERT_TRUE(runUntil([&] { return connections.size() == 1; }));
  // 64 MiB is meant to be far more than the socket buffers hold, so send() soon finds no room and
  // has to wait.
  const std::string huge(64 << 20, 'z');
  const auto start = std::chrono::steady_clock::now();
  const platform::Status sent = connections[0]->send(huge, 200ms);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(sent.ok());
  // The lower bound shows that send() waited its whole timeout and did not give up at the first
  // full buffer. The upper bound is loose, to allow for a slow machine.
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 3s);
}

TEST_F(Loopback, LargeWritesArriveInBlocksOfAtMost64KiB) {
  Client client(port);
  ASSERT_TRUE(runUntil([&] { return connections.size() == 1; }));
  const std::string big(300'000, 'y');
  // Written from a second thread: on this one the write could fill the buffers and block, with
  // nobody left to run the loop that empties them.
  std::thread writer([&] { client.put(big); });
  ASSERT_TRUE(runUntil([&] { return received() == big.size(); }));
  writer.join();
  // 300,000 / 65,536 is about 4.6, so at least 5 blocks are needed; TCP may split the bytes into
  // more.
  EXPECT_GE(blocks.size(), 5u);
  for (const auto& block : blocks) EXPECT_LE(block.size(), 64u * 1024);
  std::string joined;
  for (const auto& block : blocks) joined += block;
  EXPECT_EQ(joined, big);
}

TEST_F(Loopback, RunUntilIdleServesReadySockets) {
  Client client(port);
  ASSERT_TRUE(runUntil([&] { return connections.size() == 1; }));
  client.put("GET_SIZE\r\n");
  usleep(20'000);  // loopback delivery is immediate; leave it a moment all the same
  EXPECT_EQ(loop.runUntilIdle(), 1);
  EXPECT_EQ(blocks, (std::vector<std::string>{"GET_SIZE\r\n"}));
}

TEST_F(Loopback, APortAlreadyListeningFailsToOpen) {
  auto second = loop::TcpListener::open(loop, "", port, [](auto) {});
  ASSERT_FALSE(second.ok());
  // rfind() with position 0 tests for a prefix: it can match at the very start or not at all.
  EXPECT_EQ(second.message().rfind("Failed to set socket address", 0), 0u) << second.message();
  EXPECT_NE(second.message().find(strerror(EADDRINUSE)), std::string::npos) << second.message();
}

// With the listening socket closed the kernel refuses the connection, so the failure shows in the
// client and the loop has nothing to serve.
TEST_F(Loopback, DestroyedListenerAcceptsNothingMore) {
  listener.reset();
  Client client(port);
  EXPECT_FALSE(client.connected);
  EXPECT_EQ(loop.runUntilIdle(), 0);
  EXPECT_TRUE(connections.empty());
}

TEST(Listener, DestroyedInsideItsAcceptCallback) {
  loop::EventLoop loop;
  std::unique_ptr<loop::TcpListener> listener;
  int accepted = 0;
  auto opened = loop::TcpListener::open(loop, "127.0.0.1", 0, [&](auto connection) {
    ++accepted;
    connection.reset();
    // Destroys the listener while its own accept callback is running. This works because the
    // callback is kept by the watch until it returns, and acceptReady() touches no member after
    // calling it.
    listener.reset();
  });
  ASSERT_TRUE(opened.ok());
  // The callback cannot have run yet, since the loop has not been served, so `listener` is filled
  // before it is reset there.
  listener = std::move(opened.value());
  const uint16_t port = listener->port();
  // Both handshakes are complete before the loop runs, so a second connection is really waiting
  // when the listener goes.
  Client first(port), second(port);
  ASSERT_TRUE(first.connected && second.connected);
  EXPECT_TRUE(loop.runFor(5s, [&] { return listener == nullptr; }));
  // The second connection is never accepted: the listening socket is gone.
  EXPECT_FALSE(loop.runFor(50ms, [&] { return accepted > 1; }));
  EXPECT_EQ(accepted, 1);
}

struct AddressCase {
  const char* address;
  bool opens;
  const char* peer;  // as peerAddress() shows a client from the same family's loopback
};

class ListenerAddress : public ::testing::TestWithParam<AddressCase> {};

// A refused address must give the expected message. An accepted one is proved by connecting to it
// and comparing the peer address that the server side reports.
TEST_P(ListenerAddress, OpensOnLiteralsOnly) {
  const AddressCase& c = GetParam();
  loop::EventLoop loop;
  std::unique_ptr<loop::TcpConnection> accepted;
  auto opened = loop::TcpListener::open(loop, c.address, 0,
                                        [&](auto connection) { accepted = std::move(connection); });
  ASSERT_EQ(opened.ok(), c.opens) << opened.message();
  if (!c.opens) {
    EXPECT_EQ(opened.message().rfind("Failed to set socket address", 0), 0u) << opened.message();
    return;
  }
  const uint16_t port = opened.value()->port();
  sockaddr_storage to{};
  socklen_t size;
  // A colon occurs in IPv6 literals and not in IPv4 ones. The same text serves as target and as
  // expected peer, because a client connecting to a loopback address gets that address as its own.
  if (std::strchr(c.peer, ':')) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&to);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    inet_pton(AF_INET6, c.peer, &in6->sin6_addr);
    size = sizeof *in6;
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&to);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(port);
    inet_pton(AF_INET, c.peer, &in4->sin_addr);
    size = sizeof *in4;
  }
  Client client(reinterpret_cast<sockaddr*>(&to), size);
  ASSERT_TRUE(client.connected);
  ASSERT_TRUE(loop.runFor(5s, [&] { return accepted != nullptr; }));
  EXPECT_EQ(accepted->peerAddress(), c.peer);
}

// The refused cases are a host name, which is not resolved, an octet above 255, and the bracketed
// form used in URLs.
INSTANTIATE_TEST_SUITE_P(Tcp, ListenerAddress,
                         ::testing::Values(AddressCase{"", true, "127.0.0.1"},
                                           AddressCase{"127.0.0.1", true, "127.0.0.1"},
                                           AddressCase{"::1", true, "::1"},
                                           AddressCase{"localhost", false, ""},
                                           AddressCase{"127.0.0.256", false, ""},
                                           AddressCase{"[::1]", false, ""}));

// Runs out of descriptors in a child process: the listener must pause instead of spinning, and
// accept the connection once a descriptor is free again.
TEST(AcceptExhaustion, PausesInsteadOfSpinning) {
  // The child has its own descriptor table and limit, so using them up does not disturb the other
  // tests.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    loop::EventLoop loop;
    std::vector<std::unique_ptr<loop::TcpConnection>> connections;
    auto opened = loop::TcpListener::open(loop, "127.0.0.1", 0, [&](auto connection) {
      connections.push_back(std::move(connection));
    });
    // Each step that can fail has its own exit status, 10 to 15, which is how the parent learns
    // where the child stopped. _exit() also keeps the child from going on into the rest of the
    // test program.
    if (!opened.ok()) _exit(10);
    // Make and fire one timer first, as the pause will: a sanitizer may open descriptors the
    // first time it meets a type, which it could not do later.
    loop::Timer warmUp = loop.after(0s, [] {});
    loop.runUntilIdle();
    const uint16_t port = opened.value()->port();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connected while descriptors are still to be had; the connection then waits in the backlog.
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) _exit(11);
    // Use up every descriptor under a lowered limit, keeping one to free later.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    const rlimit saved = limit;
    limit.rlim_cur = 64;
    setrlimit(RLIMIT_NOFILE, &limit);
    std::vector<int> filler;
    // dup() takes the lowest free number, so repeating it until it fails fills every gap below the
    // limit of 64.
    for (int fd; (fd = dup(0)) >= 0;) filler.push_back(fd);
    if (filler.empty()) _exit(12);
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    // With a pause of 100 ms the listener tries about three or four times in these 300 ms, instead
    // of at each pass of the loop.
    loop.runFor(300ms);
    getrusage(RUSAGE_SELF, &after);
    if (!connections.empty()) _exit(13);
    // Processor time, user and system together, in seconds: it grows while the loop spins but
    // hardly while it waits.
    const double cpu = double(after.ru_utime.tv_sec - before.ru_utime.tv_sec) +
                       double(after.ru_utime.tv_usec - before.ru_utime.tv_usec) * 1e-6 +
                       double(after.ru_stime.tv_sec - before.ru_stime.tv_sec) +
                       double(after.ru_stime.tv_usec - before.ru_stime.tv_usec) * 1e-6;
    if (cpu > 0.15) _exit(14);  // a spinning loop would use the whole 0.3 s
    // Frees one number, just enough for the pending connection, which the next retry should pick
    // up.
    close(filler.back());
    if (!loop.runFor(5s, [&] { return !connections.empty(); })) _exit(15);
    for (int fd : filler) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child ended by a signal has no exit status to compare, so that case is caught first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
