// Switching a running recording to a new file, alone and while the box's thread writes at full
// speed: the running total, the new file's own count and ring, and no packet lost or reordered.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>

#include "recording/recording_fixture.h"
#include "tests/support/capture_check.h"

namespace {

using recording_testing::openInThisProcess;
using recording_testing::Recording;
using recording_testing::RecordingTest;
using testing_support::readFile;

// ---- Switching ----

struct SwitchFailureCase {
  const char* name;
  const char* boxOptions;
  const char* channel;
  const char* file;  // relative to the test's directory, or "" for an empty name
  const char* message;
};

class SwitchFailureTest : public RecordingTest,
                          public ::testing::WithParamInterface<SwitchFailureCase> {};

TEST_P(SwitchFailureTest, HaltsTheRecordingWhichStillAnswersAndStops) {
  const SwitchFailureCase& c = GetParam();
  avs::Device& box =
      addBox("Box", std::string("rate=max") + (*c.boxOptions ? "," : "") + c.boxOptions);
  Recording* recording = start("first.ts");
  ASSERT_NE(recording, nullptr);
  ASSERT_TRUE(waitForTotal(recording, 50 * 188));

  std::string target = *c.file ? dir.file(c.file) : "";
  std::string message;
  try {
    recording->switchTo(c.channel, target);
  } catch (const StringException& e) {
    message = e.what();
  }
  std::string expected = c.message;
  if (auto at = expected.find("DIR"); at != std::string::npos) expected.replace(at, 3, dir.path());
  EXPECT_EQ(message, expected);

  // Halted: still current, stream stopped, old file closed, no new one.
  EXPECT_EQ(recorder->current(), recording);
  EXPECT_FALSE(recording->streaming());
  EXPECT_FALSE(openInThisProcess(dir.file("first.ts")));
  EXPECT_EQ(recording->fileName(), "");
  int64_t total = recording->bytesWritten();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(recording->bytesWritten(), total) << "a halted recording captures nothing";
  std::string first = readFile(dir.file("first.ts"));
  EXPECT_EQ(static_cast<int64_t>(first.size()), total) << "every counted byte is in the file";
  EXPECT_EQ(vbox::checkSyntheticCapture(first).fault, "");

  // A later switch that succeeds brings it back.
  recording->switchTo("", dir.file("second.ts"));
  EXPECT_EQ(recording->fileName(), dir.file("second.ts"));
  ASSERT_TRUE(waitForFile(recording, 10 * 188));
  EXPECT_GT(recording->bytesWritten(), total);

  recorder->stop();
  EXPECT_EQ(recorder->current(), nullptr);
  EXPECT_FALSE(box.isOpen());
  EXPECT_TRUE(powerOff().pending());
}

INSTANTIATE_TEST_SUITE_P(
    Steps, SwitchFailureTest,
    ::testing::Values(SwitchFailureCase{"TuneRefused", "fail=tune", "5", "second.ts",
                                        "Failed to tune Box to channel 5"},
                      SwitchFailureCase{"MissingDirectory", "", "", "missing/x.ts",
                                        "Unable to open DIR/missing/x.ts"},
                      SwitchFailureCase{"EmptyName", "", "", "", "Unable to open "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RecordingTest, SwitchKeepsTheRunningTotalAndStartsTheFileCount) {
  addBox("Box", "rate=max");
  // Untuned at first (the box's channel 0): digits keyed within a second of each other would
  // form one number on the box, so only the switch tunes.
  Recording* recording = start("first.ts", "");
  ASSERT_TRUE(waitForTotal(recording, 200 * 188));
  testing_support::writeFile(dir.file("second.ts"), std::string(5000, 'x'));

  recording->switchTo("7", dir.file("second.ts"));
  EXPECT_EQ(recording->fileName(), dir.file("second.ts"));
  ASSERT_TRUE(waitForFile(recording, 200 * 188));
  holdStill(recording);
  int64_t total = recording->bytesWritten();
  int64_t second = recording->fileBytesWritten();
  recorder->stop();

  std::string firstBytes = readFile(dir.file("first.ts"));
  std::string secondBytes = readFile(dir.file("second.ts"));
  EXPECT_EQ(static_cast<int64_t>(secondBytes.size()), second);
  EXPECT_EQ(static_cast<int64_t>(firstBytes.size() + secondBytes.size()), total);
  vbox::CaptureCheck a = vbox::checkSyntheticCapture(firstBytes);
  vbox::CaptureCheck b = vbox::checkSyntheticCapture(secondBytes);
  EXPECT_EQ(a.fault, "");
  EXPECT_EQ(b.fault, "");
  EXPECT_EQ(a.channels, std::vector<uint32_t>{0});
  EXPECT_EQ(b.channels, std::vector<uint32_t>{7});
  EXPECT_EQ(b.firstIndex, a.lastIndex + 1) << "no packet lost or repeated across the switch";
}

TEST_F(RecordingTest, SwitchedRingStartsAtOffsetZeroOfItsNewFile) {
  constexpr int64_t kRing = 10000;  // not a multiple of 188
  addBox("Box", "rate=max");
  Recording* recording = start("first.ts", "", -1, kRing);
  ASSERT_TRUE(waitForTotal(recording, 3 * kRing + 500));
  recording->switchTo("", dir.file("second.ts"));
  ASSERT_TRUE(waitForFile(recording, 2 * kRing + 300));
  holdStill(recording);
  int64_t fileBytes = recording->fileBytesWritten();
  EXPECT_EQ(recording->capture().ringPosition(), fileBytes % kRing);
  recorder->stop();

  std::string ring = readFile(dir.file("second.ts"));
  ASSERT_EQ(static_cast<int64_t>(ring.size()), kRing);
  // Unrolled from the next write position, the ring is the newest kRing bytes of the new
  // file's stream, which began with a whole packet at offset 0.
  size_t next = static_cast<size_t>(fileBytes % kRing);
  std::string newest = ring.substr(next) + ring.substr(0, next);
  size_t phase = static_cast<size_t>((fileBytes - kRing) % 188);
  vbox::CaptureCheck check = vbox::checkSyntheticCapture(
      newest.substr((188 - phase) % 188, (kRing - (188 - phase) % 188) / 188 * 188));
  EXPECT_EQ(check.fault, "");
  EXPECT_GT(check.packets, 40u);
}

// ---- Concurrency ----

// The box's thread writes as fast as it can while this thread reads the counters and switches
// files again and again: every file must be a whole, in-order run of the stream, each one
// continuing the one before, and together exactly what was counted.
TEST_F(RecordingTest, SwitchingUnderFullSpeedCaptureLosesAndTearsNothing) {
  constexpr int kFiles = 25;
  addBox("Box", "rate=max");
  auto name = [this](int i) { return dir.file("part" + std::to_string(i) + ".ts"); };
  recorder->start("", -1, name(0), -1);
  Recording* recording = recorder->current();
  ASSERT_NE(recording, nullptr);

  int64_t seen = 0;
  for (int i = 1; i < kFiles; ++i) {
    // Read while the box writes: whole values only (whole packets), never going back.
    while (recording->fileBytesWritten() < 20 * 188) {
      int64_t now = recording->bytesWritten();
      ASSERT_GE(now, seen);
      ASSERT_EQ(now % 188, 0);
      seen = now;
    }
    recording->switchTo("", name(i));
  }
  ASSERT_TRUE(waitForFile(recording, 20 * 188));
  holdStill(recording);
  int64_t total = recording->bytesWritten();
  recorder->stop();

  int64_t sum = 0;
  uint64_t expectedFirst = 0;
  for (int i = 0; i < kFiles; ++i) {
    std::string bytes = readFile(name(i));
    sum += static_cast<int64_t>(bytes.size());
    vbox::CaptureCheck check = vbox::checkSyntheticCapture(bytes);
    ASSERT_EQ(check.fault, "") << "file " << i;
    ASSERT_GE(check.packets, 20u) << "file " << i;
    if (i > 0) {
      EXPECT_EQ(check.firstIndex, expectedFirst) << "file " << i;
    }
    expectedFirst = check.lastIndex + 1;
  }
  EXPECT_EQ(sum, total);
}

}  // namespace
