// Finding the box, switching it on and off at once, and tuning it: the frames the virtual box
// receives, the failures, and the pause afterwards.
#include "tuner/tuner.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/avs/avs_testing.h"
#include "tuner/tuner_fixture.h"

namespace {

using testing_support::BoxLog;
using tuner_testing::Boxes;

// ---- Selection ----

struct SelectorCase {
  // The text given to `deviceSelector`, compared against the six boxes that `kNames` puts on the
  // list.
  std::string selector;
  // Position in `kNames`, which is also the position on the device list because the test adds the
  // boxes in that order.
  int index;  // -1: none
};

// Runs once per SelectorCase, each time with a fresh `Boxes`, so that no device list carries over
// from one case to the next.
class FindDevice : public testing::TestWithParam<SelectorCase> {};

// Positions:              0      1        2      3    4      5
const std::vector<std::string> kNames = {"Box", "Tuner", "Box", "7", "box", "1 "};

// The names are chosen to collide: box 3 is named "7", box 5 is named "1 ", and "Box" appears
// twice beside a lower-case "box". Inserting or reordering a name shifts the indexes expected by
// the cases below.
TEST_P(FindDevice, SelectsByIndexElseByName) {
  Boxes boxes;
  for (const std::string& name : kNames) boxes.add("name=" + name);
  boxes.settings.deviceSelector = GetParam().selector;
  // A negative index must be caught before the list is subscripted; it stands for a null result.
  avs::Device* expected =
      GetParam().index < 0 ? nullptr : boxes.devices.devices()[GetParam().index];
  EXPECT_EQ(boxes.tuner.findDevice(), expected);
}

// The long numbers guard against narrowing. Cut to 32 bits, -4294967295 would become 1 and pick
// "Tuner", while 99999999999999999999 does not fit even in 64 bits. Each must select nothing
// instead of wrapping to a valid index.
INSTANTIATE_TEST_SUITE_P(
    Tuner, FindDevice,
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

// The default selector "0" is an ordinary index: null on an empty list, the single box once there
// is one. Changing the setting to "1" afterwards takes effect on the same tuner, because the
// selector is read at each lookup.
TEST(Tuner, DefaultSelectorOnAnEmptyListSelectsNone) {
  Boxes none;
  EXPECT_EQ(none.settings.deviceSelector, "0");
  EXPECT_EQ(none.tuner.findDevice(), nullptr);
  Boxes one;
  avs::Device& only = one.add("name=Only");
  EXPECT_EQ(one.tuner.findDevice(), &only);
  one.settings.deviceSelector = "1";
  EXPECT_EQ(one.tuner.findDevice(), nullptr);
}

// ---- Selection by GUID ----

std::string hexText(uint64_t value, const char* format = "%016llx") {
  // Sixteen digits and the terminating null need 17 bytes, so 24 hold any 64-bit value in either
  // format used here.
  char text[24];
  // The `ll` formats require an unsigned long long, which uint64_t need not be on every platform,
  // hence the cast.
  std::snprintf(text, sizeof(text), format, static_cast<unsigned long long>(value));
  return text;
}

struct GuidCase {
  const char* title;
  // A function instead of a text, because the boxes' GUIDs are known only after the test has added
  // them; a case then builds its selector from the list.
  std::function<std::string(const std::vector<uint64_t>& guids)> selector;
  int index;  // -1: none
};

// Covers the order of precedence: a selector is tried as an index, then as a GUID, then as a name.
class FindDeviceByGuid : public testing::TestWithParam<GuidCase> {};

// Two identical boxes, names that look like hex, and a device whose GUID in hex is all decimal
// digits (0x0011223344556677).
TEST_P(FindDeviceByGuid, SelectsByIndexThenGuidThenName) {
  Boxes b;
  for (const char* name : {"Box", "Box", "0xC0FFEE", "deadbeefdeadbeef"})
    b.add("name=" + std::string(name));
  avs_testing::ScriptedDevice::Record record;
  b.devices.add(std::make_unique<avs_testing::ScriptedDevice>(record));
  std::vector<uint64_t> guids;
  // Collected in list order, so `guids[1]` belongs to the second "Box" and the scripted device
  // comes last, at index 4.
  for (avs::Device* device : b.devices.devices()) guids.push_back(device->properties().guid);
  // The two boxes share a name, so their GUIDs alone tell them apart. With equal GUIDs the cases
  // expecting index 1 would prove nothing, hence an ASSERT that stops the test.
  ASSERT_NE(guids[0], guids[1]);

  b.settings.deviceSelector = GetParam().selector(guids);
  avs::Device* expected = GetParam().index < 0 ? nullptr : b.devices.devices()[GetParam().index];
  EXPECT_EQ(b.tuner.findDevice(), expected) << b.settings.deviceSelector;
}

using Guids = const std::vector<uint64_t>&;
// Hex counts as a GUID with a 0x prefix or with exactly sixteen digits. Seventeen digits after the
// prefix, fifteen without one, or a decimal with a sign fall through to the names and match none.
// "0xC0FFEE" has the form of a GUID that no device has, so the box of that name is still found.
INSTANTIATE_TEST_SUITE_P(
    Tuner, FindDeviceByGuid,
    testing::Values(
        GuidCase{"IndexFirst", [](Guids) { return "1"; }, 1},
        GuidCase{"Decimal", [](Guids g) { return std::to_string(g[1]); }, 1},
        GuidCase{"DecimalOfTheFirst", [](Guids g) { return std::to_string(g[0]); }, 0},
        GuidCase{"HexWithPrefix", [](Guids g) { return "0x" + hexText(g[1]); }, 1},
        GuidCase{"HexUpperCase", [](Guids g) { return "0X" + hexText(g[1], "%016llX"); }, 1},
        GuidCase{"HexSixteenDigits", [](Guids g) { return hexText(g[1]); }, 1},
        GuidCase{"HexSixteenDigitsUpperCase", [](Guids g) { return hexText(g[1], "%016llX"); }, 1},
        GuidCase{"HexThatIsAllDigits", [](Guids) { return "0011223344556677"; }, 4},
        GuidCase{"HexWithoutLeadingZeros", [](Guids) { return "0x11223344556677"; }, 4},
        GuidCase{"NameLikeHexWithPrefix", [](Guids) { return "0xC0FFEE"; }, 2},
        GuidCase{"NameOfSixteenHexDigits", [](Guids) { return "deadbeefdeadbeef"; }, 3},
        GuidCase{"UnknownDecimal", [](Guids g) { return std::to_string(g[1] + 1); }, -1},
        GuidCase{"UnknownHex", [](Guids g) { return "0x" + hexText(g[1] ^ 1); }, -1},
        GuidCase{"DecimalWithASign", [](Guids g) { return "+" + std::to_string(g[1]); }, -1},
        GuidCase{"HexOfSeventeenDigits", [](Guids g) { return "0x0" + hexText(g[1]); }, -1},
        GuidCase{"HexOfFifteenDigits", [](Guids g) { return hexText(g[1]).substr(1); }, -1},
        GuidCase{"PrefixAlone", [](Guids) { return "0x"; }, -1}),
    [](const testing::TestParamInfo<GuidCase>& info) { return info.param.title; });

// The failure quotes the selector as the user wrote it. The second half selects the same box by
// its decimal GUID, which shows that the first failure came from the lookup and not from the box.
TEST(Tuner, AnUnknownGuidIsNamedInTheFailure) {
  Boxes b;
  BoxLog log(b.dir.file("box.log"));
  avs::Device& box = b.add(log, "Box");
  const std::string unknown = "0x" + hexText(box.properties().guid + 1);
  b.settings.deviceSelector = unknown;
  EXPECT_EQ(Boxes::failure([&] { b.tuner.power(true); }), "Cannot find device '" + unknown + "'");
  // The lookup fails before anything is opened, so the box's log stays empty.
  EXPECT_EQ(log.fresh(), "");
  b.settings.deviceSelector = std::to_string(box.properties().guid);
  EXPECT_EQ(Boxes::failure([&] { b.tuner.power(true); }), "");
  EXPECT_EQ(log.fresh(), "open\n00 ff b2 70 -> 09\nclose\n");
}

// ---- Power at once ----

const char kOff[] = "open\n00 ff b2 60 -> 09\nclose\n";
// The last operand byte carries the state, 70 for on and 60 for off; 09 after the arrow is the
// box's accepting response.
const char kOn[] = "open\n00 ff b2 70 -> 09\nclose\n";

// Two boxes with separate logs show that the command reaches the selected box alone, also after
// the selector changes between two calls.
TEST(Power, OnAndOffSendTheirStateBetweenOpenAndClose) {
  Boxes b;
  BoxLog log(b.dir.file("box.log")), otherLog(b.dir.file("other.log"));
  avs::Device& box = b.add(log, "Box");
  b.add(otherLog, "Other");
  auto power = [&](bool on) { return Boxes::failure([&] { b.tuner.power(on); }); };
  EXPECT_EQ(power(true), "");
  EXPECT_EQ(log.fresh(), kOn);
  EXPECT_EQ(power(false), "");
  EXPECT_EQ(log.fresh(), kOff);
  // power() closes what it opened, so the device is free again for the next call.
  EXPECT_FALSE(box.isOpen());
  b.settings.deviceSelector = "Other";
  EXPECT_EQ(power(true), "");
  EXPECT_EQ(otherLog.fresh(), kOn);
  EXPECT_EQ(log.fresh(), "");
}

TEST(Power, MissingDeviceOpensNothing) {
  Boxes b;
  BoxLog log(b.dir.file("box.log"));
  b.add(log, "Box");
  b.settings.deviceSelector = "Cellar";
  EXPECT_EQ(Boxes::failure([&] { b.tuner.power(true); }), "Cannot find device 'Cellar'");
  EXPECT_EQ(log.fresh(), "");
}

// A box that is found but refuses to open gives the other message, which names it by the selector
// "0" and not by its own name "Box". No POWER frame follows the refused open.
TEST(Power, DeviceThatWillNotOpenIsNamedBySelector) {
  Boxes b;
  BoxLog log(b.dir.file("box.log"));
  b.add(log, "Box", "fail=open");
  EXPECT_EQ(Boxes::failure([&] { b.tuner.power(false); }), "Could not open device 0");
  EXPECT_EQ(log.fresh(), "open refused\n");
}

// ---- Channel change ----

// One logging box, selected, with no pause after a tune.
class TuningBox : public Boxes {
 public:
  // The initializers depend on each other: `dir` comes from the base class and exists first, then
  // `log`, then `box`, which is added with that log. Declaring `box` before `log` would use the
  // log before it is constructed.
  explicit TuningBox(const std::string& extra = "")
      : log(dir.file("avc.log")), box(add(log, "Box", extra)) {}
  std::string tune(const std::string& channel) {
    // Goes through the form that opens, tunes and closes the selected box, and returns the
    // failure's text or an empty string.
    return failure([&] { tuner.channelChange(channel); });
  }
  BoxLog log;
  avs::Device& box;
};

// `operationIds` is a list of two-digit hex codes separated by single blanks, 20 to 29 for the
// digits 0 to 9. "21 22" gives two frames, one for key 1 and one for key 2.
std::string keys(const std::string& operationIds) {
  // Each digit key is one PASS THROUGH, accepted.
  std::string frames;
  // Each code and its blank take three characters; the last code has no blank after it, which the
  // `at < size` test allows for.
  for (size_t at = 0; at < operationIds.size(); at += 3)
    frames += "00 48 7c " + operationIds.substr(at, 2) + " 00 -> 09\n";
  return frames;
}

// The pass-through sends the whole channel in one frame: e7 with four operand bytes, the channel's
// low 16 bits first, high byte leading. Channel 1000 is 0x03e8, so the operands are 03 e8 00 00.
std::string tuneFunction(const std::string& operands) {
  return "00 48 7c e7 04 " + operands + " -> 09\n";
}

struct TuneCase {
  const char* title;
  std::string method, channel;
  std::string frames;  // what the box receives between open and close
};

class ChannelFrames : public testing::TestWithParam<TuneCase> {};

// The exact comparison of the log also proves that nothing else is sent, such as a key release or
// a question about the current channel.
TEST_P(ChannelFrames, SendsTheChannelByTheConfiguredMethod) {
  const TuneCase& c = GetParam();
  TuningBox t;
  t.settings.channelChangeMethod = c.method;
  EXPECT_EQ(t.tune(c.channel), "");
  EXPECT_EQ(t.log.fresh(), "open\n" + c.frames + "close\n");
  EXPECT_FALSE(t.box.isOpen());
}

// Both methods read the number alike: clamp to 32 bits, then keep the low 16. The digit method
// then pads to three digits, so 7 is keyed as 0, 0, 7, while 65535 is keyed in full. A method name
// in other letter case falls back to digit keys.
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

// Trailing characters are refused, a blank included, although a leading blank is accepted; a lone
// blank is refused while an empty text counts as channel 0. The box is opened before the channel
// is read, so the log shows an open and a close with no frame between them.
TEST(Tuning, ChannelThatIsNotAnIntegerSendsNothing) {
  for (const char* channel : {"12a", "7 ", "five", "1.5", " "}) {
    TuningBox t;
    // A delay other than zero is needed here, since with the fixture's zero the check on the clock
    // would pass even if the pause were taken.
    t.settings.channelChangeDelayMs = 1000;
    const loop::TimePoint before = t.clock.now();
    EXPECT_EQ(t.tune(channel), std::string("Channel is not an integer: ") + channel);
    EXPECT_EQ(t.log.fresh(), "open\nclose\n") << channel;
    EXPECT_EQ(t.clock.now(), before) << "no pause after a failure";
  }
}

TEST(Tuning, RefusedTuneNamesTheDeviceAndLeavesItClosed) {
  TuningBox t("fail=tune");
  t.settings.channelChangeDelayMs = 1000;
  const loop::TimePoint before = t.clock.now();
  EXPECT_EQ(t.tune("5"), "Failed to tune Box to channel 5");
  // Channel 5 is keyed as 0, 0, 5. The box answers the first key with 0a, a rejection, and the
  // remaining two keys are not sent.
  EXPECT_EQ(t.log.fresh(), "open\n00 48 7c 20 00 -> 0a\nclose\n");
  EXPECT_FALSE(t.box.isOpen());
  EXPECT_EQ(t.clock.now(), before);

  t.settings.channelChangeMethod = "scientific-atlanta";
  EXPECT_EQ(t.tune("1000"), "Failed to tune Box to channel 1000");
  EXPECT_EQ(t.log.fresh(), "open\n00 48 7c e7 04 03 e8 00 00 -> 0a\nclose\n");
}

TEST(Tuning, DeviceThatWillNotOpenIsNamedBySelector) {
  TuningBox t("fail=open");
  EXPECT_EQ(t.tune("5"), "Could not open device 0");
  // The message follows the selector, so the same box is called "0" first and "Box" after this
  // change.
  t.settings.deviceSelector = "Box";
  EXPECT_EQ(t.tune("5"), "Could not open device Box");
  EXPECT_EQ(t.log.fresh(), "open refused\nopen refused\n");
}

TEST(Tuning, MissingDeviceIsNamedBySelector) {
  TuningBox t;
  t.settings.deviceSelector = "Attic";
  EXPECT_EQ(t.tune("5"), "Cannot find device 'Attic'");
  EXPECT_EQ(t.log.fresh(), "");
}

// The caller's open stays open, on success and on failure.
TEST(Tuning, OpenDeviceIsTunedAndLeftOpen) {
  // The log must hold one open and one close, both made by the test itself; the refused channel
  // "x" adds no frame.
  TuningBox t;
  ASSERT_TRUE(t.tuner.open(t.box).ok());
  t.tuner.channelChange(t.box, "12");
  EXPECT_THROW(t.tuner.channelChange(t.box, "x"), StringException);
  EXPECT_TRUE(t.box.isOpen());
  t.box.close();
  EXPECT_EQ(t.log.fresh(), "open\n" + keys("20 21 22") + "close\n");
}

// The pause moves the virtual clock by exactly the delay, the largest one included, whose
// microseconds do not fit in 32 bits.
TEST(Tuning, PausesTheWholeDelayAfterASuccess) {
  // In nanoseconds 4295 ms is 4,295,000,000, just above 2^32 (4,294,967,296), so a 32-bit count
  // would wrap to 32,704 ns. The last value is the largest the int32_t setting can hold.
  for (int32_t delay : {0, 1500, 4295, 2147483647}) {
    TuningBox t;
    t.settings.channelChangeDelayMs = delay;
    const loop::TimePoint before = t.clock.now();
    EXPECT_EQ(t.tune("3"), "");
    EXPECT_EQ(t.clock.now() - before, std::chrono::milliseconds(delay)) << delay;
  }
}

// ---- Device messages ----

TEST(DeviceMessages, OneWholeLinePerMessageNamingTheDevice) {
  Boxes b;
  avs::Device& box = b.add("name=Hall Box");
  ASSERT_TRUE(b.tuner.open(box).ok());
  // Capturing starts after the box has been added and opened, so the output holds the two posted
  // messages and nothing from the setup.
  testing::internal::CaptureStdout();
  box.postMessage(avs::DeviceMessage::kBusReset);
  box.postMessage(avs::DeviceMessage::kReconnected);
  // Lets the loop finish any pending delivery before the output is read; the two lines must come
  // out in the order of posting.
  b.loop.runUntilIdle();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "notificationdeviceHall Box, message type: 1\n"
            "notificationdeviceHall Box, message type: 3\n");
  box.close();
}

}  // namespace
