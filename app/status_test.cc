// The status page's parts that need no daemon: the escaping of every form, and the history that
// carries counts over recordings and marks a low bit rate or recent losses.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "app/status_history.h"
#include "app/status_render.h"

namespace {

using app::BoxReading;
using app::BoxStatus;
using app::StatusHistory;
using std::chrono::seconds;

// Checks the renderers on hand-made data and StatusHistory on a simulated clock. The history tests
// pass readings from reading() through the fixture's tick(), one per simulated second, and examine
// the BoxStatus that comes back, so their loop counts are seconds and nothing waits. The metrics
// and page tests fill a snapshot themselves and search the rendered text.
TEST(StatusEscaping, EachFormEscapesWhatItMust) {
  struct Case {
    std::string text, json, label, html;
  };
  // The text with a NUL is given its length, 9, since a string made from the bare literal would
  // end at "nul". Malformed input is replaced byte by byte, so the three-byte surrogate gives
  // three U+FFFD. 0x7F is valid UTF-8 but a control byte: JSON escapes it, the label keeps it and
  // HTML drops it.
  const Case cases[] = {
      {"plain", "plain", "plain", "plain"},
      {"a\"b\\c", "a\\\"b\\\\c", "a\\\"b\\\\c", "a&quot;b\\c"},
      {"line\nfeed\ttab\r", "line\\nfeed\\ttab\\r", "line\\nfeed\ttab\r", "line\nfeed\ttab"},
      {std::string("nul\0bell\a", 9), "nul\\u0000bell\\u0007", std::string("nul\0bell\a", 9),
       "nulbell"},
      {"<b>&'", "<b>&'", "<b>&'", "&lt;b&gt;&amp;&#39;"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC",
       "caf\xC3\xA9 \xE2\x82\xAC"},
      // Not UTF-8: a lone byte, a cut sequence, an overlong form, a surrogate.
      {"\xFF", "\\u00ff", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"x\xC3", "x\\u00c3", "x\xEF\xBF\xBD", "x\xEF\xBF\xBD"},
      {"\xC0\xAF", "\\u00c0\\u00af", "\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\\u00ed\\u00a0\\u0080", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\x7F", "\\u007f", "\x7F", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(app::jsonEscaped(c.text), c.json) << c.text;
    EXPECT_EQ(app::labelEscaped(c.text), c.label) << c.text;
    EXPECT_EQ(app::htmlEscaped(c.text), c.html) << c.text;
  }
}

TEST(StatusEscaping, TimesAreUtcToTheSecond) {
  // 1798152495 is 20811 whole days and 82095 seconds after the epoch, and 82095 seconds are
  // 22:48:15.
  EXPECT_EQ(app::isoTime(app::WallClock::time_point(seconds(1798152495))), "2026-12-24T22:48:15Z");
}

// A box recording at `rate` with `lost` packets lost so far, in recording `id`.
BoxReading reading(const void* id, uint64_t rate, uint64_t packets, uint64_t lost = 0) {
  BoxReading r;
  r.name = "Den";
  r.guid = 7;
  r.state = id ? "recording" : "idle";
  r.recording = id;
  // Bytes follow from the packets at 188 each, so a test can work out the byte total: 300 packets
  // make 56400.
  r.bytesWritten = static_cast<int64_t>(packets * 188);
  r.health.stream.packets = packets;
  r.health.stream.bitsPerSecond = rate;
  r.health.counterGapLost = lost;
  return r;
}

class StatusHistoryTest : public testing::Test {
 protected:
  StatusHistory history;
  app::WallClock::time_point now{seconds(1000000)};
  // Only their addresses matter, as distinct non-null values for BoxReading::recording.
  int first = 0, second = 0;  // two recordings' identities

  // The clock moves before the reading is observed, so the first one is taken at 1000001 seconds.
  // at(0) throws if no status comes back, which fails the test.
  BoxStatus tick(BoxReading r) {
    now += seconds(1);
    return history.observe({std::move(r)}, now).at(0);
  }
};

TEST_F(StatusHistoryTest, CountsCarryOverFromOneRecordingToTheNext) {
  tick(reading(&first, 8000000, 100, 2));
  // A reading holds the recording's running counts, so 100 and then 300 packets must total 300,
  // not 400.
  BoxStatus status = tick(reading(&first, 8000000, 300, 5));
  EXPECT_EQ(status.totals.packets, 300u);
  EXPECT_EQ(status.totals.counterGapLost, 5u);
  status = tick(reading(nullptr, 0, 0));  // ended
  EXPECT_EQ(status.totals.packets, 300u);
  EXPECT_EQ(status.totals.bytes, 300u * 188);
  // The second recording adds to what the first left: 300 + 50 packets and 5 + 1 lost.
  status = tick(reading(&second, 8000000, 50, 1));
  EXPECT_EQ(status.totals.packets, 350u);
  EXPECT_EQ(status.totals.counterGapLost, 6u);
  // A new recording at the old one's address is told by its counts going back.
  status = tick(reading(&second, 8000000, 10));
  // Packets fell from 50 to 10 at an unchanged address, so the 50 are kept and the 10 added: 350 +
  // 10. The lost count adds nothing and stays at 6.
  EXPECT_EQ(status.totals.packets, 360u);
  EXPECT_EQ(status.totals.counterGapLost, 6u);
}

TEST_F(StatusHistoryTest, LossesMarkTheBoxForTenMinutes) {
  EXPECT_FALSE(tick(reading(&first, 8000000, 100)).recentLosses);
  BoxStatus status = tick(reading(&first, 8000000, 200, 3));
  EXPECT_TRUE(status.recentLosses);
  ASSERT_TRUE(status.lastLoss.has_value());
  const auto lossAt = *status.lastLoss;
  // The lost count stays at 3, so no new loss renews the mark. The loop ends kLossSeconds - 2
  // seconds after the loss, still marked; the two ticks after it reach exactly kLossSeconds, where
  // the mark must be gone.
  for (int i = 1; i < StatusHistory::kLossSeconds - 1; ++i)
    status = tick(reading(&first, 8000000, 200 + i, 3));
  EXPECT_TRUE(status.recentLosses);
  status = tick(reading(&first, 8000000, 900, 3));
  status = tick(reading(&first, 8000000, 901, 3));
  EXPECT_FALSE(status.recentLosses);
  // The time of the loss outlives the mark.
  EXPECT_EQ(status.lastLoss, lossAt);
}

TEST_F(StatusHistoryTest, ALowRateIsMarkedOnceItHasLastedAMinute) {
  // These 600 samples hold the median at 9000000 through the slower ones that follow, as they stay
  // the majority. The threshold is therefore 3000000, which 3000001 just clears and 2000000 does
  // not.
  for (int i = 0; i < 600; ++i) EXPECT_FALSE(tick(reading(&first, 9000000, i)).lowBitRate);
  // Just above a third: not low however long.
  for (int i = 0; i < 90; ++i) EXPECT_FALSE(tick(reading(&first, 3000001, 600 + i)).lowBitRate);
  BoxStatus status;
  // One tick short of kLowSeconds the box must still be unmarked; the next tick completes the
  // span.
  for (int i = 0; i < StatusHistory::kLowSeconds - 1; ++i) {
    status = tick(reading(&first, 2000000, 700 + i));
    EXPECT_FALSE(status.lowBitRate) << i;
  }
  status = tick(reading(&first, 2000000, 800));
  EXPECT_TRUE(status.lowBitRate);
  EXPECT_FALSE(tick(reading(&first, 9000000, 801)).lowBitRate);  // back up: at once
  // Idle is not low.
  for (int i = 0; i < 70; ++i) EXPECT_FALSE(tick(reading(nullptr, 0, 0)).lowBitRate);
}

TEST_F(StatusHistoryTest, TheGraphHasTheLastTenMinutesAndTheMinuteItsMean) {
  BoxStatus status;
  for (uint32_t i = 0; i < 700; ++i) status = tick(reading(&first, 1000 + i, i));
  ASSERT_EQ(status.samples.size(), app::kGraphSamples);
  // The rates run from 1000 to 1699 over 700 ticks; the oldest 100 have dropped out, leaving 600
  // that start at 1100.
  EXPECT_EQ(status.samples.front(), 1100u);
  EXPECT_EQ(status.samples.back(), 1699u);
  EXPECT_EQ(status.bitRate, 1699u);
  // The last 60 rates are 1640 to 1699, whose mean of 1669.5 is cut to 1669 by integer division.
  EXPECT_EQ(status.bitRateMinute, (1640u + 1699u) / 2);
}

TEST(StatusMetrics, EveryFamilyOnceWithEscapedBoxLabels) {
  app::StatusSnapshot snapshot;
  snapshot.version = "2.1.0";
  snapshot.commandCounts = {{"NOOP", 3}, {"other", 1}};
  BoxStatus box;
  box.reading = reading(nullptr, 0, 0);
  box.reading.name = "Den \"1\"\\";
  snapshot.boxes.push_back(box);
  const std::string text = app::renderMetrics(snapshot);
  EXPECT_NE(text.find("orvane_commands_total{verb=\"NOOP\"} 3\n"), std::string::npos) << text;
  EXPECT_NE(text.find("orvane_box_packets_lost_total{box=\"Den \\\"1\\\"\\\\\",cause="
                      "\"counter_gap\"} 0\n"),
            std::string::npos)
      << text;
  // The brace limits the search to samples, so a TYPE line for the family would not match. None of
  // the box's optional times is set, so no sample may appear.
  EXPECT_EQ(text.find("orvane_box_last_error_timestamp_seconds{"), std::string::npos);
  // One TYPE line per family, and every counter named _total.
  for (size_t at = text.find("# TYPE "); at != std::string::npos;
       at = text.find("# TYPE ", at + 1)) {
    const std::string line = text.substr(at, text.find('\n', at) - at);
    const std::string name = line.substr(7, line.find(' ', 7) - 7);
    // The first and last match coincide only if the family is declared once. The space after the
    // name keeps it from matching a longer name that begins the same way.
    EXPECT_EQ(text.find("# TYPE " + name + " "), text.rfind("# TYPE " + name + " ")) << name;
    if (line.ends_with(" counter")) {
      EXPECT_TRUE(name.ends_with("_total")) << name;
    }
  }
}

TEST(StatusPageMarks, ALowRateOrLossesMarkTheCardAndOnlyThatOne) {
  app::StatusSnapshot snapshot;
  // One box for each pair, in this order, so cards[0] is unmarked, cards[1] low and cards[2] has
  // losses.
  const std::pair<bool, bool> marks[] = {{false, false}, {true, false}, {false, true}};
  for (const auto& [low, losses] : marks) {
    BoxStatus box;
    box.reading = reading(nullptr, 0, 0);
    box.reading.name = "<Box>";
    box.lowBitRate = low;
    box.recentLosses = losses;
    snapshot.boxes.push_back(box);
  }
  const std::string page = app::renderPage(snapshot, {"a <log> line"});
  std::vector<std::string> cards;
  // Each card is cut out on its own, so a mark found in it cannot come from a neighbour or from
  // elsewhere on the page.
  for (size_t at = page.find("<section"); at != std::string::npos;
       at = page.find("<section", at + 1))
    cards.push_back(page.substr(at, page.find("</section>", at) - at));
  ASSERT_EQ(cards.size(), 3u);
  EXPECT_EQ(cards[0].find("LOW BIT RATE"), std::string::npos);
  EXPECT_EQ(cards[0].find("LOSSES"), std::string::npos);
  EXPECT_EQ(cards[0].find("warn"), std::string::npos);
  EXPECT_NE(cards[1].find("<section class=\"card low warn\">"), std::string::npos) << cards[1];
  // The angle brackets require the words to be an element's whole text, not part of an attribute.
  EXPECT_NE(cards[1].find(">LOW BIT RATE<"), std::string::npos);
  EXPECT_EQ(cards[1].find("LOSSES"), std::string::npos);
  EXPECT_NE(cards[2].find("<section class=\"card losses warn\">"), std::string::npos) << cards[2];
  EXPECT_NE(cards[2].find(">LOSSES<"), std::string::npos);
  EXPECT_NE(cards[2].find("<h2>&lt;Box&gt;</h2>"), std::string::npos);
  EXPECT_NE(page.find("a &lt;log&gt; line\n"), std::string::npos);
  // The raw name must be absent from the whole page, not just from the headings.
  EXPECT_EQ(page.find("<Box>"), std::string::npos);
}

}  // namespace
