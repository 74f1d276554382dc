// The daemon as the media server sees it: a whole session over TCP, and the captures it leaves.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <thread>

#include "tests/support/box_log.h"
#include "tests/support/capture_check.h"
#include "tests/support/process.h"

namespace {

using testing_support::Process;
using testing_support::readFile;
using testing_support::TempDir;

int connectTo(int port) {
  const int s = testing_support::connectTo(port, 15);  // the media server's read time-out
  EXPECT_GE(s, 0);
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

// ---- The media server's session through the prefix map, with recording directories ----

// The server names its files in its own terms: a Windows folder whose name holds a space, mapped
// into a recording directory. Every file is checked packet by packet: the packet numbers of a
// recording run on from file to file, and a same-channel switch sends the box nothing.
class MappedSession : public testing::Test {
 protected:
  TempDir dir;
  const std::string folder = dir.file("TV Recordings");
  testing_support::BoxLog log{dir.file("avc.log")};
  int port = testing_support::freePort();
  std::unique_ptr<Process> daemon;
  MediaServer server{port};

  void SetUp() override {
    std::filesystem::create_directories(folder);
    daemon = std::make_unique<Process>(std::vector<std::string>{
        testing_support::daemonPath(), "--simulateddevice", log.boxOptions("Box"), "--portnumber",
        std::to_string(port), "--channelchangedelay", "0", "--poweroffdelay", "500", "--discovery",
        "off", "--recordingdirectory", dir.path(), "--directoryprefixmap",
        "D:\\TV Recordings\\|" + folder + "/"});
    ASSERT_TRUE(testing_support::waitForPort(port)) << daemon->err();
  }
  void TearDown() override {
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait(), 0) << daemon->err();
  }

  // Polls GET_FILE_SIZE with the server's name; the last answer, which must have grown.
  int64_t poll(const std::string& serverName) {
    int64_t first = -1, last = -1;
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const std::string reply = server.send("GET_FILE_SIZE " + serverName);
      EXPECT_EQ(reply.find_first_not_of("0123456789"), std::string::npos) << reply;
      last = reply.empty() ? -1 : std::atoll(reply.c_str());
      if (first < 0) first = last;
    }
    EXPECT_GT(last, first) << serverName;
    return last;
  }
  // What the box was sent since the last call must be nothing: no key, no stream stop.
  void expectTheBoxWasLeftAlone(const std::string& what) { EXPECT_EQ(log.fresh(), "") << what; }
};

TEST_F(MappedSession, RecordsSwitchesAndStopsInFilesWithSpacesInTheirNames) {
  const std::string server1 = "D:\\TV Recordings\\Show One-502-0.ts";
  const std::string server2 = "D:\\TV Recordings\\Show One-502-1.ts";
  const std::string server3 = "D:\\TV Recordings\\Show Two-9-0.ts";
  const std::string ring1 = "D:\\TV Recordings\\Live Ring-1.ts";
  const std::string ring2 = "D:\\TV Recordings\\Live Ring-2.ts";
  const std::string ringSize = std::to_string(188 * 400000);
  EXPECT_EQ(server.send("STOP"), "Error 'Not Recording'");
  EXPECT_EQ(server.send("VERSION"), "2.1");

  ASSERT_EQ(server.send("START FireWire Box Cable|5|9999999999|" + server1 + "|Great"), "OK");
  const int64_t polled1 = poll(server1);
  // A switch into a folder that does not exist fails and the recording goes on in the old file.
  EXPECT_EQ(server.send("SWITCH 5|D:\\TV Recordings\\Gone\\Show.ts"),
            "Error 'Unable to open " + folder + "/Gone/Show.ts'");
  EXPECT_FALSE(std::filesystem::exists(folder + "/Gone"));
  EXPECT_GT(poll(server1), polled1);
  log.fresh();
  ASSERT_EQ(server.send("SWITCH 5|" + server2), "OK");  // the server's fast switch
  const int64_t polled2 = poll(server2);
  expectTheBoxWasLeftAlone("same-channel SWITCH");
  ASSERT_EQ(server.send("SWITCH 9|" + server3), "OK");
  const int64_t polled3 = poll(server3);
  ASSERT_EQ(server.send("STOP"), "OK");

  ASSERT_EQ(server.send("BUFFER FireWire Box Cable|5|" + ringSize + "|" + ring1 + "|Great"), "OK");
  const int64_t polledRing1 = poll(ring1);
  log.fresh();
  ASSERT_EQ(server.send("BUFFER_SWITCH 5|" + ringSize + "|" + ring2), "OK");
  const int64_t polledRing2 = poll(ring2);
  expectTheBoxWasLeftAlone("same-channel BUFFER_SWITCH");
  ASSERT_EQ(server.send("STOP"), "OK");

  struct Expected {
    std::string file;
    int64_t lastPolled;
    std::vector<uint32_t> channels;
  };
  const std::vector<std::vector<Expected>> recordings = {
      {{"Show One-502-0.ts", polled1, {5}},
       {"Show One-502-1.ts", polled2, {5}},
       {"Show Two-9-0.ts", polled3, {9}}},
      {{"Live Ring-1.ts", polledRing1, {5}}, {"Live Ring-2.ts", polledRing2, {5}}},
  };
  for (const auto& files : recordings) {
    uint64_t nextIndex = 0;
    for (const Expected& expected : files) {
      const std::string path = folder + "/" + expected.file;
      const vbox::CaptureCheck check = vbox::checkSyntheticCapture(readFile(path));
      EXPECT_EQ(check.fault, "") << expected.file;
      EXPECT_GT(check.packets, 0u) << expected.file;
      EXPECT_EQ(check.firstIndex, nextIndex) << expected.file << ": no gap before it";
      EXPECT_EQ(check.channels, expected.channels) << expected.file;
      EXPECT_LE(expected.lastPolled, fileSize(path)) << expected.file;
      nextIndex = check.lastIndex + 1;
    }
  }
  // Nothing was written anywhere else: the folder holds the five files, no name cut at a space.
  size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 5u);
}

// ---- Names that would write, empty or reveal files outside the recording directories ----

class RefusedNames : public testing::Test {
 protected:
  TempDir dir;
  const std::string tv = dir.file("tv");
  const std::string outside = dir.file("outside.ts");
  int port = testing_support::freePort();
  std::unique_ptr<Process> daemon;

  void SetUp() override {
    std::filesystem::create_directories(tv);
    testing_support::writeFile(outside, "not for the encoder");
    std::filesystem::create_symlink(outside, tv + "/link.ts");
    daemon = std::make_unique<Process>(std::vector<std::string>{
        testing_support::daemonPath(), "--simulateddevice", "name=Box", "--portnumber",
        std::to_string(port), "--channelchangedelay", "0", "--discovery", "off",
        "--recordingdirectory", tv, "--directoryprefixmap", "D:\\TV\\|" + tv + "/"});
    ASSERT_TRUE(testing_support::waitForPort(port)) << daemon->err();
  }
  void TearDown() override {
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait(), 0) << daemon->err();
  }
  std::string ask(const std::string& bytes) {
    return testing_support::tcpExchange(port, bytes + "\r\n");
  }
  std::vector<std::string> entries(const std::string& path) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(RefusedNames, NothingOutsideIsCreatedEmptiedOrRevealed) {
  ASSERT_EQ(ask("START x|5|0|D:\\TV\\ok.ts|q"), "OK\r\n");
  const std::string inTv = tv + "/";
  const struct {
    std::string line;
    std::string reply;
  } cases[] = {
      {"START x|5|0|D:\\TV\\..\\escaped.ts|q",
       "Error 'File name '" + inTv + "../escaped.ts' has a '..' component'"},
      {"START x|5|0|escaped.ts|q",
       "Error 'File 'escaped.ts' is outside the recording directories (the name is relative)'"},
      {"SWITCH 5|" + dir.file("escaped.ts"),
       "Error 'File '" + dir.file("escaped.ts") + "' is outside the recording directories'"},
      {"SWITCH 5|D:\\TV\\link.ts", "Error 'File '" + inTv + "link.ts' is a symbolic link'"},
      {"BUFFER x|5|9000000000000000000|D:\\TV\\ring.ts|q",
       "Error 'circularBufferSize 9000000000000000000 is larger than the "},
      {std::string("START x|5|0|D:\\TV\\nul\0.ts|q", 27),
       "Error 'File name '" + inTv + "nul\\0.ts' holds a control character'"},
      // The same answer whether a file outside exists or not.
      {"GET_FILE_SIZE /etc/passwd",
       "Error 'File '/etc/passwd' is outside the recording directories'"},
      {"GET_FILE_SIZE /etc/no-such-file-here",
       "Error 'File '/etc/no-such-file-here' is outside the recording directories'"},
  };
  for (const auto& c : cases) {
    const std::string reply = ask(c.line);
    EXPECT_EQ(reply.substr(0, c.reply.size()), c.reply) << c.line;
    EXPECT_EQ(reply.find('\0'), std::string::npos) << c.line;
    EXPECT_EQ(reply.find("\r\n"), reply.size() - 2) << "one line: " << c.line;
    // The recording goes on in its file throughout.
    const std::string size = ask("GET_FILE_SIZE D:\\TV\\ok.ts");
    EXPECT_EQ(size.find_first_not_of("0123456789\r\n"), std::string::npos) << c.line << size;
  }
  EXPECT_EQ(ask("STOP"), "OK\r\n");
  // Found only when it is opened: a START that fails there ends nothing else, as none runs.
  EXPECT_EQ(ask("START x|5|0|D:\\TV\\link.ts|q"),
            "Error 'File '" + inTv + "link.ts' is a symbolic link'\r\n");
  EXPECT_EQ(ask("GET_SIZE"), "Error 'Not Recording'\r\n");
  EXPECT_EQ(testing_support::readFile(outside), "not for the encoder") << "the symlink's target";
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"outside.ts", "tv"}));
  EXPECT_EQ(entries(tv), (std::vector<std::string>{"link.ts", "ok.ts"}));
  EXPECT_FALSE(std::filesystem::exists("escaped.ts")) << "in the daemon's working directory";
  EXPECT_GT(vbox::checkSyntheticCapture(readFile(tv + "/ok.ts")).packets, 0u);
}

// What is not a regular file is refused before it is opened for writing: a device named
// directly, a FIFO inside the recording directory (whose open would block).
TEST_F(RefusedNames, DevicesAndFifosAreRefusedAsNotRegularFiles) {
  ASSERT_EQ(mkfifo((tv + "/fifo.ts").c_str(), 0600), 0);
  EXPECT_EQ(ask("START x|5|0|D:\\TV\\fifo.ts|q"),
            "Error 'File '" + tv + "/fifo.ts' is not a regular file'\r\n");
  EXPECT_EQ(ask("GET_SIZE"), "Error 'Not Recording'\r\n");
}

TEST_F(DaemonSession, ADeviceNamedDirectlyIsRefusedAsNotARegularFile) {
  EXPECT_EQ(server.send("START x|5|0|/dev/full|q"),
            "Error 'File '/dev/full' is not a regular file'");
  EXPECT_EQ(server.send("GET_SIZE"), "Error 'Not Recording'");
}

// ---- Signals ----

// Waits (real time) until the daemon's standard error holds `count` lines.
bool waitForErrLines(Process& daemon, size_t count) {
  for (int i = 0; i < 500; ++i) {
    const std::string err = daemon.err();
    if (static_cast<size_t>(std::count(err.begin(), err.end(), '\n')) >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(DaemonSignals, Usr1WritesAStatusLineUsr2IsIgnoredAndHupEndsWithTheFileWhole) {
  TempDir dir;
  const int port = testing_support::freePort();
  const std::string file = dir.file("signalled.ts");
  Process daemon({testing_support::daemonPath(), "--simulateddevice", "name=Box", "--portnumber",
                  std::to_string(port), "--channelchangedelay", "0", "--discovery", "off",
                  "--recordingdirectory", dir.path()});
  ASSERT_TRUE(daemon.waitForOutput("Starting OrvaneFirewireNetworkEncoder")) << daemon.err();
  daemon.signal(SIGUSR1);
  ASSERT_TRUE(waitForErrLines(daemon, 1));
  EXPECT_EQ(daemon.err(), "Status: not recording; 0 connections open\n");

  ASSERT_EQ(testing_support::tcpExchange(port, "START x|5|0|" + file + "|q\r\n"), "OK\r\n");
  for (int i = 0; i < 200 && testing_support::tcpExchange(port, "GET_SIZE\r\n") == "0\r\n"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  daemon.signal(SIGUSR1);
  ASSERT_TRUE(waitForErrLines(daemon, 2));
  const std::string second = daemon.err().substr(daemon.err().find('\n') + 1);
  std::smatch numbers;
  ASSERT_TRUE(std::regex_match(second, numbers,
                               std::regex("Status: recording channel 5 into '" + file +
                                          "', ([0-9]+) bytes in this file, ([0-9]+) in all, 0 "
                                          "packets lost, program 1: 0x0100 private data, "
                                          "[0-9]+\\.[0-9] Mbit/s, 0 continuity errors, clear; "
                                          "[0-9]+ connections open\n")))
      << second;
  EXPECT_GT(std::stoll(numbers[1]), 0);
  EXPECT_EQ(numbers[1], numbers[2]) << "one file so far";

  daemon.signal(SIGUSR2);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(daemon.running()) << "SIGUSR2 is ignored";
  EXPECT_EQ(testing_support::tcpExchange(port, "NOOP\r\n"), "OK\r\n");
  const int64_t counted = std::atoll(testing_support::tcpExchange(port, "GET_SIZE\r\n").c_str());
  EXPECT_GT(counted, 0);

  daemon.signal(SIGHUP);
  EXPECT_EQ(daemon.wait(), 0);
  const std::string bytes = readFile(file);
  EXPECT_GE(static_cast<int64_t>(bytes.size()), counted);
  const vbox::CaptureCheck check = vbox::checkSyntheticCapture(bytes);
  EXPECT_EQ(check.fault, "");
  EXPECT_EQ(check.firstIndex, 0u);
  EXPECT_EQ(daemon.err().find("Status", daemon.err().find(second) + second.size()),
            std::string::npos)
      << "nothing said for SIGUSR2: " << daemon.err();
}

// With the box settling for 3 s after each channel change, the START waits for its reply while
// another connection's NOOP is answered; the recording is then made as any other.
TEST(DaemonChannelChange, ANoopIsAnsweredWhileAStartWaitsForTheBoxToSettle) {
  TempDir dir;
  const int port = testing_support::freePort();
  const std::string file = dir.file("settled.ts");
  Process daemon({testing_support::daemonPath(), "--simulateddevice", "name=Box", "--portnumber",
                  std::to_string(port), "--channelchangedelay", "3000", "--discovery", "off",
                  "--recordingdirectory", dir.path()});
  ASSERT_TRUE(testing_support::waitForPort(port)) << daemon.err();

  const int starter = connectTo(port);
  const std::string start = "START x|5|0|" + file + "|q\r\n";
  ASSERT_EQ(send(starter, start.data(), start.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(start.size()));
  // The START has been read (its file name is logged) before the NOOP is sent.
  ASSERT_TRUE(daemon.waitForOutput("Mapped file name")) << daemon.out();
  const int poller = connectTo(port);
  const Answer noop = command(poller, "NOOP");
  close(poller);
  EXPECT_TRUE(noop.ok);
  EXPECT_EQ(noop.reply, "OK");
  // The NOOP's reply came first: nothing has come on the START's connection yet.
  pollfd entry{starter, POLLIN, 0};
  EXPECT_EQ(poll(&entry, 1, 0), 0);

  std::string reply;
  char c;
  while (recv(starter, &c, 1, 0) == 1 && c != '\n') reply += c;
  close(starter);
  EXPECT_EQ(reply, "OK\r");
  const std::string out = daemon.out();
  // The log agrees: the first reply was sent after the NOOP had come.
  EXPECT_LT(out.find("Received string: NOOP"), out.find("Responding: OK")) << out;

  for (int i = 0; i < 200 && testing_support::tcpExchange(port, "GET_SIZE\r\n") == "0\r\n"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const int64_t counted = std::atoll(testing_support::tcpExchange(port, "GET_SIZE\r\n").c_str());
  EXPECT_GT(counted, 0);
  EXPECT_EQ(testing_support::tcpExchange(port, "STOP\r\n"), "OK\r\n");
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();

  const std::string bytes = readFile(file);
  EXPECT_GE(static_cast<int64_t>(bytes.size()), counted);
  const vbox::CaptureCheck check = vbox::checkSyntheticCapture(bytes);
  EXPECT_EQ(check.fault, "");
  EXPECT_EQ(check.firstIndex, 0u);
  EXPECT_EQ(check.channels, std::vector<uint32_t>{5});
  EXPECT_EQ(static_cast<int64_t>(check.packets) * 188, static_cast<int64_t>(bytes.size()));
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
