// The daemon as the media server sees it: a whole session over TCP, and the captures it leaves.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/support/capture_check.h"
#include "tests/support/process.h"

namespace {

using testing_support::Process;
using testing_support::readFile;
using testing_support::TempDir;

int connectTo(int port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const int on = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  timeval timeout{15, 0};  // the media server's read time-out
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return s;
}

// Writes one command line and reads the reply up to LF, dropping the CR; nullopt-like "" with
// `ok` false when the write or the read fails, as it does on a connection the daemon has closed.
struct Answer {
  bool ok = false;
  std::string reply;
};
Answer command(int s, const std::string& line) {
  Answer answer;
  const std::string bytes = line + "\r\n";
  if (send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
    return answer;
  char c;
  while (recv(s, &c, 1, 0) == 1) {
    if (c == '\n') {
      answer.ok = true;
      return answer;
    }
    if (c != '\r') answer.reply += c;
  }
  return answer;
}

// The media server's client: keeps its socket after a reply, and when the next command fails on
// it (the daemon closes after every reply) reconnects once and sends the command again.
class MediaServer {
 public:
  explicit MediaServer(int port) : port_(port) {}
  ~MediaServer() {
    if (socket_ >= 0) close(socket_);
  }
  std::string send(const std::string& line) {
    if (socket_ >= 0) {
      const Answer stale = command(socket_, line);
      EXPECT_FALSE(stale.ok) << "answered on a connection that should be closed: " << line;
      close(socket_);
      ++resends_;
    }
    socket_ = connectTo(port_);
    const Answer answer = command(socket_, line);
    EXPECT_TRUE(answer.ok) << line;
    // The daemon closes cleanly right after its reply.
    char c;
    EXPECT_EQ(recv(socket_, &c, 1, 0), 0) << line;
    return answer.reply;
  }
  int resends() const { return resends_; }

 private:
  int port_;
  int socket_ = -1;
  int resends_ = 0;
};

int64_t fileSize(const std::string& path) { return static_cast<int64_t>(readFile(path).size()); }

class DaemonSession : public testing::Test {
 protected:
  TempDir dir;
  int port = testing_support::freePort();
  Process daemon{{testing_support::daemonPath(), "--simulateddevice",
                  "name=Box,avclog=" + dir.file("avc.log"), "--portnumber", std::to_string(port),
                  "--channelchangedelay", "0", "--poweroffdelay", "500", "--directoryprefixmap",
                  "/media/tv/|" + dir.path() + "/"}};
  MediaServer server{port};

  void SetUp() override { ASSERT_TRUE(testing_support::waitForPort(port)); }
  void TearDown() override {
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(), 0) << daemon.err();
  }

  // Polls GET_FILE_SIZE as the server does while recording; returns the last answer, which
  // must have grown.
  int64_t pollFileSize(const std::string& name, int polls = 6) {
    int64_t first = -1, last = -1;
    for (int i = 0; i < polls; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const std::string reply = server.send("GET_FILE_SIZE " + name);
      EXPECT_EQ(reply.find_first_not_of("0123456789"), std::string::npos) << reply;
      last = std::stoll(reply);
      if (first < 0) first = last;
    }
    EXPECT_GT(last, first) << name;
    return last;
  }
};

TEST_F(DaemonSession, AMediaServerRecordsSwitchesAndStops) {
  const std::string big = "9999999999";
  const std::string ring = std::to_string(188 * 400000);
  EXPECT_EQ(server.send("STOP"), "Error 'Not Recording'");  // the server's start-up clean-up
  EXPECT_EQ(server.send("VERSION"), "2.1");

  // A plain recording, retuned and switched to a second file.
  ASSERT_EQ(server.send("START FireWire Box Cable|5|" + big + "|/media/tv/Show-1.ts|Great"), "OK");
  int64_t polled1 = pollFileSize("/media/tv/Show-1.ts");
  EXPECT_EQ(server.send("TUNE 7"), "OK");
  polled1 = pollFileSize("/media/tv/Show-1.ts");
  ASSERT_EQ(server.send("SWITCH 9|" + dir.file("Show-2.ts")), "OK");
  const int64_t polled2 = pollFileSize(dir.file("Show-2.ts"));
  const int64_t total1 = std::stoll(server.send("GET_SIZE"));
  ASSERT_EQ(server.send("STOP"), "OK");

  // A ring recording, switched in the server's three-field form.
  ASSERT_EQ(server.send("BUFFER FireWire Box Cable|5|" + ring + "|/media/tv/Ring-1.ts|Great"),
            "OK");
  const int64_t polledRing1 = pollFileSize("/media/tv/Ring-1.ts");
  ASSERT_EQ(server.send("BUFFER_SWITCH 11|" + ring + "|" + dir.file("Ring-2.ts")), "OK");
  const int64_t polledRing2 = pollFileSize(dir.file("Ring-2.ts"));
  const int64_t total2 = std::stoll(server.send("GET_SIZE"));
  ASSERT_EQ(server.send("STOP"), "OK");
  EXPECT_GT(server.resends(), 10);

  struct Expected {
    std::string file;
    int64_t lastPolled;
    std::vector<uint32_t> channels;
  };
  const std::vector<std::vector<Expected>> recordings = {
      {{"Show-1.ts", polled1, {5, 7}}, {"Show-2.ts", polled2, {9}}},
      {{"Ring-1.ts", polledRing1, {5}}, {"Ring-2.ts", polledRing2, {11}}},
  };
  const int64_t totals[] = {total1, total2};
  for (size_t r = 0; r < recordings.size(); ++r) {
    uint64_t nextIndex = 0;  // each recording starts a new stream, numbered from 0
    int64_t bytes = 0;
    for (const Expected& expected : recordings[r]) {
      const std::string path = dir.file(expected.file);
      const vbox::CaptureCheck check = vbox::checkSyntheticCapture(readFile(path));
      EXPECT_EQ(check.fault, "") << expected.file;
      EXPECT_EQ(check.firstIndex, nextIndex) << expected.file;
      EXPECT_EQ(check.channels, expected.channels) << expected.file;
      EXPECT_EQ(static_cast<int64_t>(check.packets) * 188, fileSize(path)) << expected.file;
      EXPECT_LE(expected.lastPolled, fileSize(path)) << expected.file;
      nextIndex = check.lastIndex + 1;
      bytes += fileSize(path);
    }
    // Every byte counted went into a file, and the files of a recording follow on one another.
    EXPECT_GE(bytes, totals[r]);
    EXPECT_EQ(static_cast<uint64_t>(bytes), nextIndex * 188);
  }
}

TEST(DaemonListening, APortInUseEndsStartUp) {
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t length = sizeof address;
  getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
  const testing_support::RunResult run = testing_support::runDaemon(
      {"--portnumber", std::to_string(ntohs(address.sin_port)), "--channelchangedelay", "0"});
  close(holder);
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.err.find("Caught exception Failed to set socket address"), std::string::npos)
      << run.err;
  EXPECT_EQ(run.out.find("Starting OrvaneFirewireNetworkEncoder"), std::string::npos);
}

}  // namespace
