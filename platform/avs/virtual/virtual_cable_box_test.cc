// The virtual box behind the device services, seen through its avclog.
#include "platform/avs/virtual/virtual_cable_box.h"

#include <gtest/gtest.h>

#include "platform/avs/AVS.h"
#include "platform/avs/avs_testing.h"
#include "tests/support/process.h"

namespace vbox {
namespace {

class VirtualCableBoxTest : public ::testing::Test {
 protected:
  void SetUp() override { AVS::CreateAVCDeviceController(&controller_, nullptr, nullptr, nullptr); }
  void TearDown() override {
    if (controller_) AVS::DestroyAVCDeviceController(controller_);
  }
  AVS::AVCDevice* add(const std::string& options) {
    std::string error;
    EXPECT_TRUE(AVS::AddSimulatedDevice(controller_, options, &error)) << error;
    CFIndex n = CFArrayGetCount(controller_->avcDeviceArray);
    return static_cast<AVS::AVCDevice*>(
        const_cast<void*>(CFArrayGetValueAtIndex(controller_->avcDeviceArray, n - 1)));
  }
  std::string log() { return testing_support::readFile(dir_.file("box.log")); }

  testing_support::TempDir dir_;
  AVS::AVCDeviceController* controller_ = nullptr;
};

TEST_F(VirtualCableBoxTest, TheAvcLogHasOneLinePerEvent) {
  AVS::AVCDevice* box = add("rate=max,avclog=" + dir_.file("box.log"));
  ASSERT_EQ(box->openDevice(nullptr, nullptr), AVS::kIOReturnSuccess);
  box->SetPowerState(AVS::kAVCPowerStateOn);
  AVS::PanelSubunitController(box, 0).Tune(7);
  const AVS::UInt8 operands[] = {0x03, 0xe8, 0x00, 0x00};
  AVS::PanelSubunitController(box, 0).PassThrough(0x67, true, 4, operands);
  AVS::AVCDeviceStream* stream =
      box->CreateMPEGReceiverForDevicePlug(0, nullptr, nullptr, nullptr, nullptr, nullptr, 2000, 6);
  ASSERT_NE(stream, nullptr);
  avs_testing::Capture capture;
  stream->pMPEGReceiver->registerExtendedDataPushCallback(avs_testing::Capture::push, &capture);
  box->StartAVCDeviceStream(stream);
  capture.waitFor(1);
  box->StopAVCDeviceStream(stream);
  box->StopAVCDeviceStream(stream);  // already stopped: no second line
  box->DestroyAVCDeviceStream(stream);
  box->SetPowerState(AVS::kAVCPowerStateOff);
  box->closeDevice();
  EXPECT_EQ(log(),
            "01 ff 30 ff ff ff ff ff -> 0c\n"
            "01 ff 31 07 ff ff ff ff -> 0c\n"
            "01 ff 02 00 ff ff ff ff -> 0c\n"
            "open\n"
            "00 ff b2 70 -> 09\n"
            "00 48 7c 20 00 -> 09\n"
            "00 48 7c 20 00 -> 09\n"
            "00 48 7c 27 00 -> 09\n"
            "00 48 7c e7 04 03 e8 00 00 -> 09\n"
            "stream start\n"
            "stream stop\n"
            "00 ff b2 60 -> 09\n"
            "close\n");
}

TEST_F(VirtualCableBoxTest, FailuresShowInTheLog) {
  AVS::AVCDevice* refusing = add("fail=open,avclog=" + dir_.file("box.log"));
  EXPECT_NE(refusing->openDevice(nullptr, nullptr), AVS::kIOReturnSuccess);
  AVS::AVCDevice* stubborn = add("fail=tune+receiver,avclog=" + dir_.file("box.log"));
  ASSERT_EQ(stubborn->openDevice(nullptr, nullptr), AVS::kIOReturnSuccess);
  EXPECT_NE(AVS::PanelSubunitController(stubborn, 0).Tune(12), AVS::kIOReturnSuccess);
  EXPECT_EQ(stubborn->CreateMPEGReceiverForDevicePlug(0, nullptr, nullptr, nullptr, nullptr,
                                                      nullptr, 2000, 6),
            nullptr);
  std::string discovery =
      "01 ff 30 ff ff ff ff ff -> 0c\n"
      "01 ff 31 07 ff ff ff ff -> 0c\n"
      "01 ff 02 00 ff ff ff ff -> 0c\n";
  EXPECT_EQ(log(), discovery + "open refused\n" + discovery + "open\n00 48 7c 20 00 -> 0a\n");
}

TEST_F(VirtualCableBoxTest, IdentityOfABox) {
  VirtualBoxOptions options;
  options.name = "Attic";
  VirtualCableBox box(options, 3);
  AVS::backend::Identity identity = box.identity();
  EXPECT_EQ(identity.deviceName, "Attic");
  EXPECT_EQ(identity.vendorName, "Orvane Virtual");
  EXPECT_EQ(identity.guid, VirtualCableBox::guidFor("Attic", 3));
  EXPECT_EQ(identity.guid >> 40, kVirtualVendorId);
  EXPECT_EQ(identity.guid, VirtualCableBox(options, 3).identity().guid);  // stable
  EXPECT_TRUE(identity.supportsFCP);
}

}  // namespace
}  // namespace vbox
