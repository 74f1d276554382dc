/*
 * Tests the controller and its devices: listing and reporting, capabilities, exclusive open, power
 * and raw commands, removal, messages and teardown. The fixture creates a controller before each
 * test and destroys it afterwards, while noteDevice records what is reported. Devices come either
 * from an option string, which makes a virtual cable box, or from a script of canned answers
 * handed to addDevice. Real devices may be listed already, so counts and positions are taken
 * relative to baseCount_.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/avs/AVS.h"
#include "platform/avs/avc_frames.h"
#include "platform/avs/avs_testing.h"
#include "platform/avs/virtual/virtual_cable_box.h"
#include "tests/support/process.h"

namespace AVS {
namespace {

using avs_testing::Frame;
using avs_testing::ScriptedDevice;

// What noteDevice saw: each reported device and, beside it, the length of the array at that
// moment, which tells whether listing came before reporting.
struct Notified {
  std::vector<AVCDevice*> devices;
  std::vector<CFIndex> countAtNotification;
};
IOReturn noteDevice(AVCDeviceController* controller, void* refCon, AVCDevice* device) {
  auto* notified = static_cast<Notified*>(refCon);
  notified->devices.push_back(device);
  notified->countAtNotification.push_back(CFArrayGetCount(controller->avcDeviceArray));
  return 0;
}

// Messages that an open device passed to noteMessage. They may be posted from another thread,
// hence the mutex; the tests read received directly only once the posting is over.
struct Messages {
  std::mutex mutex;
  std::vector<std::pair<AVCDevice*, UInt32>> received;
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return received.size();
  }
};
IOReturn noteMessage(AVCDevice* device, UInt32 type, void*, void* refCon) {
  auto* messages = static_cast<Messages*>(refCon);
  std::lock_guard<std::mutex> lock(messages->mutex);
  messages->received.emplace_back(device, type);
  return 0;
}

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CreateAVCDeviceController(&controller_, noteDevice, &notified_, nullptr);
    ASSERT_NE(controller_, nullptr);
    baseCount_ = CFArrayGetCount(controller_->avcDeviceArray);  // real FireWire, if any
  }
  void TearDown() override {
    // Null when a test has already destroyed the controller itself.
    if (controller_) DestroyAVCDeviceController(controller_);
  }
  AVCDevice* addBox(const std::string& options) {
    std::string error;
    EXPECT_TRUE(AddSimulatedDevice(controller_, options, &error)) << error;
    // New devices are appended, so the last entry is the box just added. The array hands out const
    // void pointers, hence the const_cast.
    return static_cast<AVCDevice*>(const_cast<void*>(CFArrayGetValueAtIndex(
        controller_->avcDeviceArray, CFArrayGetCount(controller_->avcDeviceArray) - 1)));
  }

  AVCDeviceController* controller_ = nullptr;
  Notified notified_;
  CFIndex baseCount_ = 0;
  testing_support::TempDir dir_;
};

TEST_F(ControllerTest, AVirtualBoxIsListedWithItsEighteenPropertiesAndReported) {
  // Drops reports made while the controller was being created, so that only the box counts.
  notified_ = {};
  AVCDevice* box = addBox("name=Den Box");
  ASSERT_EQ(CFArrayGetCount(controller_->avcDeviceArray), baseCount_ + 1);
  ASSERT_EQ(notified_.devices, std::vector<AVCDevice*>{box});
  EXPECT_EQ(notified_.countAtNotification[0], baseCount_ + 1);  // listed before it is reported

  // The GUID follows from the name and the place in the list, which is baseCount_ for the first
  // box added.
  EXPECT_EQ(box->guid, vbox::VirtualCableBox::guidFor("Den Box", baseCount_));
  EXPECT_STREQ(box->deviceName, "Den Box");
  EXPECT_STREQ(box->vendorName, "Orvane Virtual");
  EXPECT_EQ(box->vendorID, vbox::kVirtualVendorId);
  EXPECT_EQ(box->modelID, vbox::kVirtualModelId);
  EXPECT_EQ(box->isAttached, 1);
  EXPECT_EQ(box->supportsFCP, 1);
  EXPECT_EQ(box->hasTapeSubunit, 0);
  EXPECT_EQ(box->hasMonitorOrTunerSubunit, 1);
  EXPECT_EQ(box->subUnits, 2u);
  EXPECT_EQ(box->numInputPlugs, 0u);
  EXPECT_EQ(box->numOutputPlugs, 1u);
  EXPECT_EQ(box->capabilitiesDiscovered, 1);
  EXPECT_EQ(box->isDVDevice, 0);
  EXPECT_EQ(box->isDVCProDevice, 0);
  EXPECT_EQ(box->dvMode, 0);
  EXPECT_EQ(box->isMPEGDevice, 1);
  EXPECT_EQ(box->mpegMode, 0);
}

TEST_F(ControllerTest, BoxesOfTheSameNameAtOtherPlacesHaveOtherGuids) {
  AVCDevice* first = addBox("name=Twin");
  AVCDevice* second = addBox("name=Twin");
  EXPECT_NE(first->guid, second->guid);
  EXPECT_EQ(first->guid, vbox::VirtualCableBox::guidFor("Twin", baseCount_));
  EXPECT_NE(vbox::VirtualCableBox::guidFor("Twin", 0), vbox::VirtualCableBox::guidFor("Twim", 0));
}

TEST_F(ControllerTest, BadOptionsAddNothing) {
  notified_ = {};
  std::string error;
  EXPECT_FALSE(AddSimulatedDevice(controller_, "colour=red", &error));
  EXPECT_EQ(error, "simulateddevice: unknown key 'colour'");
  EXPECT_EQ(CFArrayGetCount(controller_->avcDeviceArray), baseCount_);
  EXPECT_TRUE(notified_.devices.empty());
}

TEST_F(ControllerTest, ADeviceThatAnswersNothingKeepsZeros) {
  ScriptedDevice::Record record;
  auto silent = [](const Frame&, Frame&) { return kIOReturnTimeout; };
  AVCDevice* device = controller_->addDevice(std::make_unique<ScriptedDevice>(record, silent));
  EXPECT_EQ(record.sent.size(), 1u);  // UNIT INFO only: no time-out twice more
  // Attachment, name and GUID do not depend on any answer, so they are set although discovery got
  // nowhere.
  EXPECT_EQ(device->isAttached, 1);
  EXPECT_STREQ(device->deviceName, "Scripted");
  EXPECT_EQ(device->guid, 0x0011223344556677ull);
  EXPECT_EQ(device->capabilitiesDiscovered, 0);
  EXPECT_EQ(device->subUnits, 0u);
  EXPECT_EQ(device->hasMonitorOrTunerSubunit, 0);
  EXPECT_EQ(device->numOutputPlugs, 0u);
  EXPECT_EQ(device->isMPEGDevice, 0);
}

// In the subunit answer an entry byte holds the type in its upper five bits and the highest ID in
// the lower three: 0x20 is type 4 and 0x38 type 7, both with ID 0, so there are two subunits. The
// plug answer gives one isochronous input and one output. A tape subunit together with an output
// plug makes this a DV device.
TEST_F(ControllerTest, ATapeDeckIsTakenForDV) {
  ScriptedDevice::Record record;
  auto deck = [](const Frame& command, Frame& response) {
    if (command[2] == avc::kOpUnitInfo)
      response = {0x0c, 0xff, 0x30, 0x07, 0x20, 0x00, 0x00, 0x01};
    else if (command[2] == avc::kOpSubunitInfo)
      response = {0x0c, 0xff, 0x31, 0x07, 0x20, 0x38, 0xff, 0xff};  // tape, camera
    else if (command[2] == avc::kOpPlugInfo)
      response = {0x0c, 0xff, 0x02, 0x00, 0x01, 0x01, 0x00, 0x00};
    else
      return kIOReturnTimeout;
    return kIOReturnSuccess;
  };
  AVCDevice* device = controller_->addDevice(std::make_unique<ScriptedDevice>(record, deck));
  EXPECT_EQ(device->hasTapeSubunit, 1);
  EXPECT_EQ(device->hasMonitorOrTunerSubunit, 0);
  EXPECT_EQ(device->subUnits, 2u);
  EXPECT_EQ(device->numInputPlugs, 1u);
  EXPECT_EQ(device->numOutputPlugs, 1u);
  EXPECT_EQ(device->capabilitiesDiscovered, 1);
  EXPECT_EQ(device->isDVDevice, 1);
  EXPECT_EQ(device->isMPEGDevice, 0);
}

TEST_F(ControllerTest, OpenIsExclusive) {
  AVCDevice* box = addBox("");
  Messages messages;
  EXPECT_EQ(box->openDevice(noteMessage, &messages), kIOReturnSuccess);
  EXPECT_TRUE(box->isOpened());
  // The refused open must not disturb the first one, which then closes normally and frees the
  // device for another open.
  EXPECT_NE(box->openDevice(noteMessage, &messages), kIOReturnSuccess);
  EXPECT_EQ(box->closeDevice(), kIOReturnSuccess);
  EXPECT_FALSE(box->isOpened());
  EXPECT_EQ(box->openDevice(noteMessage, &messages), kIOReturnSuccess);
}

TEST_F(ControllerTest, ABackendThatRefusesLeavesTheDeviceClosed) {
  AVCDevice* box = addBox("fail=open");
  EXPECT_NE(box->openDevice(nullptr, nullptr), kIOReturnSuccess);
  EXPECT_FALSE(box->isOpened());
  EXPECT_NE(box->SetPowerState(kAVCPowerStateOn), kIOReturnSuccess);
}

TEST_F(ControllerTest, PowerIsSentAndJudged) {
  AVCDevice* box = addBox("");
  // The cast is unchecked and holds because addBox made a virtual box. It lets the test read the
  // simulated power state instead of relying on the return code.
  auto& virtualBox = static_cast<vbox::VirtualCableBox&>(box->backendDevice());
  EXPECT_NE(box->SetPowerState(kAVCPowerStateOn), kIOReturnSuccess);  // not open
  EXPECT_FALSE(virtualBox.model().poweredOn());
  ASSERT_EQ(box->openDevice(nullptr, nullptr), kIOReturnSuccess);
  EXPECT_EQ(box->SetPowerState(kAVCPowerStateOn), kIOReturnSuccess);
  EXPECT_TRUE(virtualBox.model().poweredOn());
  EXPECT_EQ(box->SetPowerState(kAVCPowerStateOff), kIOReturnSuccess);
  EXPECT_FALSE(virtualBox.model().poweredOn());
  EXPECT_NE(box->SetPowerState(0x12), kIOReturnSuccess);  // REJECTED
}

TEST_F(ControllerTest, AVCCommandReturnsTheResponse) {
  AVCDevice* box = addBox("");
  ASSERT_EQ(box->openDevice(nullptr, nullptr), kIOReturnSuccess);
  Frame command = avc::plugInfo();
  UInt8 response[64];
  // Going in, length is the capacity of the buffer; coming out, it is the number of bytes
  // returned. Here 64 becomes 8; further down 2 stays 2, and the call still succeeds.
  UInt32 length = sizeof(response);
  ASSERT_EQ(box->AVCCommand(command.data(), static_cast<UInt32>(command.size()), response, &length),
            kIOReturnSuccess);
  EXPECT_EQ(avc::hex(Frame(response, response + length)), "0c ff 02 00 00 01 00 00");
  length = 2;  // a buffer too small: cut to fit
  ASSERT_EQ(box->AVCCommand(command.data(), static_cast<UInt32>(command.size()), response, &length),
            kIOReturnSuccess);
  EXPECT_EQ(length, 2u);
}

TEST_F(ControllerTest, ARemovedDeviceStaysValidAndItsUserIsTold) {
  AVCDevice* kept = addBox("name=Kept");
  AVCDevice* gone = addBox("name=Gone");
  Messages messages;
  ASSERT_EQ(gone->openDevice(noteMessage, &messages), kIOReturnSuccess);
  // kept stands at index baseCount_ and gone right after it, so kept must not move. Nothing waits
  // for the message: it has to arrive before removeDevice returns.
  controller_->removeDevice(gone);
  ASSERT_EQ(CFArrayGetCount(controller_->avcDeviceArray), baseCount_ + 1);
  EXPECT_EQ(CFArrayGetValueAtIndex(controller_->avcDeviceArray, baseCount_), kept);
  EXPECT_EQ(gone->isAttached, 0);
  EXPECT_STREQ(gone->deviceName, "Gone");  // still readable
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages.received[0], std::make_pair(gone, kAVCDeviceMessageRemoved));
  EXPECT_EQ(gone->closeDevice(), kIOReturnSuccess);
  EXPECT_NE(gone->openDevice(noteMessage, &messages), kIOReturnSuccess);  // detached
}

TEST_F(ControllerTest, MessagesFromAnyThreadReachTheOpenOnlyWhileOpen) {
  AVCDevice* box = addBox("");
  Messages messages;
  box->postMessage(kAVCDeviceMessageBusReset, nullptr);  // not open: nobody to tell
  ASSERT_EQ(box->openDevice(noteMessage, &messages), kIOReturnSuccess);
  // The join ends the posting thread before the messages are read, so the message must be
  // delivered within postMessage.
  std::thread([box] { box->postMessage(kAVCDeviceMessageBusReset, nullptr); }).join();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages.received[0].second, kAVCDeviceMessageBusReset);
  box->closeDevice();
  box->postMessage(kAVCDeviceMessageReconnected, nullptr);
  EXPECT_EQ(messages.size(), 1u);
}

TEST_F(ControllerTest, DestructionClosesOpenDevicesAndEndsTheirStreams) {
  std::string log = dir_.file("box.log");
  AVCDevice* box = addBox("rate=max,avclog=" + log);
  ASSERT_EQ(box->openDevice(nullptr, nullptr), kIOReturnSuccess);
  AVCDeviceStream* stream =
      box->CreateMPEGReceiverForDevicePlug(0, nullptr, nullptr, nullptr, nullptr, nullptr, 2000, 6);
  ASSERT_NE(stream, nullptr);
  avs_testing::Capture capture;
  stream->pMPEGReceiver->registerExtendedDataPushCallback(avs_testing::Capture::push, &capture);
  box->StartAVCDeviceStream(stream);
  // Without a first packet, the comparison of call counts below would pass even for a stream that
  // never ran.
  ASSERT_TRUE(capture.waitFor(1));
  DestroyAVCDeviceController(controller_);
  // Keeps TearDown from destroying the controller a second time.
  controller_ = nullptr;
  int calls = capture.calls();
  // Gives a delivery thread that is still running time to show itself by raising the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(capture.calls(), calls);
  std::string text = testing_support::readFile(log);
  // The order counts: the stream has to stop before the backend is closed.
  EXPECT_NE(text.find("stream start\nstream stop\nclose\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace AVS
