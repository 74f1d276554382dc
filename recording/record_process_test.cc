// The daemon recording into plain files, from the command line (--record) and over TCP: the files
// hold every packet of the tuned channel, whole and in order, and never less than the daemon
// counted; switches that fail or keep the channel, a kill -9, and a device that takes nothing.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/box_log.h"
#include "tests/support/capture_check.h"
#include "tests/support/process.h"

namespace {

using testing_support::Process;
using testing_support::readFile;
using testing_support::TempDir;

constexpr double kRealRateBytesPerSecond = 38800000 / 8.0;

// The daemon recording channel 5 from a virtual box at its real rate into `file`, with the
// file's directory as its recording directory (so it has no start-up warning to give).
std::vector<std::string> recordArguments(int port, const std::string& file) {
  return {testing_support::daemonPath(),
          "--portnumber",
          std::to_string(port),
          "--channelchangedelay",
          "0",
          "--recordingdirectory",
          std::filesystem::path(file).parent_path().string(),
          "--simulateddevice",
          "rate=38800000",
          "--record",
          "5",
          "2",
          file};
}

// The number in a reply such as "12345\r\n"; -1 when the reply is not a number.
int64_t number(const std::string& reply) {
  if (reply.empty() || reply.find_first_not_of("0123456789\r\n") != std::string::npos) return -1;
  return std::atoll(reply.c_str());
}

void sleepSeconds(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

TEST(RecordProcessTest, RecordsEveryPacketOfTheChannelUntilTerminated) {
  TempDir dir;
  int port = testing_support::freePort();
  std::string file = dir.file("record.ts");
  Process daemon(recordArguments(port, file));
  ASSERT_TRUE(daemon.waitForOutput("Starting OrvaneFirewireNetworkEncoder")) << daemon.err();
  sleepSeconds(3);
  int64_t counted = number(testing_support::tcpExchange(port, "GET_SIZE\r\n"));
  daemon.signal(SIGTERM);
  ASSERT_EQ(daemon.wait(10), 0) << daemon.err();

  std::string bytes = readFile(file);
  vbox::CaptureCheck check = vbox::checkSyntheticCapture(bytes);
  EXPECT_EQ(check.fault, "");
  EXPECT_EQ(bytes.size(), check.packets * 188) << "only whole packets";
  EXPECT_EQ(check.firstIndex, 0u) << "from the stream's first packet";
  EXPECT_EQ(check.lastIndex + 1, check.packets) << "none missing";
  EXPECT_EQ(check.channels, std::vector<uint32_t>{5});
  // Three seconds at the real rate, give or take a loaded machine.
  EXPECT_GT(static_cast<double>(bytes.size()), kRealRateBytesPerSecond);
  // Counted a moment before the end: the file holds that and what came after.
  EXPECT_GT(counted, 0);
  EXPECT_GE(static_cast<int64_t>(bytes.size()), counted);
  EXPECT_EQ(daemon.err(), "");
}

// The daemon serving commands with a virtual box named Box that logs what it is sent.
std::vector<std::string> serveArguments(int port, const testing_support::BoxLog& log) {
  return {testing_support::daemonPath(),
          "--portnumber",
          std::to_string(port),
          "--channelchangedelay",
          "0",
          "--simulateddevice",
          log.boxOptions("Box")};
}

std::string ask(int port, const std::string& line) {
  return testing_support::tcpExchange(port, line + "\r\n");
}

int64_t sizeOf(const std::string& path) { return static_cast<int64_t>(readFile(path).size()); }

// A switch whose file cannot be opened answers the reason and the recording goes on into the old
// file, none of it lost; the sizes never claim more than the file holds.
TEST(RecordProcessTest, SwitchIntoAMissingDirectoryFailsAndTheRecordingGoesOn) {
  TempDir dir;
  int port = testing_support::freePort();
  const std::string file = dir.file("record.ts");
  Process daemon(recordArguments(port, file));
  ASSERT_TRUE(daemon.waitForOutput("Starting OrvaneFirewireNetworkEncoder")) << daemon.err();
  sleepSeconds(1);
  const std::string missing = dir.file("missing/next.ts");
  EXPECT_EQ(ask(port, "SWITCH |" + missing), "Error 'Unable to open " + missing + "'\r\n");
  const int64_t counted = number(ask(port, "GET_SIZE"));
  EXPECT_GT(counted, 0);
  EXPECT_LE(counted, sizeOf(file)) << "GET_SIZE counts only what the file holds";
  sleepSeconds(0.5);
  const int64_t later = number(ask(port, "GET_FILE_SIZE " + file));
  EXPECT_GT(later, counted) << "still recording into the old file";
  EXPECT_LE(later, sizeOf(file));

  const std::string next = dir.file("next.ts");
  EXPECT_EQ(ask(port, "SWITCH |" + next), "OK\r\n");
  sleepSeconds(0.5);
  daemon.signal(SIGTERM);
  ASSERT_EQ(daemon.wait(10), 0) << daemon.err();
  vbox::CaptureCheck first = vbox::checkSyntheticCapture(readFile(file));
  vbox::CaptureCheck second = vbox::checkSyntheticCapture(readFile(next));
  EXPECT_EQ(first.fault, "");
  EXPECT_EQ(first.firstIndex, 0u);
  EXPECT_EQ(first.lastIndex + 1, first.packets) << "none missing";
  EXPECT_EQ(second.fault, "");
  EXPECT_EQ(second.firstIndex, first.lastIndex + 1) << "nothing lost across either switch";
  EXPECT_EQ(daemon.err(), "");
}

// SWITCH on the channel being recorded changes the file and nothing else: no key reaches the
// box, the stream never stops, and the two files run on without a gap.
TEST(RecordProcessTest, SwitchOnTheSameChannelIsSeamless) {
  TempDir dir;
  testing_support::BoxLog log(dir.file("box.log"));
  int port = testing_support::freePort();
  Process daemon(serveArguments(port, log));
  ASSERT_TRUE(daemon.waitForOutput("Starting OrvaneFirewireNetworkEncoder")) << daemon.err();
  const std::string first = dir.file("first.ts"), second = dir.file("second.ts");
  ASSERT_EQ(ask(port, "START x|5|0|" + first + "|q"), "OK\r\n");
  sleepSeconds(0.5);
  log.fresh();
  EXPECT_EQ(ask(port, "SWITCH 5|" + second), "OK\r\n");
  sleepSeconds(0.5);
  const std::string sent = log.fresh();
  EXPECT_EQ(sent, "") << "the switch sent the box nothing and kept its stream running";
  EXPECT_EQ(ask(port, "STOP"), "OK\r\n");

  vbox::CaptureCheck a = vbox::checkSyntheticCapture(readFile(first));
  vbox::CaptureCheck b = vbox::checkSyntheticCapture(readFile(second));
  EXPECT_EQ(a.fault, "");
  EXPECT_EQ(b.fault, "");
  EXPECT_GT(a.packets, 0u);
  EXPECT_GT(b.packets, 0u);
  EXPECT_EQ(b.firstIndex, a.lastIndex + 1);
  EXPECT_EQ(b.channels, std::vector<uint32_t>{5});
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(10), 0) << daemon.err();
}

// Killed without warning, the daemon leaves whole packets: every buffer it wrote was whole.
TEST(RecordProcessTest, KillMinusNineLeavesWholePacketsOnly) {
  TempDir dir;
  int port = testing_support::freePort();
  const std::string file = dir.file("killed.ts");
  Process daemon(recordArguments(port, file));
  ASSERT_TRUE(daemon.waitForOutput("Starting OrvaneFirewireNetworkEncoder")) << daemon.err();
  sleepSeconds(1.3);
  daemon.signal(SIGKILL);
  EXPECT_EQ(daemon.wait(10), 128 + SIGKILL);
  const std::string bytes = readFile(file);
  EXPECT_GT(bytes.size(), 0u);
  EXPECT_EQ(bytes.size() % 188, 0u) << "a partial packet at the end";
  vbox::CaptureCheck check = vbox::checkSyntheticCapture(bytes);
  EXPECT_EQ(check.fault, "");
  EXPECT_EQ(check.firstIndex, 0u);
}

// The kernel takes nothing from /dev/full. Refusing it at START (it is no regular file) is the
// clearest answer; a recording that does start must say 0 and tell why, once.
TEST(RecordProcessTest, RecordingIntoDevFullClaimsNothing) {
  TempDir dir;
  testing_support::BoxLog log(dir.file("box.log"));
  int port = testing_support::freePort();
  Process daemon(serveArguments(port, log));
  ASSERT_TRUE(daemon.waitForOutput("Starting OrvaneFirewireNetworkEncoder")) << daemon.err();
  const std::string reply = ask(port, "START x|5|0|/dev/full|q");
  if (reply.rfind("Error '", 0) == 0) {
    EXPECT_NE(reply.find("/dev/full"), std::string::npos) << reply;
    EXPECT_EQ(ask(port, "GET_SIZE"), "Error 'Not Recording'\r\n");
  } else {
    ASSERT_EQ(reply, "OK\r\n");
    for (int i = 0; i < 4; ++i) {
      sleepSeconds(0.4);
      EXPECT_EQ(ask(port, "GET_SIZE"), "0\r\n");
      EXPECT_EQ(ask(port, "GET_FILE_SIZE /dev/full"), "0\r\n");
    }
    EXPECT_EQ(daemon.err(),
              "Error writing capture file /dev/full: No space left on device; packets are lost "
              "until it can be written again\n");
    EXPECT_EQ(ask(port, "STOP"), "OK\r\n");
  }
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(10), 0) << daemon.err();
}

TEST(RecordProcessTest, CaptureIsAnMpegTransportStreamToFfprobe) {
  if (std::system("command -v ffprobe > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "ffprobe is not on the PATH (the ffmpeg package provides it)";
  TempDir dir;
  int port = testing_support::freePort();
  std::string file = dir.file("probe.ts");
  Process daemon(recordArguments(port, file));
  ASSERT_TRUE(daemon.waitForOutput("Starting OrvaneFirewireNetworkEncoder")) << daemon.err();
  sleepSeconds(1);
  daemon.signal(SIGTERM);
  ASSERT_EQ(daemon.wait(10), 0) << daemon.err();

  std::string command = "ffprobe -v error -show_programs -show_streams '" + file + "' 2>&1";
  FILE* probe = popen(command.c_str(), "r");
  ASSERT_NE(probe, nullptr);
  std::string out;
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, probe)) out.append(buffer, n);
  int status = pclose(probe);
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(out.find("[PROGRAM]"), std::string::npos) << out;
  EXPECT_NE(out.find("program_num=1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("pmt_pid=4096\n"), std::string::npos) << out;
  EXPECT_NE(out.find("nb_streams=1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[STREAM]"), std::string::npos) << out;
  EXPECT_NE(out.find("id=0x100\n"), std::string::npos) << "the stream on the data PID\n" << out;
}

// A box whose stream cannot start: START answers with the reason, nothing claims to record, and
// the daemon goes on serving; --record on such a box ends the start-up with the same reason.
TEST(RecordProcessTest, StreamThatCannotStartIsAnErrorAndNothingRecords) {
  TempDir dir;
  int port = testing_support::freePort();
  const std::string file = dir.file("never.ts");
  Process daemon({testing_support::daemonPath(), "--portnumber", std::to_string(port),
                  "--channelchangedelay", "0", "--simulateddevice", "name=Box,fail=stream"});
  ASSERT_TRUE(daemon.waitForOutput("Starting OrvaneFirewireNetworkEncoder")) << daemon.err();
  const std::string reply = testing_support::tcpExchange(port, "START x|5|0|" + file + "|q\r\n");
  EXPECT_EQ(reply.rfind("Error 'Could not start the stream of Box: ", 0), 0u) << reply;
  EXPECT_EQ(testing_support::tcpExchange(port, "GET_SIZE\r\n"), "Error 'Not Recording'\r\n");
  EXPECT_EQ(testing_support::tcpExchange(port, "SWITCH 5|" + dir.file("next.ts") + "\r\n"),
            "Not recording\r\n");
  EXPECT_EQ(testing_support::tcpExchange(port, "NOOP\r\n"), "OK\r\n");
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(10), 0) << daemon.err();

  testing_support::RunResult record = testing_support::runDaemon(
      {"--portnumber", std::to_string(testing_support::freePort()), "--channelchangedelay", "0",
       "--simulateddevice", "name=Box,fail=stream", "--record", "5", "2", file});
  EXPECT_EQ(record.status, 0);
  EXPECT_NE(record.err.find("Caught exception Could not start the stream of Box: "),
            std::string::npos)
      << record.err;
  EXPECT_EQ(record.out.find("Starting OrvaneFirewireNetworkEncoder"), std::string::npos);
}

}  // namespace
