// Switching a virtual cable box on and off, at once and through the delayed power-off.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "device/orvane_firewire_network_encoder.h"
#include "platform/runloop/run_loop_testing.h"
#include "recording/recording.h"
#include "tests/support/box_log.h"
#include "tests/support/process.h"

namespace {

using runloop_testing::AdvanceBy;
using testing_support::BoxLog;

// Expected logs of one complete switch-off and switch-on. Tests compare the whole text, so a
// missing close or a second open fails them as well. The two differ only in the byte before the
// arrow.
const char kOff[] = "open\n00 ff b2 60 -> 09\nclose\n";
const char kOn[] = "open\n00 ff b2 70 -> 09\nclose\n";

// An encoder on the virtual clock with logging boxes "Box" and, on demand, "Other".
class PowerBoxes {
 public:
  // The extra options, such as fail=open, go to Box alone; Other works in every test.
  explicit PowerBoxes(const std::string& boxOptions = "")
      : log(dir.file("box.log")), otherLog(dir.file("other.log")) {
    // Comes before any timer is armed, because armPowerOff computes the fire date from the current
    // time and AdvanceBy moves only the virtual clock.
    runloop_testing::UseVirtualClock();
    encoder = std::make_unique<OrvaneFirewireNetworkEncoder>();
    encoder->setOption("simulateddevice", log.boxOptions("Box", boxOptions));
    encoder->setOption("simulateddevice", otherLog.boxOptions("Other"));
    encoder->powerOffDelay = 1000;
    encoder->channelChangeDelay = 0;
    // findDevice goes by deviceSelector, so each box is looked up under a different selector. The
    // selector ends as "0", the text that power quotes when Box will not open.
    box = encoder->findDevice();
    encoder->deviceSelector = "1";
    other = encoder->findDevice();
    encoder->deviceSelector = "0";
    // Drops whatever the setup logged, so that a test's first fresh() shows only its own traffic.
    log.fresh();
    otherLog.fresh();
  }
  ~PowerBoxes() {
    // The encoder goes first, while the virtual clock still runs: its destructor releases a
    // pending power-off before the loop is served again.
    encoder.reset();
    runloop_testing::RunUntilIdle();
    runloop_testing::UseRealClock();
  }

  // Turns the exception into its text, with an empty string for success, so one expectation covers
  // both outcomes.
  std::string power(bool on) {
    try {
      encoder->power(on);
    } catch (const StringException& failure) {
      return failure.what();
    }
    return "";
  }

  // Must stay ahead of the logs: members are initialised in declaration order, and both logs take
  // their paths from dir.
  testing_support::TempDir dir;
  BoxLog log, otherLog;
  std::unique_ptr<OrvaneFirewireNetworkEncoder> encoder;
  AVS::AVCDevice* box = nullptr;
  AVS::AVCDevice* other = nullptr;
};

TEST(Power, OnAndOffSendTheirStateBetweenOpenAndClose) {
  PowerBoxes p;
  EXPECT_EQ(p.power(true), "");
  EXPECT_EQ(p.log.fresh(), kOn);
  EXPECT_EQ(p.power(false), "");
  EXPECT_EQ(p.log.fresh(), kOff);
  p.encoder->deviceSelector = "Other";
  EXPECT_EQ(p.power(true), "");
  EXPECT_EQ(p.otherLog.fresh(), kOn);
  EXPECT_EQ(p.log.fresh(), "");
}

TEST(Power, MissingDeviceOpensNothing) {
  PowerBoxes p;
  p.encoder->deviceSelector = "Cellar";
  EXPECT_EQ(p.power(true), "Cannot find device 'Cellar'");
  EXPECT_EQ(p.log.fresh() + p.otherLog.fresh(), "");
}

TEST(Power, DeviceThatWillNotOpenIsNamedBySelector) {
  PowerBoxes p("fail=open");
  EXPECT_EQ(p.power(false), "Could not open device 0");
  // No close follows, since power throws before it reaches closeDevice.
  EXPECT_EQ(p.log.fresh(), "open refused\n");
}

TEST(PowerOff, FiresOncePowerOffDelayHasPassed) {
  PowerBoxes p;
  const CFAbsoluteTime stop = CFAbsoluteTimeGetCurrent();
  p.encoder->armPowerOff(p.box);
  ASSERT_NE(p.encoder->powerOffTimer, nullptr);
  EXPECT_EQ(p.encoder->powerOffDevice, p.box);
  // 1000 ms times 0.001 is 1.0 s after the arming.
  EXPECT_DOUBLE_EQ(CFRunLoopTimerGetNextFireDate(p.encoder->powerOffTimer), stop + 1.0);

  // 0.999 s is just short of the due time; the next step reaches 1.001 s, just past it.
  AdvanceBy(0.999);
  EXPECT_EQ(p.log.fresh(), "");
  AdvanceBy(0.002);
  EXPECT_EQ(p.log.fresh(), kOff);
  EXPECT_EQ(p.encoder->powerOffTimer, nullptr);
  EXPECT_EQ(p.encoder->powerOffDevice, nullptr);
  AdvanceBy(10);
  EXPECT_EQ(p.log.fresh(), "") << "the timer fires once";
}

TEST(PowerOff, ArmingAgainKeepsTheFirstDeviceAndTime) {
  PowerBoxes p;
  p.encoder->armPowerOff(p.box);
  CFRunLoopTimerRef first = p.encoder->powerOffTimer;
  AdvanceBy(0.5);
  p.encoder->armPowerOff(p.other);
  EXPECT_EQ(p.encoder->powerOffTimer, first);
  EXPECT_EQ(p.encoder->powerOffDevice, p.box);
  // Reaches 1.0 s, when the first arming falls due; a timer restarted by the second would wait
  // until 1.5 s.
  AdvanceBy(0.5);
  EXPECT_EQ(p.log.fresh(), kOff);
  EXPECT_EQ(p.otherLog.fresh(), "");
}

// A delay of -5000 puts the fire date 5 s in the past, yet arming only adds the timer to the run
// loop, so the callback waits until the loop runs.
TEST(PowerOff, DelayOfZeroOrLessFiresWhenTheLoopIsNextServed) {
  for (int32_t delay : {0, -5000}) {
    PowerBoxes p;
    p.encoder->powerOffDelay = delay;
    p.encoder->armPowerOff(p.box);
    EXPECT_EQ(p.log.fresh(), "") << "not inside the arming";
    runloop_testing::RunUntilIdle();
    EXPECT_EQ(p.log.fresh(), kOff) << delay;
  }
}

TEST(PowerOff, CancelReleasesTheTimerAndKeepsTheDevice) {
  PowerBoxes p;
  p.encoder->armPowerOff(p.box);
  p.encoder->cancelPowerOff();
  EXPECT_EQ(p.encoder->powerOffTimer, nullptr);
  // cancelPowerOff clears the timer only; the next arming overwrites the device.
  EXPECT_EQ(p.encoder->powerOffDevice, p.box);
  AdvanceBy(5);
  EXPECT_EQ(p.log.fresh(), "");
  p.encoder->cancelPowerOff();  // nothing pending: nothing happens
  EXPECT_EQ(p.encoder->powerOffTimer, nullptr);
}

// power never looks at powerOffTimer, so a box switched on by hand still goes off when the earlier
// delay ends.
TEST(PowerOff, PowerLeavesAPendingPowerOffAlone) {
  PowerBoxes p;
  p.encoder->armPowerOff(p.box);
  CFRunLoopTimerRef pending = p.encoder->powerOffTimer;
  EXPECT_EQ(p.power(true), "");
  EXPECT_EQ(p.encoder->powerOffTimer, pending);
  AdvanceBy(1);
  EXPECT_EQ(p.log.fresh(), std::string(kOn) + kOff);
}

// The message names the device to be switched off, not the one being recorded from.
TEST(PowerOff, RecordingInProgressDropsThePowerOff) {
  PowerBoxes p;
  p.encoder->armPowerOff(p.box);
  // Set directly rather than through startRecording, so the pending timer is still there to fire.
  // The encoder owns the recording from here on.
  p.encoder->currentRecording = new OrvaneFirewireNetworkEncoder::Recording(*p.encoder, p.other);
  testing::internal::CaptureStderr();
  AdvanceBy(1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Cannot power off Box due to recording in progress\n");
  EXPECT_EQ(p.log.fresh(), "");
  EXPECT_EQ(p.encoder->powerOffTimer, nullptr);
  EXPECT_EQ(p.encoder->powerOffDevice, nullptr);
  // Searches for the switch-off bytes instead of expecting an empty log, so other traffic on the
  // recording's box does not matter.
  EXPECT_EQ(p.otherLog.fresh().find("b2 60"), std::string::npos);
}

// When the open fails, notificationPowerOff returns before cancelPowerOff, so the fired timer and
// its device both stay set.
TEST(PowerOff, DeviceThatWillNotOpenLeavesTheTimerSpent) {
  PowerBoxes p("fail=open");
  p.encoder->armPowerOff(p.box);
  CFRunLoopTimerRef spent = p.encoder->powerOffTimer;
  testing::internal::CaptureStderr();
  AdvanceBy(1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Could not open device to power it off: Box\n");
  EXPECT_EQ(p.log.fresh(), "open refused\n");
  EXPECT_EQ(p.encoder->powerOffTimer, spent);
  EXPECT_EQ(p.encoder->powerOffDevice, p.box);

  // Spent: a further stop arms nothing.
  p.encoder->armPowerOff(p.other);
  // armPowerOff tests only whether the pointer is null, so a spent timer blocks it just as a
  // pending one does.
  EXPECT_EQ(p.encoder->powerOffTimer, spent);
  EXPECT_EQ(p.encoder->powerOffDevice, p.box);
  AdvanceBy(5);
  EXPECT_EQ(p.log.fresh() + p.otherLog.fresh(), "");

  // A start releases it; the next stop arms afresh.
  p.encoder->cancelPowerOff();
  EXPECT_EQ(p.encoder->powerOffTimer, nullptr);
  p.encoder->armPowerOff(p.other);
  EXPECT_EQ(p.encoder->powerOffDevice, p.other);
  AdvanceBy(1);
  EXPECT_EQ(p.otherLog.fresh(), kOff);
}

TEST(PowerOff, DestructionCancelsAPendingPowerOff) {
  PowerBoxes p;
  p.encoder->powerOffDelay = 0;  // due at once
  p.encoder->armPowerOff(p.box);
  p.encoder.reset();
  // A timer left behind would call into the destroyed encoder here.
  EXPECT_EQ(runloop_testing::RunUntilIdle(), 0);
  EXPECT_EQ(p.log.fresh(), "");
}

}  // namespace
