// Peers that try to lock the media server out or to forge the log, against the in-process daemon
// on the virtual clock: the line time-out, the connection cap and its report, the listening
// address, and the escaped, bounded log lines.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <sstream>
#include <vector>

#include "platform/string_exception.h"
#include "server/command_server.h"
#include "tests/support/daemon_fixture.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing_support::DaemonFixture;

// A peer connected to `port` on `address` (IPv4 or IPv6 loopback), served by `loop`.
class Peer {
 public:
  Peer(loop::EventLoop& loop, uint16_t port, const std::string& address = "127.0.0.1")
      : loop_(loop) {
    sockaddr_storage storage{};
    socklen_t size = 0;
    if (address.find(':') == std::string::npos) {
      auto& in4 = reinterpret_cast<sockaddr_in&>(storage);
      in4.sin_family = AF_INET;
      in4.sin_port = htons(port);
      inet_pton(AF_INET, address.c_str(), &in4.sin_addr);
      size = sizeof in4;
    } else {
      auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
      in6.sin6_family = AF_INET6;
      in6.sin6_port = htons(port);
      inet_pton(AF_INET6, address.c_str(), &in6.sin6_addr);
      size = sizeof in6;
    }
    descriptor_ = socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connected_ = connect(descriptor_, reinterpret_cast<sockaddr*>(&storage), size) == 0;
    serve();
  }
  ~Peer() { close(descriptor_); }
  bool connected() const { return connected_; }

  void send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(descriptor_, bytes.data() + sent, bytes.size() - sent,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EINTR) break;  // the daemon has closed
      if (n <= 0) {
        serve();
        continue;
      }
      sent += static_cast<size_t>(n);
    }
    serve();
  }
  // True once the daemon has closed its end (after whatever reply it sent, kept in received()).
  bool closedByDaemon() {
    serve();
    for (;;) {
      pollfd entry{descriptor_, POLLIN, 0};
      if (poll(&entry, 1, 0) <= 0) return false;
      char buffer[4096];
      const ssize_t n = recv(descriptor_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) return true;  // closed (a reset counts as closed)
      received_.append(buffer, static_cast<size_t>(n));
    }
  }
  const std::string& received() const { return received_; }

 private:
  // Loopback delivery is immediate, but give the loop a few rounds to be sure it saw it all.
  void serve() {
    for (int round = 0; round < 3; ++round) {
      loop_.runUntilIdle();
      usleep(1000);
    }
    loop_.runUntilIdle();
  }

  loop::EventLoop& loop_;
  int descriptor_ = -1;
  bool connected_ = false;
  std::string received_;
};

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// ---- The line time-out ----

class LineTimeOut : public testing::Test {
 protected:
  DaemonFixture fixture;
  server::CommandServer& server = fixture.server();
  Peer peer{fixture.loop(), server.port()};
};

TEST_F(LineTimeOut, ClosesAPeerThatHasNotCompletedALineInTime) {
  for (const std::string sent : {"", "NO", "START a|5|0|/tv/x.ts|q"}) {
    Peer waiting(fixture.loop(), server.port());
    waiting.send(sent);
    fixture.advanceBy(milliseconds(14999));
    EXPECT_FALSE(waiting.closedByDaemon()) << sent;
    fixture.advanceBy(milliseconds(1));
    EXPECT_TRUE(waiting.closedByDaemon()) << sent;
    EXPECT_EQ(waiting.received(), "") << sent;
  }
  EXPECT_EQ(fixture.recording(), nullptr);  // the unfinished START was never run
}

TEST_F(LineTimeOut, ALineCompletedInTimeIsAnsweredAndEachPeerHasItsOwnClock) {
  fixture.advanceBy(seconds(10));
  Peer later(fixture.loop(), server.port());
  peer.send("NO");
  fixture.advanceBy(milliseconds(4999));
  peer.send("OP\r\n");
  EXPECT_TRUE(peer.closedByDaemon());
  EXPECT_EQ(peer.received(), "OK\r\n");
  // The later peer's 15 s began when it connected, not when the first did.
  fixture.advanceBy(seconds(9));
  EXPECT_FALSE(later.closedByDaemon());
  later.send("VERSION\r\n");
  EXPECT_TRUE(later.closedByDaemon());
  EXPECT_EQ(later.received(), "2.1\r\n");
  EXPECT_EQ(server.connectionCount(), 0u);
}

// ---- The connection cap ----

TEST(ConnectionCap, LeavesTheReserveBelowTheDescriptorLimit) {
  struct Case {
    int64_t configured;
    uint64_t limit;
    size_t cap;
  };
  const Case cases[] = {
      {0, 1024, 992}, {0, 8192, 4096},    {0, 64, 32},  {0, RLIM_INFINITY, 4096},
      {10, 64, 10},   {5000, 8192, 5000}, {100, 40, 8}, {0, 33, 1},
      {0, 10, 1},     {3, 0, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(server::connectionCap(c.configured, c.limit), c.cap)
        << c.configured << " under " << c.limit;
}

class Cap : public testing::Test {
 protected:
  DaemonFixture fixture;
  // A second server beside the fixture's, with a cap of five.
  server::CommandServer capped{fixture.loop(), fixture.recorder(),
                               fixture.daemon().settings().prefixMap, 0,
                               server::ServerLimits{"", seconds(15), 5}};

  std::vector<std::unique_ptr<Peer>> idlePeers(int count) {
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < count; ++i) {
      peers.push_back(std::make_unique<Peer>(fixture.loop(), capped.port()));
      peers.back()->send("VER");  // an unfinished line: the peer is waiting, not gone
    }
    return peers;
  }
};

TEST_F(Cap, TheOldestIdlePeerMakesRoomAndTheMediaServerIsAnswered) {
  testing::internal::CaptureStderr();
  const auto peers = idlePeers(6);
  EXPECT_TRUE(peers[0]->closedByDaemon());
  EXPECT_EQ(peers[0]->received(), "");
  for (size_t i = 1; i < peers.size(); ++i) EXPECT_FALSE(peers[i]->closedByDaemon()) << i;
  EXPECT_EQ(capped.connectionCount(), 5u);

  Peer mediaServer(fixture.loop(), capped.port());
  mediaServer.send("NOOP\r\n");
  EXPECT_TRUE(mediaServer.closedByDaemon());
  EXPECT_EQ(mediaServer.received(), "OK\r\n");
  EXPECT_TRUE(peers[1]->closedByDaemon());  // the next oldest gave way to it
  EXPECT_FALSE(peers[2]->closedByDaemon());
  // The survivors still complete their lines.
  peers[5]->send("SION\r\n");
  EXPECT_TRUE(peers[5]->closedByDaemon());
  EXPECT_EQ(peers[5]->received(), "2.1\r\n");
  EXPECT_EQ(capped.connectionsEvicted(), 2u);

  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Connection limit of 5 reached: closing the oldest idle connection (1 "
                     "connection closed since the last report)"),
            std::string::npos)
      << log;
}

TEST_F(Cap, ReportsOnceASecondWithTheCountSinceTheLastReport) {
  testing::internal::CaptureStderr();
  auto peers = idlePeers(5 + 12);  // 12 evictions at one instant of the virtual clock
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_EQ(linesOf(log).size(), 1u) << log;
  EXPECT_NE(log.find("(1 connection closed since the last report)"), std::string::npos) << log;

  // The other 11 are reported a second after the first line, on their own.
  testing::internal::CaptureStderr();
  fixture.advanceBy(milliseconds(999));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  testing::internal::CaptureStderr();
  fixture.advanceBy(milliseconds(1));
  log = testing::internal::GetCapturedStderr();
  ASSERT_EQ(linesOf(log).size(), 1u) << log;
  EXPECT_NE(log.find("Connection limit of 5 reached: closing the oldest idle connection (11 "
                     "connections closed since the last report)"),
            std::string::npos)
      << log;
  EXPECT_EQ(capped.connectionsEvicted(), 12u);

  // Quiet once nothing more is closed; the next eviction is reported at once.
  testing::internal::CaptureStderr();
  fixture.advanceBy(seconds(5));
  peers = idlePeers(1);
  log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(linesOf(log).size(), 1u) << log;
}

// ---- The listening address ----

TEST(ListenAddress, AcceptsOnTheAddressGivenAndRefusesANonAddress) {
  DaemonFixture fixture;
  for (const std::string address : {"127.0.0.1", "::1"}) {
    std::unique_ptr<server::CommandServer> server;
    try {
      server = std::make_unique<server::CommandServer>(fixture.loop(), fixture.recorder(),
                                                       fixture.daemon().settings().prefixMap, 0,
                                                       server::ServerLimits{address});
    } catch (const StringException& failure) {
      if (address == "::1") GTEST_SKIP() << "no IPv6 loopback here: " << failure.what();
      throw;
    }
    Peer peer(fixture.loop(), server->port(), address);
    ASSERT_TRUE(peer.connected()) << address;
    peer.send("NOOP\r\n");
    EXPECT_TRUE(peer.closedByDaemon()) << address;
    EXPECT_EQ(peer.received(), "OK\r\n") << address;
  }
  for (const std::string address : {"localhost", "127.0.0.256", "::g", " 127.0.0.1"}) {
    try {
      server::CommandServer server(fixture.loop(), fixture.recorder(),
                                   fixture.daemon().settings().prefixMap, 0,
                                   server::ServerLimits{address});
      ADD_FAILURE() << "listened on " << address;
    } catch (const StringException& failure) {
      EXPECT_EQ(std::string(failure.what()),
                "Failed to set socket address: '" + address + "' is not an IPv4 or IPv6 address");
    }
  }
}

TEST(ListenAddress, OnlyThatAddressIsListenedOn) {
  DaemonFixture fixture;
  server::CommandServer server(fixture.loop(), fixture.recorder(),
                               fixture.daemon().settings().prefixMap, 0,
                               server::ServerLimits{"127.0.0.2"});
  Peer elsewhere(fixture.loop(), server.port(), "127.0.0.1");
  EXPECT_FALSE(elsewhere.connected());
  Peer there(fixture.loop(), server.port(), "127.0.0.2");
  EXPECT_TRUE(there.connected());
}

// ---- The log ----

TEST(HonestLog, AForgedLineIsEscapedNeverALineOfItsOwn) {
  DaemonFixture fixture;
  Peer peer(fixture.loop(), fixture.server().port());
  testing::internal::CaptureStdout();
  peer.send("NOOP\r\nCaught exception Failed to set socket address\r\n");
  EXPECT_TRUE(peer.closedByDaemon());
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(peer.received(), "OK\r\n");
  EXPECT_NE(log.find("Received string: NOOP\\r\\nCaught exception Failed to set socket "
                     "address\\r\\n\n"),
            std::string::npos)
      << log;
  for (const std::string& line : linesOf(log))
    EXPECT_NE(line.rfind("Caught exception", 0), 0u) << log;
  // The later line ran too; its reply echoes the peer's word and is escaped as well.
  EXPECT_NE(log.find("Responding: Error 'Unknown command 'Caught''\n"), std::string::npos) << log;
}

TEST(HonestLog, AReplyEchoingControlBytesIsEscaped) {
  DaemonFixture fixture;
  Peer peer(fixture.loop(), fixture.server().port());
  testing::internal::CaptureStdout();
  peer.send("X\x1b[2J\x07\\\r\n");
  EXPECT_TRUE(peer.closedByDaemon());
  const std::string log = testing::internal::GetCapturedStdout();
  // The peer gets its reply as it always has; only the log is escaped.
  EXPECT_EQ(peer.received(), "Error 'Unknown command 'X\x1b[2J\x07\\''\r\n");
  EXPECT_NE(log.find("Responding: Error 'Unknown command 'X\\x1b[2J\\x07\\\\''\n"),
            std::string::npos)
      << log;
}

TEST(HonestLog, AFloodIsLoggedAKibibyteABlockWithTheCountLeftOut) {
  DaemonFixture fixture;
  Peer peer(fixture.loop(), fixture.server().port());
  testing::internal::CaptureStdout();
  peer.send(std::string(1024 * 1024, 'Z'));
  EXPECT_TRUE(peer.closedByDaemon());
  const std::string log = testing::internal::GetCapturedStdout();
  size_t shown = 0, notShown = 0;
  for (const std::string& line : linesOf(log)) {
    ASSERT_EQ(line.rfind("Received string: ", 0), 0u) << line.substr(0, 80);
    const std::string text = line.substr(17);
    const size_t zs = text.find_first_not_of('Z');
    ASSERT_LE(zs, 1024u);
    shown += zs;
    const std::string rest = text.substr(zs);
    if (rest.empty()) continue;
    ASSERT_EQ(rest.rfind("... (", 0), 0u) << rest;
    ASSERT_NE(rest.find(" more bytes not shown)"), std::string::npos) << rest;
    notShown += std::stoul(rest.substr(5));
  }
  // Everything the daemon read (up to the line limit, where it gave up) is accounted for, and
  // the log holds a small part of it.
  EXPECT_GT(shown + notShown, 64u * 1024);
  EXPECT_LT(log.size(), 8u * 1024) << linesOf(log).size() << " lines";
}

}  // namespace
