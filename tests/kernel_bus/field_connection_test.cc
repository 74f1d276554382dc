// The daemon's connections to the box's output plug as boxes and other controllers leave them:
// another controller's connection is joined and left as it was, a plug that cannot be connected
// fails START with the reason, and a box that stops sending after a channel change is brought
// back by the no-data watchdog.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/kernel_bus/kernel_bus_control.h"
#include "tests/kernel_bus/kernel_bus_daemon.h"

namespace kernel_bus {
namespace {

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(FieldConnections, AnotherControllersConnectionIsJoinedAndLeftIntact) {
  // Another controller holds a point-to-point connection on channel 7 with 1,000 units.
  KernelBusControl bus("other_p2p=1\nother_channel=7\n");
  Daemon daemon({});
  ASSERT_TRUE(daemon.listening()) << daemon.process->err();
  auto before = bus.status();
  ASSERT_EQ(before["p2p"], "1");
  std::string file = bus.file("capture.ts");
  ASSERT_EQ(daemon.send("START x|5|0|" + file + "|w"), "OK");
  ASSERT_TRUE(eventually([&] { return daemon.size() > 188 * 3000; }));
  auto during = bus.status();
  EXPECT_EQ(during["p2p"], "2") << "one more count on the same connection";
  EXPECT_EQ(during["transmit_channel"], "7");
  EXPECT_EQ(during["channels_available"], before["channels_available"]) << "no channel of ours";
  EXPECT_EQ(during["bandwidth_available"], before["bandwidth_available"]);

  // Through a reset, after which the other controller restores its connection.
  long long atReset = daemon.size();
  ASSERT_TRUE(bus.command("reset"));
  EXPECT_TRUE(eventually([&] { return daemon.size() > atReset + 188 * 3000; }));
  EXPECT_EQ(bus.status()["p2p"], "2");

  ASSERT_EQ(daemon.send("STOP"), "OK");
  auto after = bus.status();
  EXPECT_EQ(after["p2p"], "1");
  EXPECT_EQ(after["transmit_channel"], "7") << "the other receiver still gets its stream";
  EXPECT_EQ(after["channels_available"], before["channels_available"]);
  EXPECT_EQ(after["bandwidth_available"], before["bandwidth_available"]);
  CaptureRuns capture = analyseCapture(testing_support::readFile(file));
  EXPECT_EQ(capture.fault, "");
  EXPECT_LE(capture.gaps.size(), 1u);
}

TEST(FieldConnections, APlugThatCannotBeConnectedFailsStartWithTheReason) {
  struct Case {
    const char* boxConfig;
    const char* reason;
  } cases[] = {
      {"plug_online=0\n", "output plug 0 is offline"},
  };
  for (const Case& c : cases) {
    KernelBusControl bus(c.boxConfig);
    Daemon daemon({});
    ASSERT_TRUE(daemon.listening()) << daemon.process->err();
    std::string reply = daemon.send("START x|5|0|" + bus.file("none.ts") + "|w");
    EXPECT_EQ(reply.rfind("Error '", 0), 0u) << reply;
    EXPECT_TRUE(contains(reply, c.reason)) << reply;
    EXPECT_EQ(daemon.send("GET_SIZE"), "Error 'Not Recording'");
    auto status = bus.status();
    EXPECT_EQ(status["p2p"], "0") << c.boxConfig;
    EXPECT_EQ(status["channels_available"], "ffffffffffffffff") << c.boxConfig;
    EXPECT_EQ(status["bandwidth_available"], "4915") << c.boxConfig;
  }
}

TEST(FieldConnections, ABoxThatStopsSendingAfterAChannelChangeIsReconnected) {
  KernelBusControl bus("stop_after_tune=1\n");
  // Longer than the watchdog's three seconds: the switch's stream check waits for the mend.
  Daemon daemon({"--streamcheck", "6000"});
  ASSERT_TRUE(daemon.listening()) << daemon.process->err();
  std::string first = bus.file("first.ts"), second = bus.file("second.ts");
  ASSERT_EQ(daemon.send("START x|5|0|" + first + "|w"), "OK");
  ASSERT_TRUE(eventually([&] { return daemon.size() > 188 * 2000; }, 8)) << daemon.process->err();
  sleepSeconds(1.1);  // the box takes digits keyed within a second as one number
  ASSERT_EQ(daemon.send("SWITCH 7|" + second), "OK");
  // The watchdog sees nothing come for three seconds and makes the connection again.
  EXPECT_TRUE(eventually(
      [&] {
        struct stat s;
        return stat(second.c_str(), &s) == 0 && s.st_size > 188 * 3000;
      },
      10))
      << daemon.process->err();
  sleepSeconds(0.5);  // the watchdog's next look, which sees the packets
  ASSERT_EQ(daemon.send("STOP"), "OK");
  std::string err = daemon.process->err();
  EXPECT_EQ(occurrences(err, "no packets for 3 s: restoring the connection"), 1u) << err;
  EXPECT_EQ(occurrences(err, "packets arrive again"), 1u) << err;
  auto status = bus.status();
  EXPECT_EQ(status["p2p"], "0");
  EXPECT_EQ(status["channels_available"], "ffffffffffffffff");
  EXPECT_EQ(status["bandwidth_available"], "4915");
}

}  // namespace
}  // namespace kernel_bus
