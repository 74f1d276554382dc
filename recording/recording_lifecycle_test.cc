// Recordings end to end inside one process: the encoder on the virtual clock, virtual cable boxes
// as devices. Start, stop, replacement, the end timer, the delayed power-off around recordings,
// the failures of start and switch, and what reaches the files.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>

#include "platform/avs/virtual/synthetic_stream.h"
#include "recording/recording_fixture.h"

namespace {

using recording_testing::openInThisProcess;
using recording_testing::Recording;
using recording_testing::RecordingTest;
using testing_support::readFile;
constexpr double kPowerOffDelaySeconds = recording_testing::kPowerOffDelaySeconds;

// ---- End timer ----

struct EndTimerCase {
  int64_t durationMs;
  bool hasTimer;
};

class EndTimerTest : public RecordingTest, public ::testing::WithParamInterface<EndTimerCase> {};

TEST_P(EndTimerTest, OnlyDurationsFromOneMillisecondToJustUnderAWeekGetOne) {
  AVS::AVCDevice* box = addBox("Box");
  double startedAt = CFAbsoluteTimeGetCurrent();
  Recording* recording = start("timed.ts", "", GetParam().durationMs);
  ASSERT_NE(recording, nullptr);
  if (!GetParam().hasTimer) {
    EXPECT_EQ(recording->endTimer, nullptr);
    return;
  }
  ASSERT_NE(recording->endTimer, nullptr);
  EXPECT_DOUBLE_EQ(CFRunLoopTimerGetNextFireDate(recording->endTimer),
                   startedAt + double(GetParam().durationMs) * 0.001);

  runloop_testing::AdvanceBy(double(GetParam().durationMs) * 0.001 - 0.0005);
  EXPECT_EQ(encoder->currentRecording, recording) << "not before its time";
  runloop_testing::AdvanceBy(0.001);
  EXPECT_EQ(encoder->currentRecording, nullptr);
  EXPECT_FALSE(box->isOpened());
  EXPECT_FALSE(openInThisProcess(dir.file("timed.ts")));
  EXPECT_NE(encoder->powerOffTimer, nullptr) << "the end of a recording arms the power-off";
  EXPECT_EQ(encoder->powerOffDevice, box);
}

INSTANTIATE_TEST_SUITE_P(Durations, EndTimerTest,
                         ::testing::Values(EndTimerCase{0, false}, EndTimerCase{-1, false},
                                           EndTimerCase{INT64_MIN, false}, EndTimerCase{1, true},
                                           EndTimerCase{604799999, true},
                                           EndTimerCase{604800000, false},
                                           EndTimerCase{INT64_MAX, false}));

TEST_F(RecordingTest, RecordingWithoutEndTimerRunsUntilStopped) {
  addBox("Box");
  Recording* recording = start("untimed.ts", "", 604800000);
  runloop_testing::AdvanceBy(8 * 24 * 3600.0);
  EXPECT_EQ(encoder->currentRecording, recording);
}

// ---- Delayed power-off around recordings ----

TEST_F(RecordingTest, StopArmsThePowerOffForTheRecordingsDevice) {
  AVS::AVCDevice* box = addBox("Box");
  Recording* recording = start("a.ts");
  ASSERT_NE(recording, nullptr);
  EXPECT_TRUE(box->isOpened());
  encoder->stopRecording(recording);
  EXPECT_EQ(encoder->currentRecording, nullptr);
  EXPECT_FALSE(box->isOpened());
  EXPECT_NE(encoder->powerOffTimer, nullptr);
  EXPECT_EQ(encoder->powerOffDevice, box);

  runloop_testing::AdvanceBy(kPowerOffDelaySeconds - 0.001);
  EXPECT_FALSE(poweredOff("Box"));
  runloop_testing::AdvanceBy(0.002);
  EXPECT_TRUE(poweredOff("Box"));
  EXPECT_EQ(encoder->powerOffTimer, nullptr);
}

TEST_F(RecordingTest, SecondStopKeepsThePendingPowerOff) {
  AVS::AVCDevice* other = addBox("Other");
  AVS::AVCDevice* box = addBox("Box");
  encoder->stopRecording(start("a.ts"));
  CFRunLoopTimerRef pending = encoder->powerOffTimer;
  ASSERT_NE(pending, nullptr);
  runloop_testing::AdvanceBy(kPowerOffDelaySeconds / 2);

  // A recording that is not the current one: deleted, reported, and arming is a no-op.
  auto* stray = new Recording(*encoder, other);
  testing::internal::CaptureStderr();
  encoder->stopRecording(stray);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Cannot remove recording\n");
  EXPECT_FALSE(other->isOpened());
  EXPECT_EQ(encoder->powerOffTimer, pending);
  EXPECT_EQ(encoder->powerOffDevice, box);

  // The first stop's time and device hold.
  runloop_testing::AdvanceBy(kPowerOffDelaySeconds / 2 + 0.001);
  EXPECT_TRUE(poweredOff("Box"));
  EXPECT_FALSE(poweredOff("Other"));
  EXPECT_EQ(encoder->powerOffTimer, nullptr);
}

TEST_F(RecordingTest, StartWithinThePowerOffDelayKeepsTheBoxOn) {
  addBox("Box");
  encoder->stopRecording(start("a.ts"));
  runloop_testing::AdvanceBy(kPowerOffDelaySeconds / 2);
  Recording* second = start("b.ts");
  EXPECT_EQ(encoder->powerOffTimer, nullptr) << "the start cancels the pending power-off";
  runloop_testing::AdvanceBy(kPowerOffDelaySeconds * 2);
  EXPECT_FALSE(poweredOff("Box"));

  // The log does show a power-off once one happens.
  encoder->stopRecording(second);
  runloop_testing::AdvanceBy(kPowerOffDelaySeconds + 0.001);
  EXPECT_TRUE(poweredOff("Box"));
}

TEST_F(RecordingTest, StartReleasesASpentPowerOffAndItsStopArmsAFreshOne) {
  AVS::AVCDevice* box = addBox("Box");
  encoder->stopRecording(start("a.ts"));

  // Someone else holds the box when the power-off comes: it cannot be opened, the timer is spent.
  ASSERT_EQ(box->openDevice(nullptr, nullptr), 0);
  testing::internal::CaptureStderr();
  runloop_testing::AdvanceBy(kPowerOffDelaySeconds + 0.001);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Could not open device to power it off: Box\n");
  EXPECT_NE(encoder->powerOffTimer, nullptr);
  box->closeDevice();

  Recording* second = start("b.ts");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(encoder->powerOffTimer, nullptr);
  encoder->stopRecording(second);
  EXPECT_NE(encoder->powerOffTimer, nullptr);
  runloop_testing::AdvanceBy(kPowerOffDelaySeconds + 0.001);
  EXPECT_TRUE(poweredOff("Box"));
  EXPECT_EQ(encoder->powerOffTimer, nullptr);
}

TEST_F(RecordingTest, PowerOffFallingDueDuringARecordingIsDropped) {
  AVS::AVCDevice* idle = addBox("Idle");
  addBox("Busy");
  Recording* running = start("busy.ts");
  ASSERT_NE(running, nullptr);
  // A stray recording on the idle box stops while the busy one runs: its power-off is armed.
  testing::internal::CaptureStderr();
  encoder->stopRecording(new Recording(*encoder, idle));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Cannot remove recording\n");
  ASSERT_NE(encoder->powerOffTimer, nullptr);

  testing::internal::CaptureStderr();
  runloop_testing::AdvanceBy(kPowerOffDelaySeconds + 0.001);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Cannot power off Idle due to recording in progress\n");
  EXPECT_EQ(encoder->powerOffTimer, nullptr);
  EXPECT_EQ(encoder->powerOffDevice, nullptr);
  EXPECT_FALSE(poweredOff("Idle"));
  EXPECT_EQ(encoder->currentRecording, running);
}

// ---- Replacing a running recording ----

TEST_F(RecordingTest, StartReplacesTheRunningRecordingWithoutArmingAPowerOff) {
  AVS::AVCDevice* box = addBox("Box", "rate=max");
  Recording* first = start("first.ts", "5");
  ASSERT_TRUE(waitFor(first->bytesWritten, 100 * 188));
  encoder->armPowerOff(box);  // pending while the first recording runs

  testing::internal::CaptureStderr();
  Recording* second = start("second.ts", "7");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "A recording already in progress, ending it now!\n");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(encoder->currentRecording, second);
  EXPECT_EQ(second->fileName, dir.file("second.ts"));
  EXPECT_EQ(encoder->powerOffTimer, nullptr) << "the pending power-off is cancelled, none armed";
  EXPECT_FALSE(openInThisProcess(dir.file("first.ts")));
  EXPECT_TRUE(box->isOpened());

  vbox::CaptureCheck check = vbox::checkSyntheticCapture(readFile(dir.file("first.ts")));
  EXPECT_EQ(check.fault, "");
  EXPECT_GE(check.packets, 100u);
  EXPECT_EQ(check.channels, std::vector<uint32_t>{5});

  runloop_testing::AdvanceBy(kPowerOffDelaySeconds * 2);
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
};

class StartFailureTest : public RecordingTest,
                         public ::testing::WithParamInterface<StartFailureCase> {};

TEST_P(StartFailureTest, LeavesNoRecordingAndTheDeviceClosed) {
  const StartFailureCase& c = GetParam();
  AVS::AVCDevice* good = addBox("Good");
  Recording* previous = start("previous.ts");
  ASSERT_NE(previous, nullptr);
  encoder->armPowerOff(good);  // a power-off pending when the failing start comes
  AVS::AVCDevice* box = addBox("Box", c.boxOptions);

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

  // The previous recording was ended on the way, the pending power-off cancelled, and nothing
  // is armed for the failed one.
  EXPECT_EQ(err, "A recording already in progress, ending it now!\n");
  EXPECT_EQ(encoder->currentRecording, nullptr);
  EXPECT_FALSE(good->isOpened());
  EXPECT_FALSE(openInThisProcess(dir.file("previous.ts")));
  EXPECT_EQ(encoder->powerOffTimer, nullptr);
  EXPECT_FALSE(box->isOpened());
  EXPECT_FALSE(std::filesystem::exists(dir.file("ok.ts")));

  if (c.retrySucceeds) {
    Recording* retry = start("ok.ts");
    ASSERT_NE(retry, nullptr);
    EXPECT_EQ(retry->fileName, dir.file("ok.ts"));
    EXPECT_TRUE(box->isOpened());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, StartFailureTest,
    ::testing::Values(StartFailureCase{"DeviceWontOpen", "fail=open", "", "ok.ts",
                                       "Could not open device Box", false},
                      StartFailureCase{"TuneRefused", "fail=tune", "5", "ok.ts",
                                       "Failed to tune Box to channel 5", false},
                      StartFailureCase{"ChannelNotANumber", "", "5a", "ok.ts",
                                       "Channel is not an integer: 5a", true},
                      StartFailureCase{"NoReceiver", "fail=receiver", "", "ok.ts",
                                       "Could not create MPEGReceiver", false},
                      StartFailureCase{"MissingDirectory", "", "", "missing/x.ts",
                                       "Cannot open file 'DIR/missing/x.ts'", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RecordingTest, StartWithoutTheConfiguredDeviceChangesNothing) {
  AVS::AVCDevice* box = addBox("Box");
  Recording* running = start("a.ts");
  encoder->armPowerOff(box);
  CFRunLoopTimerRef pending = encoder->powerOffTimer;
  encoder->deviceSelector = "Nowhere";
  try {
    start("b.ts");
    ADD_FAILURE() << "no exception";
  } catch (const StringException& e) {
    EXPECT_STREQ(e.what(), "Cannot find device 'Nowhere'");
  }
  EXPECT_EQ(encoder->currentRecording, running);
  EXPECT_EQ(running->fileName, dir.file("a.ts"));
  EXPECT_EQ(encoder->powerOffTimer, pending);
}

TEST_F(RecordingTest, StartCutsAnExistingFileAndAnEmptyChannelSkipsTuning) {
  addBox("Box", "fail=tune");  // any tune would fail
  testing_support::writeFile(dir.file("old.ts"), std::string(10000, 'x'));
  Recording* recording = start("old.ts", "");
  ASSERT_NE(recording, nullptr);
  EXPECT_NE(recording->stream, nullptr);
  encoder->stopRecording(recording);
  // Only the stream's packets: nothing of the old contents is left in front or behind.
  EXPECT_EQ(vbox::checkSyntheticCapture(readFile(dir.file("old.ts"))).fault, "");
}

}  // namespace
