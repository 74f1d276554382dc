// A version-3 session as the media server holds it with a daemon of two boxes: one connection
// that stays open, commands that name their box, recordings on both boxes at once, and the
// captures they leave, checked packet by packet.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/capture_check.h"
#include "tests/support/process.h"
#include "tests/support/upload_server_standin.h"

namespace {

using testing_support::Process;
using testing_support::readFile;
using testing_support::TempDir;

const std::string kBoxA = "Box A Digital TV Tuner";
const std::string kBoxB = "Box B Digital TV Tuner";

// One connection of the media server's, kept open between commands.
class Line {
 public:
  explicit Line(int port) : socket_(testing_support::connectTo(port, 15)) {  // its read time-out
    EXPECT_GE(socket_, 0);
  }
  ~Line() { ::close(socket_); }
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  void send(const std::string& line) { sendBytes(line + "\r\n"); }
  void sendBytes(const std::string& bytes) {
    const std::string& line = bytes;
    EXPECT_EQ(::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()))
        << line;
  }
  // The next reply line without its CR LF; "<closed>" when the daemon closed instead.
  std::string read() {
    std::string reply;
    char c;
    while (recv(socket_, &c, 1, 0) == 1) {
      if (c == '\n') return reply;
      if (c != '\r') reply += c;
    }
    return "<closed>";
  }
  std::string command(const std::string& line) {
    send(line);
    return read();
  }
  // Whether a reply is waiting to be read now.
  bool replyWaiting() {
    pollfd ready{socket_, POLLIN, 0};
    return ::poll(&ready, 1, 0) == 1;
  }

 private:
  int socket_ = -1;
};

int64_t number(const std::string& reply) {
  EXPECT_FALSE(reply.empty());
  EXPECT_EQ(reply.find_first_not_of("0123456789"), std::string::npos) << reply;
  return reply.empty() || reply.find_first_not_of("0123456789") != std::string::npos
             ? -1
             : std::stoll(reply);
}

// A ring's file, turned so that it starts at its oldest packet: the longest run of packets
// from the file's start that checks whole is the newest part of the stream.
std::string unwrapRing(const std::string& bytes) {
  const size_t packets = bytes.size() / 188;
  size_t whole = 0, broken = packets + 1;  // prefixes of `whole` packets check; of `broken` not
  while (broken - whole > 1) {
    const size_t middle = (whole + broken) / 2;
    if (vbox::checkSyntheticCapture(bytes.substr(0, middle * 188)).fault.empty())
      whole = middle;
    else
      broken = middle;
  }
  return bytes.substr(whole * 188) + bytes.substr(0, whole * 188);
}

class Version3Session : public testing::Test {
 protected:
  TempDir dir;
  int port = testing_support::freePort();
  std::unique_ptr<Process> daemon;
  std::string boxAModes;  // more of box A's virtual-box options, each after a comma

  void start(const std::vector<std::string>& more) {
    std::vector<std::string> argv = {testing_support::daemonPath(),
                                     "--simulateddevice",
                                     "name=Box A,avclog=" + dir.file("box-a.log") + boxAModes,
                                     "--simulateddevice",
                                     "name=Box B",
                                     "--commandversion",
                                     "auto",
                                     "--portnumber",
                                     std::to_string(port),
                                     "--poweroffdelay",
                                     "500",
                                     "--directoryprefixmap",
                                     "/tv/|" + dir.path() + "/",
                                     "--recordingdirectory",
                                     dir.path(),
                                     "--discovery",
                                     "off"};
    argv.insert(argv.end(), more.begin(), more.end());
    daemon = std::make_unique<Process>(argv);
    ASSERT_TRUE(testing_support::waitForPort(port));
  }
  void TearDown() override {
    if (!daemon) return;
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait(), 0) << daemon->err();
  }
  // Polls GET_FILE_SIZE on `line` until it exceeds `bytes`; the last answer.
  int64_t pollUntil(Line& line, const std::string& name, int64_t bytes) {
    int64_t size = -1;
    for (int i = 0; i < 200 && size <= bytes; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      size = number(line.command("GET_FILE_SIZE " + name));
    }
    EXPECT_GT(size, bytes) << name;
    return size;
  }
};

TEST_F(Version3Session, TwoBoxesRecordAtOnceOnOneConnection) {
  start({"--channelchangedelay", "0", "--upload", "off"});
  const int64_t ring = 188 * 3000;
  Line server(port);
  EXPECT_EQ(server.command("VERSION"), "3.0");
  // The server's start-up clean-up, for each box, and names that name no box.
  EXPECT_EQ(server.command("STOP " + kBoxA), "Error 'Not Recording'");
  EXPECT_EQ(server.command("STOP " + kBoxB), "Error 'Not Recording'");
  EXPECT_EQ(server.command("STOP Box C Digital TV Tuner"),
            "Error 'No box is named 'Box C Digital TV Tuner''");
  EXPECT_EQ(server.command("STOP Box"), "Error 'No box is named 'Box''");

  ASSERT_EQ(server.command("START " + kBoxA + "|5|0|/tv/A one.ts|Great Quality"), "OK");
  ASSERT_EQ(server.command("START " + kBoxB + "|4242|7|0|/tv/B one.ts|Great"), "OK");
  const int64_t polledA1 = pollUntil(server, "/tv/A one.ts", 188 * 2000);
  pollUntil(server, "/tv/B one.ts", 188 * 2000);
  // The same channel: a seamless switch.
  ASSERT_EQ(server.command("SWITCH " + kBoxA + "|5|/tv/A two.ts"), "OK");
  const int64_t polledA2 = pollUntil(server, "/tv/A two.ts", 188 * 1000);
  EXPECT_EQ(server.command("NOOP"), "OK");
  EXPECT_EQ(server.command("STOP " + kBoxA), "OK");
  // Box A again, now into a ring that wraps, while box B goes on. The box reads digits keyed
  // within a second of each other as one number, so its last keys are let go stale first.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_EQ(server.command("BUFFER " + kBoxA + "|9|" + std::to_string(ring) + "|/tv/Ring.ts|Q"),
            "OK");
  pollUntil(server, "/tv/Ring.ts", 3 * ring);
  EXPECT_EQ(server.command("STOP " + kBoxA), "OK");
  const int64_t polledB = pollUntil(server, "/tv/B one.ts", 188 * 4000);
  EXPECT_EQ(server.command("STOP " + kBoxB), "OK");
  EXPECT_EQ(server.command("STOP " + kBoxB), "Error 'Not Recording'");

  const std::string a1 = readFile(dir.file("A one.ts")), a2 = readFile(dir.file("A two.ts"));
  const vbox::CaptureCheck checkA1 = vbox::checkSyntheticCapture(a1);
  const vbox::CaptureCheck checkA2 = vbox::checkSyntheticCapture(a2);
  EXPECT_EQ(checkA1.fault, "");
  EXPECT_EQ(checkA2.fault, "");
  EXPECT_EQ(checkA1.firstIndex, 0u);
  // Not a packet lost or doubled across the switch.
  EXPECT_EQ(checkA2.firstIndex, checkA1.lastIndex + 1);
  EXPECT_EQ(checkA1.channels, std::vector<uint32_t>{5});
  EXPECT_EQ(checkA2.channels, std::vector<uint32_t>{5});
  EXPECT_LE(polledA1, static_cast<int64_t>(a1.size()));
  EXPECT_LE(polledA2, static_cast<int64_t>(a2.size()));

  const std::string b = readFile(dir.file("B one.ts"));
  const vbox::CaptureCheck checkB = vbox::checkSyntheticCapture(b);
  EXPECT_EQ(checkB.fault, "");
  EXPECT_EQ(checkB.firstIndex, 0u);
  EXPECT_EQ(checkB.channels, std::vector<uint32_t>{7});
  EXPECT_LE(polledB, static_cast<int64_t>(b.size()));

  const std::string wrapped = readFile(dir.file("Ring.ts"));
  ASSERT_EQ(static_cast<int64_t>(wrapped.size()), ring);
  const vbox::CaptureCheck checkRing = vbox::checkSyntheticCapture(unwrapRing(wrapped));
  EXPECT_EQ(checkRing.fault, "");
  EXPECT_EQ(checkRing.packets, static_cast<uint64_t>(ring / 188));
  EXPECT_GT(checkRing.firstIndex, 0u);  // the ring has wrapped: its oldest packets are gone
  EXPECT_EQ(checkRing.channels, std::vector<uint32_t>{9});
}

// Where an ID is given the stream goes to the media server's upload port; without one into a
// local file. The stand-in grants and revokes as the media server does around each command.
TEST_F(Version3Session, RecordingsWithAnIdAreUploaded) {
  testing_support::UploadServerStandIn media;
  start({"--channelchangedelay", "0", "--mediaserverport", std::to_string(media.port())});
  const int64_t ring = 188 * 3000;
  Line server(port);
  EXPECT_EQ(server.command("VERSION"), "3.0");

  media.grant("/tv/A one.ts", 101);
  ASSERT_EQ(server.command("START " + kBoxA + "|101|5|0|/tv/A one.ts|Great Quality"), "OK");
  ASSERT_EQ(server.command("START " + kBoxB + "|7|0|/tv/B one.ts|Great"), "OK");
  const int64_t polledA1 = pollUntil(server, "/tv/A one.ts", 188 * 2000);
  pollUntil(server, "/tv/B one.ts", 188 * 2000);
  // A seamless switch: the old file's rest and CLOSE, then the new WRITEOPEN, then the answer.
  media.revoke("/tv/A one.ts");
  media.grant("/tv/A two.ts", 102);
  ASSERT_EQ(server.command("SWITCH " + kBoxA + "|102|5|/tv/A two.ts"), "OK");
  const std::vector<std::string> events = media.events();
  const auto opened = std::find(events.begin(), events.end(), "WRITEOPEN /tv/A two.ts 102 -> OK");
  ASSERT_NE(opened, events.end());
  EXPECT_NE(std::find(events.begin(), opened, "CLOSE"), opened);
  const int64_t polledA2 = pollUntil(server, "/tv/A two.ts", 188 * 1000);
  EXPECT_EQ(server.command("STOP " + kBoxA), "OK");
  media.revoke("/tv/A two.ts");

  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the box's digits go stale
  media.grant("/tv/Ring.ts", 103);
  ASSERT_EQ(server.command("BUFFER " + kBoxA + "|103|9|" + std::to_string(ring) + "|/tv/Ring.ts|Q"),
            "OK");
  pollUntil(server, "/tv/Ring.ts", 3 * ring);
  EXPECT_EQ(server.command("STOP " + kBoxA), "OK");
  EXPECT_EQ(server.command("STOP " + kBoxB), "OK");

  const std::string a1 = media.file("/tv/A one.ts"), a2 = media.file("/tv/A two.ts");
  const vbox::CaptureCheck checkA1 = vbox::checkSyntheticCapture(a1);
  const vbox::CaptureCheck checkA2 = vbox::checkSyntheticCapture(a2);
  EXPECT_EQ(checkA1.fault, "");
  EXPECT_EQ(checkA2.fault, "");
  EXPECT_EQ(checkA1.firstIndex, 0u);
  EXPECT_EQ(checkA2.firstIndex, checkA1.lastIndex + 1);
  EXPECT_EQ(checkA1.channels, std::vector<uint32_t>{5});
  EXPECT_LE(polledA1, static_cast<int64_t>(a1.size()));
  EXPECT_LE(polledA2, static_cast<int64_t>(a2.size()));
  EXPECT_FALSE(std::filesystem::exists(dir.file("A one.ts")));

  const vbox::CaptureCheck checkB = vbox::checkSyntheticCapture(readFile(dir.file("B one.ts")));
  EXPECT_EQ(checkB.fault, "");
  EXPECT_EQ(checkB.channels, std::vector<uint32_t>{7});
  EXPECT_FALSE(media.hasFile("/tv/B one.ts"));

  const std::string wrapped = media.file("/tv/Ring.ts");
  ASSERT_EQ(static_cast<int64_t>(wrapped.size()), ring);
  const vbox::CaptureCheck checkRing = vbox::checkSyntheticCapture(unwrapRing(wrapped));
  EXPECT_EQ(checkRing.fault, "");
  EXPECT_EQ(checkRing.packets, static_cast<uint64_t>(ring / 188));
  EXPECT_GT(checkRing.firstIndex, 0u);
  EXPECT_EQ(checkRing.channels, std::vector<uint32_t>{9});
}

TEST_F(Version3Session, OneBoxSettlingHoldsNeitherTheOtherBoxNorNoop) {
  start({"--channelchangedelay", "2000", "--upload", "off"});
  Line first(port), second(port);
  EXPECT_EQ(first.command("VERSION"), "3.0");
  ASSERT_EQ(second.command("START " + kBoxB + "|7|0|/tv/B.ts|Q"), "OK");
  first.send("START " + kBoxA + "|5|0|/tv/A.ts|Q");
  // While box A settles, box B's size and a NOOP are answered, before A's START.
  const int64_t size = number(second.command("GET_FILE_SIZE /tv/B.ts"));
  EXPECT_GE(size, 0);
  EXPECT_EQ(second.command("NOOP"), "OK");
  EXPECT_FALSE(first.replyWaiting());
  EXPECT_EQ(first.read(), "OK");
  EXPECT_EQ(second.command("STOP " + kBoxB), "OK");
  EXPECT_EQ(first.command("STOP " + kBoxA), "OK");
}

TEST_F(Version3Session, BothBoxesUploadWhileOneSettlingHoldsNeitherTheOtherNorNoop) {
  testing_support::UploadServerStandIn media;
  start({"--channelchangedelay", "2000", "--mediaserverport", std::to_string(media.port())});
  Line first(port), second(port);
  EXPECT_EQ(first.command("VERSION"), "3.0");
  media.grant("/tv/A.ts", 301);
  media.grant("/tv/B.ts", 302);
  ASSERT_EQ(second.command("START " + kBoxB + "|302|7|0|/tv/B.ts|Q"), "OK");
  first.send("START " + kBoxA + "|301|5|0|/tv/A.ts|Q");
  // While box A settles, box B's upload goes on, and its size and a NOOP are answered.
  const int64_t before = number(second.command("GET_FILE_SIZE /tv/B.ts"));
  EXPECT_EQ(second.command("NOOP"), "OK");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_GT(number(second.command("GET_FILE_SIZE /tv/B.ts")), before);
  EXPECT_FALSE(first.replyWaiting()) << "box A's START is answered once it has settled";
  EXPECT_EQ(first.read(), "OK");
  const int64_t polledA = pollUntil(first, "/tv/A.ts", 188 * 1000);
  EXPECT_EQ(second.command("STOP " + kBoxB), "OK");
  EXPECT_EQ(first.command("STOP " + kBoxA), "OK");

  const std::string a = media.file("/tv/A.ts"), b = media.file("/tv/B.ts");
  const vbox::CaptureCheck checkA = vbox::checkSyntheticCapture(a);
  const vbox::CaptureCheck checkB = vbox::checkSyntheticCapture(b);
  EXPECT_EQ(checkA.fault, "");
  EXPECT_EQ(checkB.fault, "");
  EXPECT_EQ(checkA.firstIndex, 0u);
  EXPECT_EQ(checkB.firstIndex, 0u);
  EXPECT_EQ(checkA.channels, std::vector<uint32_t>{5});
  EXPECT_EQ(checkB.channels, std::vector<uint32_t>{7});
  EXPECT_GE(static_cast<int64_t>(a.size()), polledA);
  EXPECT_FALSE(std::filesystem::exists(dir.file("A.ts")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("B.ts")));
}

// A switch to another channel with uploads: the old file ends on the old channel, CLOSE comes
// before the new WRITEOPEN, and the new file holds the new channel only.
TEST_F(Version3Session, AnUploadSwitchToAnotherChannelEndsOneFileAndOpensTheNext) {
  testing_support::UploadServerStandIn media;
  start({"--channelchangedelay", "300", "--mediaserverport", std::to_string(media.port())});
  Line server(port);
  EXPECT_EQ(server.command("VERSION"), "3.0");
  media.grant("/tv/five.ts", 401);
  ASSERT_EQ(server.command("START " + kBoxA + "|401|5|0|/tv/five.ts|Q"), "OK");
  pollUntil(server, "/tv/five.ts", 188 * 1000);
  media.revoke("/tv/five.ts");
  media.grant("/tv/eight.ts", 402);
  // The box's last digits go stale before it is keyed again.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_EQ(server.command("SWITCH " + kBoxA + "|402|8|/tv/eight.ts"), "OK");
  const std::vector<std::string> events = media.events();
  const auto opened = std::find(events.begin(), events.end(), "WRITEOPEN /tv/eight.ts 402 -> OK");
  ASSERT_NE(opened, events.end());
  EXPECT_NE(std::find(events.begin(), opened, "CLOSE"), opened);
  pollUntil(server, "/tv/eight.ts", 188 * 1000);
  EXPECT_EQ(server.command("STOP " + kBoxA), "OK");

  const vbox::CaptureCheck five = vbox::checkSyntheticCapture(media.file("/tv/five.ts"));
  const vbox::CaptureCheck eight = vbox::checkSyntheticCapture(media.file("/tv/eight.ts"));
  EXPECT_EQ(five.fault, "");
  EXPECT_EQ(eight.fault, "");
  EXPECT_EQ(five.channels, std::vector<uint32_t>{5});
  EXPECT_EQ(eight.channels, std::vector<uint32_t>{8});
}

// A box that boots for a while after POWER ON, and takes its digit keys only when spaced, is
// waited for as a channel change is: only the command that started it waits.
TEST_F(Version3Session, ABootingBoxAndSpacedKeysHoldOnlyTheirOwnStart) {
  boxAModes = ",powerup=1500,keygap=250";
  start({"--channelchangedelay", "0", "--upload", "off", "--keygap", "300"});
  Line first(port), second(port);
  EXPECT_EQ(first.command("VERSION"), "3.0");
  ASSERT_EQ(second.command("START " + kBoxB + "|7|0|/tv/B.ts|Q"), "OK");
  first.send("START " + kBoxA + "|5|0|/tv/A.ts|Q");
  EXPECT_EQ(second.command("NOOP"), "OK");
  EXPECT_GE(number(second.command("GET_FILE_SIZE /tv/B.ts")), 0);
  EXPECT_FALSE(first.replyWaiting()) << "box A's START is answered once the box is up";
  EXPECT_EQ(first.read(), "OK");
  pollUntil(first, "/tv/A.ts", 188 * 1000);
  EXPECT_EQ(first.command("STOP " + kBoxA), "OK");
  EXPECT_EQ(second.command("STOP " + kBoxB), "OK");
  const vbox::CaptureCheck checkA = vbox::checkSyntheticCapture(readFile(dir.file("A.ts")));
  EXPECT_EQ(checkA.fault, "");
  EXPECT_EQ(checkA.channels, std::vector<uint32_t>{5}) << "tuned once the box was up";
  EXPECT_NE(readFile(dir.file("box-a.log")).find("00 48 7c 25 00 -> 09"), std::string::npos);
}

// Ending an upload waits for the media server, which may be slow to take the rest and answer
// CLOSE: the command that ends it is answered once it has, and nothing else waits meanwhile.
TEST_F(Version3Session, AnUploadEndingOnASlowServerHoldsOnlyItsOwnCommand) {
  testing_support::UploadServerStandIn media;
  start({"--channelchangedelay", "0", "--mediaserverport", std::to_string(media.port())});
  Line first(port), second(port);
  EXPECT_EQ(first.command("VERSION"), "3.0");
  media.grant("/tv/A one.ts", 201);
  ASSERT_EQ(first.command("START " + kBoxA + "|201|5|0|/tv/A one.ts|Q"), "OK");
  ASSERT_EQ(second.command("START " + kBoxB + "|7|0|/tv/B.ts|Q"), "OK");
  const int64_t polledA1 = pollUntil(first, "/tv/A one.ts", 188 * 2000);

  // Both boxes in the status line, the upload by its name, each with its stream's health.
  const std::string kHealth =
      "program 1: 0x0100 private data, [0-9]+\\.[0-9] Mbit/s, 0 continuity errors, clear";
  daemon->signal(SIGUSR1);
  for (int i = 0; i < 200 && daemon->err().find("connections open") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(std::regex_search(
      daemon->err(),
      std::regex("Status: Box A: recording channel 5, uploading '/tv/A one.ts' to the media "
                 "server, [0-9]+ bytes in this file, [0-9]+ in all, 0 packets lost, " +
                 kHealth +
                 "; Box B: "
                 "recording channel 7 into '" +
                 dir.file("B.ts") +
                 "', [0-9]+ bytes in this file, [0-9]+ in all, 0 packets lost, " + kHealth +
                 "; 2 connections open")))
      << daemon->err();

  // A switch while the server reads nothing.
  media.revoke("/tv/A one.ts");
  media.grant("/tv/A two.ts", 202);
  media.stall(std::chrono::milliseconds(2000));
  first.send("SWITCH " + kBoxA + "|202|5|/tv/A two.ts");
  EXPECT_EQ(second.command("NOOP"), "OK");
  // The file being finished is still sized while its rest goes out.
  EXPECT_GE(number(second.command("GET_FILE_SIZE /tv/A one.ts")), polledA1);
  const int64_t sizeB = number(second.command("GET_FILE_SIZE /tv/B.ts"));
  EXPECT_GT(sizeB, 0);
  EXPECT_FALSE(first.replyWaiting()) << "the switch waits for the old file's CLOSE";
  EXPECT_EQ(first.read(), "OK");
  EXPECT_FALSE(media.stalled());
  std::vector<std::string> events = media.events();
  const auto opened = std::find(events.begin(), events.end(), "WRITEOPEN /tv/A two.ts 202 -> OK");
  ASSERT_NE(opened, events.end());
  EXPECT_NE(std::find(events.begin(), opened, "CLOSE"), opened);
  const int64_t polledA2 = pollUntil(first, "/tv/A two.ts", 188 * 1000);
  // GET_SIZE (the box `device` selects: box A) counts both files' uploaded bytes.
  const int64_t allA = number(first.command("GET_SIZE"));
  EXPECT_GE(allA, static_cast<int64_t>(media.file("/tv/A one.ts").size()) + polledA2);

  // STOP while the server reads nothing.
  media.stall(std::chrono::milliseconds(2000));
  first.send("STOP " + kBoxA);
  EXPECT_EQ(second.command("NOOP"), "OK");
  EXPECT_GT(number(second.command("GET_FILE_SIZE /tv/B.ts")), sizeB);
  EXPECT_FALSE(first.replyWaiting()) << "STOP waits for the file's CLOSE";
  EXPECT_EQ(first.read(), "OK");
  events = media.events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "CLOSE"), 2);
  EXPECT_EQ(second.command("STOP " + kBoxB), "OK");

  const vbox::CaptureCheck one = vbox::checkSyntheticCapture(media.file("/tv/A one.ts"));
  const vbox::CaptureCheck two = vbox::checkSyntheticCapture(media.file("/tv/A two.ts"));
  EXPECT_EQ(one.fault, "");
  EXPECT_EQ(two.fault, "");
  EXPECT_EQ(two.firstIndex, one.lastIndex + 1);
  EXPECT_GE(static_cast<int64_t>(media.file("/tv/A two.ts").size()), polledA2);
  EXPECT_EQ(daemon->err().find("packets are being lost"), std::string::npos) << daemon->err();
}

// The media server scans channels on a box that records nothing: the box is switched on and
// tuned, the answer comes once it has settled, and the box goes off again afterwards.
TEST_F(Version3Session, AChannelScanTunesABoxThatRecordsNothing) {
  start({"--channelchangedelay", "1000"});
  Line first(port), second(port);
  EXPECT_EQ(first.command("VERSION"), "3.0");
  EXPECT_EQ(first.command("TUNE " + kBoxA + "|"), "Error 'Invalid channel: '");
  first.send("AUTOSCAN " + kBoxA + "|57");
  EXPECT_EQ(second.command("NOOP"), "OK");
  EXPECT_FALSE(first.replyWaiting()) << "answered before the box settled";
  EXPECT_EQ(first.read(), "OK");
  EXPECT_EQ(first.command("AUTOTUNE " + kBoxA + "|8"), "OK");
  EXPECT_EQ(first.command("STOP " + kBoxA), "Error 'Not Recording'");  // nothing was recorded

  // POWER ON, the digits of 57 and of 8, then POWER OFF after the power-off delay (500 ms).
  std::string log;
  for (int i = 0; i < 100 && log.find("b2 60") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    log = readFile(dir.file("box-a.log"));
  }
  const size_t on = log.find("00 ff b2 70"), five = log.find("7c 25"), seven = log.find("7c 27");
  const size_t eight = log.find("7c 28"), off = log.find("00 ff b2 60");
  ASSERT_NE(on, std::string::npos) << log;
  ASSERT_NE(off, std::string::npos) << log;
  EXPECT_LT(on, five) << log;
  EXPECT_LT(five, seven) << log;
  EXPECT_LT(seven, eight) << log;
  EXPECT_LT(eight, off) << log;
}

TEST_F(Version3Session, ForcedVersion2AnswersOneLinePerConnection) {
  start({"--commandversion", "2.1"});
  Line server(port);
  EXPECT_EQ(server.command("VERSION"), "2.1");
  EXPECT_EQ(server.command("NOOP"), "<closed>");
}

TEST_F(Version3Session, AnIdleConnectionStaysOpenAndQuitClosesIt) {
  start({"--linetimeout", "300"});
  Line server(port);
  EXPECT_EQ(server.command("NOOP"), "OK");
  std::this_thread::sleep_for(std::chrono::milliseconds(800));  // past the line time-out, idle
  EXPECT_EQ(server.command("NOOP"), "OK");
  EXPECT_EQ(server.command("AUTOINFOSCAN " + kBoxA + "|5"), "");
  EXPECT_EQ(server.command("QUIT"), "<closed>");
}

TEST_F(Version3Session, AnUnfinishedLineIsGivenUpAfterTheLineTimeOut) {
  start({"--linetimeout", "300"});
  Line server(port);
  EXPECT_EQ(server.command("NOOP"), "OK");
  server.sendBytes("NO");  // and never the rest
  // No reply ever comes: the daemon closes the connection (within the read time-out).
  EXPECT_EQ(server.read(), "<closed>");
}

}  // namespace
