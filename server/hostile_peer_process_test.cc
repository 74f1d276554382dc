// The daemon executable against peers that hold connections, never finish a line, or try to
// forge its log; and the start-up on a chosen address.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"

namespace {

using testing_support::Process;
using testing_support::TempDir;

int connectTo(int port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(s);
    return -1;
  }
  timeval timeout{10, 0};  // longer than any time-out the tests give the daemon
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return s;
}

// Whether the daemon has closed `s` (end of stream or a reset) rather than leaving it open for
// the whole receive time-out; what it sent first goes to `received`.
bool closedByDaemon(int s, std::string* received = nullptr) {
  char buffer[512];
  for (;;) {
    const ssize_t n = recv(s, buffer, sizeof buffer, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0) return false;
    if (received) received->append(buffer, static_cast<size_t>(n));
  }
}

// Whether the daemon has closed `s` yet, without waiting.
bool closedNow(int s) {
  pollfd entry{s, POLLIN, 0};
  if (poll(&entry, 1, 0) <= 0) return false;
  char c;
  const ssize_t n = recv(s, &c, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

std::vector<std::string> daemonArgs(int port, std::vector<std::string> more = {}) {
  std::vector<std::string> args{testing_support::daemonPath(), "--simulateddevice", "name=Box",
                                "--portnumber", std::to_string(port)};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

class Hostile : public testing::Test {
 protected:
  TempDir dir;
  int port = testing_support::freePort();
  void TearDown() override {
    if (!daemon) return;
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait(), 0) << daemon->err();
  }
  void start(std::vector<std::string> args) {
    daemon = std::make_unique<Process>(std::move(args));
    ASSERT_TRUE(daemon->waitForOutput("Starting")) << daemon->err();
    ASSERT_TRUE(testing_support::waitForPort(port));
  }
  std::unique_ptr<Process> daemon;
};

TEST_F(Hostile, APeerThatNeverCompletesALineIsClosedAfterTheLineTimeOut) {
  start(daemonArgs(port, {"--linetimeout", "300"}));
  for (const std::string sent : {"", "NOOP"}) {
    const int s = connectTo(port);
    ASSERT_GE(s, 0);
    send(s, sent.data(), sent.size(), MSG_NOSIGNAL);
    std::string received;
    EXPECT_TRUE(closedByDaemon(s, &received)) << "'" << sent << "' kept open";
    EXPECT_EQ(received, "");
    close(s);
  }
  EXPECT_EQ(testing_support::tcpExchange(port, "NOOP\r\n"), "OK\r\n");
}

TEST_F(Hostile, AtTheCapTheOldestIdlePeerGivesWayToTheMediaServer) {
  start(daemonArgs(port, {"--maxconnections", "5"}));
  const auto begin = std::chrono::steady_clock::now();
  std::vector<int> idle;
  for (int i = 0; i < 6; ++i) {
    idle.push_back(connectTo(port));
    ASSERT_GE(idle.back(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // accepted in this order
  }
  EXPECT_TRUE(closedByDaemon(idle[0]));
  for (int i = 1; i < 6; ++i) EXPECT_FALSE(closedNow(idle[i])) << i;
  for (int round = 0; round < 20; ++round)
    ASSERT_EQ(testing_support::tcpExchange(port, "NOOP\r\n"), "OK\r\n") << round;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  EXPECT_TRUE(closedByDaemon(idle[1]));  // gave way to the first NOOP
  for (int i = 2; i < 6; ++i) EXPECT_FALSE(closedNow(idle[i])) << i;
  for (int s : idle) close(s);

  // Two evictions: the first idle peer, then the next for the first NOOP (whose connection,
  // closed after its reply, leaves room for the later ones), reported once a second at most,
  // every one counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the last report falls due
  const std::string err = daemon->err();
  const std::string line = "Connection limit of 5 reached: closing the oldest idle connection";
  size_t reports = 0, counted = 0;
  for (size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) {
    ++reports;
    counted += std::stoul(err.substr(at + line.size() + 2));
  }
  EXPECT_GE(reports, 1u) << err;
  EXPECT_LE(reports, static_cast<size_t>(seconds) + 2) << err;
  EXPECT_EQ(counted, 2u) << err;
}

TEST_F(Hostile, UnderALowDescriptorLimitManyIdlePeersLeaveRoomForTheMediaServer) {
  std::vector<std::string> args = daemonArgs(
      port, {"--channelchangedelay", "0", "--directoryprefixmap", "|" + dir.path() + "/"});
  args.insert(args.begin(), {"/usr/bin/prlimit", "--nofile=64:64"});
  if (access(args[0].c_str(), X_OK) != 0) GTEST_SKIP() << "no prlimit";
  start(args);
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) {
    const int s = connectTo(port);
    if (s >= 0) idle.push_back(s);
  }
  EXPECT_EQ(idle.size(), 200u);
  for (int round = 0; round < 5; ++round)
    EXPECT_EQ(testing_support::tcpExchange(port, "NOOP\r\n", 5), "OK\r\n") << round;
  // The daemon still records: its descriptors were not all given to the peers.
  EXPECT_EQ(testing_support::tcpExchange(port, "START a|5|0|show.ts|q\r\n", 5), "OK\r\n");
  EXPECT_EQ(testing_support::tcpExchange(port, "GET_FILE_SIZE show.ts\r\n", 5).find("Error"),
            std::string::npos);
  EXPECT_EQ(testing_support::tcpExchange(port, "STOP\r\n", 5), "OK\r\n");
  for (int s : idle) close(s);
}

TEST_F(Hostile, AForgedLogLineShowsEscaped) {
  start(daemonArgs(port));
  EXPECT_EQ(testing_support::tcpExchange(
                port, "NOOP\r\nCaught exception Failed to set socket address\r\n"),
            "OK\r\n");
  ASSERT_TRUE(daemon->waitForOutput("Responding: Error")) << daemon->out();
  const std::string out = daemon->out();
  EXPECT_NE(out.find("Received string: NOOP\\r\\nCaught exception Failed to set socket "
                     "address\\r\\n\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("\nCaught exception"), std::string::npos) << out;
  EXPECT_EQ(daemon->err().find("Caught exception"), std::string::npos) << daemon->err();
}

TEST(ListenAddressProcess, ListensThereAndANonAddressFailsStartUp) {
  const int port = testing_support::freePort();
  {
    Process daemon(daemonArgs(port, {"--listenaddress", "127.0.0.1"}));
    ASSERT_TRUE(testing_support::waitForPort(port)) << daemon.err();
    EXPECT_EQ(testing_support::tcpExchange(port, "VERSION\r\n"), "2.1\r\n");
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(), 0);
  }
  const testing_support::RunResult bad = testing_support::runDaemon(
      {"--listenaddress", "192.0.2.x", "--portnumber", std::to_string(port)});
  EXPECT_EQ(bad.status, 0);
  EXPECT_NE(bad.err.find("Caught exception Failed to set socket address: '192.0.2.x' is not an "
                         "IPv4 or IPv6 address"),
            std::string::npos)
      << bad.err;
  EXPECT_EQ(bad.out.find("Starting"), std::string::npos) << bad.out;
}

}  // namespace
