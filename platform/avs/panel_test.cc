#include <gtest/gtest.h>

#include "platform/avs/AVS.h"
#include "platform/avs/avc_frames.h"
#include "platform/avs/avs_testing.h"

namespace AVS {
namespace {

using avs_testing::Frame;
using avs_testing::ScriptedDevice;

std::vector<std::string> hexes(const std::vector<Frame>& frames) {
  std::vector<std::string> out;
  for (const auto& frame : frames) out.push_back(avc::hex(frame));
  return out;
}

// A controller with one scripted device, opened; `rejectFrom` refuses panel commands from that
// many onwards (counting from 0).
class PanelTest : public ::testing::Test {
 protected:
  void setUp(int rejectFrom = -1) {
    CreateAVCDeviceController(&controller_, nullptr, nullptr, nullptr);
    auto answer = [this, rejectFrom](const Frame& command, Frame& response) {
      response = command;
      bool panel = command[1] == 0x48;
      response[0] = !panel                                                ? 0x08
                    : (rejectFrom >= 0 && panelCommands_++ >= rejectFrom) ? 0x0a
                                                                          : 0x09;
      return kIOReturnSuccess;
    };
    device_ = controller_->addDevice(std::make_unique<ScriptedDevice>(record_, answer));
    ASSERT_EQ(device_->openDevice(nullptr, nullptr), kIOReturnSuccess);
    record_.sent.clear();  // forget the discovery
  }
  void TearDown() override { DestroyAVCDeviceController(controller_); }

  ScriptedDevice::Record record_;
  int panelCommands_ = 0;
  AVCDeviceController* controller_ = nullptr;
  AVCDevice* device_ = nullptr;
};

TEST_F(PanelTest, TuneSendsOnePressedDigitKeyPerDigitAtLeastThree) {
  setUp();
  struct Case {
    UInt16 channel;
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
    record_.sent.clear();
    EXPECT_EQ(PanelSubunitController(device_, 0).Tune(c.channel), kIOReturnSuccess);
    EXPECT_EQ(hexes(record_.sent), c.frames) << "channel " << c.channel;
  }
}

TEST_F(PanelTest, TuneStopsAtTheFirstRefusedKey) {
  setUp(1);
  EXPECT_NE(PanelSubunitController(device_, 0).Tune(123), kIOReturnSuccess);
  EXPECT_EQ(hexes(record_.sent), (std::vector<std::string>{"00 48 7c 21 00", "00 48 7c 22 00"}));
}

TEST_F(PanelTest, PassThroughIsOneFrameJudgedByItsResponse) {
  setUp(1);
  const UInt8 operands[] = {0x03, 0xe8, 0x00, 0x00};
  PanelSubunitController panel(device_, 0);
  EXPECT_EQ(panel.PassThrough(0x67, true, 4, operands), kIOReturnSuccess);
  EXPECT_EQ(hexes(record_.sent), std::vector<std::string>{"00 48 7c e7 04 03 e8 00 00"});
  EXPECT_NE(panel.PassThrough(0x67, true, 4, operands), kIOReturnSuccess);  // REJECTED
}

TEST_F(PanelTest, NothingIsSentToADeviceThatIsNotOpen) {
  setUp();
  device_->closeDevice();
  EXPECT_NE(PanelSubunitController(device_, 0).Tune(5), kIOReturnSuccess);
  EXPECT_TRUE(record_.sent.empty());
}

}  // namespace
}  // namespace AVS
