// The virtual box behind the device services, seen through its avclog.
#include "platform/avs/virtual/virtual_cable_box.h"

#include <gtest/gtest.h>

#include "platform/avs/avs.h"
#include "platform/avs/avs_testing.h"
#include "platform/avs/virtual/virtual_boxes.h"
#include "tests/support/process.h"

namespace vbox {
namespace {

// The order of the members matters: they are destroyed in reverse, so the devices go before the
// loop they refer to, and the directory with the log goes last.
class VirtualCableBoxTest : public ::testing::Test {
 protected:
  // addVirtualBox appends, so the new box is the last in the list. EXPECT is used because ASSERT
  // cannot return from a function that gives a value.
  avs::Device& add(const std::string& options) {
    platform::Status added = avs::addVirtualBox(devices_, options);
    EXPECT_TRUE(added.ok()) << added.message();
    return *devices_.devices().back();
  }
  std::string log() { return testing_support::readFile(dir_.file("box.log")); }

  testing_support::TempDir dir_;
  loop::EventLoop loop_;
  avs::DeviceList devices_{loop_, nullptr};
};

// What adding a box to the list writes to its log, before anyone opens it: three status commands
// (first byte 01), each answered 0c. Every expected log of a newly added box begins with these
// lines.
const std::string kDiscovery =
    "01 ff 30 ff ff ff ff ff -> 0c\n"
    "01 ff 31 07 ff ff ff ff -> 0c\n"
    "01 ff 02 00 ff ff ff ff -> 0c\n";

// Compares the whole log, so a command sent twice, left out or moved fails the test.
TEST_F(VirtualCableBoxTest, TheAvcLogHasOneLinePerEvent) {
  avs::Device& box = add("rate=max,avclog=" + dir_.file("box.log"));
  ASSERT_TRUE(box.open(nullptr).ok());
  EXPECT_TRUE(box.setPower(true).ok());
  // Channel 7 is keyed as three digits, 0 0 7, which gives the operation bytes 20, 20 and 27 in
  // the log.
  EXPECT_TRUE(avs::Panel(box, 0).tune(7).ok());
  // The log shows these after their count, 04. The `true` sets the top bit of the operation byte:
  // 0x67 becomes 0xe7.
  const uint8_t operands[] = {0x03, 0xe8, 0x00, 0x00};
  EXPECT_TRUE(avs::Panel(box, 0).passThrough(0x67, true, operands).ok());
  avs_testing::Capture capture;
  auto stream = box.createStream(0, capture.handlers());
  ASSERT_TRUE(stream.ok()) << stream.message();
  ASSERT_TRUE((*stream)->start().ok());
  capture.waitFor(1);
  (*stream)->stop();
  (*stream)->stop();  // already stopped: no second line
  // Destroys the stream while the box is still open. It was stopped already, so this adds no line
  // either.
  stream->reset();
  EXPECT_TRUE(box.setPower(false).ok());
  box.close();
  EXPECT_EQ(log(), kDiscovery +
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

// Three boxes append to the same file, one after another, so the expected log is their three parts
// joined, each with its own discovery lines.
TEST_F(VirtualCableBoxTest, FailuresShowInTheLog) {
  avs::Device& refusing = add("fail=open,avclog=" + dir_.file("box.log"));
  EXPECT_FALSE(refusing.open(nullptr).ok());
  avs::Device& stubborn = add("fail=tune+receiver,avclog=" + dir_.file("box.log"));
  ASSERT_TRUE(stubborn.open(nullptr).ok());
  // The box answers the first digit with 0a (rejected) and tuning ends there: the log has one
  // digit line, not three.
  EXPECT_FALSE(avs::Panel(stubborn, 0).tune(12).ok());
  avs_testing::Capture capture;
  // A refused receiver writes no line of its own, so "close" follows the rejected digit directly.
  EXPECT_FALSE(stubborn.createStream(0, capture.handlers()).ok());
  stubborn.close();
  avs::Device& stuck = add("fail=stream,avclog=" + dir_.file("box.log"));
  ASSERT_TRUE(stuck.open(nullptr).ok());
  auto stream = stuck.createStream(0, capture.handlers());
  // With fail=stream the fault comes one step later than with fail=receiver: the stream is made,
  // and only its start fails.
  ASSERT_TRUE(stream.ok()) << stream.message();
  EXPECT_FALSE((*stream)->start().ok());
  EXPECT_EQ(log(), kDiscovery + "open refused\n" + kDiscovery +
                       "open\n00 48 7c 20 00 -> 0a\nclose\n" + kDiscovery +
                       "open\nstream start refused\n");
}

// A clock that stands still until the test moves it.
class StillClock final : public loop::Clock {
 public:
  loop::TimePoint now() const override { return now_; }
  bool advancesOnItsOwn() const override { return false; }
  // Returns at once and moves the time instead, so the test passes a second of boot time without
  // waiting.
  void sleepFor(loop::Duration duration) override { now_ += duration; }

 private:
  loop::TimePoint now_{std::chrono::seconds(1000)};
};

// The box keeps its list's clock: on a clock that stands still it boots for ever, and an
// unanswered command fails like a time-out and shows as "none".
TEST(VirtualCableBoxClock, TheBoxKeepsTheTimeOfItsList) {
  testing_support::TempDir dir;
  StillClock clock;
  loop::EventLoop loop(clock);
  avs::DeviceList devices(loop, nullptr);
  ASSERT_TRUE(avs::addVirtualBox(devices, "powerup=1000,avclog=" + dir.file("box.log")).ok());
  avs::Device& box = *devices.devices().back();
  ASSERT_TRUE(box.open(nullptr).ok());
  // The POWER ON itself is still answered (09); the silence starts after it, at the clock's
  // present time.
  EXPECT_TRUE(box.setPower(true).ok());
  auto unanswered = box.command(avs::avc::powerStatus());
  ASSERT_FALSE(unanswered.ok());
  EXPECT_EQ(unanswered.message(), "Virtual Cable Box did not answer (timed out)");
  // 999 ms after the POWER ON the box is still silent; one more makes 1000, and it answers. The
  // end of the powerup time is thus the first moment with an answer.
  clock.sleepFor(std::chrono::milliseconds(999));
  EXPECT_FALSE(box.command(avs::avc::powerStatus()).ok());
  clock.sleepFor(std::chrono::milliseconds(1));
  auto answered = box.command(avs::avc::powerStatus());
  ASSERT_TRUE(answered.ok()) << answered.message();
  EXPECT_EQ(avs::avc::parsePowerStatus(*answered), avs::avc::kPowerOn);
  box.close();
  EXPECT_EQ(testing_support::readFile(dir.file("box.log")),
            kDiscovery +
                "open\n00 ff b2 70 -> 09\n01 ff b2 7f -> none\n01 ff b2 7f -> none\n"
                "01 ff b2 7f -> 0c\nclose\n");
}

// Builds the box directly, with no device list and no `now`, since identity() needs only the
// options and the position.
TEST_F(VirtualCableBoxTest, IdentityOfABox) {
  VirtualBoxOptions options;
  options.name = "Attic";
  VirtualCableBox box(options, 3);
  avs::backend::Identity identity = box.identity();
  EXPECT_EQ(identity.deviceName, "Attic");
  EXPECT_EQ(identity.vendorName, "Orvane Virtual");
  EXPECT_EQ(identity.guid, VirtualCableBox::guidFor("Attic", 3));
  // The lower 40 bits are the hash; shifting them out must leave the vendor ID alone.
  EXPECT_EQ(identity.guid >> 40, kVirtualVendorId);
  EXPECT_EQ(identity.guid, VirtualCableBox(options, 3).identity().guid);  // stable
  EXPECT_TRUE(identity.supportsFCP);
}

}  // namespace
}  // namespace vbox
