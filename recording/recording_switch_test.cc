// Switching a running recording to a new file, alone and while the box's thread writes at full
// speed: the seamless switch on the same channel, the retune, the switches that must fail and
// keep recording, the file that vanishes, and no packet lost or reordered.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

#include "recording/recording_fixture.h"
#include "tests/support/box_log.h"
#include "tests/support/capture_check.h"

namespace {

using recording_testing::openInThisProcess;
using recording_testing::Recording;
using recording_testing::RecordingTest;
using testing_support::readFile;

// The fixture sets this delay to 0. A non-zero value makes a retune show up as a jump of exactly
// 5000 ms on the virtual clock.
constexpr int32_t kChannelChangeDelayMs = 5000;
// Unit of the waits below, so that they scale with the capture file's buffer instead of a fixed
// byte count.
constexpr int64_t kBuffer = recording::CaptureFile::kFileBufferSize;

// Puts the test's directory in place of the first "DIR" in an expected message; text without it
// comes back unchanged. The case tables are built before any fixture has its directory, so they
// cannot hold the real path.
std::string withDir(std::string text, const std::string& dir) {
  if (auto at = text.find("DIR"); at != std::string::npos) text.replace(at, 3, dir);
  return text;
}

// ---- Seamless switch and retune ----

struct SwitchCase {
  const char* name;
  const char* startChannel;
  const char* switchChannel;
  // Expected outcome: true if only the file changes, false if the box is retuned.
  bool seamless;
};

class SwitchTest : public RecordingTest, public ::testing::WithParamInterface<SwitchCase> {};

// The delay is on the virtual clock: a retune moves it, a seamless switch must not.
TEST_P(SwitchTest, SameChannelChangesOnlyTheFileAndAnotherRetunes) {
  // Each case records into one file, switches, records into a second and stops, then compares the
  // box's log, the virtual clock and the packet numbers on both sides of the switch.
  const SwitchCase& c = GetParam();
  settings.channelChangeDelayMs = kChannelChangeDelayMs;
  addBox("Box", "rate=max");
  testing_support::BoxLog log(avcLogPath("Box"));
  Recording* recording = start("first.ts", c.startChannel);
  ASSERT_TRUE(waitForTotal(recording, 2 * kBuffer));
  // Drops what the start logged, so that `sent` below holds only what the switch caused.
  log.fresh();

  // Taken after the start, so that a delay spent on the first tuning is not counted as the
  // switch's.
  const loop::TimePoint before = clock.now();
  recording->switchTo(c.switchChannel, dir.file("second.ts"));
  const std::string sent = log.fresh();
  const loop::Duration waited = clock.now() - before;
  EXPECT_TRUE(recording->streaming());
  EXPECT_EQ(recording->fileName(), dir.file("second.ts"));
  if (c.seamless) {
    EXPECT_EQ(sent, "") << "nothing is sent to the box, the stream is not stopped";
    EXPECT_EQ(waited, loop::Duration::zero()) << "no channel-change delay";
  } else {
    EXPECT_NE(sent.find("stream stop\n"), std::string::npos) << sent;
    EXPECT_NE(sent.find("7c"), std::string::npos) << "keys pressed\n" << sent;
    EXPECT_EQ(waited, std::chrono::milliseconds(kChannelChangeDelayMs));
    EXPECT_EQ(recording->channel(), c.switchChannel);
  }
  // Counts bytes of the current file only, so this waits for the second file whatever the first
  // one holds.
  ASSERT_TRUE(waitForFile(recording, 2 * kBuffer));
  // The recording must end before the files are read back, or the box's thread could still be
  // adding packets.
  recorder->stop();

  vbox::CaptureCheck a = vbox::checkSyntheticCapture(readFile(dir.file("first.ts")));
  vbox::CaptureCheck b = vbox::checkSyntheticCapture(readFile(dir.file("second.ts")));
  EXPECT_EQ(a.fault, "");
  EXPECT_EQ(b.fault, "");
  EXPECT_EQ(a.firstIndex, 0u);
  // If the first file ends with packet 999, the second must begin with 1000. This holds for the
  // retune too, although the stream is stopped in between.
  EXPECT_EQ(b.firstIndex, a.lastIndex + 1) << "the last packet of the old file and the first of "
                                              "the new one are consecutive";
  // A seamless switch keeps the packets marked with the starting channel (5 for NoChannel), a
  // retune marks them with the new one (7 for OtherChannel). The one-element list also proves that
  // no packet of the old channel got into the new file.
  const uint32_t tuned = std::atoi(c.seamless ? c.startChannel : c.switchChannel);
  EXPECT_EQ(b.channels, std::vector<uint32_t>{tuned});
}

// The name field becomes part of the test's name, so it must be unique within the table and made
// of letters and digits.
INSTANTIATE_TEST_SUITE_P(Channels, SwitchTest,
                         ::testing::Values(SwitchCase{"SameChannel", "5", "5", true},
                                           SwitchCase{"NoChannel", "5", "", true},
                                           SwitchCase{"NeverTuned", "", "", true},
                                           SwitchCase{"OtherChannel", "", "7", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Switches that fail ----

struct SwitchFailureCase {
  const char* name;
  const char* boxOptions;
  const char* startChannel;
  const char* switchChannel;
  const char* file;  // relative to the test's directory, or "" for an empty name
  // Whole text of the exception, with DIR standing for the test's directory.
  const char* message;
  bool boxAsked;  // whether the box hears of the switch at all
};

class SwitchFailureTest : public RecordingTest,
                          public ::testing::WithParamInterface<SwitchFailureCase> {};

// After the failed switch a good one follows: only if the third file continues the first without a
// gap did the failure cost no packet.
TEST_P(SwitchFailureTest, ThrowsAndGoesOnRecordingIntoTheOldFileLosingNothing) {
  const SwitchFailureCase& c = GetParam();
  // The comma is added only when there are options: "fail=tune" gives "rate=max,fail=tune".
  addBox("Box", std::string("rate=max") + (*c.boxOptions ? "," : "") + c.boxOptions);
  testing_support::BoxLog log(avcLogPath("Box"));
  Recording* recording = start("first.ts", c.startChannel);
  ASSERT_NE(recording, nullptr);
  ASSERT_TRUE(waitForTotal(recording, 2 * kBuffer));
  log.fresh();

  std::string message;
  try {
    // An empty name is passed as it is, not joined to the directory, so that switchTo itself has
    // to reject it.
    recording->switchTo(c.switchChannel, *c.file ? dir.file(c.file) : "");
  } catch (const StringException& e) {
    message = e.what();
  }
  // The message stays empty if nothing is thrown, so this comparison also catches a switch that
  // wrongly succeeds.
  EXPECT_EQ(message, withDir(c.message, dir.path()));
  // Checked only here because other cases name first.ts, which must go on existing.
  if (c.boxAsked) {  // the new file was made before the box refused the channel
    EXPECT_FALSE(std::filesystem::exists(dir.file(c.file))) << "no new empty file left behind";
  }
  if (!c.boxAsked) {
    EXPECT_EQ(log.fresh(), "") << "the file is opened before anything else";
  }

  // Still recording, into the old file, which goes on growing.
  EXPECT_EQ(recorder->current(), recording);
  EXPECT_TRUE(recording->streaming());
  EXPECT_EQ(recording->fileName(), dir.file("first.ts"));
  EXPECT_TRUE(openInThisProcess(dir.file("first.ts")));
  // Set four buffers above the count read after the failure, so reaching it takes packets that
  // arrived since then.
  const int64_t grown = recording->fileBytesWritten() + 4 * kBuffer;
  ASSERT_TRUE(waitForFile(recording, grown));
  EXPECT_EQ(recording->fileBytesWritten(), recording->bytesWritten()) << "one file so far";

  // Names no channel, so that it also works with the box that refuses every tune.
  recording->switchTo("", dir.file("third.ts"));
  ASSERT_TRUE(waitForFile(recording, 10 * 188));
  recorder->stop();
  vbox::CaptureCheck first = vbox::checkSyntheticCapture(readFile(dir.file("first.ts")));
  vbox::CaptureCheck third = vbox::checkSyntheticCapture(readFile(dir.file("third.ts")));
  EXPECT_EQ(first.fault, "");
  EXPECT_EQ(first.firstIndex, 0u) << "the old file was not cut";
  // Packets are 188 bytes each; the file read back must hold at least what the counter had
  // claimed.
  EXPECT_GE(static_cast<int64_t>(first.packets * 188), grown);
  EXPECT_EQ(third.fault, "");
  EXPECT_EQ(third.firstIndex, first.lastIndex + 1) << "nothing lost across the failed switch";
}

// The missing directory and the busy file are also tried with channel 7, to show that the file is
// checked before the box is asked to tune. "./first.ts" shows that another spelling of the path is
// still recognised as the same file.
INSTANTIATE_TEST_SUITE_P(
    Steps, SwitchFailureTest,
    ::testing::Values(SwitchFailureCase{"MissingDirectory", "", "", "", "missing/x.ts",
                                        "Unable to open DIR/missing/x.ts", false},
                      SwitchFailureCase{"MissingDirectoryOnAnotherChannel", "", "", "7",
                                        "missing/x.ts", "Unable to open DIR/missing/x.ts", false},
                      SwitchFailureCase{"EmptyName", "", "", "", "", "Unable to open ", false},
                      SwitchFailureCase{"FileBeingWritten", "", "", "", "first.ts",
                                        "Already recording into DIR/first.ts", false},
                      SwitchFailureCase{"FileBeingWrittenOnAnotherChannel", "", "", "7", "first.ts",
                                        "Already recording into DIR/first.ts", false},
                      SwitchFailureCase{"FileBeingWrittenByAnotherName", "", "", "", "./first.ts",
                                        "Already recording into DIR/./first.ts", false},
                      SwitchFailureCase{"TuneRefused", "fail=tune", "", "5", "second.ts",
                                        "Failed to tune Box to channel 5", true}),
    [](const auto& info) { return std::string(info.param.name); });

// If the recording still remembered channel 5 after the failure, the last switch would count as
// seamless and leave the box wherever the failed tuning had put it.
TEST_F(RecordingTest, FailedTuningForgetsTheChannelSoTheNextSwitchTunesAgain) {
  addBox("Box", "rate=max");
  Recording* recording = start("first.ts", "5");
  EXPECT_EQ(recording->channel(), "5");
  EXPECT_THROW(recording->switchTo("5a", dir.file("second.ts")), StringException);
  EXPECT_EQ(recording->channel(), "") << "after a failed tuning the box's channel is unknown";
  testing_support::BoxLog log(avcLogPath("Box"));
  // Discards the keys of the first tuning to 5, which would otherwise satisfy the search below.
  log.fresh();
  recording->switchTo("5", dir.file("third.ts"));
  EXPECT_NE(log.fresh().find("7c"), std::string::npos) << "channel 5 is keyed again";
  EXPECT_EQ(recording->channel(), "5");
}

// ---- A file that vanishes ----

TEST_F(RecordingTest, FileUnlinkedWhileRecordedIsNoticedAndSaidOnce) {
  addBox("Box");
  Recording* recording = start("gone.ts");
  // Removes only the name: the recorder's open descriptor stays valid, so writing gives no error
  // and the loss has to be found by a periodic check.
  ASSERT_EQ(::unlink(dir.file("gone.ts").c_str()), 0);
  // Virtual time has not moved yet, so no check has run.
  EXPECT_FALSE(recording->fileVanished());

  testing::internal::CaptureStderr();
  advance(Recording::kFileCheckInterval);
  // Three more checks must add nothing, as the captured output is compared as a whole.
  advance(Recording::kFileCheckInterval * 3);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Capture file " + dir.file("gone.ts") + " was deleted while being recorded into\n");
  EXPECT_TRUE(recording->fileVanished());

  recording->switchTo("", dir.file("next.ts"));
  EXPECT_FALSE(recording->fileVanished()) << "the new file is there";
  // Further checks must look at the new file; one still looking for gone.ts would set the flag
  // again.
  advance(Recording::kFileCheckInterval * 2);
  EXPECT_FALSE(recording->fileVanished());
}

// ---- Concurrency ----

// The box's thread writes as fast as it can while this thread reads the counters and switches
// files again and again: every file must be a whole, in-order run of the stream, each one
// continuing the one before, and no size may ever claim more than the files hold.
TEST_F(RecordingTest, SwitchingUnderFullSpeedCaptureLosesTearsAndOverstatesNothing) {
  constexpr int kFiles = 25;
  addBox("Box", "rate=max");
  std::vector<std::string> names;
  for (int i = 0; i < kFiles; ++i) names.push_back(dir.file("part" + std::to_string(i) + ".ts"));
  // Called directly because the names are already full paths, which the fixture's start would join
  // to the directory again.
  recorder->start("", -1, names[0], -1);
  Recording* recording = recorder->current();
  ASSERT_NE(recording, nullptr);

  int64_t seen = 0;
  // In pass i the file being written is names[i - 1]; the pass ends by switching to names[i].
  for (int i = 1; i < kFiles; ++i) {
    // Read while the box writes: whole packets, never going back, never beyond the disk.
    while (recording->fileBytesWritten() < 2 * kBuffer) {
      // The counters are read before the sizes on disk. The files only grow, so a later size can
      // exceed a counter but never excuse one that ran ahead of the disk.
      const int64_t file = recording->fileBytesWritten();
      const int64_t total = recording->bytesWritten();
      ASSERT_GE(total, seen);
      ASSERT_EQ(total % 188, 0);
      ASSERT_LE(file, sizeOnDisk({names[i - 1]}));
      // Sums the files used so far: in pass 3 these are part0, part1 and part2.
      ASSERT_LE(total, sizeOnDisk(std::vector<std::string>(names.begin(), names.begin() + i)));
      seen = total;
    }
    recording->switchTo("", names[i]);
  }
  // The loop waits only for files it switches away from, so the last one needs its own wait, long
  // enough for the 20 packets required below.
  ASSERT_TRUE(waitForFile(recording, 20 * 188));
  recorder->stop();
  EXPECT_GE(sizeOnDisk(names), seen);

  // Carries the numbering from file to file: if part0 ends with packet 4999, part1 must start with
  // 5000. A lost, repeated or misplaced packet at a switch breaks the chain.
  uint64_t expectedFirst = 0;
  for (int i = 0; i < kFiles; ++i) {
    vbox::CaptureCheck check = vbox::checkSyntheticCapture(readFile(names[i]));
    ASSERT_EQ(check.fault, "") << "file " << i;
    ASSERT_GE(check.packets, 20u) << "file " << i;
    EXPECT_EQ(check.firstIndex, expectedFirst) << "file " << i;
    expectedFirst = check.lastIndex + 1;
  }
}

}  // namespace
