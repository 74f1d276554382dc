// The daemon tuning through an external program while it serves, and checking its tunes with a
// box that loses digits: START on a virtual box, NOOP from another connection meanwhile, the
// recorded file, the box's AV/C log and standard error.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/box_log.h"
#include "tests/support/capture_check.h"
#include "tests/support/process.h"

namespace {

using testing_support::BoxLog;
using testing_support::ListeningDaemon;
using testing_support::readFile;
using testing_support::TempDir;

// Waits up to `seconds` for `path` to exist.
bool appears(const std::string& path, double seconds = 10) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (::access(path.c_str(), F_OK) != 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string script(const TempDir& dir, const std::string& body) {
  const std::string path = dir.file("tune-box");
  testing_support::writeFile(path, "#!/bin/sh\n" + body);
  EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
  return path;
}

// A daemon with one virtual box named Box (`options` added) that logs to `log`.
std::vector<std::string> boxArguments(const BoxLog& log, const std::string& options,
                                      std::vector<std::string> more = {}) {
  std::vector<std::string> args{"--streamcheck",     "600",
                                "--discovery",       "off",
                                "--simulateddevice", log.boxOptions("Box", options)};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// The program tunes while the daemon goes on serving: a NOOP is answered while it sleeps, the
// START answers once it has ended, and the box records; the panel is never keyed.
TEST(ExternalChangerDaemon, StartTunesThroughTheProgramWhileOtherConnectionsAreServed) {
  TempDir dir;
  BoxLog log(dir.file("box.log"));
  const std::string started = dir.file("started"), args = dir.file("args");
  const std::string program =
      script(dir, "touch " + started + "\nsleep 2\necho \"$@\" > " + args + "\necho tuned to $2\n");
  ListeningDaemon daemon(boxArguments(
      log, "", {"--channelchangemethod", "external", "--channelchangecommand", program + " -c"}));
  ASSERT_TRUE(daemon.listening()) << daemon.process->err();

  const std::string file = dir.file("x.ts");
  std::future<std::string> start =
      std::async(std::launch::async, [&] { return daemon.send("START x|704|0|" + file + "|q"); });
  ASSERT_TRUE(appears(started)) << daemon.process->err();
  EXPECT_EQ(daemon.send("NOOP"), "OK");
  EXPECT_EQ(start.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the NOOP was answered while the program ran";
  EXPECT_EQ(start.get(), "OK") << daemon.process->err();
  EXPECT_EQ(readFile(args), "-c 704\n");
  ASSERT_TRUE(appears(file));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(daemon.send("STOP"), "OK");
  const vbox::CaptureCheck check = vbox::checkSyntheticCapture(readFile(file));
  EXPECT_EQ(check.fault, "");
  EXPECT_GT(check.packets, 0u);
  const std::string events = readFile(dir.file("box.log"));
  EXPECT_NE(events.find("00 ff b2 70 -> 09"), std::string::npos) << "switched on as ever";
  EXPECT_EQ(events.find("48 7c"), std::string::npos) << "the panel was keyed:\n" << events;
  EXPECT_NE(daemon.process->err().find("Channel changer for Box: tuned to 704\n"),
            std::string::npos)
      << daemon.process->err();
}

TEST(ExternalChangerDaemon, AFailingProgramFailsTheStart) {
  TempDir dir;
  BoxLog log(dir.file("box.log"));
  const std::string program = script(dir, "echo no IR blaster >&2\nexit 3\n");
  ListeningDaemon daemon(boxArguments(
      log, "", {"--channelchangemethod", "external", "--channelchangecommand", program}));
  ASSERT_TRUE(daemon.listening()) << daemon.process->err();
  EXPECT_EQ(daemon.send("START x|5|0|" + dir.file("x.ts") + "|q"),
            "Error 'Failed to tune Box to channel 5'");
  const std::string err = daemon.process->err();
  EXPECT_NE(err.find("Channel changer for Box: no IR blaster\n"
                     "Channel changer for Box failed on channel 5: exit status 3\n"),
            std::string::npos)
      << err;
}

// A box that loses a digit is keyed once more and records the channel asked for; one that
// always loses it is logged and records where it is.
TEST(CheckedTuningDaemon, ABoxThatLostADigitIsRetunedAndOneThatAlwaysDoesIsLogged) {
  struct Case {
    const char* options;
    uint32_t recorded;
    const char* logged;  // on standard error; empty: nothing about the channel
  } cases[] = {
      {"dropdigit=2,channelstatus", 123, ""},
      {"dropdigit=2!,channelstatus", 13, "Box is on channel 13, not 123, after tuning twice\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    BoxLog log(dir.file("box.log"));
    ListeningDaemon daemon(boxArguments(log, c.options));
    ASSERT_TRUE(daemon.listening()) << daemon.process->err();
    log.fresh();
    const std::string file = dir.file("x.ts");
    ASSERT_EQ(daemon.send("START x|123|0|" + file + "|q"), "OK") << daemon.process->err();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(daemon.send("STOP"), "OK");
    const std::string keys = "00 48 7c 21 00 -> 09\n00 48 7c 22 00 -> 09\n00 48 7c 23 00 -> 09\n";
    const std::string asked = "01 48 7c 67 04 ff ff ff ff -> 0c\n";
    EXPECT_NE(log.fresh().find(keys + asked + keys + asked), std::string::npos)
        << c.options << ": keyed twice";
    const vbox::CaptureCheck check = vbox::checkSyntheticCapture(readFile(file));
    EXPECT_EQ(check.fault, "") << c.options;
    EXPECT_EQ(check.channels, std::vector<uint32_t>{c.recorded}) << c.options;
    const std::string err = daemon.process->err();
    if (*c.logged) {
      EXPECT_NE(err.find(c.logged), std::string::npos) << err;
    } else {
      EXPECT_EQ(err.find("after tuning twice"), std::string::npos) << err;
    }
  }
}

}  // namespace
