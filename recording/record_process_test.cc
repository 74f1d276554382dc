// The daemon recording from the command line (--record) into a plain file, stopped by SIGTERM:
// the file holds every packet of the tuned channel, whole and in order, and exactly what the
// daemon counted.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/capture_check.h"
#include "tests/support/process.h"

namespace {

using testing_support::Process;
using testing_support::readFile;
using testing_support::TempDir;

constexpr double kRealRateBytesPerSecond = 38800000 / 8.0;

// The daemon recording channel 5 from a virtual box at its real rate into `file`.
std::vector<std::string> recordArguments(int port, const std::string& file) {
  return {testing_support::daemonPath(),
          "--portnumber",
          std::to_string(port),
          "--channelchangedelay",
          "0",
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

// A failed switch halts the stream with the first file closed: the count then holds still, and
// the file on disk must be exactly that long.
TEST(RecordProcessTest, CountedBytesAreExactlyTheFilesLength) {
  TempDir dir;
  int port = testing_support::freePort();
  std::string file = dir.file("record.ts");
  Process daemon(recordArguments(port, file));
  ASSERT_TRUE(daemon.waitForOutput("Starting OrvaneFirewireNetworkEncoder")) << daemon.err();
  sleepSeconds(1);
  std::string missing = dir.file("missing/next.ts");
  EXPECT_EQ(testing_support::tcpExchange(port, "SWITCH |" + missing + "\r\n"),
            "Error 'Unable to open " + missing + "'\r\n");
  int64_t counted = number(testing_support::tcpExchange(port, "GET_SIZE\r\n"));
  std::string bytes = readFile(file);
  EXPECT_GT(counted, 0);
  EXPECT_EQ(static_cast<int64_t>(bytes.size()), counted);
  vbox::CaptureCheck check = vbox::checkSyntheticCapture(bytes);
  EXPECT_EQ(check.fault, "");
  EXPECT_EQ(check.lastIndex + 1, check.packets);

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
