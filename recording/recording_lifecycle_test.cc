// Recordings end to end inside one process: the recorder on the virtual clock, virtual cable
// boxes as devices. Start, stop, replacement, the end time, the delayed power-off around
// recordings, the failures of start, and what reaches the files.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>

#include "recording/recording_fixture.h"
#include "tests/support/capture_check.h"

namespace {

using recording_testing::kPowerOffDelayMs;
using recording_testing::ms;
using recording_testing::openInThisProcess;
using recording_testing::Recording;
using recording_testing::RecordingTest;
using testing_support::readFile;

// ---- End time ----

struct EndTimerCase {
  int64_t durationMs;
  bool hasTimer;
};

class EndTimerTest : public RecordingTest, public ::testing::WithParamInterface<EndTimerCase> {};

TEST_P(EndTimerTest, OnlyDurationsFromOneMillisecondToJustUnderAWeekGetOne) {
  avs::Device& box = addBox("Box");
  const loop::TimePoint startedAt = clock.now();
  Recording* recording = start("timed.ts", "", GetParam().durationMs);
  ASSERT_NE(recording, nullptr);
  if (!GetParam().hasTimer) {
    EXPECT_FALSE(recorder->hasEndTime());
    return;
  }
  ASSERT_TRUE(recorder->hasEndTime());
  EXPECT_EQ(recorder->endTime(), startedAt + std::chrono::milliseconds(GetParam().durationMs));

  advance(std::chrono::milliseconds(GetParam().durationMs) - ms(0.5));
  EXPECT_EQ(recorder->current(), recording) << "not before its time";
  advance(ms(1));
  EXPECT_EQ(recorder->current(), nullptr);
  EXPECT_FALSE(box.isOpen());
  EXPECT_FALSE(openInThisProcess(dir.file("timed.ts")));
  EXPECT_TRUE(powerOff().pending()) << "the end of a recording arms the power-off";
  EXPECT_EQ(powerOff().device(), &box);
}

INSTANTIATE_TEST_SUITE_P(Durations, EndTimerTest,
                         ::testing::Values(EndTimerCase{0, false}, EndTimerCase{-1, false},
                                           EndTimerCase{INT64_MIN, false}, EndTimerCase{1, true},
                                           EndTimerCase{604799999, true},
                                           EndTimerCase{604800000, false},
                                           EndTimerCase{INT64_MAX, false}));

TEST_F(RecordingTest, RecordingWithoutEndTimeRunsUntilStopped) {
  addBox("Box");
  Recording* recording = start("untimed.ts", "", 604800000);
  advance(std::chrono::hours(8 * 24));
  EXPECT_EQ(recorder->current(), recording);
}

// ---- Delayed power-off around recordings ----

TEST_F(RecordingTest, StopArmsThePowerOffForTheRecordingsDevice) {
  avs::Device& box = addBox("Box");
  Recording* recording = start("a.ts");
  ASSERT_NE(recording, nullptr);
  EXPECT_TRUE(box.isOpen());
  recorder->stop();
  EXPECT_EQ(recorder->current(), nullptr);
  EXPECT_FALSE(box.isOpen());
  EXPECT_TRUE(powerOff().pending());
  EXPECT_EQ(powerOff().device(), &box);

  advance(ms(kPowerOffDelayMs - 1));
  EXPECT_FALSE(poweredOff("Box"));
  advance(ms(2));
  EXPECT_TRUE(poweredOff("Box"));
  EXPECT_FALSE(powerOff().held());

  recorder->stop();  // nothing recording: nothing to end, nothing armed
  EXPECT_FALSE(powerOff().held());
}

TEST_F(RecordingTest, SecondStopKeepsThePendingPowerOff) {
  avs::Device& other = addBox("Other");
  avs::Device& box = addBox("Box");
  start("a.ts");
  recorder->stop();
  ASSERT_TRUE(powerOff().pending());
  const loop::TimePoint due = powerOff().due();
  advance(ms(kPowerOffDelayMs / 2));

  // A recording on the other box that starts and stops would cancel it: arm as its stop does.
  powerOff().arm(other);
  EXPECT_EQ(powerOff().due(), due);
  EXPECT_EQ(powerOff().device(), &box);

  // The first stop's time and device hold.
  advance(ms(kPowerOffDelayMs / 2 + 1));
  EXPECT_TRUE(poweredOff("Box"));
  EXPECT_FALSE(poweredOff("Other"));
  EXPECT_FALSE(powerOff().held());
}

TEST_F(RecordingTest, StartWithinThePowerOffDelayKeepsTheBoxOn) {
  addBox("Box");
  start("a.ts");
  recorder->stop();
  advance(ms(kPowerOffDelayMs / 2));
  start("b.ts");
  EXPECT_FALSE(powerOff().held()) << "the start cancels the pending power-off";
  advance(ms(kPowerOffDelayMs * 2));
  EXPECT_FALSE(poweredOff("Box"));

  // The log does show a power-off once one happens.
  recorder->stop();
  advance(ms(kPowerOffDelayMs + 1));
  EXPECT_TRUE(poweredOff("Box"));
}

TEST_F(RecordingTest, StartReleasesASpentPowerOffAndItsStopArmsAFreshOne) {
  avs::Device& box = addBox("Box");
  start("a.ts");
  recorder->stop();

  // Someone else holds the box when the power-off comes: it cannot be opened, it is spent.
  ASSERT_TRUE(box.open([](avs::DeviceMessage) {}).ok());
  testing::internal::CaptureStderr();
  advance(ms(kPowerOffDelayMs + 1));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Could not open device to power it off: Box\n");
  EXPECT_TRUE(powerOff().spent());
  box.close();

  ASSERT_NE(start("b.ts"), nullptr);
  EXPECT_FALSE(powerOff().held());
  recorder->stop();
  EXPECT_TRUE(powerOff().pending());
  advance(ms(kPowerOffDelayMs + 1));
  EXPECT_TRUE(poweredOff("Box"));
  EXPECT_FALSE(powerOff().held());
}

TEST_F(RecordingTest, PowerOffFallingDueDuringARecordingIsDropped) {
  avs::Device& idle = addBox("Idle");
  addBox("Busy");
  Recording* running = start("busy.ts");
  ASSERT_NE(running, nullptr);
  // The idle box's power-off, held while the busy one records.
  powerOff().arm(idle);

  testing::internal::CaptureStderr();
  advance(ms(kPowerOffDelayMs + 1));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Cannot power off Idle due to recording in progress\n");
  EXPECT_FALSE(powerOff().held());
  EXPECT_EQ(powerOff().device(), nullptr);
  EXPECT_FALSE(poweredOff("Idle"));
  EXPECT_EQ(recorder->current(), running);
}

TEST_F(RecordingTest, DestroyingTheRecorderEndsTheRecordingAndArmsNothing) {
  avs::Device& box = addBox("Box");
  start("a.ts");
  recorder.reset();
  EXPECT_FALSE(box.isOpen());
  EXPECT_FALSE(openInThisProcess(dir.file("a.ts")));
  EXPECT_EQ(loop.runUntilIdle(), 0);
  advance(ms(kPowerOffDelayMs * 2));
  EXPECT_FALSE(poweredOff("Box"));
}

// ---- Replacing a running recording ----

TEST_F(RecordingTest, StartReplacesTheRunningRecordingWithoutArmingAPowerOff) {
  avs::Device& box = addBox("Box", "rate=max");
  Recording* first = start("first.ts", "5");
  ASSERT_TRUE(waitForTotal(first, 100 * 188));
  powerOff().arm(box);  // pending while the first recording runs

  testing::internal::CaptureStderr();
  Recording* second = start("second.ts", "7");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "A recording already in progress, ending it now!\n");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(recorder->current(), second);
  EXPECT_EQ(second->fileName(), dir.file("second.ts"));
  EXPECT_FALSE(powerOff().held()) << "the pending power-off is cancelled, none armed";
  EXPECT_FALSE(openInThisProcess(dir.file("first.ts")));
  EXPECT_TRUE(box.isOpen());

  vbox::CaptureCheck check = vbox::checkSyntheticCapture(readFile(dir.file("first.ts")));
  EXPECT_EQ(check.fault, "");
  EXPECT_GE(check.packets, 100u);
  EXPECT_EQ(check.channels, std::vector<uint32_t>{5});

  advance(ms(kPowerOffDelayMs * 2));
  EXPECT_FALSE(poweredOff("Box"));
}

// ---- Failures of start ----

struct StartFailureCase {
  const char* name;
  const char* boxOptions;
  const char* channel;
  const char* file;  // in the test's directory
  const char* message;
  bool retrySucceeds;  // the same box records once the fault is mended
  bool switchedOn;     // the box was switched on before the failure: its power-off is armed
};

class StartFailureTest : public RecordingTest,
                         public ::testing::WithParamInterface<StartFailureCase> {};

TEST_P(StartFailureTest, LeavesNoRecordingAndTheDeviceClosed) {
  const StartFailureCase& c = GetParam();
  avs::Device& good = addBox("Good");
  ASSERT_NE(start("previous.ts"), nullptr);
  powerOff().arm(good);  // a power-off pending when the failing start comes
  avs::Device& box = addBox("Box", c.boxOptions);

  testing::internal::CaptureStderr();
  std::string message;
  try {
    start(c.file, c.channel);
  } catch (const StringException& e) {
    message = e.what();
  }
  std::string err = testing::internal::GetCapturedStderr();
  std::string expected = c.message;
  if (auto at = expected.find("DIR"); at != std::string::npos) expected.replace(at, 3, dir.path());
  EXPECT_EQ(message, expected);

  // The previous recording was ended on the way and the pending power-off cancelled; a box
  // that the failed start switched on is not left on.
  EXPECT_EQ(err, "A recording already in progress, ending it now!\n");
  EXPECT_EQ(recorder->current(), nullptr);
  EXPECT_FALSE(good.isOpen());
  EXPECT_FALSE(openInThisProcess(dir.file("previous.ts")));
  EXPECT_FALSE(openInThisProcess(dir.file(c.file)));
  EXPECT_FALSE(recorder->hasEndTime());
  EXPECT_FALSE(box.isOpen());
  EXPECT_FALSE(std::filesystem::exists(dir.file("ok.ts")));
  EXPECT_EQ(powerOff().pending(), c.switchedOn);
  if (c.switchedOn) {
    EXPECT_EQ(powerOff().device(), &box);
    advance(ms(kPowerOffDelayMs + 1));
    EXPECT_TRUE(poweredOff("Box"));
  }
  EXPECT_FALSE(poweredOff("Good")) << "the box of the ended recording gets no power-off";

  if (c.retrySucceeds) {
    Recording* retry = start("ok.ts");
    ASSERT_NE(retry, nullptr);
    EXPECT_EQ(retry->fileName(), dir.file("ok.ts"));
    EXPECT_TRUE(box.isOpen());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, StartFailureTest,
    ::testing::Values(StartFailureCase{"DeviceWontOpen", "fail=open", "", "ok.ts",
                                       "Could not open device Box", false, false},
                      StartFailureCase{"TuneRefused", "fail=tune", "5", "ok.ts",
                                       "Failed to tune Box to channel 5", false, true},
                      StartFailureCase{"ChannelNotANumber", "", "5a", "ok.ts",
                                       "Channel is not an integer: 5a", true, true},
                      StartFailureCase{"NoReceiver", "fail=receiver", "", "ok.ts",
                                       "Could not create MPEGReceiver", false, true},
                      StartFailureCase{"MissingDirectory", "", "", "missing/x.ts",
                                       "Cannot open file 'DIR/missing/x.ts'", true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A box whose stream cannot start: the start fails with the reason, and nothing claims to record
// (no recording, device closed, file closed, no end time); the box it switched on gets its
// power-off.
TEST_F(RecordingTest, StreamThatCannotStartFailsTheStartWithItsReason) {
  avs::Device& box = addBox("Box", "fail=stream");
  std::string message;
  try {
    start("never.ts", "5", 60000);
  } catch (const StringException& e) {
    message = e.what();
  }
  EXPECT_EQ(message.rfind("Could not start the stream of Box: ", 0), 0u) << message;
  EXPECT_GT(message.size(), std::string("Could not start the stream of Box: ").size())
      << "the reason is given";
  EXPECT_EQ(recorder->current(), nullptr);
  EXPECT_FALSE(recorder->hasEndTime());
  EXPECT_TRUE(powerOff().pending());
  EXPECT_FALSE(box.isOpen());
  EXPECT_FALSE(openInThisProcess(dir.file("never.ts")));
  advance(ms(kPowerOffDelayMs + 1));
  EXPECT_EQ(recorder->current(), nullptr);
  EXPECT_TRUE(poweredOff("Box"));
}

TEST_F(RecordingTest, StartWithoutTheConfiguredDeviceChangesNothing) {
  avs::Device& box = addBox("Box");
  Recording* running = start("a.ts");
  powerOff().arm(box);
  const loop::TimePoint due = powerOff().due();
  settings.deviceSelector = "Nowhere";
  try {
    start("b.ts");
    ADD_FAILURE() << "no exception";
  } catch (const StringException& e) {
    EXPECT_STREQ(e.what(), "Cannot find device 'Nowhere'");
  }
  EXPECT_EQ(recorder->current(), running);
  EXPECT_EQ(running->fileName(), dir.file("a.ts"));
  EXPECT_TRUE(powerOff().pending());
  EXPECT_EQ(powerOff().due(), due);
}

TEST_F(RecordingTest, StartCutsAnExistingFileAndAnEmptyChannelSkipsTuning) {
  addBox("Box", "fail=tune");  // any tune would fail
  testing_support::writeFile(dir.file("old.ts"), std::string(10000, 'x'));
  Recording* recording = start("old.ts", "");
  ASSERT_NE(recording, nullptr);
  EXPECT_TRUE(recording->streaming());
  recorder->stop();
  // Only the stream's packets: nothing of the old contents is left in front or behind.
  EXPECT_EQ(vbox::checkSyntheticCapture(readFile(dir.file("old.ts"))).fault, "");
}

}  // namespace

// ---- Tuning a box that records nothing (a channel scan) ----

TEST_F(RecordingTest, AnIdleTuneSwitchesTheBoxOnTunesItAndArmsThePowerOffOnceSettled) {
  avs::Device& box = addBox("Box");
  settings.channelChangeDelayMs = 3000;
  bool told = false;
  std::exception_ptr failure;
  recorder->tune("57", [&](std::exception_ptr f) {
    told = true;
    failure = f;
  });
  EXPECT_FALSE(told);
  EXPECT_TRUE(recorder->tuning());
  EXPECT_FALSE(box.isOpen()) << "the box settles on its own";
  EXPECT_EQ(recorder->current(), nullptr);
  const std::string log = testing_support::readFile(avcLogPath("Box"));
  EXPECT_NE(log.find("00 ff b2 70"), std::string::npos) << log;  // POWER ON
  EXPECT_NE(log.find("7c 25"), std::string::npos) << log;        // 5
  EXPECT_NE(log.find("7c 27"), std::string::npos) << log;        // 7
  // A power-off falling due meanwhile leaves the settling box on.
  EXPECT_FALSE(powerOff().pending());

  advance(ms(2999));
  EXPECT_FALSE(told);
  advance(ms(2));
  EXPECT_TRUE(told);
  EXPECT_EQ(failure, nullptr);
  EXPECT_FALSE(recorder->tuning());
  EXPECT_TRUE(powerOff().pending());
  advance(ms(kPowerOffDelayMs + 1));
  EXPECT_TRUE(poweredOff("Box"));
}

TEST_F(RecordingTest, AnIdleTuneThatFailsIsToldAtOnceAndLeavesNoBoxOn) {
  struct Case {
    const char* box;
    const char* options;  // of the virtual box; null: no such box
    const char* channel;
    const char* message;
    bool switchedOn;  // so that the power-off is armed
  };
  const Case cases[] = {
      {"Gone", nullptr, "5", "Cannot find device 'Gone'", false},
      {"Shut", "fail=open", "5", "Could not open device Shut", false},
      {"Deaf", "fail=tune", "5", "Failed to tune Deaf to channel 5", true},
      {"Plain", "", "5a", "Channel is not an integer: 5a", true},
  };
  settings.channelChangeDelayMs = 3000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.box);
    if (c.options) addBox(c.box, c.options);
    settings.deviceSelector = c.box;
    std::string message = "<not told>";
    recorder->tune(c.channel, [&](std::exception_ptr failure) {
      message = "<no failure>";
      try {
        if (failure) std::rethrow_exception(failure);
      } catch (const std::exception& error) {
        message = error.what();
      }
    });
    EXPECT_EQ(message, c.message);
    EXPECT_FALSE(recorder->tuning());
    EXPECT_EQ(powerOff().pending(), c.switchedOn);
    powerOff().cancel();
  }
}
