#include "platform/loop/log_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using loop::printable;

struct Case {
  std::string text;
  std::string shown;
};

class PrintableTest : public testing::TestWithParam<Case> {};

TEST_P(PrintableTest, EscapesWhatCouldForgeOrControlALogLine) {
  EXPECT_EQ(printable(GetParam().text), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, PrintableTest,
    testing::Values(Case{"NOOP", "NOOP"}, Case{"", ""},
                    Case{"NOOP\r\nCaught exception Failed to set socket address",
                         "NOOP\\r\\nCaught exception Failed to set socket address"},
                    Case{std::string("a\0b", 3), "a\\0b"},
                    // A backslash doubled: "\n" sent as two bytes must not read as a line end.
                    Case{"a\\nb", "a\\\\nb"}, Case{"\t\x1b[2J\x7f", "\\x09\\x1b[2J\\x7f"},
                    Case{"caf\xc3\xa9 \xff", "caf\\xc3\\xa9 \\xff"}, Case{" ~!|/", " ~!|/"}));

TEST(PrintableLimit, ShowsTheLimitAndCountsTheRest) {
  const std::string block = "NOOP\r\n" + std::string(1024 * 1024 - 6, 'Z');
  const std::string shown = printable(block);
  EXPECT_EQ(shown,
            "NOOP\\r\\n" + std::string(1024 - 6, 'Z') + "... (1047552 more bytes not shown)");
}

TEST(PrintableLimit, CountsInputBytesNotEscapedOnes) {
  // Escaping may make the text longer than the limit; what is cut is measured in the peer's bytes.
  EXPECT_EQ(printable("\n\n\nabc", 3), "\\n\\n\\n... (3 more bytes not shown)");
  EXPECT_EQ(printable("abc", 3), "abc");
  EXPECT_EQ(printable("abcd", 0), "... (4 more bytes not shown)");
}

}  // namespace
