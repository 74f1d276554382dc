// The delayed power-off on its own: its time, its device, arming while one is held, the box
// that records or will not open when it falls due, and cancelling.
#include "tuner/power_off.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tuner/tuner_fixture.h"

namespace {

using testing_support::BoxLog;
using tuner_testing::Boxes;
using tuner_testing::ms;

const char kOff[] = "open\n00 ff b2 60 -> 09\nclose\n";
const char kOn[] = "open\n00 ff b2 70 -> 09\nclose\n";

// Logging boxes "Box" (selected) and "Other", a power-off delay of one second, and whether a
// recording is in progress as the test says.
class PowerBoxes : public Boxes {
 public:
  explicit PowerBoxes(const std::string& boxOptions = "")
      : log(dir.file("box.log")),
        otherLog(dir.file("other.log")),
        box(add(log, "Box", boxOptions)),
        other(add(otherLog, "Other")) {
    settings.powerOffDelayMs = 1000;
  }

  BoxLog log, otherLog;
  avs::Device& box;
  avs::Device& other;
  bool recording = false;
  std::unique_ptr<tuner::PowerOff> powerOff =
      std::make_unique<tuner::PowerOff>(tuner, [this] { return recording; });
};

TEST(PowerOff, FiresOncePowerOffDelayHasPassed) {
  PowerBoxes p;
  const loop::TimePoint stop = p.clock.now();
  p.powerOff->arm(p.box);
  ASSERT_TRUE(p.powerOff->pending());
  EXPECT_EQ(p.powerOff->device(), &p.box);
  EXPECT_EQ(p.powerOff->due(), stop + ms(1000));

  p.advance(ms(999));
  EXPECT_EQ(p.log.fresh(), "");
  p.advance(ms(2));
  EXPECT_EQ(p.log.fresh(), kOff);
  EXPECT_FALSE(p.powerOff->held());
  EXPECT_EQ(p.powerOff->device(), nullptr);
  p.advance(ms(10000));
  EXPECT_EQ(p.log.fresh(), "") << "it falls due once";
}

TEST(PowerOff, ArmingAgainKeepsTheFirstDeviceAndTime) {
  PowerBoxes p;
  p.powerOff->arm(p.box);
  const loop::TimePoint due = p.powerOff->due();
  p.advance(ms(500));
  p.powerOff->arm(p.other);
  EXPECT_EQ(p.powerOff->due(), due);
  EXPECT_EQ(p.powerOff->device(), &p.box);
  p.advance(ms(500));
  EXPECT_EQ(p.log.fresh(), kOff);
  EXPECT_EQ(p.otherLog.fresh(), "");
}

TEST(PowerOff, DelayOfZeroOrLessFiresWhenTheLoopIsNextServed) {
  for (int32_t delay : {0, -5000}) {
    PowerBoxes p;
    p.settings.powerOffDelayMs = delay;
    p.powerOff->arm(p.box);
    EXPECT_EQ(p.log.fresh(), "") << "not inside the arming";
    p.loop.runUntilIdle();
    EXPECT_EQ(p.log.fresh(), kOff) << delay;
  }
}

TEST(PowerOff, CancelDropsItAndArmingWorksAgain) {
  PowerBoxes p;
  p.powerOff->arm(p.box);
  p.powerOff->cancel();
  EXPECT_FALSE(p.powerOff->pending());
  EXPECT_FALSE(p.powerOff->held());
  p.advance(ms(5000));
  EXPECT_EQ(p.log.fresh(), "");
  p.powerOff->cancel();  // nothing held: nothing happens
  EXPECT_FALSE(p.powerOff->held());
  p.powerOff->arm(p.other);
  EXPECT_EQ(p.powerOff->device(), &p.other);
  p.advance(ms(1000));
  EXPECT_EQ(p.otherLog.fresh(), kOff);
}

TEST(PowerOff, PowerAtOnceLeavesAPendingPowerOffAlone) {
  PowerBoxes p;
  p.powerOff->arm(p.box);
  const loop::TimePoint due = p.powerOff->due();
  p.tuner.power(true);
  EXPECT_TRUE(p.powerOff->pending());
  EXPECT_EQ(p.powerOff->due(), due);
  p.advance(ms(1000));
  EXPECT_EQ(p.log.fresh(), std::string(kOn) + kOff);
}

// The message names the device to be switched off.
TEST(PowerOff, RecordingInProgressDropsThePowerOff) {
  PowerBoxes p;
  p.powerOff->arm(p.box);
  p.recording = true;
  testing::internal::CaptureStderr();
  p.advance(ms(1000));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Cannot power off Box due to recording in progress\n");
  EXPECT_EQ(p.log.fresh(), "");
  EXPECT_FALSE(p.powerOff->held());
  EXPECT_EQ(p.powerOff->device(), nullptr);
}

TEST(PowerOff, DeviceThatWillNotOpenLeavesItSpent) {
  PowerBoxes p("fail=open");
  p.powerOff->arm(p.box);
  testing::internal::CaptureStderr();
  p.advance(ms(1000));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Could not open device to power it off: Box\n");
  EXPECT_EQ(p.log.fresh(), "open refused\n");
  EXPECT_TRUE(p.powerOff->spent());
  EXPECT_FALSE(p.powerOff->pending());
  EXPECT_EQ(p.powerOff->device(), &p.box);

  // Spent: a further stop arms nothing.
  p.powerOff->arm(p.other);
  EXPECT_TRUE(p.powerOff->spent());
  EXPECT_EQ(p.powerOff->device(), &p.box);
  p.advance(ms(5000));
  EXPECT_EQ(p.log.fresh() + p.otherLog.fresh(), "");

  // A start drops it; the next stop arms afresh.
  p.powerOff->cancel();
  EXPECT_FALSE(p.powerOff->held());
  p.powerOff->arm(p.other);
  EXPECT_EQ(p.powerOff->device(), &p.other);
  p.advance(ms(1000));
  EXPECT_EQ(p.otherLog.fresh(), kOff);
}

TEST(PowerOff, DestructionCancelsAPendingPowerOff) {
  PowerBoxes p;
  p.settings.powerOffDelayMs = 0;  // due at once
  p.powerOff->arm(p.box);
  p.powerOff.reset();
  // A timer left behind would call into the destroyed power-off here.
  EXPECT_EQ(p.loop.runUntilIdle(), 0);
  EXPECT_EQ(p.log.fresh(), "");
}

}  // namespace
