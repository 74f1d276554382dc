// Digit keys as boxes need them: a gap between keys and a release after each press, against
// virtual boxes that drop keys pressed too soon or count a digit only at its release. What the
// box tuned to, the frames it was sent, and the time the keys took on the loop's clock.
#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <string>

#include "platform/avs/backend.h"
#include "platform/avs/virtual/virtual_cable_box.h"
#include "tuner/tuner.h"
#include "tuner/tuner_fixture.h"

namespace {

using testing_support::BoxLog;
using tuner_testing::Boxes;

// Channel 123 as presses only, and as press-release pairs; the box accepts every frame, also
// the keys it drops.
const std::string kPresses =
    "00 48 7c 21 00 -> 09\n"
    "00 48 7c 22 00 -> 09\n"
    "00 48 7c 23 00 -> 09\n";
const std::string kPressesAndReleases =
    "00 48 7c 21 00 -> 09\n00 48 7c a1 00 -> 09\n"
    "00 48 7c 22 00 -> 09\n00 48 7c a2 00 -> 09\n"
    "00 48 7c 23 00 -> 09\n00 48 7c a3 00 -> 09\n";

// The question for the box's channel after an asynchronous tune, which this box does not know.
const std::string kAsked = "01 48 7c 67 04 ff ff ff ff -> 08\n";

struct KeyCase {
  const char* title;
  int32_t keyGapMs;
  bool keyRelease;
  std::string boxModes;
  uint32_t tunedTo;  // the box's channel afterwards; 123 is right
};

class Keys : public testing::TestWithParam<KeyCase> {};

// One logging box "Box" with the case's modes, keyed as the case's settings say.
struct KeyedBox {
  explicit KeyedBox(const KeyCase& c)
      : log(b.dir.file("box.log")), box(b.add(log, "Box", c.boxModes)) {
    b.settings.keyGapMs = c.keyGapMs;
    b.settings.keyRelease = c.keyRelease;
  }
  uint32_t tunedTo() {
    return dynamic_cast<vbox::VirtualCableBox&>(box.backendDevice()).model().channel();
  }

  Boxes b;
  BoxLog log;
  avs::Device& box;
};

TEST_P(Keys, TuneOnlyWhenSpacedAndReleasedAsTheBoxNeeds) {
  const KeyCase& c = GetParam();
  KeyedBox k(c);
  Boxes& b = k.b;
  const loop::TimePoint before = b.clock.now();

  EXPECT_EQ(Boxes::failure([&] { b.tuner.channelChange("123"); }), "");

  EXPECT_EQ(k.tunedTo(), c.tunedTo);
  EXPECT_EQ(k.log.fresh(), "open\n" + (c.keyRelease ? kPressesAndReleases : kPresses) + "close\n");
  // The gap lies between two keys, not after the last one.
  EXPECT_EQ(b.clock.now() - before, std::chrono::milliseconds(2 * c.keyGapMs));
}

// The same keys without holding the loop: the gaps are waited on the loop's timers, and the
// call itself takes no time.
TEST_P(Keys, SentWithoutBlockingAsTheBlockingFormSendsThem) {
  const KeyCase& c = GetParam();
  KeyedBox k(c);
  Boxes& b = k.b;
  avs::Device& box = k.box;
  ASSERT_TRUE(b.tuner.open(box).ok());
  const loop::TimePoint before = b.clock.now();
  std::optional<loop::Duration> sentAfter;
  std::string failure = "<not told>";
  b.tuner.sendChannel(box, "123", [&](std::exception_ptr f) {
    sentAfter = b.clock.now() - before;
    failure = Boxes::failure([&] {
      if (f) std::rethrow_exception(f);
    });
  });
  EXPECT_EQ(b.clock.now(), before);
  for (int i = 0; i < 100 && !sentAfter; ++i) b.advance(std::chrono::milliseconds(10));
  box.close();

  ASSERT_TRUE(sentAfter.has_value());
  EXPECT_EQ(*sentAfter, std::chrono::milliseconds(2 * c.keyGapMs));
  EXPECT_EQ(failure, "");
  EXPECT_EQ(k.tunedTo(), c.tunedTo);
  EXPECT_EQ(k.log.fresh(),
            "open\n" + (c.keyRelease ? kPressesAndReleases : kPresses) + kAsked + "close\n");
}

INSTANTIATE_TEST_SUITE_P(
    Tuner, Keys,
    testing::Values(
        // A kind box takes every way of keying.
        KeyCase{"KindBoxBackToBack", 0, false, "", 123},
        KeyCase{"KindBoxSpaced", 300, false, "", 123}, KeyCase{"KindBoxReleased", 0, true, "", 123},
        // A slow box keeps the first key of those pressed back to back.
        KeyCase{"SlowBoxBackToBack", 0, false, "keygap=250", 1},
        KeyCase{"SlowBoxReleasedButNotSpaced", 0, true, "keygap=250", 1},
        KeyCase{"SlowBoxGapTooShort", 200, true, "keygap=250", 1},
        KeyCase{"SlowBoxSpaced", 250, false, "keygap=250", 123},
        KeyCase{"SlowBoxSpacedAndReleased", 300, true, "keygap=250", 123},
        // A release box counts nothing without releases.
        KeyCase{"ReleaseBoxPressesOnly", 0, false, "keyrelease", 0},
        KeyCase{"ReleaseBoxSpacedPressesOnly", 300, false, "keyrelease", 0},
        KeyCase{"ReleaseBoxReleased", 0, true, "keyrelease", 123},
        // A box that needs both.
        KeyCase{"BothBoxReleasedOnly", 0, true, "keygap=250,keyrelease", 1},
        KeyCase{"BothBoxSpacedOnly", 300, false, "keygap=250,keyrelease", 0},
        KeyCase{"BothBoxSpacedAndReleased", 300, true, "keygap=250,keyrelease", 123}),
    [](const testing::TestParamInfo<KeyCase>& info) { return info.param.title; });

// The first key the box refuses ends the tune: no release, no gap, no more keys.
TEST(Keys, ARefusedKeyEndsTheTuneAtOnce) {
  Boxes b;
  BoxLog log(b.dir.file("box.log"));
  b.add(log, "Box", "fail=tune");
  b.settings.keyGapMs = 500;
  b.settings.keyRelease = true;
  const loop::TimePoint before = b.clock.now();
  EXPECT_EQ(Boxes::failure([&] { b.tuner.channelChange("42"); }),
            "Failed to tune Box to channel 42");
  EXPECT_EQ(log.fresh(), "open\n00 48 7c 20 00 -> 0a\nclose\n");
  EXPECT_EQ(b.clock.now(), before);
}

TEST(Keys, ARefusedKeyEndsTheTuneWithoutBlockingAtOnce) {
  Boxes b;
  BoxLog log(b.dir.file("box.log"));
  avs::Device& box = b.add(log, "Box", "fail=tune");
  b.settings.keyGapMs = 500;
  ASSERT_TRUE(b.tuner.open(box).ok());
  std::string failure = "<not told>";
  b.tuner.sendChannel(box, "42", [&](std::exception_ptr f) {
    failure = Boxes::failure([&] {
      if (f) std::rethrow_exception(f);
    });
  });
  EXPECT_EQ(failure, "Failed to tune Box to channel 42");
  b.advance(std::chrono::seconds(2));
  box.close();
  EXPECT_EQ(log.fresh(), "open\n00 48 7c 20 00 -> 0a\nclose\n");
}

// The settings are read at each tune, not when the tuner is made.
TEST(Keys, SettingsChangedLaterApplyToTheNextTune) {
  Boxes b;
  BoxLog log(b.dir.file("box.log"));
  b.add(log, "Box");
  b.settings.keyRelease = true;
  EXPECT_EQ(Boxes::failure([&] { b.tuner.channelChange("123"); }), "");
  EXPECT_EQ(log.fresh(), "open\n" + kPressesAndReleases + "close\n");
  b.settings.keyRelease = false;
  EXPECT_EQ(Boxes::failure([&] { b.tuner.channelChange("123"); }), "");
  EXPECT_EQ(log.fresh(), "open\n" + kPresses + "close\n");
}

}  // namespace
