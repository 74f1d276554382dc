// The device list and its devices: listing and reporting, capabilities, open, power, commands,
// departures, messages, and the teardown.
#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "platform/avs/avc_frames.h"
#include "platform/avs/avs.h"
#include "platform/avs/avs_testing.h"
#include "platform/avs/virtual/virtual_boxes.h"
#include "platform/avs/virtual/virtual_cable_box.h"
#include "tests/support/process.h"

namespace avs {
namespace {

using avs_testing::Frame;
using avs_testing::ScriptedDevice;

// Collects the messages of an open device. The callback runs on whichever thread posts, hence the
// mutex, and points back to this object. A test may let its Messages go while the device is still
// open, because tearing the list down drops the callback without calling it.
struct Messages {
  std::mutex mutex;
  std::vector<DeviceMessage> received;
  std::function<void(DeviceMessage)> callback() {
    return [this](DeviceMessage message) {
      std::lock_guard<std::mutex> lock(mutex);
      received.push_back(message);
    };
  }
  std::vector<DeviceMessage> all() {
    std::lock_guard<std::mutex> lock(mutex);
    return received;
  }
};

// Gives each test its own event loop and device list. Members are destroyed in reverse order,
// which matters here: the list must go before the loop it was given and before the records, in
// which closing an open scripted device still counts.
class DeviceTest : public ::testing::Test {
 protected:
  Device& addBox(const std::string& options) {
    Status added = addVirtualBox(devices_, options);
    EXPECT_TRUE(added.ok()) << added.message();
    // The list appends, so the last device is the new one. The reference survives later additions,
    // as each device is held by its own pointer.
    return *devices_.devices().back();
  }
  // The cast is not checked: pass only devices made by addBox, never scripted ones.
  vbox::VirtualCableBox& virtualBox(Device& device) {
    return static_cast<vbox::VirtualCableBox&>(device.backendDevice());
  }

  // A record for a scripted device, kept as long as the list that closes the device at its end.
  ScriptedDevice::Record& newRecord() { return records_.emplace_back(); }

  // A deque, because adding at its end leaves references to earlier records valid; a growing
  // vector would move records that scripted devices refer to.
  std::deque<ScriptedDevice::Record> records_;
  loop::EventLoop loop_;
  std::vector<Device*> reported_;
  std::vector<size_t> listedAtReport_;
  // The callback reads list_ only when a device is added, by which time the member has been
  // assigned. The device is listed before the call, so the first report notes a size of 1.
  std::unique_ptr<DeviceList> list_ = std::make_unique<DeviceList>(loop_, [this](Device& device) {
    reported_.push_back(&device);
    listedAtReport_.push_back(list_->devices().size());
  });
  DeviceList& devices_ = *list_;
  testing_support::TempDir dir_;
};

TEST_F(DeviceTest, AVirtualBoxIsListedWithItsPropertiesAndReported) {
  Device& box = addBox("name=Den Box");
  ASSERT_EQ(devices_.devices(), std::vector<Device*>{&box});
  ASSERT_EQ(reported_, std::vector<Device*>{&box});
  EXPECT_EQ(listedAtReport_[0], 1u);  // listed before it is reported

  const DeviceProperties& p = box.properties();
  EXPECT_EQ(p.guid, vbox::VirtualCableBox::guidFor("Den Box", 0));
  EXPECT_EQ(p.deviceName, "Den Box");
  EXPECT_EQ(box.name(), "Den Box");
  EXPECT_EQ(p.vendorName, "Orvane Virtual");
  EXPECT_EQ(p.vendorID, vbox::kVirtualVendorId);
  EXPECT_EQ(p.modelID, vbox::kVirtualModelId);
  EXPECT_TRUE(box.attached());
  EXPECT_TRUE(p.supportsFCP);
  EXPECT_FALSE(p.hasTapeSubunit);
  EXPECT_TRUE(p.hasMonitorOrTunerSubunit);
  EXPECT_EQ(p.subUnits, 2u);
  EXPECT_EQ(p.numInputPlugs, 0u);
  EXPECT_EQ(p.numOutputPlugs, 1u);
  EXPECT_TRUE(p.capabilitiesDiscovered);
  EXPECT_FALSE(p.isDVDevice);
  EXPECT_FALSE(p.isDVCProDevice);
  EXPECT_EQ(p.dvMode, 0);
  EXPECT_TRUE(p.isMPEGDevice);
  EXPECT_EQ(p.mpegMode, 0);
}

TEST_F(DeviceTest, BoxesOfTheSameNameAtOtherPlacesHaveOtherGuids) {
  Device& first = addBox("name=Twin");
  Device& second = addBox("name=Twin");
  EXPECT_NE(first.properties().guid, second.properties().guid);
  EXPECT_EQ(first.properties().guid, vbox::VirtualCableBox::guidFor("Twin", 0));
  // Place 1 instead of 0 is enough for another GUID; below, one changed letter at the same place
  // is enough too.
  EXPECT_EQ(second.properties().guid, vbox::VirtualCableBox::guidFor("Twin", 1));
  EXPECT_NE(vbox::VirtualCableBox::guidFor("Twin", 0), vbox::VirtualCableBox::guidFor("Twim", 0));
}

TEST_F(DeviceTest, BadOptionsAddNothing) {
  Status added = addVirtualBox(devices_, "colour=red");
  EXPECT_FALSE(added.ok());
  EXPECT_EQ(added.message(), "simulateddevice: unknown key 'colour'");
  EXPECT_TRUE(devices_.devices().empty());
  EXPECT_TRUE(reported_.empty());
}

TEST_F(DeviceTest, ADeviceThatAnswersNothingKeepsZeros) {
  ScriptedDevice::Record& record = newRecord();
  auto silent = [](const Frame&) -> platform::Result<Frame> {
    return Status::failure("no response");
  };
  Device& device = devices_.add(std::make_unique<ScriptedDevice>(record, silent));
  EXPECT_EQ(record.sent.size(), 1u);  // UNIT INFO only: no time-out twice more
  EXPECT_TRUE(device.attached());
  // Name and GUID come from the backend's identity, read in the Device constructor before any
  // command is sent, so silence does not cost them.
  EXPECT_EQ(device.name(), "Scripted");
  EXPECT_EQ(device.properties().guid, 0x0011223344556677ull);
  EXPECT_FALSE(device.properties().capabilitiesDiscovered);
  EXPECT_EQ(device.properties().subUnits, 0u);
  EXPECT_FALSE(device.properties().hasMonitorOrTunerSubunit);
  EXPECT_EQ(device.properties().numOutputPlugs, 0u);
  EXPECT_FALSE(device.properties().isMPEGDevice);
}

TEST_F(DeviceTest, ATapeDeckIsTakenForDV) {
  ScriptedDevice::Record& record = newRecord();
  // The return type is spelled out because some branches return a Frame and the last one a Status,
  // which a lambda cannot reconcile by itself.
  auto deck = [](const Frame& command) -> platform::Result<Frame> {
    if (command[2] == avc::kOpUnitInfo)
      return Frame{0x0c, 0xff, 0x30, 0x07, 0x20, 0x00, 0x00, 0x01};
    if (command[2] == avc::kOpSubunitInfo)
      return Frame{0x0c, 0xff, 0x31, 0x07, 0x20, 0x38, 0xff, 0xff};  // tape, camera
    if (command[2] == avc::kOpPlugInfo)
      return Frame{0x0c, 0xff, 0x02, 0x00, 0x01, 0x01, 0x00, 0x00};
    return Status::failure("no response");
  };
  Device& device = devices_.add(std::make_unique<ScriptedDevice>(record, deck));
  const DeviceProperties& p = device.properties();
  EXPECT_TRUE(p.hasTapeSubunit);
  EXPECT_FALSE(p.hasMonitorOrTunerSubunit);
  // An entry byte carries the type in its upper five bits and the highest ID in the lower three.
  // 0x20 is type 4 and 0x38 type 7, both with ID 0, and each adds 0 + 1, which gives 2.
  EXPECT_EQ(p.subUnits, 2u);
  EXPECT_EQ(p.numInputPlugs, 1u);
  EXPECT_EQ(p.numOutputPlugs, 1u);
  EXPECT_TRUE(p.capabilitiesDiscovered);
  EXPECT_TRUE(p.isDVDevice);
  EXPECT_FALSE(p.isMPEGDevice);
}

TEST_F(DeviceTest, OpenIsExclusive) {
  Device& box = addBox("");
  Messages messages;
  EXPECT_TRUE(box.open(messages.callback()).ok());
  EXPECT_TRUE(box.isOpen());
  // Refused by the open_ check, before the backend is asked and before the stored callback could
  // be replaced.
  Status again = box.open(messages.callback());
  EXPECT_FALSE(again.ok());
  EXPECT_NE(again.message(), "");
  box.close();
  EXPECT_FALSE(box.isOpen());
  EXPECT_TRUE(box.open(messages.callback()).ok());
}

TEST_F(DeviceTest, ABackendThatRefusesLeavesTheDeviceClosed) {
  Device& box = addBox("name=Shy,fail=open");
  Status opened = box.open(nullptr);
  EXPECT_FALSE(opened.ok());
  EXPECT_EQ(opened.message(), "Shy refused to be opened");
  EXPECT_FALSE(box.isOpen());
  // open_ is set only after the backend has agreed, so the power command stops at the check in
  // command().
  EXPECT_FALSE(box.setPower(true).ok());

  ScriptedDevice::Record& record = newRecord();
  Device& scripted = devices_.add(
      std::make_unique<ScriptedDevice>(record, nullptr, Status::failure("the unit is busy")));
  EXPECT_EQ(scripted.open(nullptr).message(), "the unit is busy");
  EXPECT_FALSE(scripted.isOpen());
  scripted.close();  // not open: the backend is not told
  EXPECT_EQ(record.closes, 0);
}

TEST_F(DeviceTest, PowerIsSentAndJudged) {
  Device& box = addBox("");
  EXPECT_FALSE(box.setPower(true).ok());  // not open
  EXPECT_FALSE(virtualBox(box).model().poweredOn());
  ASSERT_TRUE(box.open(nullptr).ok());
  EXPECT_TRUE(box.setPower(true).ok());
  EXPECT_TRUE(virtualBox(box).model().poweredOn());
  EXPECT_TRUE(box.setPower(false).ok());
  EXPECT_FALSE(virtualBox(box).model().poweredOn());

  // Anything but ACCEPTED is a failure that says what came back.
  struct Case {
    uint8_t code;
    const char* message;
  } cases[] = {{avc::kRejected, "POWER was not accepted: REJECTED"},
               {avc::kNotImplemented, "POWER was not accepted: NOT IMPLEMENTED"},
               {avc::kStable, "POWER was not accepted: STABLE"}};
  for (const Case& c : cases) {
    ScriptedDevice::Record& record = newRecord();
    // Copied so that the lambda holds the value itself: the device lives until the fixture goes,
    // longer than the cases array.
    uint8_t code = c.code;
    Device& device =
        devices_.add(std::make_unique<ScriptedDevice>(record, [code](const Frame& command) {
          Frame response = command;
          response[0] = code;
          return platform::Result<Frame>(response);
        }));
    ASSERT_TRUE(device.open(nullptr).ok());
    // Adding the device has already sent UNIT INFO at least, so the record is emptied to leave
    // just the power command.
    record.sent.clear();
    Status powered = device.setPower(true);
    EXPECT_EQ(powered.message(), c.message);
    ASSERT_EQ(record.sent.size(), 1u);
    EXPECT_EQ(avc::hex(record.sent[0]), "00 ff b2 70");
  }
}

TEST_F(DeviceTest, CommandReturnsTheResponse) {
  Device& box = addBox("");
  EXPECT_FALSE(box.command(avc::plugInfo()).ok());  // not open
  ASSERT_TRUE(box.open(nullptr).ok());
  auto response = box.command(avc::plugInfo());
  ASSERT_TRUE(response.ok()) << response.message();
  EXPECT_EQ(avc::hex(*response), "0c ff 02 00 00 01 00 00");
  const uint8_t tooShort[] = {0x01, 0xff};
  // Two bytes are below the minimum of 3, so command() fails without passing them to the backend.
  EXPECT_FALSE(box.command(tooShort).ok());
}

TEST_F(DeviceTest, AnEmptyResponseIsAFailure) {
  ScriptedDevice::Record& record = newRecord();
  // The backend reports success but hands over no bytes. command() must turn that into a failure,
  // or setPower would go on to judge a response without a response code.
  Device& device = devices_.add(std::make_unique<ScriptedDevice>(
      record, [](const Frame&) { return platform::Result<Frame>(Frame{}); }));
  ASSERT_TRUE(device.open(nullptr).ok());
  EXPECT_FALSE(device.command(avc::powerStatus()).ok());
  EXPECT_FALSE(device.setPower(true).ok());
}

TEST_F(DeviceTest, ARemovedDeviceStaysValidAndItsUserIsTold) {
  Device& kept = addBox("name=Kept");
  Device& gone = addBox("name=Gone");
  Messages messages;
  ASSERT_TRUE(gone.open(messages.callback()).ok());
  // The device leaves the attached ones but stays in everyDevice_, which owns it, so gone remains
  // usable until the list is destroyed. It is marked detached before the message is posted.
  devices_.remove(gone);
  ASSERT_EQ(devices_.devices(), std::vector<Device*>{&kept});
  EXPECT_FALSE(gone.attached());
  EXPECT_EQ(gone.name(), "Gone");  // still readable
  EXPECT_EQ(messages.all(), std::vector<DeviceMessage>{DeviceMessage::kRemoved});
  gone.close();
  EXPECT_FALSE(gone.open(messages.callback()).ok());  // detached
  devices_.remove(gone);                              // not listed: nothing happens
  EXPECT_EQ(messages.all().size(), 1u);
}

TEST_F(DeviceTest, MessagesFromAnyThreadReachTheOpenOnlyWhileOpen) {
  Device& box = addBox("");
  Messages messages;
  box.postMessage(DeviceMessage::kBusReset);  // not open: nobody to tell
  ASSERT_TRUE(box.open(messages.callback()).ok());
  // postMessage calls back on the posting thread before it returns, so after the join the message
  // is in. Just one arrives: the one posted before the open was dropped, not kept.
  std::thread([&box] { box.postMessage(DeviceMessage::kBusReset); }).join();
  EXPECT_EQ(messages.all(), std::vector<DeviceMessage>{DeviceMessage::kBusReset});
  box.close();
  box.postMessage(DeviceMessage::kReconnected);
  EXPECT_EQ(messages.all().size(), 1u);
}

TEST_F(DeviceTest, AMessageCallbackMayCloseTheDevice) {
  Device& box = addBox("");
  // close() takes messageMutex_, so this would deadlock if postMessage held it during the call.
  // postMessage also calls a copy, which keeps the running function alive while close() discards
  // the stored one.
  ASSERT_TRUE(box.open([&box](DeviceMessage) { box.close(); }).ok());
  box.postMessage(DeviceMessage::kBusReset);
  EXPECT_FALSE(box.isOpen());
}

TEST_F(DeviceTest, DestructionClosesOpenDevicesAndLeavesTheirStreamsInert) {
  std::string log = dir_.file("box.log");
  Device& box = addBox("rate=max,avclog=" + log);
  ASSERT_TRUE(box.open(nullptr).ok());
  // Declared before the stream and so destroyed after it, because the handlers point back to
  // capture.
  avs_testing::Capture capture;
  auto stream = box.createStream(0, capture.handlers());
  ASSERT_TRUE(stream.ok()) << stream.message();
  ASSERT_TRUE((*stream)->start().ok());
  ASSERT_TRUE(capture.waitFor(1));
  // Destroys the device too, which detaches its streams and then closes the backend. box and
  // devices_ refer to freed objects from here on; only stream is still the test's own.
  list_.reset();
  int calls = capture.calls();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(capture.calls(), calls);
  std::string text = testing_support::readFile(log);
  EXPECT_NE(text.find("stream start\nstream stop\nclose\n"), std::string::npos) << text;
  // The stream its user still holds does nothing, and goes quietly.
  EXPECT_FALSE((*stream)->running());
  EXPECT_FALSE((*stream)->start().ok());
  // The stream is freed after its device, and the unchanged log shows that this no longer reaches
  // the box.
  stream->reset();
  EXPECT_EQ(testing_support::readFile(log), text);
}

}  // namespace
}  // namespace avs
