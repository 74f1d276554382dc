// The daemon's parts against virtual cable boxes: device selection, the listing, the device
// notifications.
#include "app/daemon.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/device_listing.h"
#include "platform/avs/virtual/virtual_boxes.h"
#include "tests/support/virtual_clock.h"

namespace {

// A daemon whose device list is exactly the virtual boxes named, in order.
class DaemonWithBoxes {
 public:
  explicit DaemonWithBoxes(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      const platform::Status added = avs::addVirtualBox(daemon.devices(), "name=" + name);
      EXPECT_TRUE(added.ok()) << added.message();
    }
  }
  avs::Device* at(size_t index) { return daemon.devices().devices().at(index); }
  avs::Device* select(const std::string& selector) {
    daemon.settings().deviceSelector = selector;
    return daemon.tuner().findDevice();
  }

  testing_support::VirtualClock clock;
  app::Daemon daemon{clock, app::Daemon::Bus::kVirtualOnly};
};

struct SelectorCase {
  std::string selector;
  int index;  // -1: none
};

class FindDevice : public testing::TestWithParam<SelectorCase> {};

// Positions:              0      1        2      3    4      5
const std::vector<std::string> kNames = {"Box", "Tuner", "Box", "7", "box", "1 "};

TEST_P(FindDevice, SelectsByIndexElseByName) {
  DaemonWithBoxes boxes(kNames);
  avs::Device* expected = GetParam().index < 0 ? nullptr : boxes.at(GetParam().index);
  EXPECT_EQ(boxes.select(GetParam().selector), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Daemon, FindDevice,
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

TEST(Daemon, DefaultSelectorOnAnEmptyListSelectsNone) {
  DaemonWithBoxes none({});
  EXPECT_EQ(none.daemon.settings().deviceSelector, "0");
  EXPECT_EQ(none.daemon.tuner().findDevice(), nullptr);
  DaemonWithBoxes one({"Only"});
  EXPECT_EQ(one.daemon.tuner().findDevice(), one.at(0));
  EXPECT_EQ(one.select("1"), nullptr);
}

TEST(DeviceListing, ListsEachDeviceInTwentyLines) {
  DaemonWithBoxes boxes({"First"});
  const avs::DeviceProperties& first = boxes.at(0)->properties();
  // Values that would show a hexadecimal, character or raw-byte rendering.
  avs::DeviceProperties second = first;
  second.deviceName = "Second";
  second.guid = 0xFFFFFFFFFFFFFFFFull;
  second.vendorID = 0xFFFFFFFFu;
  second.modelID = 10;
  second.dvMode = 65;
  second.mpegMode = 255;
  second.isDVDevice = true;
  std::ostringstream listing;
  listing << std::hex;  // the caller's format flags must not leak into the listing
  boxes.daemon.listDevices(listing);
  app::listDevice(listing, 1, second, false);
  const std::string properties = "vendorName:Orvane Virtual\nguid:" + std::to_string(first.guid) +
                                 "\nvendorID:" + std::to_string(first.vendorID) +
                                 "\nmodelID:" + std::to_string(first.modelID) + "\n";
  const std::string subUnits = "subUnits:" + std::to_string(first.subUnits) + "\n";
  EXPECT_EQ(listing.str(),
            "[Device 0]\n"
            "deviceName:First\n" +
                properties +
                "isAttached:1\n"
                "supportsFCP:1\n"
                "hasTapeSubunit:0\n"
                "hasMonitorOrTunerSubunit:1\n" +
                subUnits +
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
                "hasMonitorOrTunerSubunit:1\n" +
                subUnits +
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

TEST(DeviceListing, EmptyListListsNothing) {
  DaemonWithBoxes none({});
  std::ostringstream listing;
  none.daemon.listDevices(listing);
  EXPECT_EQ(listing.str(), "");
}

TEST(Daemon, NewDeviceIsAnnouncedWithOneSpace) {
  DaemonWithBoxes none({});
  testing::internal::CaptureStdout();
  ASSERT_TRUE(avs::addVirtualBox(none.daemon.devices(), "name=Den Box").ok());
  none.daemon.loop().runUntilIdle();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "notificationcontroller Den Box\n");
}

TEST(Daemon, DeviceMessageLineHasNoSpaceBeforeTheName) {
  DaemonWithBoxes boxes({"Box"});
  avs::Device& box = *boxes.at(0);
  testing::internal::CaptureStdout();
  tuner::logDeviceMessage(box, avs::DeviceMessage::kReconnected);
  // Through the handler every open of the box installs, from another thread.
  ASSERT_TRUE(boxes.daemon.tuner().open(box).ok());
  std::thread([&box] { box.postMessage(avs::DeviceMessage::kBusReset); }).join();
  boxes.daemon.loop().runUntilIdle();
  box.close();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "notificationdeviceBox, message type: 3\n"
            "notificationdeviceBox, message type: 1\n");
}

}  // namespace
