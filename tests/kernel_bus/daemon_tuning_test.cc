// The daemon on the emulated FireWire kernel tuning without the box's panel (an external
// program with the channel, the box reached over FireWire only to capture), and checking a tune
// with a box that says its channel, through Debian's libraw1394 and libavc1394.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/avs/virtual/synthetic_stream.h"
#include "tests/kernel_bus/kernel_bus_control.h"
#include "tests/kernel_bus/kernel_bus_daemon.h"

namespace kernel_bus {
namespace {

size_t occurrences(const std::vector<std::string>& frames, const std::string& frame) {
  return static_cast<size_t>(std::count(frames.begin(), frames.end(), frame));
}

size_t digitKeys(const std::vector<std::string>& frames) {
  return static_cast<size_t>(std::count_if(frames.begin(), frames.end(), [](const std::string& f) {
    return f.rfind("00 48 7c 2", 0) == 0;
  }));
}

// The channel in the last data packet of a capture of the synthetic stream; -1 when none.
long lastChannel(const std::string& capture) {
  for (size_t at = capture.size() / vbox::kPacketSize; at-- > 0;) {
    vbox::SyntheticPacket packet;
    if (vbox::parseSyntheticPacket(
            reinterpret_cast<const uint8_t*>(capture.data()) + at * vbox::kPacketSize, &packet) &&
        packet.isData)
      return packet.channel;
  }
  return -1;
}

// A script that appends its arguments to `record` and exits with `status`.
std::string writeChanger(const KernelBusControl& bus, const std::string& record, int status) {
  const std::string path = bus.file("changer.sh");
  testing_support::writeFile(
      path, "#!/bin/sh\necho \"$@\" >> " + record + "\nexit " + std::to_string(status) + "\n");
  chmod(path.c_str(), 0755);
  return path;
}

TEST(KernelBusTuning, AnExternalChangerTunesAndTheBoxIsOnlySwitchedOnAndRecorded) {
  KernelBusControl bus("reject_panel=1\n");  // the operator has disabled the panel
  const std::string record = bus.file("changer.args");
  const std::string changer = writeChanger(bus, record, 0);
  Daemon daemon(
      {"--channelchangemethod", "external", "--channelchangecommand", changer + " --blaster den"});
  ASSERT_TRUE(daemon.listening()) << daemon.process->err();
  const std::string file = bus.file("external.ts");
  ASSERT_EQ(daemon.send("START x|704|0|" + file + "|w"), "OK") << daemon.process->err();
  ASSERT_TRUE(eventually([&] { return daemon.size() > 188 * 2000; }, 8));
  ASSERT_EQ(daemon.send("STOP"), "OK");
  EXPECT_EQ(testing_support::readFile(record), "--blaster den 704\n");
  const std::vector<std::string> frames = bus.avcCommands();
  EXPECT_EQ(digitKeys(frames), 0u) << "the panel is left alone";
  EXPECT_NE(std::find(frames.begin(), frames.end(), "00 ff b2 70"), frames.end())
      << "switched on over FireWire";
  EXPECT_EQ(analyseCapture(testing_support::readFile(file)).fault, "");
}

TEST(KernelBusTuning, AnExternalChangerThatFailsRefusesTheStartAndLeavesTheBusClean) {
  KernelBusControl bus;
  const std::string record = bus.file("changer.args");
  Daemon daemon({"--channelchangemethod", "external", "--channelchangecommand",
                 writeChanger(bus, record, 3)});
  ASSERT_TRUE(daemon.listening()) << daemon.process->err();
  EXPECT_EQ(daemon.send("START x|5|0|" + bus.file("failed.ts") + "|w"),
            "Error 'Failed to tune Virtual Cable Box to channel 5'");
  EXPECT_EQ(testing_support::readFile(record), "5\n");
  EXPECT_EQ(daemon.send("GET_SIZE"), "Error 'Not Recording'");
  auto status = bus.status();
  EXPECT_EQ(status["p2p"], "0");
  EXPECT_EQ(status["channels_available"], "ffffffffffffffff");
}

struct CheckedCase {
  const char* name;
  const char* boxConfig;
  size_t keyings;      // times the channel is keyed
  size_t questions;    // times the box is asked its channel
  long endsOn;         // the channel the recording ends on
  const char* logged;  // a line standard error must hold, or ""
};

class KernelBusCheckedTune : public testing::TestWithParam<CheckedCase> {};

// A box that drops a digit is keyed once more when it says the wrong channel; one that always
// drops it is said to be on the other channel; one that cannot say is keyed once, as ever.
TEST_P(KernelBusCheckedTune, TheBoxIsAskedItsChannelAndKeyedAgainWhenItNamesAnother) {
  const CheckedCase& c = GetParam();
  KernelBusControl bus(c.boxConfig);
  Daemon daemon({});
  ASSERT_TRUE(daemon.listening()) << daemon.process->err();
  const std::string file = bus.file("checked.ts");
  ASSERT_EQ(daemon.send("START x|5|0|" + file + "|w"), "OK") << daemon.process->err();
  ASSERT_TRUE(eventually([&] { return daemon.size() > 188 * 2000; }, 8));
  ASSERT_EQ(daemon.send("STOP"), "OK");
  const std::vector<std::string> frames = bus.avcCommands();
  EXPECT_EQ(digitKeys(frames), 3 * c.keyings) << c.boxConfig;
  EXPECT_EQ(occurrences(frames, "01 48 7c 67 04 ff ff ff ff"), c.questions) << c.boxConfig;
  EXPECT_EQ(lastChannel(testing_support::readFile(file)), c.endsOn) << c.boxConfig;
  if (*c.logged) {
    EXPECT_NE(daemon.process->err().find(c.logged), std::string::npos) << daemon.process->err();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Boxes, KernelBusCheckedTune,
    testing::Values(
        // 0, 0, 5 with the 5 dropped: the box is on 0 until it is keyed again.
        CheckedCase{"DropsADigitOnce", "channel_status=1\ndrop_digit=3\n", 2, 2, 5, ""},
        CheckedCase{"AlwaysDropsADigit", "channel_status=1\ndrop_digit=3!\n", 2, 2, 0,
                    "Virtual Cable Box is on channel 0, not 5, after tuning twice"},
        CheckedCase{"TakesEveryDigit", "channel_status=1\n", 1, 1, 5, ""},
        // NOT IMPLEMENTED: asked once, keyed once.
        CheckedCase{"CannotSay", "", 1, 1, 5, ""}),
    [](const testing::TestParamInfo<CheckedCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kernel_bus
