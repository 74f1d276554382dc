/*
 * Checks which frames Panel sends and how the box's response becomes a Status. Each test calls
 * setUp to add a scripted device to a list and open it, then drives a Panel on that device. The
 * answer callback chooses each response, while record_ gathers the frames sent, which the tests
 * compare as hex text.
 */
#include <gtest/gtest.h>

#include "platform/avs/avc_frames.h"
#include "platform/avs/avs.h"
#include "platform/avs/avs_testing.h"

namespace avs {
namespace {

using avs_testing::Frame;
using avs_testing::ScriptedDevice;

std::vector<std::string> hexes(const std::vector<Frame>& frames) {
  std::vector<std::string> out;
  for (const auto& frame : frames) out.push_back(avc::hex(frame));
  return out;
}

// A list with one scripted device, opened; panel commands from number `refuseFrom` on (counting
// from 0) are answered with `refusal`, every other panel command is ACCEPTED, and commands to
// anything but the panel are NOT IMPLEMENTED.
class PanelTest : public ::testing::Test {
 protected:
  // Not GoogleTest's SetUp, which is spelled with a capital: nothing calls it by itself, and
  // device_ stays null until a test does.
  void setUp(int refuseFrom = -1, uint8_t refusal = avc::kRejected) {
    auto answer = [this, refuseFrom, refusal](const Frame& command) {
      Frame response = command;
      bool panel = command[1] == 0x48;
      // The count moves only for panel commands and only when refuseFrom is not negative. With
      // refuseFrom 1, the first compares 0 and is accepted, the second compares 1 and is refused.
      response[0] = !panel                                                ? avc::kNotImplemented
                    : (refuseFrom >= 0 && panelCommands_++ >= refuseFrom) ? refusal
                                                                          : avc::kAccepted;
      return platform::Result<Frame>(response);
    };
    device_ = &devices_.add(std::make_unique<ScriptedDevice>(record_, answer));
    ASSERT_TRUE(device_->open(nullptr).ok());
    record_.sent.clear();  // forget the discovery
  }

  ScriptedDevice::Record record_;  // outlives the list, whose end closes the device
  int panelCommands_ = 0;
  // Declared before devices_, which is built with a reference to it and must be destroyed first.
  loop::EventLoop loop_;
  DeviceList devices_{loop_, nullptr};
  Device* device_ = nullptr;
};

TEST_F(PanelTest, TuneSendsOnePressedDigitKeyPerDigitAtLeastThree) {
  setUp();
  struct Case {
    uint16_t channel;
    std::vector<std::string> frames;
  } cases[] = {
      {7, {"00 48 7c 20 00", "00 48 7c 20 00", "00 48 7c 27 00"}},
      {0, {"00 48 7c 20 00", "00 48 7c 20 00", "00 48 7c 20 00"}},
      {123, {"00 48 7c 21 00", "00 48 7c 22 00", "00 48 7c 23 00"}},
      {1000, {"00 48 7c 21 00", "00 48 7c 20 00", "00 48 7c 20 00", "00 48 7c 20 00"}},
      {65535,
       {"00 48 7c 26 00", "00 48 7c 25 00", "00 48 7c 25 00", "00 48 7c 23 00", "00 48 7c 25 00"}},
  };
  for (const auto& c : cases) {
    // The cases share one device, so frames of the previous channel would otherwise count against
    // this one.
    record_.sent.clear();
    Status tuned = Panel(*device_, 0).tune(c.channel);
    EXPECT_TRUE(tuned.ok()) << tuned.message();
    EXPECT_EQ(hexes(record_.sent), c.frames) << "channel " << c.channel;
  }
}

TEST_F(PanelTest, TuneStopsAtTheFirstRefusedKey) {
  setUp(1);
  Status tuned = Panel(*device_, 0).tune(123);
  EXPECT_EQ(tuned.message(), "PASS THROUGH was not accepted: REJECTED");
  // Key 1 was accepted and key 2 refused, so key 3 never went out.
  EXPECT_EQ(hexes(record_.sent), (std::vector<std::string>{"00 48 7c 21 00", "00 48 7c 22 00"}));
}

TEST_F(PanelTest, PassThroughIsOneFrameJudgedByItsResponse) {
  setUp(1, avc::kNotImplemented);
  const uint8_t operands[] = {0x03, 0xe8, 0x00, 0x00};
  Panel panel(*device_, 0);
  EXPECT_TRUE(panel.passThrough(0x67, true, operands).ok());
  // A released key sets the top bit of the operation, 0x67 | 0x80 = 0xe7; the 04 after it is the
  // operand count.
  EXPECT_EQ(hexes(record_.sent), std::vector<std::string>{"00 48 7c e7 04 03 e8 00 00"});
  EXPECT_EQ(panel.passThrough(0x67, true, operands).message(),
            "PASS THROUGH was not accepted: NOT IMPLEMENTED");
}

TEST_F(PanelTest, ThePanelIdAddressesTheSubunit) {
  setUp();
  // Panel 2 is not the panel the scripted device answers (0x48): NOT IMPLEMENTED.
  EXPECT_FALSE(Panel(*device_, 2).passThrough(0x20, false).ok());
  EXPECT_EQ(hexes(record_.sent), std::vector<std::string>{"00 4a 7c 20 00"});
}

TEST_F(PanelTest, NothingIsSentToADeviceThatIsNotOpenOrWithTooManyOperands) {
  setUp();
  // One more than the 255 operands passThrough takes.
  std::vector<uint8_t> tooMany(256, 0x01);
  EXPECT_FALSE(Panel(*device_, 0).passThrough(0x67, true, tooMany).ok());
  device_->close();
  EXPECT_FALSE(Panel(*device_, 0).tune(5).ok());
  // Covers both calls above, as nothing clears the record between them.
  EXPECT_TRUE(record_.sent.empty());
}

}  // namespace
}  // namespace avs
