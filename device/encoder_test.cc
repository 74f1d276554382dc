// The encoder object against virtual cable boxes: device selection, listing, notifications.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "device/orvane_firewire_network_encoder.h"
#include "platform/runloop/run_loop_testing.h"

namespace {

// The device belongs to the encoder's controller, so the pointer must not outlive the encoder. The
// index has to be within the list, since CFArrayGetValueAtIndex does not define what happens
// outside it.
AVS::AVCDevice* deviceAt(OrvaneFirewireNetworkEncoder& encoder, CFIndex index) {
  return static_cast<AVS::AVCDevice*>(
      const_cast<void*>(CFArrayGetValueAtIndex(encoder.deviceController->avcDeviceArray, index)));
}

// Counts the same array that findDevice searches and listFirewireDevices prints.
CFIndex deviceCount(OrvaneFirewireNetworkEncoder& encoder) {
  return CFArrayGetCount(encoder.deviceController->avcDeviceArray);
}

// An encoder whose device list is exactly the virtual boxes named, in order.
class EncoderWithBoxes {
 public:
  // A device already in the list would shift every index the tests rely on. The ASSERT macros
  // cannot be used in a constructor, so the failure is recorded and the constructor returns; the
  // test body still runs, without the named boxes.
  explicit EncoderWithBoxes(const std::vector<std::string>& names) {
    if (deviceCount(encoder) != 0) {
      ADD_FAILURE() << "the device list holds real devices; these tests need it empty";
      return;
    }
    // The order of these calls fixes the indexes: the first name becomes device 0.
    for (const std::string& name : names) encoder.setOption("simulateddevice", "name=" + name);
  }
  OrvaneFirewireNetworkEncoder encoder;
};

// The expected device is given by position because kNames holds "Box" twice, and a name could not
// tell the two apart.
struct SelectorCase {
  std::string selector;
  int index;  // -1: none
};

class FindDevice : public testing::TestWithParam<SelectorCase> {};

// Positions:              0      1        2      3    4      5
const std::vector<std::string> kNames = {"Box", "Tuner", "Box", "7", "box", "1 "};

// Pointers are compared, not names, so picking the second "Box" instead of the first would fail.
// An index of -1 is turned into a null pointer here and never reaches deviceAt.
TEST_P(FindDevice, SelectsByIndexElseByName) {
  EncoderWithBoxes boxes(kNames);
  boxes.encoder.deviceSelector = GetParam().selector;
  AVS::AVCDevice* expected =
      GetParam().index < 0 ? nullptr : deviceAt(boxes.encoder, GetParam().index);
  EXPECT_EQ(boxes.encoder.findDevice(), expected);
}

// The choice between index and name depends on whether strtol consumes the whole selector. " 1" is
// consumed and means index 1, while "1 " leaves a blank over and is looked up as a name. The large
// values guard against narrowing before the range check: -4294967295 cut to 32 bits would be 1, a
// valid index. Twenty nines saturate to the largest long, which is still past the end.
INSTANTIATE_TEST_SUITE_P(
    Encoder, FindDevice,
    testing::Values(SelectorCase{"0", 0}, SelectorCase{"1", 1}, SelectorCase{"5", 5},
                    SelectorCase{"6", -1},           // just past the end
                    SelectorCase{"-1", -1},          // never reads before the list
                    SelectorCase{" 1", 1},           // leading white space, as strtol takes it
                    SelectorCase{"+1", 1},           // a sign
                    SelectorCase{"-0", 0},           //
                    SelectorCase{"1 ", 5},           // not a number: the name "1 "
                    SelectorCase{"3", 3},            // an index, though box 3 is named "7"
                    SelectorCase{"7", -1},           // digits are an index, never the name "7"
                    SelectorCase{"Box", 0},          // the first of two equal names
                    SelectorCase{"box", 4},          // case matters
                    SelectorCase{"BOX", -1},         //
                    SelectorCase{"Tuner", 1},        //
                    SelectorCase{"Tuner ", -1},      // whole text only
                    SelectorCase{"Tun", -1},         //
                    SelectorCase{"", -1},            // an empty selector selects none
                    SelectorCase{" ", -1},           // no digits: a name, which none has
                    SelectorCase{"4294967296", -1},  // beyond 32 bits: not index 0
                    SelectorCase{"4294967297", -1},  // nor index 1
                    SelectorCase{"-4294967295", -1}, SelectorCase{"99999999999999999999", -1}));

// Index 0 is out of range when the count is 0, so the default selector finds nothing until a box
// is added. With one box, "1" is the first index past the end.
TEST(Encoder, DefaultSelectorOnAnEmptyListSelectsNone) {
  EncoderWithBoxes none({});
  EXPECT_EQ(none.encoder.deviceSelector, "0");
  EXPECT_EQ(none.encoder.findDevice(), nullptr);
  EncoderWithBoxes one({"Only"});
  EXPECT_EQ(one.encoder.findDevice(), deviceAt(one.encoder, 0));
  one.encoder.deviceSelector = "1";
  EXPECT_EQ(one.encoder.findDevice(), nullptr);
}

// The twenty lines are the header, eighteen properties and the closing blank line.
TEST(Encoder, ListsEachDeviceInTwentyLines) {
  EncoderWithBoxes boxes({"First", "Second"});
  AVS::AVCDevice* second = deviceAt(boxes.encoder, 1);
  // Values that would show a hexadecimal, character or raw-byte rendering.
  second->guid = 0xFFFFFFFFFFFFFFFFull;
  // A signed conversion would print this as -1 instead of 4294967295.
  second->vendorID = 0xFFFFFFFFu;
  // Under the stream's hexadecimal flag 10 would come out as "a", and the 65 below would be the
  // letter A if its byte were streamed as a character.
  second->modelID = 10;
  second->dvMode = 65;
  second->mpegMode = 255;
  // Flags are printed as 0 or 1 whatever nonzero value they hold, so 7 is expected as 1.
  second->isDVDevice = 7;
  second->isAttached = 0;
  std::ostringstream listing;
  listing << std::hex;  // the caller's format flags must not leak into the listing
  boxes.encoder.listFirewireDevices(listing);
  const AVS::AVCDevice* first = deviceAt(boxes.encoder, 0);
  // The ids are read from the device rather than written out, so the test does not depend on which
  // ones a virtual box is given.
  const std::string properties =
      "vendorName:Orvane Virtual\n"
      "guid:" +
      std::to_string(first->guid) +
      "\n"
      "vendorID:" +
      std::to_string(first->vendorID) +
      "\n"
      "modelID:" +
      std::to_string(first->modelID) + "\n";
  // The second box's subUnits is compared with the first's, because the test leaves that field
  // alone and both boxes are set up alike.
  EXPECT_EQ(listing.str(),
            "[Device 0]\n"
            "deviceName:First\n" +
                properties +
                "isAttached:1\n"
                "supportsFCP:1\n"
                "hasTapeSubunit:0\n"
                "hasMonitorOrTunerSubunit:1\n"
                "subUnits:" +
                std::to_string(first->subUnits) +
                "\n"
                "numInputPlugs:0\n"
                "numOutputPlugs:1\n"
                "capabilitiesDiscovered:1\n"
                "isDVDevice:0\n"
                "isDVCProDevice:0\n"
                "dvMode:0\n"
                "isMPEGDevice:1\n"
                "mpegMode:0\n"
                "\n"
                "[Device 1]\n"
                "deviceName:Second\n"
                "vendorName:Orvane Virtual\n"
                "guid:18446744073709551615\n"
                "vendorID:4294967295\n"
                "modelID:10\n"
                "isAttached:0\n"
                "supportsFCP:1\n"
                "hasTapeSubunit:0\n"
                "hasMonitorOrTunerSubunit:1\n"
                "subUnits:" +
                std::to_string(first->subUnits) +
                "\n"
                "numInputPlugs:0\n"
                "numOutputPlugs:1\n"
                "capabilitiesDiscovered:1\n"
                "isDVDevice:1\n"
                "isDVCProDevice:0\n"
                "dvMode:65\n"
                "isMPEGDevice:1\n"
                "mpegMode:255\n"
                "\n");
}

// Even the header is written per device, so an empty list leaves the stream untouched.
TEST(Encoder, EmptyListListsNothing) {
  EncoderWithBoxes none({});
  std::ostringstream listing;
  none.encoder.listFirewireDevices(listing);
  EXPECT_EQ(listing.str(), "");
}

// The encoder is made directly, without EncoderWithBoxes, so that capturing starts before the box
// is added and its announcement is not missed. The blank inside "Den Box" shows that the name is
// printed whole.
TEST(Encoder, NewDeviceIsAnnouncedWithOneSpace) {
  OrvaneFirewireNetworkEncoder encoder;
  testing::internal::CaptureStdout();
  encoder.setOption("simulateddevice", "name=Den Box");
  // Runs whatever is still queued on the run loop, so that the announcement is written before the
  // captured text is taken.
  runloop_testing::RunUntilIdle();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "notificationcontroller Den Box\n");
}

// The first line comes from calling the method directly with type 3, the second from a message
// that travels through the device's callback.
TEST(Encoder, DeviceMessageLineHasNoSpaceBeforeTheName) {
  EncoderWithBoxes boxes({"Box"});
  AVS::AVCDevice* box = deviceAt(boxes.encoder, 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(boxes.encoder.notificationDevice(box, 3, nullptr), 0);
  // Through the trampoline that every open of a device installs, from another thread.
  ASSERT_EQ(box->openDevice(myAVCDeviceMessageNotification, &boxes.encoder), 0);
  // Joining makes sure the message has been posted before the run loop is drained, and draining
  // comes before closeDevice so that it is handled while the device is still open.
  std::thread([box] { box->postMessage(AVS::kAVCDeviceMessageBusReset, nullptr); }).join();
  runloop_testing::RunUntilIdle();
  box->closeDevice();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "notificationdeviceBox, message type: 3\n"
            "notificationdeviceBox, message type: 1\n");
}

// The trampoline casts its context back to an encoder unchecked, so the second argument must be
// the encoder's own address. It is called directly here, so the line is written before it returns
// and no run loop is needed.
TEST(Encoder, ControllerTrampolineReachesTheEncoder) {
  EncoderWithBoxes boxes({"Box"});
  testing::internal::CaptureStdout();
  EXPECT_EQ(myAVCDeviceControllerNotification(boxes.encoder.deviceController, &boxes.encoder,
                                              deviceAt(boxes.encoder, 0)),
            0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "notificationcontroller Box\n");
}

}  // namespace
