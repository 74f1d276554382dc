/*
 * Sends command lines through a DaemonFixture and compares the reply text, then looks at the
 * recording, the files it left or the captured standard output. Names under /tv/ stand for files
 * in the fixture's own directory, and fixture.mapped() gives the path the prefix map should
 * produce. The first tests need no recording or check the log; the RecordingCommands tests run
 * real recordings against the virtual clock. Within a test the commands share one daemon, so their
 * order matters: a STOP comes before a capture is checked, and a wait comes before a retune whose
 * channel is checked.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "recording/recording.h"
#include "tests/support/capture_check.h"
#include "tests/support/daemon_fixture.h"

namespace {

using testing_support::DaemonFixture;

// The box joins digit keys pressed within a second into one number; a retune waits that out on
// the box's clock, which is the daemon's virtual one.
void letTheBoxForgetItsKeys(DaemonFixture& fixture) {
  // Just over the one second. Without the wait, a 12 sent soon after a 5 could be taken for 512.
  fixture.advanceBy(std::chrono::milliseconds(1100));
}
using testing_support::readFile;
using testing_support::writeFile;

// The reply is compared whole, so a case also fixes whether the text comes bare or wrapped in
// Error '...'.
struct Exchange {
  std::string line;
  std::string reply;  // as the listener sends it (without line end)
};

// Commands that need no recording, or fail before they would touch one.
TEST(CommandTable, RepliesAndErrorsWithoutRecording) {
  DaemonFixture fixture;
  // The two files differ in length, so that a reply of 10 or 3 tells which one was sized.
  writeFile(fixture.mapped("ten.ts"), "0123456789");
  writeFile(fixture.mapped("my show.ts"), "abc");
  const std::string missing = fixture.mapped("missing.ts");
  // The message carries the mapped name, which shows that the prefix was replaced and the rest of
  // the line, blanks included, was kept.
  const auto doesNotExist = [&](const std::string& name) {
    return "Error 'File '" + fixture.mapped(name) + "' does not exist'";
  };
  // Several cases fix the order of the checks. TUNE looks at its channel before it asks for a
  // recording, so a bare TUNE says Invalid channel where TUNE 7 says Not Recording. BUFFER checks
  // the size before the name: 0 fails on the size, while 12ab is read as 12 and gets as far as the
  // blank name. START does not look at the size, so x passes. SWITCH without a recording is a
  // plain reply, not an error. The explicit length 25 is the 24 characters of the command plus the
  // NUL, which a plain literal would lose.
  const Exchange cases[] = {
      {"NOOP", "OK"},
      {"NOOP and whatever follows", "OK"},
      {" \t NOOP", "OK"},
      {"VERSION", "2.1"},
      {"VERSION 3", "2.1"},
      {"noop", "Error 'Unknown command 'noop''"},
      {"", "Error 'Unknown command '''"},
      {"   ", "Error 'Unknown command '''"},
      {"START|a|5|x|/tv/f.ts|q", "Error 'Unknown command 'START|a|5|x|/tv/f.ts|q''"},
      {"SCAN 1", "Error 'Unknown command 'SCAN''"},
      {"STOP", "Error 'Not Recording'"},
      {"GET_SIZE", "Error 'Not Recording'"},
      {"TUNE 7", "Error 'Not Recording'"},
      {"AUTOTUNE 7", "Error 'Not Recording'"},
      {"TUNE", "Error 'Invalid channel: '"},
      {"AUTOTUNE   ", "Error 'Invalid channel: '"},
      {"SWITCH 5|/tv/next.ts", "Not recording"},
      {"BUFFER_SWITCH 5|1000|/tv/next.ts", "Not recording"},
      {"START a|5|x", "Error 'fileName blank'"},
      {"START a|5|x|   |q", "Error 'fileName blank'"},
      {"BUFFER a|5|0|/tv/f.ts|q", "Error 'circularBufferSize 0 invalid'"},
      {"BUFFER a|5|-5|/tv/f.ts|q", "Error 'circularBufferSize -5 invalid'"},
      {"BUFFER a|5|abc|/tv/f.ts|q", "Error 'circularBufferSize abc invalid'"},
      {"BUFFER a|5||/tv/f.ts|q", "Error 'circularBufferSize  invalid'"},
      {"BUFFER a|5|  |/tv/f.ts|q", "Error 'circularBufferSize  invalid'"},
      {"BUFFER a|5|0", "Error 'circularBufferSize 0 invalid'"},
      {"BUFFER a|5|12ab", "Error 'fileName blank'"},
      {"GET_FILE_SIZE", "Error 'Invalid filename'"},
      {"GET_FILE_SIZE \t ", "Error 'Invalid filename'"},
      {"GET_FILE_SIZE /tv/ten.ts", "10"},
      // The name is the whole rest of the line, without white space at either end.
      {"GET_FILE_SIZE  \t/tv/ten.ts \t ", "10"},
      {"GET_FILE_SIZE /tv/my show.ts", "3"},
      {"GET_FILE_SIZE /tv/ten.ts and more", doesNotExist("ten.ts and more")},
      {"GET_FILE_SIZE /tv/missing.ts", doesNotExist("missing.ts")},
      {"GET_FILE_SIZE /tv/ten .ts", doesNotExist("ten .ts")},
      {"GET_FILE_SIZE /tv/", "Error 'File name '" + fixture.mapped("") + "' does not name a file'"},
      {std::string("GET_FILE_SIZE /tv/ten.ts\0", 25),
       "Error 'File name '" + fixture.mapped("ten.ts") + "\\0' holds a control character'"},
  };
  // All lines go to one fixture in turn, so a case that started a recording by mistake would also
  // upset the Not Recording replies after it.
  for (const Exchange& exchange : cases)
    EXPECT_EQ(fixture.reply(exchange.line), exchange.reply) << exchange.line;
  // The START and BUFFER lines above are refused before the recorder is asked to start.
  EXPECT_EQ(fixture.recording(), nullptr);
}

// The word is printed before the fields are read, so even a line that then fails echoes it. Each
// of the four lines here ends before its file name is mapped, which would add a log line: START
// has no name, BUFFER has size 0, and the switches find no recording.
TEST(CommandTable, EchoesOnlyTheFourRecordingWords) {
  DaemonFixture fixture;
  const std::pair<std::string, std::string> cases[] = {
      {"START a|5|x", "START"},
      {"BUFFER a|5|0", "BUFFER"},
      {"SWITCH 5|f", "SWITCH"},
      {"BUFFER_SWITCH 5|f", "BUFFER_SWITCH"},
      {"NOOP", ""},
      {"VERSION", ""},
      {"STOP", ""},
      {"TUNE 5", ""},
      {"GET_SIZE", ""},
      {"nothing", ""},
  };
  for (const auto& [line, echo] : cases) {
    // Capturing starts afresh for each line and after the fixture is built, so its start-up output
    // cannot mix with the echo.
    testing::internal::CaptureStdout();
    fixture.reply(line);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), echo) << line;
  }
}

// The prefix map is pure; the table logs each name it maps, escaped as peer text is.
TEST(CommandTable, LogsEachFileNameItMaps) {
  DaemonFixture fixture;
  writeFile(fixture.mapped("ten.ts"), "0123456789");
  // The order counts: START opens log.ts, and without that recording SWITCH would answer before
  // mapping anything. The backslash case shows two steps: the map turns \tv\ten.ts into /tv/ten.ts
  // without replacing the prefix, and the log doubles each backslash of the original. The word and
  // the mapping share a line because the echo writes no line end.
  const std::pair<std::string, std::string> cases[] = {
      {"GET_FILE_SIZE /tv/ten.ts",
       "Mapped file name '/tv/ten.ts' to '" + fixture.mapped("ten.ts") + "'\n"},
      {"GET_FILE_SIZE \\tv\\ten.ts", "Mapped file name '\\\\tv\\\\ten.ts' to '/tv/ten.ts'\n"},
      {"GET_FILE_SIZE /tv/a\x1b[2Jb.ts",
       "Mapped file name '/tv/a\\x1b[2Jb.ts' to '" + fixture.mapped("a\\x1b[2Jb.ts") + "'\n"},
      {"START a|5|0|/tv/log.ts|q",
       "STARTMapped file name '/tv/log.ts' to '" + fixture.mapped("log.ts") + "'\n"},
      {"SWITCH |/tv/next one.ts",
       "SWITCHMapped file name '/tv/next one.ts' to '" + fixture.mapped("next one.ts") + "'\n"},
      {"GET_FILE_SIZE", ""},
  };
  for (const auto& [line, log] : cases) {
    testing::internal::CaptureStdout();
    fixture.reply(line);
    // rfind with position 0 can match only at the start, so for SWITCH just the beginning is
    // compared and the rest of the summary is left open.
    const std::string out = testing::internal::GetCapturedStdout();
    // A switch ends the old file with its summary line, after the mapping.
    if (line.rfind("SWITCH", 0) == 0)
      EXPECT_EQ(out.rfind(log + "Recorded file '" + fixture.mapped("log.ts") + "' from Box", 0), 0u)
          << out;
    else
      EXPECT_EQ(out, log) << line;
  }
  // The replies in the loop are not looked at; this OK shows that START did begin a recording and
  // that SWITCH left it running.
  EXPECT_EQ(fixture.reply("STOP"), "OK");
}

class RecordingCommands : public testing::Test {
 protected:
  DaemonFixture fixture{"name=Box"};

  // Call it only while a recording runs: the expectation reports a null pointer but does not stop
  // the dereference. Ask again after a START or BUFFER, which may replace the recording.
  recording::Recording& current() {
    EXPECT_NE(fixture.recording(), nullptr);
    return *fixture.recording();
  }
  // Reads the file as it is on disk, so the tests call it after STOP, when nothing more is
  // written.
  vbox::CaptureCheck capture(const std::string& name) {
    return vbox::checkSyntheticCapture(readFile(fixture.mapped(name)));
  }
};

TEST_F(RecordingCommands, StartTakesTheFieldsTrimmedAndTheSourceNameWhole) {
  ASSERT_EQ(fixture.reply("START FireWire Box Cable | 5 |123456789| /tv/my show.ts | Great"), "OK");
  EXPECT_EQ(current().fileName(), fixture.mapped("my show.ts"));
  // START passes -1 whatever its size field holds; 123456789 is read and dropped.
  EXPECT_EQ(current().circularBufferSize(), -1);
  ASSERT_TRUE(fixture.waitForBytes(100 * 188));
  ASSERT_EQ(fixture.reply("STOP"), "OK");
  EXPECT_EQ(fixture.recording(), nullptr);
  EXPECT_TRUE(fixture.recorder().powerOff().pending());
  const vbox::CaptureCheck check = capture("my show.ts");
  EXPECT_EQ(check.fault, "");
  EXPECT_EQ(check.channels, std::vector<uint32_t>{5});
}

TEST_F(RecordingCommands, BufferStartsARingOfTheGivenSize) {
  // The size is read up to the first character that is no digit, so 12ab gives a ring of 12 bytes.
  ASSERT_EQ(fixture.reply("BUFFER a|5|12ab|/tv/ring.ts|q"), "OK");
  EXPECT_EQ(current().circularBufferSize(), 12);
  // No STOP comes between: a BUFFER during a recording takes over, and the new size proves that it
  // did.
  ASSERT_EQ(fixture.reply("BUFFER a|5|1880000|/tv/ring.ts|q"), "OK");
  EXPECT_EQ(current().circularBufferSize(), 1880000);
  EXPECT_EQ(current().fileName(), fixture.mapped("ring.ts"));
}

TEST_F(RecordingCommands, SwitchFormsKeepOrChangeTheChannelAndTakeTheWholeNameMapped) {
  // Because this is a ring, each switch below also has its name and the free space checked before
  // the recorder is asked to switch.
  ASSERT_EQ(fixture.reply("BUFFER a|5|1880000|/tv/ring.ts|q"), "OK");
  // The channel is the text before the first bar and the name the text after the last, so one
  // reading serves the forms with and without a size. The 3760000 is twice the ring's size, so
  // taking it over would show.
  const struct {
    std::string line;
    std::string fileName;
  } cases[] = {
      {"SWITCH |/tv/a.ts", fixture.mapped("a.ts")},
      // Everything after the last '|' is the name, spaces and all, trimmed at both ends.
      {"SWITCH 7|/tv/b and more.ts \t", fixture.mapped("b and more.ts")},
      {"BUFFER_SWITCH 8|/tv/c.ts", fixture.mapped("c.ts")},
      // The media server's form puts the ring size between channel and name.
      {"BUFFER_SWITCH 9|3760000|/tv/TV Recordings/d.ts", fixture.mapped("TV Recordings/d.ts")},
      {"BUFFER_SWITCH | 3760000 |  /tv/e.ts", fixture.mapped("e.ts")},
      // A name no prefix matches is used as it stands.
      {"SWITCH |" + fixture.mapped("f.ts"), fixture.mapped("f.ts")},
  };
  const std::string sub = fixture.mapped("TV Recordings");
  std::filesystem::create_directories(sub);
  for (const auto& exchange : cases) {
    EXPECT_EQ(fixture.reply(exchange.line), "OK") << exchange.line;
    EXPECT_EQ(current().fileName(), exchange.fileName) << exchange.line;
    EXPECT_EQ(current().circularBufferSize(), 1880000) << exchange.line;
  }
  // The free space of a missing directory cannot be learnt, so that check lets the name pass and
  // the error comes from opening the file.
  EXPECT_EQ(fixture.reply("SWITCH |/tv/missing/x.ts"),
            "Error 'Unable to open " + fixture.mapped("missing/x.ts") + "'");
  EXPECT_EQ(current().fileName(), fixture.mapped("f.ts")) << "still in the old file";
  // A switch has no blank-name test of its own like START's, hence a different message.
  EXPECT_EQ(fixture.reply("SWITCH |"), "Error 'File name is empty'");
  EXPECT_EQ(fixture.reply("GET_SIZE").rfind("Error", 0), std::string::npos);
}

TEST_F(RecordingCommands, SwitchRetunesOnlyWhenGivenAChannel) {
  ASSERT_EQ(fixture.reply("START a|5|0|/tv/one.ts|q"), "OK");
  ASSERT_TRUE(fixture.waitForBytes(100 * 188));
  ASSERT_EQ(fixture.reply("SWITCH |" + fixture.mapped("two.ts")), "OK");
  // bytesWritten() runs on across switches, so the target is set from the present total; a fixed
  // 18800 would already have been reached by one.ts.
  const int64_t before = current().bytesWritten();
  ASSERT_TRUE(fixture.waitForBytes(before + 100 * 188));
  letTheBoxForgetItsKeys(fixture);
  ASSERT_EQ(fixture.reply("SWITCH 12|" + fixture.mapped("three.ts")), "OK");
  ASSERT_TRUE(fixture.waitForBytes(current().bytesWritten() + 100 * 188));
  ASSERT_EQ(fixture.reply("STOP"), "OK");
  // Channel 5 alone in two.ts shows that an empty channel field left the box as it was, and 12
  // alone in three.ts that nothing of the old channel spilled into the new file.
  EXPECT_EQ(capture("one.ts").channels, std::vector<uint32_t>{5});
  EXPECT_EQ(capture("two.ts").channels, std::vector<uint32_t>{5});
  EXPECT_EQ(capture("three.ts").channels, std::vector<uint32_t>{12});
}

TEST_F(RecordingCommands, TuneRetunesTheRecording) {
  ASSERT_EQ(fixture.reply("START a|5|0|/tv/tuned.ts|q"), "OK");
  ASSERT_TRUE(fixture.waitForBytes(100 * 188));
  EXPECT_EQ(fixture.reply("TUNE"), "Error 'Invalid channel: '");
  letTheBoxForgetItsKeys(fixture);
  // The stream goes on while the box is retuned, so one batch made before the retune may still
  // arrive after it: wait for more than a batch's worth to be sure of packets of the new channel.
  const int64_t moreThanABatch = (2 * 2048 + 100) * 188;
  EXPECT_EQ(fixture.reply("TUNE 9"), "OK");
  const int64_t before = current().bytesWritten();
  // Waits for 4196 * 188 = 788848 bytes beyond the count taken after the reply.
  ASSERT_TRUE(fixture.waitForBytes(before + moreThanABatch));
  letTheBoxForgetItsKeys(fixture);
  EXPECT_EQ(fixture.reply("AUTOTUNE 11"), "OK");
  ASSERT_TRUE(fixture.waitForBytes(current().bytesWritten() + moreThanABatch));
  ASSERT_EQ(fixture.reply("STOP"), "OK");
  const vbox::CaptureCheck check = capture("tuned.ts");
  // One file holds all three channels in order, so neither command starts a new file.
  EXPECT_EQ(check.channels, (std::vector<uint32_t>{5, 9, 11}));
}

TEST_F(RecordingCommands, GetFileSizeDescribesTheNamedFile) {
  writeFile(fixture.mapped("other.ts"), std::string(376, 'x'));
  ASSERT_EQ(fixture.reply("START a|5|0|/tv/first.ts|q"), "OK");
  ASSERT_TRUE(fixture.waitForBytes(100 * 188));
  // Unswitched: the count of the recording, read without the file system.
  const int64_t first = std::stoll(fixture.reply("GET_FILE_SIZE /tv/first.ts"));
  EXPECT_GE(first, 100 * 188);
  // The file is asked first and the total second; the stream may grow in between, which can only
  // raise the total.
  EXPECT_LE(first, std::stoll(fixture.reply("GET_SIZE")));
  EXPECT_EQ(fixture.reply("GET_FILE_SIZE /tv/other.ts"), "376");
  EXPECT_EQ(fixture.reply("GET_FILE_SIZE /tv/none.ts"),
            "Error 'File '" + fixture.mapped("none.ts") + "' does not exist'");

  // Switched: the new file's own bytes, while GET_SIZE keeps the running total.
  ASSERT_EQ(fixture.reply("BUFFER_SWITCH 5|99999|" + fixture.mapped("second.ts")), "OK");
  // The switch has been answered, so first.ts has its final length and can be measured on disk.
  const int64_t firstFinal = static_cast<int64_t>(readFile(fixture.mapped("first.ts")).size());
  // The wait counts the bytes of both files, so going 18800 past the first file's length means
  // that the second has received data.
  ASSERT_TRUE(fixture.waitForBytes(firstFinal + 100 * 188));
  const int64_t second = std::stoll(fixture.reply("GET_FILE_SIZE " + fixture.mapped("second.ts")));
  const int64_t total = std::stoll(fixture.reply("GET_SIZE"));
  EXPECT_GT(second, 0);
  EXPECT_LE(second + firstFinal, total);
  // The old file is now answered from the disk.
  EXPECT_EQ(fixture.reply("GET_FILE_SIZE /tv/first.ts"), std::to_string(firstFinal));
  ASSERT_EQ(fixture.reply("STOP"), "OK");
  // The count reported during the recording may be behind the finished file but not ahead of it.
  EXPECT_LE(second, static_cast<int64_t>(readFile(fixture.mapped("second.ts")).size()));
}

TEST_F(RecordingCommands, GetFileSizeOfTheFileBeingWrittenFailsOnceItIsDeleted) {
  ASSERT_EQ(fixture.reply("START a|5|0|/tv/doomed.ts|q"), "OK");
  ASSERT_TRUE(fixture.waitForBytes(100 * 188));
  EXPECT_GT(std::stoll(fixture.reply("GET_FILE_SIZE /tv/doomed.ts")), 0);
  // Only the name goes. The recording carries on, which is why GET_SIZE still answers below while
  // GET_FILE_SIZE refuses.
  ASSERT_TRUE(std::filesystem::remove(fixture.mapped("doomed.ts")));
  // At once, not only when the recording's own check has noticed.
  EXPECT_EQ(
      fixture.reply("GET_FILE_SIZE /tv/doomed.ts"),
      "Error 'File '" + fixture.mapped("doomed.ts") + "' was deleted while it was being recorded'");
  EXPECT_EQ(fixture.reply("GET_SIZE").rfind("Error", 0), std::string::npos);
  // A switch to a new file of the same name makes it a file of the recording again.
  ASSERT_EQ(fixture.reply("SWITCH |/tv/doomed.ts"), "OK");
  EXPECT_EQ(fixture.reply("GET_FILE_SIZE /tv/doomed.ts").rfind("Error", 0), std::string::npos);
}

// A ring larger than the disk can hold is refused before anything is opened or ended.
TEST_F(RecordingCommands, RingLargerThanTheFreeSpaceIsRefused) {
  ASSERT_EQ(fixture.reply("START a|5|0|/tv/running.ts|q"), "OK");
  recording::Recording* running = fixture.recording();
  // The number still fits in 64 signed bits, so it passes the test for a positive size and is
  // refused for lack of room.
  const std::string reply = fixture.reply("BUFFER a|5|9000000000000000000|/tv/huge.ts|q");
  // The free space varies from machine to machine, so only the text before and after that figure
  // is compared.
  const std::string expected = "Error 'circularBufferSize 9000000000000000000 is larger than the ";
  EXPECT_EQ(reply.substr(0, expected.size()), expected) << reply;
  EXPECT_NE(reply.find(" bytes free for '" + fixture.mapped("huge.ts") + "''"), std::string::npos)
      << reply;
  EXPECT_FALSE(std::filesystem::exists(fixture.mapped("huge.ts")));
  EXPECT_EQ(fixture.recording(), running) << "the running recording goes on";
  EXPECT_TRUE(running->streaming());
}

// With recording directories, a name outside is refused before the running recording is ended
// or the box is touched; inside, START works as before.
TEST(CommandTableFileAccess, RefusedStartLeavesTheRunningRecordingAlone) {
  DaemonFixture fixture;
  const std::string inside = fixture.mapped("inside");
  std::filesystem::create_directories(inside);
  const recording::FileAccess access({inside});
  // The table asks the recorder for its FileAccess at each use, so this takes effect for the
  // commands that follow; until now any name was allowed.
  fixture.recorder().setFileAccess(&access);
  ASSERT_EQ(fixture.reply("START a|5|0|/tv/inside/a.ts|q"), "OK");
  recording::Recording* running = fixture.recording();
  // The refusals come by different ways: START is checked before the recorder is called, SWITCH on
  // a recording without a ring is refused inside switchTo(), and GET_FILE_SIZE when the size is
  // asked. No prefix matches relative.ts, so it arrives unchanged.
  const Exchange refused[] = {
      {"START a|6|0|/tv/b.ts|q",
       "Error 'File '" + fixture.mapped("b.ts") + "' is outside the recording directories'"},
      {"START a|6|0|relative.ts|q",
       "Error 'File 'relative.ts' is outside the recording directories (the name is relative)'"},
      {"SWITCH 6|/tv/b.ts",
       "Error 'File '" + fixture.mapped("b.ts") + "' is outside the recording directories'"},
      {"GET_FILE_SIZE /tv/b.ts",
       "Error 'File '" + fixture.mapped("b.ts") + "' is outside the recording directories'"},
  };
  // The file exists, so the refusal cannot be a missing file in disguise, and its text would show
  // if a refused command had written to it.
  writeFile(fixture.mapped("b.ts"), "outside");
  for (const Exchange& exchange : refused) {
    EXPECT_EQ(fixture.reply(exchange.line), exchange.reply) << exchange.line;
    EXPECT_EQ(fixture.recording(), running) << exchange.line;
    EXPECT_EQ(running->fileName(), fixture.mapped("inside/a.ts")) << exchange.line;
  }
  EXPECT_EQ(readFile(fixture.mapped("b.ts")), "outside");
  EXPECT_FALSE(std::filesystem::exists("relative.ts"));
  // The refused START and SWITCH lines ask for channel 6, so a retune would show here.
  EXPECT_EQ(running->channel(), "5") << "the box was not retuned";
  ASSERT_EQ(fixture.reply("SWITCH |/tv/inside/c.ts"), "OK");
  // A switch keeps the same recording object, so the pointer taken after START is still good.
  EXPECT_EQ(running->fileName(), fixture.mapped("inside/c.ts"));
}

TEST_F(RecordingCommands, StopEndsTheRecordingAndLeavesNone) {
  // An empty channel field is accepted.
  ASSERT_EQ(fixture.reply("START a||0|/tv/plain.ts|q"), "OK");
  EXPECT_EQ(fixture.reply("NOOP"), "OK");
  EXPECT_EQ(fixture.reply("STOP"), "OK");
  // STOP and GET_SIZE fail with an error when nothing is recorded, while SWITCH gives its
  // differently spelt plain reply.
  EXPECT_EQ(fixture.reply("STOP"), "Error 'Not Recording'");
  EXPECT_EQ(fixture.reply("GET_SIZE"), "Error 'Not Recording'");
  EXPECT_EQ(fixture.reply("SWITCH 5|" + fixture.mapped("x.ts")), "Not recording");
}

}  // namespace
