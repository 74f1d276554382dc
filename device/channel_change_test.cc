// Tuning a virtual cable box: the frames it receives, the failures, and the pause afterwards.
#include <gtest/gtest.h>

#include <string>

#include "device/orvane_firewire_network_encoder.h"
#include "platform/runloop/run_loop_testing.h"
#include "tests/support/box_log.h"
#include "tests/support/process.h"

namespace {

using testing_support::BoxLog;

// One encoder with one logging virtual box, on the virtual clock.
class TuningBox {
 public:
  // The box is picked with the encoder's starting selector "0", so a test that later changes
  // deviceSelector still has box pointing at the first device. The delay drops from its default of
  // 10000 ms to 0, so only tests that set one see a pause.
  explicit TuningBox(const std::string& extraOptions = "") : log(dir.file("avc.log")) {
    runloop_testing::UseVirtualClock();
    encoder.setOption("simulateddevice", log.boxOptions("Box", extraOptions));
    encoder.channelChangeDelay = 0;
    box = encoder.findDevice();
    log.fresh();  // what the box was asked when it was added
  }
  ~TuningBox() { runloop_testing::UseRealClock(); }

  // channelChange(channel)'s failure message, empty on success.
  std::string tune(const std::string& channel) {
    // Only StringException becomes a return value; another exception type escapes and fails the
    // test.
    try {
      encoder.channelChange(channel);
    } catch (const StringException& failure) {
      return failure.what();
    }
    return "";
  }

  // log is built from a path inside dir, so dir has to be declared first. Destruction runs the
  // other way, so the encoder and its boxes go before the log and the directory.
  testing_support::TempDir dir;
  BoxLog log;
  OrvaneFirewireNetworkEncoder encoder;
  AVS::AVCDevice* box = nullptr;
};

// Takes two-digit hex ids parted by single blanks, hence the step of 3: "21 22 23" is cut at 0, 3
// and 6 and gives three lines. An empty string gives no lines.
std::string keys(const std::string& operationIds) {
  // Each digit key is one PASS THROUGH, accepted.
  std::string frames;
  for (size_t at = 0; at < operationIds.size(); at += 3)
    frames += "00 48 7c " + operationIds.substr(at, 2) + " 00 -> 09\n";
  return frames;
}

// e7 is operation 0x67 with its top bit set, and 04 counts the operand bytes, so operands must
// hold exactly four.
std::string tuneFunction(const std::string& operands) {
  return "00 48 7c e7 04 " + operands + " -> 09\n";
}

// title becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
struct TuneCase {
  const char* title;
  std::string method, channel;
  std::string frames;  // what the box receives between open and close
};

class ChannelFrames : public testing::TestWithParam<TuneCase> {};

// The open and close lines come from the one-argument channelChange, which brackets the tuning
// with them; frames lists just what lies between.
TEST_P(ChannelFrames, SendsTheChannelByTheConfiguredMethod) {
  const TuneCase& c = GetParam();
  TuningBox t;
  t.encoder.channelChangeMethod = c.method;
  EXPECT_EQ(t.tune(c.channel), "");
  EXPECT_EQ(t.log.fresh(), "open\n" + c.frames + "close\n");
  EXPECT_FALSE(t.box->isOpened());
}

// Both methods see the same clamped value and keep its low 16 bits. 70000 is 0x11170, so Tune
// sends the digits of 4464 and the tune function sends 11 70. The lower clamp leaves sixteen zero
// bits, hence 000. Empty text passes as 0 because strtol stops at its start, which is also its
// end.
INSTANTIATE_TEST_SUITE_P(
    Tuning, ChannelFrames,
    testing::Values(
        TuneCase{"Tune123", "", "123", keys("21 22 23")},
        TuneCase{"TunePadsToThreeDigits", "", "7", keys("20 20 27")},
        TuneCase{"TuneLeadingBlank", "", " 7", keys("20 20 27")},
        TuneCase{"TuneSign", "", "+42", keys("20 24 22")},
        TuneCase{"TuneEmptyIsZero", "", "", keys("20 20 20")},
        TuneCase{"TuneLow16Bits", "", "70000", keys("24 24 26 24")},             // 70000 - 65536
        TuneCase{"TuneMinusOne", "", "-1", keys("26 25 25 23 25")},              // 65535
        TuneCase{"TuneClampedHigh", "", "99999999999", keys("26 25 25 23 25")},  // 0x7fffffff
        TuneCase{"TuneClampedLow", "", "-99999999999", keys("20 20 20")},        // 0x80000000
        TuneCase{"MethodCaseMatters", "Scientific-Atlanta", "5", keys("20 20 25")},
        TuneCase{"SA1000", "scientific-atlanta", "1000", tuneFunction("03 e8 00 00")},
        TuneCase{"SA123", "scientific-atlanta", "123", tuneFunction("00 7b 00 00")},
        TuneCase{"SAMinusOne", "scientific-atlanta", "-1", tuneFunction("ff ff 00 00")},
        TuneCase{"SALow16Bits", "scientific-atlanta", "70000", tuneFunction("11 70 00 00")},
        TuneCase{"SAClampedHigh", "scientific-atlanta", "99999999999", tuneFunction("ff ff 00 00")},
        TuneCase{"SAClampedLow", "scientific-atlanta", "-99999999999",
                 tuneFunction("00 00 00 00")}),
    [](const testing::TestParamInfo<TuneCase>& info) { return info.param.title; });

// The device is opened before the text is parsed, so an open and close pair appears even here. A
// lone blank fails although empty text passes: strtol converts nothing and stops before the blank,
// short of the end.
TEST(Tuning, ChannelThatIsNotAnIntegerSendsNothing) {
  for (const char* channel : {"12a", "7 ", "five", "1.5", " "}) {
    TuningBox t;
    t.encoder.channelChangeDelay = 1000;
    const CFAbsoluteTime before = CFAbsoluteTimeGetCurrent();
    EXPECT_EQ(t.tune(channel), std::string("Channel is not an integer: ") + channel);
    EXPECT_EQ(t.log.fresh(), "open\nclose\n") << channel;
    EXPECT_EQ(CFAbsoluteTimeGetCurrent(), before) << "no pause after a failure";
  }
}

// Channel 5 would need the keys 20 20 25, but the first refusal ends the sequence, so one frame is
// logged. The second tune shows that the same box can be opened again after a failure.
TEST(Tuning, RefusedTuneNamesTheDeviceAndLeavesItClosed) {
  TuningBox t("fail=tune");
  t.encoder.channelChangeDelay = 1000;
  const CFAbsoluteTime before = CFAbsoluteTimeGetCurrent();
  EXPECT_EQ(t.tune("5"), "Failed to tune Box to channel 5");
  EXPECT_EQ(t.log.fresh(), "open\n00 48 7c 20 00 -> 0a\nclose\n");
  EXPECT_FALSE(t.box->isOpened());
  EXPECT_EQ(CFAbsoluteTimeGetCurrent(), before);

  t.encoder.channelChangeMethod = "scientific-atlanta";
  EXPECT_EQ(t.tune("1000"), "Failed to tune Box to channel 1000");
  EXPECT_EQ(t.log.fresh(), "open\n00 48 7c e7 04 03 e8 00 00 -> 0a\nclose\n");
}

// The message repeats the selector as it was set, be it an index or a name. A refused open throws
// before the block that closes the device, so no close line follows.
TEST(Tuning, DeviceThatWillNotOpenIsNamedBySelector) {
  TuningBox t("fail=open");
  EXPECT_EQ(t.tune("5"), "Could not open device 0");
  t.encoder.deviceSelector = "Box";
  EXPECT_EQ(t.tune("5"), "Could not open device Box");
  EXPECT_EQ(t.log.fresh(), "open refused\nopen refused\n");
}

// The lookup fails before anything is opened, so the log stays empty.
TEST(Tuning, MissingDeviceIsNamedBySelector) {
  TuningBox t;
  t.encoder.deviceSelector = "Attic";
  EXPECT_EQ(t.tune("5"), "Cannot find device 'Attic'");
  EXPECT_EQ(t.log.fresh(), "");
}

// The caller's open stays open, on success and on failure.
TEST(Tuning, OpenDeviceIsTunedAndLeftOpen) {
  TuningBox t;
  ASSERT_EQ(t.box->openDevice(myAVCDeviceMessageNotification, &t.encoder), 0);
  t.encoder.channelChange(t.box, "12");
  // This text is rejected while parsing and adds no frame, so the log below holds just the three
  // keys of channel 12, padded to 012.
  EXPECT_THROW(t.encoder.channelChange(t.box, "x"), StringException);
  EXPECT_TRUE(t.box->isOpened());
  t.box->closeDevice();
  EXPECT_EQ(t.log.fresh(), "open\n" + keys("20 21 22") + "close\n");
}

// The pause moves the virtual clock by exactly the delay, the largest one included, whose
// microseconds do not fit in 32 bits.
TEST(Tuning, PausesTheWholeDelayAfterASuccess) {
  // Zero skips the sleep altogether. The largest delay is 2,147,483,647,000 microseconds, nearly
  // 25 days, which is practical only on the virtual clock.
  for (int32_t delay : {0, 1500, 4295, 2147483647}) {
    TuningBox t;
    t.encoder.channelChangeDelay = delay;
    const CFAbsoluteTime before = CFAbsoluteTimeGetCurrent();
    EXPECT_EQ(t.tune("3"), "");
    // The tolerance absorbs the rounding of subtracting two times held as floating-point seconds.
    EXPECT_NEAR(CFAbsoluteTimeGetCurrent() - before, delay * 0.001, 1e-6) << delay;
  }
}

}  // namespace
