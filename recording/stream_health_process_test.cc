// The daemon refusing a stream that will not play (copy-protected, no program, nothing at all)
// before it answers, telling each fault as it begins and ends, and summing up every recorded
// file in one line: against virtual boxes that encrypt, send only null packets or nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/box_log.h"
#include "tests/support/capture_check.h"
#include "tests/support/process.h"

namespace {

using testing_support::BoxLog;
using testing_support::ListeningDaemon;
using testing_support::readFile;
using testing_support::TempDir;

bool exists(const std::string& path) { return std::filesystem::exists(path); }

// Waits up to `seconds` for `text` in what `read` returns.
template <class Read>
bool eventuallyHas(Read read, const std::string& text, double seconds = 10) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (read().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A daemon with one virtual box named Box (`options` added), logging to `log`, with a short
// stream check and the box switched off at once after a recording.
std::vector<std::string> boxArguments(const BoxLog& log, const std::string& options,
                                      const std::string& check = "600") {
  return {"--streamcheck", check, "--poweroffdelay",   "0",
          "--discovery",   "off", "--simulateddevice", log.boxOptions("Box", options)};
}

struct Refusal {
  const char* options;  // of the box
  const char* reply;    // to a START on channel 5
  bool otherChannelsGood = true;
};

class StreamCheck : public testing::TestWithParam<Refusal> {};

// Whatever keeps the stream from proving itself, the START waits out the check and is refused
// with what it saw; the box is closed and switched off, the file it created is gone, and the
// box's next good channel records as ever.
TEST_P(StreamCheck, RefusesAStartWhoseStreamDoesNotProveItselfAndLeavesNothingBehind) {
  TempDir dir;
  BoxLog log(dir.file("box.log"));
  ListeningDaemon daemon(boxArguments(log, GetParam().options));
  ASSERT_TRUE(daemon.listening()) << daemon.process->err();
  log.fresh();

  const std::string file = dir.file("refused.ts");
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(daemon.send("START x|5|0|" + file + "|q"), GetParam().reply);
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(600))
      << "refused only once the check's time has passed";
  EXPECT_FALSE(exists(file)) << "the file the START created is removed";
  EXPECT_EQ(daemon.send("GET_SIZE"), "Error 'Not Recording'");
  EXPECT_TRUE(eventuallyHas([&] { return readFile(dir.file("box.log")); }, "00 ff b2 60"))
      << "switched off as after a START whose stream could not start";
  const std::string events = log.fresh();
  EXPECT_NE(events.find("stream stop\nclose\n"), std::string::npos) << events;
  // The reason's detail goes to the log, the reply stays as it is.
  const std::string reply = GetParam().reply;
  const std::string reason = reply.substr(7, reply.size() - 8);  // inside "Error '...'"
  EXPECT_NE(daemon.process->err().find(reason + ": "), std::string::npos) << daemon.process->err();

  // A file that was there before is the media server's: emptied, but not removed. (The box
  // takes digits keyed within a second as one number.)
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const std::string existing = dir.file("existing.ts");
  testing_support::writeFile(existing, "old");
  EXPECT_EQ(daemon.send("BUFFER x|5|1880000|" + existing + "|q"), GetParam().reply);
  EXPECT_TRUE(exists(existing));

  if (!GetParam().otherChannelsGood) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const std::string good = dir.file("good.ts");
  ASSERT_EQ(daemon.send("START x|9|0|" + good + "|q"), "OK") << daemon.process->err();
  EXPECT_EQ(daemon.send("STOP"), "OK");
  EXPECT_EQ(vbox::checkSyntheticCapture(readFile(good)).fault, "");
}

INSTANTIATE_TEST_SUITE_P(
    Boxes, StreamCheck,
    testing::Values(Refusal{"protect=5", "Error 'Channel 5 of Box is copy-protected'"},
                    Refusal{"empty=5", "Error 'No program in the stream of Box on channel 5'"},
                    // One packet a quarter of an hour: nothing within the check's time.
                    Refusal{"rate=200", "Error 'No stream from Box on channel 5'", false}),
    [](const testing::TestParamInfo<Refusal>& info) {
      return std::string(info.param.options).substr(0, std::string(info.param.options).find('='));
    });

// A switch to a channel whose stream is refused ends the recording as a refused START does:
// the old file keeps everything up to the switch, the new one is gone.
TEST(StreamCheckSwitch, ASwitchToAProtectedChannelEndsTheRecordingAndRemovesTheNewFile) {
  TempDir dir;
  BoxLog log(dir.file("box.log"));
  ListeningDaemon daemon(boxArguments(log, "protect=7"));
  ASSERT_TRUE(daemon.listening()) << daemon.process->err();
  const std::string first = dir.file("first.ts"), second = dir.file("second.ts");
  ASSERT_EQ(daemon.send("START x|5|0|" + first + "|q"), "OK");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // keys a second apart
  EXPECT_EQ(daemon.send("SWITCH 7|" + second), "Error 'Channel 7 of Box is copy-protected'");
  EXPECT_FALSE(exists(second));
  EXPECT_EQ(daemon.send("GET_SIZE"), "Error 'Not Recording'");
  const vbox::CaptureCheck check = vbox::checkSyntheticCapture(readFile(first));
  EXPECT_EQ(check.fault, "");
  EXPECT_GT(check.packets, 0u);
  EXPECT_TRUE(eventuallyHas([&] { return readFile(dir.file("box.log")); }, "00 ff b2 60"));
}

// A switch whose channel the box refuses goes on into the old file and leaves no new one.
TEST(SwitchThatCannotTune, LeavesNoNewEmptyFileBehind) {
  TempDir dir;
  BoxLog log(dir.file("box.log"));
  ListeningDaemon daemon(boxArguments(log, "fail=tune"));
  ASSERT_TRUE(daemon.listening()) << daemon.process->err();
  const std::string first = dir.file("first.ts"), second = dir.file("second.ts");
  ASSERT_EQ(daemon.send("START x||0|" + first + "|q"), "OK");
  EXPECT_EQ(daemon.send("SWITCH 7|" + second), "Error 'Failed to tune Box to channel 7'");
  EXPECT_FALSE(exists(second));
  const long long before = daemon.size();
  EXPECT_TRUE(eventuallyHas([&] { return std::to_string(daemon.size() > before); }, "1"));
  EXPECT_EQ(daemon.send("STOP"), "OK");
}

// With the check off nothing waits and nothing is refused, but the encryption is still told,
// and a channel that turns encrypted mid-recording is told when it does.
TEST(StreamCheckOff, NothingIsRefusedButEncryptionIsToldWhenItComes) {
  TempDir dir;
  BoxLog log(dir.file("box.log"));
  ListeningDaemon daemon(boxArguments(log, "protect=5,protectafter=1500", "0"));
  ASSERT_TRUE(daemon.listening()) << daemon.process->err();
  const std::string file = dir.file("turns.ts");
  ASSERT_EQ(daemon.send("START x|5|0|" + file + "|q"), "OK");
  const auto err = [&] { return daemon.process->err(); };
  EXPECT_TRUE(eventuallyHas(err, "Box: the stream on channel 5 is encrypted (copy-protected)"))
      << err();
  EXPECT_EQ(daemon.send("STOP"), "OK");
  EXPECT_EQ(err().find("is encrypted"), err().rfind("is encrypted")) << "told once: " << err();
  const std::string out = daemon.process->out();
  std::smatch encrypted;
  ASSERT_TRUE(std::regex_search(out, encrypted, std::regex(", ([0-9]+) encrypted packets\n")))
      << out;
  EXPECT_GT(std::stoull(encrypted[1]), 0u);
}

// The summary of a file says what the file holds: its bytes, its packets, the program.
TEST(RecordingSummary, StopSumsUpTheFileAsItIsOnTheDisk) {
  TempDir dir;
  BoxLog log(dir.file("box.log"));
  ListeningDaemon daemon(boxArguments(log, "rate=38800000"));
  ASSERT_TRUE(daemon.listening()) << daemon.process->err();
  const std::string first = dir.file("first.ts"), second = dir.file("second.ts");
  ASSERT_EQ(daemon.send("START x|5|0|" + first + "|q"), "OK");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(daemon.send("SWITCH |" + second), "OK");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(daemon.send("STOP"), "OK");

  const std::string out = daemon.process->out();
  for (const std::string& file : {first, second}) {
    std::smatch summary;
    ASSERT_TRUE(std::regex_search(
        out, summary,
        std::regex("Recorded file '" + file +
                   "' from Box on channel 5: [0-9]+\\.[0-9] s, ([0-9]+) bytes, ([0-9]+) packets, "
                   "program 1: 0x0100 private data, 0 packets lost, 0 continuity errors, 0 bus "
                   "resets, 0 reconnects, 0 encrypted packets\n")))
        << out;
    const std::string bytes = readFile(file);
    EXPECT_EQ(std::stoull(summary[1]), bytes.size()) << file;
    const uint64_t packets = std::stoull(summary[2]);
    // A switch that keeps the channel falls between two batches: the count of the stream's
    // packets is read at that moment, within a batch of the file's.
    EXPECT_NEAR(static_cast<double>(packets), static_cast<double>(bytes.size() / 188), 2048)
        << file;
  }
}

}  // namespace
