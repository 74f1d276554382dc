/*
 * Checks the line reader and the box lookup directly, with no daemon or socket. Accepted lines and
 * lookups are tables of input and expected result, and refused lines are a plain list that must
 * throw. The loops use EXPECT rather than ASSERT, so one bad row does not hide the rest, and each
 * failure prints the input that caused it.
 */
#include "server/version3_command.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using server::readVersion3;

struct Case {
  std::string line;
  std::string source;
  std::optional<uint32_t> uploadId;
  std::string channel;
  std::string fileName;
  // Stays -1 for forms without a ring, START included: its number field, 0 in the rows below, goes
  // into boxLine only.
  int64_t ringSize;
  std::string boxLine;
};

TEST(Version3Command, EachFormIsReadIntoItsBoxAndTheVersion2Line) {
  const std::string src = "Box A Digital TV Tuner";
  const Case cases[] = {
      {"START " + src + "|77|5|0|D:\\TV\\My Show.ts|Great Quality", src, 77u, "5",
       "D:\\TV\\My Show.ts", -1, "START " + src + "|5|0|D:\\TV\\My Show.ts|Great Quality"},
      {"START " + src + "|5|0|/tv/a.ts|Great", src, std::nullopt, "5", "/tv/a.ts", -1,
       "START " + src + "|5|0|/tv/a.ts|Great"},
      {"BUFFER " + src + "|4294967295|9|1880000|/tv/r.ts|Q", src, 4294967295u, "9", "/tv/r.ts",
       1880000, "BUFFER " + src + "|9|1880000|/tv/r.ts|Q"},
      {"BUFFER " + src + "|9|1880000|/tv/r.ts|Q", src, std::nullopt, "9", "/tv/r.ts", 1880000,
       "BUFFER " + src + "|9|1880000|/tv/r.ts|Q"},
      // A channel looks like an ID: only the count of fields tells them apart.
      {"SWITCH " + src + "|12|7|/tv/b c.ts", src, 12u, "7", "/tv/b c.ts", -1,
       "SWITCH 7|/tv/b c.ts"},
      {"SWITCH " + src + "|7|/tv/b.ts", src, std::nullopt, "7", "/tv/b.ts", -1,
       "SWITCH 7|/tv/b.ts"},
      {"BUFFER_SWITCH " + src + "|3|7|1880000|/tv/s.ts", src, 3u, "7", "/tv/s.ts", 1880000,
       "BUFFER_SWITCH 7|1880000|/tv/s.ts"},
      {"BUFFER_SWITCH " + src + "|7|1880000|/tv/s.ts", src, std::nullopt, "7", "/tv/s.ts", 1880000,
       "BUFFER_SWITCH 7|1880000|/tv/s.ts"},
      {"STOP " + src, src, std::nullopt, "", "", -1, "STOP"},
      {"TUNE " + src + "|44", src, std::nullopt, "44", "", -1, "TUNE 44"},
      {"AUTOTUNE " + src + "|44", src, std::nullopt, "44", "", -1, "TUNE 44"},
      {"AUTOSCAN " + src + "|44", src, std::nullopt, "44", "", -1, "TUNE 44"},
  };
  for (const Case& expected : cases) {
    const server::Version3Command read = readVersion3(expected.line);
    EXPECT_EQ(read.source, expected.source) << expected.line;
    EXPECT_EQ(read.uploadId, expected.uploadId) << expected.line;
    EXPECT_EQ(read.channel, expected.channel) << expected.line;
    EXPECT_EQ(read.fileName, expected.fileName) << expected.line;
    EXPECT_EQ(read.ringSize, expected.ringSize) << expected.line;
    EXPECT_EQ(read.boxLine, expected.boxLine) << expected.line;
  }
}

// The lines fail for different reasons: a wrong field count (START with four or seven), an ID that
// is zero, signed, not a number or one past 4294967295, or an empty source. The last line has
// START's five fields, so only its missing source can refuse it.
TEST(Version3Command, LinesThatAreNoFormAreRefused) {
  for (const std::string line :
       {"START Box|5|0|/tv/a.ts", "START Box|1|2|5|0|/tv/a.ts|Q", "SWITCH Box|7",
        "SWITCH Box|0|7|/tv/a.ts", "SWITCH Box|4294967296|7|/tv/a.ts", "SWITCH Box|-3|7|/tv/a",
        "SWITCH Box|x|7|/tv/a.ts", "STOP Box|5", "STOP", "TUNE Box", "TUNE Box|5|6",
        "BUFFER_SWITCH Box|1|2|3|4|5", "START |5|0|/tv/a.ts|Q"})
    EXPECT_THROW(readVersion3(line), std::exception) << line;
}

TEST(Version3Command, TheLongestNameEqualToTheSourceOrFollowedByASpaceWins) {
  // The first three names each begin the next, so "Box 2 Upstairs Tuner numérique" matches all of
  // them and the longest, index 2, must win. "Boxes Tuner" fails because an e follows "Box", and
  // "den Tuner" because case counts.
  const std::vector<std::string> names = {"Box", "Box 2", "Box 2 Upstairs", "Den"};
  struct {
    std::string source;
    // Index 0 is a real match, distinct from nullopt, which means that no box fits.
    std::optional<size_t> box;
  } cases[] = {
      {"Box", 0},
      {"Box Digital TV Tuner", 0},
      {"Box 2 Digital TV Tuner", 1},
      {"Box 2 Upstairs Tuner numérique", 2},
      {"Box 2Upstairs", 0},  // "Box 2" is not followed by a space there
      {"Boxes Tuner", std::nullopt},
      {"Den", 3},
      {"den Tuner", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& expected : cases)
    EXPECT_EQ(server::boxForSource(names, expected.source), expected.box) << expected.source;
}

}  // namespace
