// Switching a box on before tuning: asked first, switched on only when off, waited for while it
// boots, and given up on after a while; refusals are logged, never fatal.
#include <gtest/gtest.h>

#include <memory>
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
using tuner_testing::ms;

const std::string kAsked = "01 ff b2 7f -> 0c\n";  // STABLE (the log does not show the state)
const std::string kUnanswered = "01 ff b2 7f -> none\n";
const std::string kOn = "00 ff b2 70 -> 09\n";

std::string repeated(const std::string& line, int times) {
  std::string lines;
  for (int i = 0; i < times; ++i) lines += line;
  return lines;
}

// One logging box "Box", open, whose switching on is watched on the virtual clock and on
// standard error.
class SwitchingBox : public Boxes {
 public:
  explicit SwitchingBox(const std::string& modes = "")
      : log(dir.file("box.log")), box(add(log, "Box", modes)) {
    EXPECT_TRUE(tuner.open(box).ok());
    log.fresh();
  }
  ~SwitchingBox() { box.close(); }
  // Switches on; returns what standard error got, and notes how long it took.
  std::string switchOn() {
    const loop::TimePoint before = clock.now();
    testing::internal::CaptureStderr();
    tuner.switchOn(box);
    took = clock.now() - before;
    return testing::internal::GetCapturedStderr();
  }
  const vbox::CableBoxModel& model() {
    return dynamic_cast<vbox::VirtualCableBox&>(box.backendDevice()).model();
  }
  std::string tune(const std::string& channel) {
    return failure([&] { tuner.channelChange(box, channel); });
  }

  BoxLog log;
  avs::Device& box;
  loop::Duration took{};
};

TEST(SwitchOn, ABoxThatIsOnIsOnlyAsked) {
  SwitchingBox s;
  ASSERT_TRUE(s.box.setPower(true).ok());
  s.log.fresh();
  EXPECT_EQ(s.switchOn(), "");
  EXPECT_EQ(s.log.fresh(), kAsked);
  EXPECT_EQ(s.took, loop::Duration::zero());
}

TEST(SwitchOn, ABoxThatIsOffIsSwitchedOnAndAnswersAtOnce) {
  SwitchingBox s;
  EXPECT_EQ(s.switchOn(), "");
  EXPECT_EQ(s.log.fresh(), kAsked + kOn + kAsked);
  EXPECT_TRUE(s.model().poweredOn());
  EXPECT_EQ(s.took, loop::Duration::zero());
}

// The box boots for 1 s after ON: asked every 200 ms until it answers, then tuned.
TEST(SwitchOn, TuningWaitsUntilABootingBoxAnswers) {
  SwitchingBox s("powerup=1000");
  EXPECT_EQ(s.switchOn(), "");
  EXPECT_EQ(s.log.fresh(), kAsked + kOn + repeated(kUnanswered, 5) + kAsked);
  EXPECT_EQ(s.took, ms(1000));
  EXPECT_EQ(s.tune("123"), "");
  EXPECT_EQ(s.model().channel(), 123u);
}

// Without the wait the same box drops the keys: the wait is what makes the tune work.
TEST(SwitchOn, ABootingBoxThatIsNotWaitedForCannotBeTuned) {
  SwitchingBox s("powerup=1000");
  ASSERT_TRUE(s.box.setPower(true).ok());
  EXPECT_EQ(s.tune("123"), "Failed to tune Box to channel 123");
}

// A box that never comes up: asked for 5 s, one line on standard error, and tuning fails on
// its own.
TEST(SwitchOn, ABoxThatNeverAnswersIsGivenUpAfterFiveSeconds) {
  SwitchingBox s("powerup=60000");
  EXPECT_EQ(s.switchOn(), "Box did not come up within 5 s of POWER ON\n");
  EXPECT_EQ(s.log.fresh(), kAsked + kOn + repeated(kUnanswered, 26));  // 0, 200, ..., 5000 ms
  EXPECT_EQ(s.took, ms(5000));
  EXPECT_EQ(s.tune("5"), "Failed to tune Box to channel 5");
}

// A box that does not answer the question (here: still booting from an earlier ON) is sent ON
// as always; the unanswered ON is logged once, and the wait goes on until the box is up.
TEST(SwitchOn, AnUnansweredQuestionStillSendsOnAndAnUnansweredOnIsLogged) {
  SwitchingBox s("powerup=1000");
  ASSERT_TRUE(s.box.setPower(true).ok());
  s.log.fresh();
  EXPECT_EQ(s.switchOn(), "Could not switch on Box: Box did not answer (timed out)\n");
  EXPECT_EQ(s.log.fresh(),
            kUnanswered + "00 ff b2 70 -> none\n" + repeated(kUnanswered, 5) + kAsked);
  EXPECT_EQ(s.took, ms(1000));
}

// A box that will not say its state and refuses POWER, as some do that stream all the same:
// one line, no wait, and the tune goes ahead.
TEST(SwitchOn, ARefusedOnIsLoggedOnceAndTuningGoesAhead) {
  Boxes b;
  avs_testing::ScriptedDevice::Record record;
  b.devices.add(std::make_unique<avs_testing::ScriptedDevice>(
      record, [](const avs::avc::Frame& command) -> platform::Result<avs::avc::Frame> {
        avs::avc::Frame response = command;
        const bool power = command[2] == avs::avc::kOpPower;
        response[0] = !power                             ? avs::avc::kAccepted
                      : command[0] == avs::avc::kControl ? avs::avc::kRejected
                                                         : avs::avc::kNotImplemented;
        return response;
      }));
  avs::Device& box = *b.devices.devices().back();
  ASSERT_TRUE(b.tuner.open(box).ok());
  record.sent.clear();
  const loop::TimePoint before = b.clock.now();
  testing::internal::CaptureStderr();
  b.tuner.switchOn(box);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Could not switch on Scripted: POWER was not accepted: REJECTED\n");
  EXPECT_EQ(b.clock.now(), before);
  std::vector<std::string> sent;
  for (const avs::avc::Frame& frame : record.sent) sent.push_back(avs::avc::hex(frame));
  EXPECT_EQ(sent, (std::vector<std::string>{"01 ff b2 7f", "00 ff b2 70", "01 ff b2 7f"}));
  EXPECT_EQ(Boxes::failure([&] { b.tuner.channelChange(box, "7"); }), "");
  box.close();
}

// Switched on without holding the loop: the same questions at the same times, asked from the
// loop's timers, and `then` once the box is up (or given up on); a cancelled wait never calls it.
TEST(SwitchOnWithoutBlocking, AsksAsTheBlockingFormDoesFromTheLoopsTimers) {
  struct Case {
    const char* modes;
    std::string log;
    loop::Duration until;
    const char* said;
  };
  const Case cases[] = {
      {"", kAsked + kOn + kAsked, loop::Duration::zero(), ""},
      {"powerup=1000", kAsked + kOn + repeated(kUnanswered, 5) + kAsked, ms(1000), ""},
      {"powerup=60000", kAsked + kOn + repeated(kUnanswered, 26), ms(5000),
       "Box did not come up within 5 s of POWER ON\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.modes);
    SwitchingBox s(c.modes);
    const loop::TimePoint before = s.clock.now();
    std::optional<loop::Duration> calledAfter;
    testing::internal::CaptureStderr();
    s.tuner.switchOn(s.box, [&] { calledAfter = s.clock.now() - before; });
    EXPECT_EQ(s.clock.now(), before) << "the call itself never waits";
    EXPECT_EQ(s.tuner.switchingOn(), c.until > loop::Duration::zero());
    for (int i = 0; i < 40 && !calledAfter; ++i) s.advance(ms(200));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.said);
    ASSERT_TRUE(calledAfter.has_value());
    EXPECT_EQ(*calledAfter, c.until);
    EXPECT_EQ(s.log.fresh(), c.log);
    EXPECT_FALSE(s.tuner.switchingOn());
  }
}

TEST(SwitchOnWithoutBlocking, ACancelledWaitNeverCallsThen) {
  SwitchingBox s("powerup=1000");
  bool called = false;
  s.tuner.switchOn(s.box, [&] { called = true; });
  s.advance(ms(400));
  s.tuner.cancelSwitchOn();
  s.advance(ms(2000));
  EXPECT_FALSE(called);
  EXPECT_EQ(s.log.fresh(), kAsked + kOn + repeated(kUnanswered, 3));  // at 0, 200 and 400 ms
}

}  // namespace
