// The daemon as a process: its command line, its exit statuses and what it prints.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/box_log.h"
#include "tests/support/process.h"

namespace {

using testing_support::Process;
using testing_support::runDaemon;
using testing_support::TempDir;

using testing_support::kStartUpLine;

// What a daemon without recording directories says once as it starts serving.
const char kOpenToEveryPeer[] =
    "No recordingdirectory is set: any path this daemon may write is open to every peer that "
    "reaches its port; set recordingdirectory to the directories recordings belong in\n";

// The daemon on a port of its own, with no channel-change pause, a recording directory (these
// daemons record nothing through it: it only keeps the start-up free of the warning) and no
// discovery (whose port the daemons of parallel tests would share), followed by `args`.
std::vector<std::string> daemonArgs(const std::vector<std::string>& args) {
  std::vector<std::string> argv{testing_support::daemonPath(),
                                "--portnumber",
                                std::to_string(testing_support::freePort()),
                                "--channelchangedelay",
                                "0",
                                "--recordingdirectory",
                                "/nonexistent/recordings",
                                "--discovery",
                                "off"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Runs a daemon that is expected to go on listening: waits for the start-up line, then stops it
// with SIGTERM. Returns its output; its exit status goes to `status`, its standard error to
// `err` (when not given, it must be empty).
std::string outputUntilListening(const std::vector<std::string>& args, int* status,
                                 std::string* err = nullptr) {
  Process daemon(daemonArgs(args));
  EXPECT_TRUE(daemon.waitForOutput(kStartUpLine)) << daemon.out() << daemon.err();
  daemon.signal(SIGTERM);
  *status = daemon.wait();
  if (err)
    *err = daemon.err();
  else
    EXPECT_EQ(daemon.err(), "");
  return daemon.out();
}

TEST(CommandLine, HelpWritesTheTwoUsageLinesAndExits) {
  const auto result = runDaemon({"--help", "--list"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out,
            "--list: list connected FireWire devices\n"
            "--configfile <file>: read configuration from file\n");
  EXPECT_EQ(result.err, "");
}

TEST(CommandLine, NoOptionsListensOnTheDefaultPort) {
  if (testing_support::waitForPort(6969, 0.01)) GTEST_SKIP() << "another program listens on 6969";
  Process daemon({testing_support::daemonPath()});
  ASSERT_TRUE(daemon.waitForOutput(kStartUpLine)) << daemon.err();
  EXPECT_TRUE(testing_support::waitForPort(6969));
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0);
  // The probe's empty connection is logged after the start-up line.
  EXPECT_EQ(daemon.out().rfind(kStartUpLine, 0), 0u);
  EXPECT_NE(daemon.err().find(kOpenToEveryPeer), std::string::npos) << daemon.err();
}

TEST(CommandLine, TerminationSignalsEndTheRunLoopWithStatusZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    const int port = testing_support::freePort();
    Process daemon({testing_support::daemonPath(), "--portnumber", std::to_string(port),
                    "--discovery", "off"});
    ASSERT_TRUE(daemon.waitForOutput(kStartUpLine)) << daemon.err();
    ASSERT_TRUE(testing_support::waitForPort(port));
    daemon.signal(sig);
    EXPECT_EQ(daemon.wait(), 0) << "signal " << sig;
    EXPECT_EQ(daemon.out().rfind(kStartUpLine, 0), 0u);
    EXPECT_EQ(daemon.err(), kOpenToEveryPeer);
  }
}

// Settings that will fail the media server or leave the daemon open are said once, on standard
// error, before the start-up line; the daemon serves all the same.
TEST(CommandLine, StartUpWarnsOfADelayTheMediaServerCannotWaitForAndOfNoRecordingDirectory) {
  const std::string slowTune =
      "channelchangedelay 14000 ms: the media server gives up on a reply after about 15 s and "
      "will time out on every command that tunes; keep it below 14000 ms\n";
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--streamcheck", "0", "--channelchangedelay", "13999"}, ""},
      {{"--streamcheck", "0", "--channelchangedelay", "14000"}, slowTune},
      {{"--streamcheck", "0", "--channelchangedelay", "60000"},
       std::regex_replace(slowTune, std::regex("14000 ms:"), "60000 ms:")},
      // The stream check waits after the delay: the two together count.
      {{"--channelchangedelay", "10999"}, ""},
      {{"--channelchangedelay", "11000"},
       "channelchangedelay 11000 ms + streamcheck 3000 ms: the media server gives up on a reply "
       "after about 15 s and will time out on every command that tunes; keep the two together "
       "below 14000 ms\n"},
      {{"--streamcheck", "14000", "--channelchangedelay", "0"},
       "channelchangedelay 0 ms + streamcheck 14000 ms: the media server gives up on a reply "
       "after about 15 s and will time out on every command that tunes; keep the two together "
       "below 14000 ms\n"},
  };
  for (const auto& c : cases) {
    int status = -1;
    std::string err;
    const std::string out = outputUntilListening(c.args, &status, &err);
    EXPECT_EQ(status, 0) << c.args.back();
    EXPECT_EQ(err, c.err) << c.args.back();
    EXPECT_NE(out.find(kStartUpLine), std::string::npos) << c.args.back();
  }
  // Without any recording directory, both at once.
  const int port = testing_support::freePort();
  Process daemon({testing_support::daemonPath(), "--portnumber", std::to_string(port),
                  "--discovery", "off", "--streamcheck", "0", "--channelchangedelay", "14000"});
  ASSERT_TRUE(daemon.waitForOutput(kStartUpLine)) << daemon.err();
  EXPECT_EQ(testing_support::tcpExchange(port, "NOOP\r\n"), "OK\r\n");
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0);
  EXPECT_EQ(daemon.err(), slowTune + kOpenToEveryPeer);
}

// The properties every virtual box reports (its guid is masked: it is derived from the name).
std::string virtualBoxBlock(int index, const std::string& name) {
  return "[Device " + std::to_string(index) + "]\ndeviceName:" + name +
         "\nvendorName:Orvane Virtual\nguid:#\nvendorID:5198422\nmodelID:5653080\n"
         "isAttached:1\nsupportsFCP:1\nhasTapeSubunit:0\nhasMonitorOrTunerSubunit:1\n"
         "subUnits:2\nnumInputPlugs:0\nnumOutputPlugs:1\ncapabilitiesDiscovered:1\n"
         "isDVDevice:0\nisDVCProDevice:0\ndvMode:0\nisMPEGDevice:1\nmpegMode:0\n\n";
}

TEST(CommandLine, ListingOfTwoBoxesComesBeforeTheStartUpLine) {
  for (const char* option : {"--list", "-list"}) {
    int status = -1;
    const std::string out = outputUntilListening(
        {"--simulateddevice", "name=First", "--simulateddevice", "name=Second", option}, &status);
    EXPECT_EQ(status, 0);
    // Decimal guids only: a hexadecimal one would keep letters after the mask.
    const std::string masked = std::regex_replace(out, std::regex("guid:[0-9]+\n"), "guid:#\n");
    EXPECT_EQ(masked, "notificationcontroller First\nnotificationcontroller Second\n" +
                          virtualBoxBlock(0, "First") + virtualBoxBlock(1, "Second") + kStartUpLine)
        << option;
  }
}

TEST(CommandLine, ArgumentsThatAreNotOptionsAreNotActedOn) {
  const std::vector<std::vector<std::string>> cases = {
      {"--simulateddevice", "name=Box", "listing", "--list"},  // no dash: processing stops
      {"--simulateddevice", "name=Box", "--bogus", "--list"},  // unknown name takes a value
      {"--simulateddevice", "name=Box", "-", "--list"},        // empty name takes a value
      {"--simulateddevice", "name=Box", "---list", "--list"},  // name "-list" takes a value
  };
  for (const auto& args : cases) {
    int status = -1;
    const std::string out = outputUntilListening(args, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, std::string("notificationcontroller Box\n") + kStartUpLine) << args[2];
  }
}

TEST(CommandLine, MissingValueExitsWith255AndPrintsNothing) {
  for (const char* option : {"--channel", "--portnumber", "--record", "--device", "-"}) {
    const auto result =
        runDaemon({"--portnumber", std::to_string(testing_support::freePort()), option});
    EXPECT_EQ(result.status, 255) << option;
    EXPECT_EQ(result.out, "") << option;
    EXPECT_EQ(result.err, "") << option;
  }
}

TEST(CommandLine, RecordWithTooFewValuesPrintsItsUsage) {
  for (const std::vector<std::string>& values :
       {std::vector<std::string>{"5"}, std::vector<std::string>{"5", "10"}}) {
    std::vector<std::string> args{"--portnumber", std::to_string(testing_support::freePort()),
                                  "--record"};
    args.insert(args.end(), values.begin(), values.end());
    const auto result = runDaemon(args);
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "--record <channel> <minutes> <filename>\n");
  }
}

struct FailureCase {
  std::vector<std::string> args;
  std::string message;
};

TEST(CommandLine, FailuresAreCaughtPrintedAndExitZero) {
  TempDir dir;
  const std::vector<FailureCase> cases = {
      {{"--portnumber", "0"}, "Port must be from 1-65535"},
      {{"--portnumber", "65536", "--list"}, "Port must be from 1-65535"},
      {{"--channelchangedelay", "-1"}, "channelchangedelay must not be negative"},
      {{"--directoryprefixmap", "a|b|c"}, "a|b|c is malformed, expected ','!"},
      {{"--configfile", dir.file("missing.conf")},
       "could not open configuration file " + dir.file("missing.conf")},
      {{"--device", "Nowhere", "--on"}, "Cannot find device 'Nowhere'"},
      {{"--device", "Nowhere", "--channel", "5"}, "Cannot find device 'Nowhere'"},
      {{"--device", "Nowhere", "--probe"}, "Cannot find device 'Nowhere'"},
  };
  for (const auto& c : cases) {
    const auto result = runDaemon(c.args);
    EXPECT_EQ(result.status, 0) << c.message;
    EXPECT_EQ(result.out, "") << c.message;
    EXPECT_EQ(result.err, "Caught exception " + c.message + "\n");
  }
}

// The probe looks at a box's FireWire plugs and stream: a virtual box has neither, and says so.
TEST(CommandLine, ProbeOfAVirtualBoxSaysItNeedsFireWire) {
  const auto result = runDaemon({"--simulateddevice", "name=Box", "--probe"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "Caught exception --probe needs a box on FireWire\n");
  EXPECT_EQ(result.out.find("Starting"), std::string::npos) << "nothing listens after it";
}

TEST(CommandLine, ConfigurationFileCycleIsReportedWithTheFiles) {
  TempDir dir;
  testing_support::writeFile(dir.file("a.conf"), "configfile=" + dir.file("b.conf") + "\n");
  testing_support::writeFile(dir.file("b.conf"), "configfile=" + dir.file("a.conf") + "\n");
  const auto result = runDaemon({"--configfile", dir.file("a.conf")});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  const std::string a = std::filesystem::canonical(dir.file("a.conf")).string();
  const std::string b = std::filesystem::canonical(dir.file("b.conf")).string();
  EXPECT_EQ(result.err, "Caught exception configuration files name one another in a cycle: " + a +
                            " -> " + b + " -> " + a + "\n");
}

TEST(CommandLine, BadSimulatedDeviceIsCaught) {
  const auto result = runDaemon({"--simulateddevice", "nonsense-key=1", "--list"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err.rfind("Caught exception ", 0), 0u) << result.err;
  EXPECT_NE(result.err.find("nonsense-key"), std::string::npos) << result.err;
}

// Actions happen in order, each with the settings given before it; --help ends the run after
// them.
TEST(CommandLine, ActionsReachTheBoxInOrder) {
  TempDir dir;
  testing_support::BoxLog log(dir.file("avc.log"));
  const auto result =
      runDaemon({"--channelchangedelay", "0", "--simulateddevice", log.boxOptions("Box"), "--on",
                 "--channel", "123", "--channelchangemethod", "scientific-atlanta", "--channel",
                 "1000", "--off", "--help"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  const std::string all = log.fresh();
  const size_t opened = all.find("open\n");
  ASSERT_NE(opened, std::string::npos) << all;
  EXPECT_EQ(all.substr(opened),
            "open\n00 ff b2 70 -> 09\nclose\n"
            "open\n00 48 7c 21 00 -> 09\n00 48 7c 22 00 -> 09\n00 48 7c 23 00 -> 09\nclose\n"
            "open\n00 48 7c e7 04 03 e8 00 00 -> 09\nclose\n"
            "open\n00 ff b2 60 -> 09\nclose\n");
}

TEST(CommandLine, RefusedTuneIsCaughtAndNothingListens) {
  TempDir dir;
  testing_support::BoxLog log(dir.file("avc.log"));
  const auto result = runDaemon({"--channelchangedelay", "0", "--simulateddevice",
                                 log.boxOptions("Box", "fail=tune"), "--channel", "5", "--list"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "notificationcontroller Box\n");
  EXPECT_EQ(result.err, "Caught exception Failed to tune Box to channel 5\n");
  const std::string all = log.fresh();
  EXPECT_EQ(all.substr(all.size() - 6), "close\n");
}

// SIGTERM ends a --record recording cleanly: everything counted is in the file.
TEST(CommandLine, TerminationDuringARecordingKeepsEveryCountedByte) {
  TempDir dir;
  const int port = testing_support::freePort();
  Process daemon({testing_support::daemonPath(), "--portnumber", std::to_string(port),
                  "--channelchangedelay", "0", "--simulateddevice", "name=Box", "--record", "5",
                  "60", dir.file("capture.ts")});
  ASSERT_TRUE(daemon.waitForOutput(kStartUpLine)) << daemon.err();
  long long counted = 0;
  // The box's first packets come a batch interval after its stream starts.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       counted == 0 && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(5)))
    counted = std::atoll(testing_support::tcpExchange(port, "GET_SIZE\r\n").c_str());
  ASSERT_GT(counted, 0);
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0);
  const std::string captured = testing_support::readFile(dir.file("capture.ts"));
  EXPECT_GE(static_cast<long long>(captured.size()), counted);
  EXPECT_EQ(captured.size() % 188, 0u);
}

}  // namespace
