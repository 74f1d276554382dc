// Tunes checked where the box can say its channel: a box that lost a digit is keyed once more, a
// box that stays on another channel is logged and left so, and a box that cannot say is tuned
// as ever and not asked again.
#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <string>

#include "platform/avs/avs_testing.h"
#include "platform/avs/backend.h"
#include "platform/avs/virtual/virtual_cable_box.h"
#include "tuner/tuner.h"
#include "tuner/tuner_fixture.h"

namespace {

using testing_support::BoxLog;
using tuner_testing::Boxes;

const std::string kKeys123 =
    "00 48 7c 21 00 -> 09\n"
    "00 48 7c 22 00 -> 09\n"
    "00 48 7c 23 00 -> 09\n";
const std::string kAsk = "01 48 7c 67 04 ff ff ff ff";

// A logging virtual box "Box" with `modes`, tuned asynchronously.
struct CheckedBox {
  explicit CheckedBox(const std::string& modes)
      : log(b.dir.file("box.log")), box(b.add(log, "Box", modes)) {}
  // Tunes `channel` and moves the virtual clock until told; the failure's text ("" for none).
  std::string tune(const std::string& channel) {
    EXPECT_TRUE(b.tuner.open(box).ok());
    const loop::TimePoint before = b.clock.now();
    std::optional<std::string> told;
    b.tuner.sendChannel(box, channel, [&](std::exception_ptr failure) {
      took = b.clock.now() - before;
      told = Boxes::failure([&] {
        if (failure) std::rethrow_exception(failure);
      });
    });
    for (int i = 0; i < 1000 && !told; ++i) b.advance(std::chrono::milliseconds(10));
    box.close();
    return told.value_or("<not told>");
  }
  uint32_t tunedTo() {
    return dynamic_cast<vbox::VirtualCableBox&>(box.backendDevice()).model().channel();
  }

  Boxes b;
  BoxLog log;
  avs::Device& box;
  loop::Duration took{};
};

TEST(Check, ABoxThatLostADigitIsKeyedOnceMoreAfterThePause) {
  CheckedBox c("dropdigit=2,channelstatus");
  testing::internal::CaptureStderr();
  EXPECT_EQ(c.tune("123"), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(c.log.fresh(),
            "open\n" + kKeys123 + kAsk + " -> 0c\n" + kKeys123 + kAsk + " -> 0c\nclose\n");
  EXPECT_EQ(c.tunedTo(), 123u);
  EXPECT_EQ(c.took, tuner::Tuner::kRetryPause);
}

TEST(Check, ABoxRightAtOnceIsAskedOnceAndNotKeyedAgain) {
  CheckedBox c("channelstatus");
  EXPECT_EQ(c.tune("123"), "");
  EXPECT_EQ(c.log.fresh(), "open\n" + kKeys123 + kAsk + " -> 0c\nclose\n");
  EXPECT_EQ(c.took, loop::Duration::zero());
}

TEST(Check, ABoxThatStaysOnAnotherChannelIsLoggedAndTheTuneCountsAsDone) {
  CheckedBox c("dropdigit=2!,channelstatus");
  testing::internal::CaptureStderr();
  EXPECT_EQ(c.tune("123"), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Box is on channel 13, not 123, after tuning twice\n");
  EXPECT_EQ(c.log.fresh(),
            "open\n" + kKeys123 + kAsk + " -> 0c\n" + kKeys123 + kAsk + " -> 0c\nclose\n")
      << "keyed twice, no more";
  EXPECT_EQ(c.tunedTo(), 13u);
}

TEST(Check, TheTuneFunctionIsCheckedAndSentAgainWithoutAPause) {
  // The tune function sets the channel whole; a box that keeps another one is sent it again
  // at once. (70000 has 4464 in its low 16 bits, which is all the tune function carries.)
  CheckedBox c("channelstatus");
  c.b.settings.channelChangeMethod = "scientific-atlanta";
  EXPECT_EQ(c.tune("70000"), "");
  EXPECT_EQ(c.log.fresh(), "open\n00 48 7c e7 04 11 70 00 00 -> 09\n" + kAsk + " -> 0c\nclose\n");
  EXPECT_EQ(c.tunedTo(), 4464u);
}

// A box that cannot say is tuned as today: the keys, one question, nothing more; and the next
// tune does not ask again.
TEST(Check, ABoxThatDoesNotKnowTheQuestionIsAskedOnceForTheTunersLife) {
  CheckedBox c("dropdigit=2");
  testing::internal::CaptureStderr();
  EXPECT_EQ(c.tune("123"), "");
  EXPECT_EQ(c.log.fresh(), "open\n" + kKeys123 + kAsk + " -> 08\nclose\n");
  EXPECT_EQ(c.tunedTo(), 13u) << "not keyed again";
  c.b.advance(std::chrono::seconds(2));
  EXPECT_EQ(c.tune("123"), "");
  EXPECT_EQ(c.log.fresh(), "open\n" + kKeys123 + "close\n") << "not asked again";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "NOT IMPLEMENTED is no news";
}

// A refused or unanswered question is told once, and not asked again.
TEST(Check, ABoxThatRefusesOrDoesNotAnswerIsToldOnce) {
  struct Case {
    const char* title;
    avs_testing::ScriptedDevice::Answer answer;  // of the channel question
    const char* why;
  } cases[] = {
      {"Rejected",
       [](const avs::avc::Frame& command) -> platform::Result<avs::avc::Frame> {
         avs::avc::Frame answer = command;
         answer[0] = avs::avc::kRejected;
         return answer;
       },
       "REJECTED"},
      {"NoAnswer",
       [](const avs::avc::Frame&) -> platform::Result<avs::avc::Frame> {
         return platform::Status::failure("timed out");
       },
       "timed out"},
  };
  for (const Case& k : cases) {
    Boxes b;
    avs_testing::ScriptedDevice::Record record;
    auto answer = [&k](const avs::avc::Frame& command) -> platform::Result<avs::avc::Frame> {
      if (command[0] == avs::avc::kStatus && command.size() > 3 && command[2] == 0x7c)
        return k.answer(command);
      avs::avc::Frame accepted = command;
      accepted[0] = avs::avc::kAccepted;
      return accepted;
    };
    b.devices.add(std::make_unique<avs_testing::ScriptedDevice>(record, answer));
    b.loop.runUntilIdle();
    avs::Device& box = *b.devices.devices().back();
    ASSERT_TRUE(b.tuner.open(box).ok());
    testing::internal::CaptureStderr();
    for (int tune = 0; tune < 2; ++tune) {
      std::optional<std::exception_ptr> told;
      b.tuner.sendChannel(box, "5", [&](std::exception_ptr failure) { told = failure; });
      ASSERT_TRUE(told.has_value()) << k.title << ": told at once";
      EXPECT_EQ(*told, nullptr) << k.title;
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("Scripted does not say which channel it is on (") + k.why +
                  "): its tunes are not checked\n")
        << k.title;
    int questions = 0;
    for (const avs::avc::Frame& sent : record.sent)
      questions += sent == avs::avc::channelStatus() ? 1 : 0;
    EXPECT_EQ(questions, 1) << k.title;
    box.close();
  }
}

// The command line's blocking form tunes as before, unchecked.
TEST(Check, TheBlockingFormDoesNotAsk) {
  CheckedBox c("dropdigit=2,channelstatus");
  EXPECT_EQ(Boxes::failure([&] { c.b.tuner.channelChange("123"); }), "");
  EXPECT_EQ(c.log.fresh(), "open\n" + kKeys123 + "close\n");
}

}  // namespace
