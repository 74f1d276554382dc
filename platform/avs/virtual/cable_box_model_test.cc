#include "platform/avs/virtual/cable_box_model.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/avs/avc_frames.h"

namespace vbox {
namespace {

using avs::avc::Frame;
using avs::avc::hex;

Frame frame(std::initializer_list<uint8_t> bytes) { return Frame(bytes); }

TEST(CableBoxModel, AnswersEachCommandItKnowsAndNoOther) {
  struct Case {
    Frame command;
    std::string response;
  } cases[] = {
      {frame({0x01, 0xff, 0x30, 0xff, 0xff, 0xff, 0xff, 0xff}), "0c ff 30 07 28 4f 52 56"},
      {frame({0x01, 0xff, 0x31, 0x07, 0xff, 0xff, 0xff, 0xff}), "0c ff 31 07 48 28 ff ff"},
      {frame({0x01, 0xff, 0x31, 0x17, 0xff, 0xff, 0xff, 0xff}), "0a ff 31 17 ff ff ff ff"},
      {frame({0x01, 0xff, 0x02, 0x00, 0xff, 0xff, 0xff, 0xff}), "0c ff 02 00 00 01 00 00"},
      {frame({0x01, 0xff, 0xb2, 0x7f}), "0c ff b2 60"},
      {frame({0x00, 0xff, 0xb2, 0x33}), "0a ff b2 33"},
      {frame({0x00, 0x48, 0x7c, 0x44, 0x00}), "08 48 7c 44 00"},           // play: not a cable key
      {frame({0x00, 0x48, 0x7c, 0x21, 0x01}), "0a 48 7c 21 01"},           // length beyond frame
      {frame({0x00, 0x48, 0x7c, 0x67, 0x01, 0x03}), "0a 48 7c 67 01 03"},  // too short to tune
      {frame({0x00, 0x49, 0x7c, 0x21, 0x00}), "08 49 7c 21 00"},           // panel 1 does not exist
      {frame({0x01, 0xff, 0x19, 0x00, 0xff, 0xff, 0xff, 0xff}), "08 ff 19 00 ff ff ff ff"},
      {frame({0x00, 0xff}), "08 ff"},
      // The tune function's STATUS form is answered only by a box told to (channelStatus).
      {frame({0x01, 0x48, 0x7c, 0x67, 0x04, 0xff, 0xff, 0xff, 0xff}), "08 48 7c 67 04 ff ff ff ff"},
  };
  for (const auto& c : cases) {
    CableBoxModel model;
    EXPECT_EQ(hex(model.respond(c.command)), c.response) << hex(c.command);
  }
}

TEST(CableBoxModel, PowerIsKeptAndReported) {
  CableBoxModel model;
  EXPECT_FALSE(model.poweredOn());
  EXPECT_EQ(hex(model.respond(avs::avc::powerControl(0x70))), "09 ff b2 70");
  EXPECT_TRUE(model.poweredOn());
  EXPECT_EQ(hex(model.respond(avs::avc::powerStatus())), "0c ff b2 70");
  EXPECT_EQ(hex(model.respond(avs::avc::powerControl(0x60))), "09 ff b2 60");
  EXPECT_FALSE(model.poweredOn());
}

TEST(CableBoxModel, DigitsWithinASecondFormOneNumber) {
  CableBoxModel model;
  auto t = std::chrono::steady_clock::now();
  auto key = [&](int digit, std::chrono::milliseconds at, bool released = false) {
    auto response = model.respondAt(
        avs::avc::passThrough(0, static_cast<uint8_t>(0x20 + digit), released), t + at);
    EXPECT_EQ(response[0], 0x09);
  };
  key(1, std::chrono::milliseconds(0));
  EXPECT_EQ(model.channel(), 1u);
  key(2, std::chrono::milliseconds(900));
  key(2, std::chrono::milliseconds(950), true);  // a release is no new digit
  key(3, std::chrono::milliseconds(1800));
  EXPECT_EQ(model.channel(), 123u);
  key(7, std::chrono::milliseconds(2900));  // more than a second later: a new number
  EXPECT_EQ(model.channel(), 7u);
}

TEST(CableBoxModel, TheTuneFunctionSetsTheChannelDirectly) {
  CableBoxModel model;
  const uint8_t data[] = {0x03, 0xe8, 0x00, 0x00};
  EXPECT_EQ(hex(model.respond(avs::avc::passThrough(0, 0x67, true, data))),
            "09 48 7c e7 04 03 e8 00 00");
  EXPECT_EQ(model.channel(), 1000u);
  model.respond(avs::avc::passThrough(0, 0x25, false));
  EXPECT_EQ(model.channel(), 5u);  // a digit after the tune function starts a new number
}

TEST(CableBoxModel, ABoxThatWillNotTuneRejectsPanelCommandsOnly) {
  CableBoxModel model(true);
  EXPECT_EQ(hex(model.respond(avs::avc::passThrough(0, 0x21, false))), "0a 48 7c 21 00");
  EXPECT_EQ(model.channel(), 0u);
  EXPECT_EQ(model.respond(avs::avc::powerControl(0x70))[0], 0x09);
}

// A model keyed at chosen times: `key(digit, atMs, released)` returns the response code.
struct TimedBox {
  explicit TimedBox(const BoxModes& modes) : model(modes) {}
  uint8_t key(int digit, int atMs, bool released = false) {
    Frame response = model.respondAt(
        avs::avc::passThrough(0, static_cast<uint8_t>(0x20 + digit), released), at(atMs));
    return response.empty() ? 0 : response[0];
  }
  std::chrono::steady_clock::time_point at(int ms) const {
    return start + std::chrono::milliseconds(ms);
  }
  CableBoxModel model;
  const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

TEST(CableBoxModel, AKeyGapBoxAcceptsButDropsADigitPressedTooSoon) {
  TimedBox box(BoxModes{.keyGap = std::chrono::milliseconds(250)});
  EXPECT_EQ(box.key(1, 0), 0x09);
  EXPECT_EQ(box.key(2, 249), 0x09);  // dropped, though ACCEPTED
  EXPECT_EQ(box.model.channel(), 1u);
  EXPECT_EQ(box.key(3, 400), 0x09);  // 151 ms after the dropped key: dropped too
  EXPECT_EQ(box.model.channel(), 1u);
  EXPECT_EQ(box.key(4, 650), 0x09);
  EXPECT_EQ(box.model.channel(), 14u);
  box.key(4, 700, true);              // a release is a key event as well
  EXPECT_EQ(box.key(5, 900), 0x09);   // 200 ms after it: dropped
  EXPECT_EQ(box.key(6, 1150), 0x09);  // exactly the gap: taken
  EXPECT_EQ(box.model.channel(), 146u);
}

TEST(CableBoxModel, AKeyReleaseBoxCountsADigitOnlyAtItsRelease) {
  TimedBox box(BoxModes{.keyRelease = true});
  box.key(1, 0);
  EXPECT_EQ(box.model.channel(), 0u);
  box.key(1, 10, true);
  EXPECT_EQ(box.model.channel(), 1u);
  box.key(2, 20);
  box.key(3, 30);        // a press before the release of 2: 2 is forgotten
  box.key(2, 40, true);  // the release of a key no longer held
  EXPECT_EQ(box.model.channel(), 1u);
  box.key(3, 50);
  box.key(3, 60, true);
  box.key(3, 70, true);  // a second release adds nothing
  EXPECT_EQ(box.model.channel(), 13u);
}

TEST(CableBoxModel, AChannelStatusBoxSaysTheChannelItIsOn) {
  TimedBox box(BoxModes{.channelStatus = true});
  const Frame query = avs::avc::channelStatus();
  EXPECT_EQ(hex(box.model.respond(query)), "0c 48 7c 67 04 00 00 00 00");
  const uint8_t data[] = {0x03, 0xe8, 0x00, 0x00};
  box.model.respondAt(avs::avc::passThrough(0, 0x67, true, data), box.at(0));
  EXPECT_EQ(hex(box.model.respond(query)), "0c 48 7c 67 04 03 e8 00 00");
  box.key(7, 2000);
  box.key(0, 2100);
  EXPECT_EQ(hex(box.model.respondAt(query, box.at(2150))), "0c 48 7c 67 04 00 46 00 00");
  EXPECT_EQ(hex(box.model.respondAt(avs::avc::passThrough(0, 0x21, false), box.at(2200))),
            "09 48 7c 21 00")
      << "the query did not end the entry";
  EXPECT_EQ(box.model.channel(), 701u);
}

// Three-digit entries a second apart; the channel each left behind.
std::vector<uint32_t> keyedEntries(TimedBox& box, const std::vector<int>& channels) {
  std::vector<uint32_t> tuned;
  int at = 0;
  for (int channel : channels) {
    for (int digit : {channel / 100, channel / 10 % 10, channel % 10}) {
      EXPECT_EQ(box.key(digit, at), 0x09) << "a dropped digit is ACCEPTED all the same";
      at += 100;
    }
    tuned.push_back(box.model.channel());
    at += 1500;
  }
  return tuned;
}

TEST(CableBoxModel, ADropDigitBoxLosesTheDigitOfEveryOtherEntryOrOfEach) {
  TimedBox once(BoxModes{.dropDigit = 2});
  // 123 loses its 2; keyed again at once it arrives; the next channel loses its digit again.
  EXPECT_EQ(keyedEntries(once, {123, 123, 456, 456, 789}),
            (std::vector<uint32_t>{13, 123, 46, 456, 79}));
  TimedBox always(BoxModes{.dropDigit = 3, .dropAlways = true});
  EXPECT_EQ(keyedEntries(always, {123, 123, 456}), (std::vector<uint32_t>{12, 12, 45}));
  TimedBox beyond(BoxModes{.dropDigit = 4, .dropAlways = true});
  EXPECT_EQ(keyedEntries(beyond, {123}), (std::vector<uint32_t>{123})) << "no fourth digit";
}

TEST(CableBoxModel, APowerUpBoxAnswersNothingWhileItBoots) {
  CableBoxModel box(BoxModes{.powerUp = std::chrono::milliseconds(2000)});
  const auto t = std::chrono::steady_clock::now();
  auto at = [&](int ms) { return t + std::chrono::milliseconds(ms); };
  EXPECT_EQ(hex(box.respondAt(avs::avc::powerStatus(), at(0))), "0c ff b2 60");
  EXPECT_EQ(hex(box.respondAt(avs::avc::powerControl(0x70), at(0))), "09 ff b2 70");
  EXPECT_TRUE(box.poweredOn());
  for (const Frame& command : {avs::avc::powerStatus(), avs::avc::unitInfo(),
                               avs::avc::passThrough(0, 0x21, false), avs::avc::powerControl(0x60)})
    EXPECT_TRUE(box.respondAt(command, at(1999)).empty()) << hex(command);
  EXPECT_TRUE(box.poweredOn()) << "the unanswered OFF was not taken";
  EXPECT_EQ(box.channel(), 0u);
  EXPECT_EQ(hex(box.respondAt(avs::avc::powerStatus(), at(2000))), "0c ff b2 70");
  // ON to a box that is on already starts no new boot.
  EXPECT_EQ(box.respondAt(avs::avc::powerControl(0x70), at(2100))[0], 0x09);
  EXPECT_EQ(box.respondAt(avs::avc::powerStatus(), at(2100))[0], 0x0c);
  // Off and on again: it boots again.
  EXPECT_EQ(box.respondAt(avs::avc::powerControl(0x60), at(3000))[0], 0x09);
  EXPECT_EQ(box.respondAt(avs::avc::powerControl(0x70), at(3000))[0], 0x09);
  EXPECT_TRUE(box.respondAt(avs::avc::powerStatus(), at(4999)).empty());
  EXPECT_FALSE(box.respondAt(avs::avc::powerStatus(), at(5000)).empty());
}

}  // namespace
}  // namespace vbox
