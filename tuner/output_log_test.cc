// What reaches the log of a channel-change program's output: escaped, a few lines of a few
// hundred bytes, and a count of the rest.
#include "tuner/output_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tuner::OutputLog;

struct OutputCase {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* title;
  std::vector<std::string> chunks;  // as the pipe gives them
  // The closing count of dropped bytes comes through the same callback, so it is listed here too.
  std::vector<std::string> lines;   // logged, the prefix "P: " left out
};

class Output : public testing::TestWithParam<OutputCase> {};

TEST_P(Output, ShowsAFewEscapedLinesAndCountsTheRest) {
  std::vector<std::string> logged;
  {
    // A failed ASSERT leaves only this lambda, so the line is not recorded and the comparison at
    // the end fails as well.
    OutputLog log("P: ", [&](const std::string& line) {
      ASSERT_EQ(line.rfind("P: ", 0), 0u) << line;
      logged.push_back(line.substr(3));
    });
    for (const std::string& chunk : GetParam().chunks) log.add(chunk);
    log.finish();
    // In the cases that drop bytes, a second report would add a line and break the comparison.
    log.finish();  // once only
  }
  EXPECT_EQ(logged, GetParam().lines);
}

// 50 bytes more than kMaxLineBytes, hence the count of 50 expected below.
const std::string k250(250, 'a');

// Once five lines are shown, line feeds count as well: "6\n" is 2 bytes and "7 and more\n" is 11,
// giving 13. The line feed that ends a cut line is not counted, so 250 bytes leave exactly 50. The
// escaping case passes its length of 14 because the zero byte would otherwise end the string
// early.
INSTANTIATE_TEST_SUITE_P(
    Tuner, Output,
    testing::Values(OutputCase{"Nothing", {}, {}},
                    OutputCase{"LinesSplitAcrossChunks",
                               {"tun", "ed\nchan", "nel 7", "04\n"},
                               {"tuned", "channel 704"}},
                    OutputCase{"AnUnfinishedLastLineIsShownAtTheEnd", {"one\ntwo"}, {"one", "two"}},
                    OutputCase{"EmptyLinesArePassedOver", {"\n\none\n\n"}, {"one"}},
                    OutputCase{"ControlBytesAndBackslashesAreEscaped",
                               {std::string("a\rb\x1b[2J\\c\t\xff\0z\n", 14)},
                               {"a\\rb\\x1b[2J\\\\c\\x09\\xff\\0z"}},
                    OutputCase{"ALongLineIsCutAndItsRestCounted",
                               {k250 + "\nshort\n"},
                               {std::string(200, 'a'), "short", "50 more bytes of output dropped"}},
                    OutputCase{"ALongLineInPiecesIsCutAlike",
                               {std::string(150, 'a'), std::string(100, 'a') + "\n"},
                               {std::string(200, 'a'), "50 more bytes of output dropped"}},
                    OutputCase{"FiveLinesAtMostThenEverythingIsCounted",
                               {"1\n2\n3\n4\n5\n6\n", "7 and more\n"},
                               {"1", "2", "3", "4", "5", "13 more bytes of output dropped"}},
                    OutputCase{"AnUnfinishedLineBeyondFiveIsCountedNotShown",
                               {"1\n2\n3\n4\n5\nlast"},
                               {"1", "2", "3", "4", "5", "4 more bytes of output dropped"}}),
    [](const testing::TestParamInfo<OutputCase>& info) { return info.param.title; });

}  // namespace
