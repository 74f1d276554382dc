#include <gtest/gtest.h>

#include <map>
#include <string>

#include "device/orvane_firewire_network_encoder.h"

namespace {

using Map = std::map<std::string, std::string>;

struct ParseCase {
  const char* title;
  std::string value;
  std::string failure;  // empty when accepted
  Map entries;          // what the map holds afterwards
};

class PrefixMapValue : public testing::TestWithParam<ParseCase> {};

TEST_P(PrefixMapValue, AddsEntriesUpToTheFirstFault) {
  const ParseCase& c = GetParam();
  OrvaneFirewireNetworkEncoder encoder;
  std::string failure;
  try {
    encoder.setOption("directoryprefixmap", c.value);
  } catch (const StringException& e) {
    failure = e.what();
  }
  EXPECT_EQ(failure, c.failure);
  EXPECT_EQ(encoder.directoryPrefixMap, c.entries);
}

INSTANTIATE_TEST_SUITE_P(
    DirectoryPrefixMap, PrefixMapValue,
    testing::Values(
        ParseCase{"Empty", "", "", {}},
        ParseCase{"One", "D:\\Video|/srv/video", "", {{"D:\\Video", "/srv/video"}}},
        ParseCase{"TwoWithTrailingComma", "a|1,b|2,", "", {{"a", "1"}, {"b", "2"}}},
        ParseCase{"NothingTrimmed", " a | 1 , b|2", "", {{" a ", " 1 "}, {" b", "2"}}},
        ParseCase{"EmptyPrefixAndReplacement", "|x,y|", "", {{"", "x"}, {"y", ""}}},
        ParseCase{"SamePrefixTwiceLaterWins", "a|1,a|2", "", {{"a", "2"}}},
        ParseCase{"NoBar", "abc", "abc is malformed, expected '|'!", {}},
        ParseCase{"LeadingComma", ",a|1", ",a|1 is malformed, expected '|'!", {}},
        ParseCase{"TwoCommas", "a|1,,b|2", "a|1,,b|2 is malformed, expected '|'!", {{"a", "1"}}},
        ParseCase{"TwoBars", "a|1|2", "a|1|2 is malformed, expected ','!", {}},
        ParseCase{"FaultInSecondEntryKeepsFirst",
                  "a|1,b",
                  "a|1,b is malformed, expected '|'!",
                  {{"a", "1"}}},
        ParseCase{"SecondEntryTwoBars",
                  "a|1,b|2|3",
                  "a|1,b|2|3 is malformed, expected ','!",
                  {{"a", "1"}}}),
    [](const testing::TestParamInfo<ParseCase>& info) { return info.param.title; });

TEST(DirectoryPrefixMap, SettingsAccumulateAndLaterReplacementWins) {
  OrvaneFirewireNetworkEncoder encoder;
  encoder.setOption("directoryprefixmap", "a|1,b|2");
  encoder.setOption("directoryprefixmap", "b|3");
  EXPECT_EQ(encoder.directoryPrefixMap, (Map{{"a", "1"}, {"b", "3"}}));
}

// Bytes compare as unsigned: a prefix beginning with a byte above 0x7f sorts after 'z'.
TEST(DirectoryPrefixMap, PrefixesSortBytewiseUnsigned) {
  OrvaneFirewireNetworkEncoder encoder;
  encoder.setOption("directoryprefixmap", "\xC3\xA9|high,z|low,|empty,zz|longer");
  std::vector<std::string> order;
  for (const auto& entry : encoder.directoryPrefixMap) order.push_back(entry.first);
  EXPECT_EQ(order, (std::vector<std::string>{"", "z", "zz", "\xC3\xA9"}));
}

struct MapCase {
  const char* title;
  std::string prefixMap;
  std::string name;
  std::string mapped;
};

class MapFileName : public testing::TestWithParam<MapCase> {};

TEST_P(MapFileName, RewritesThePrefixThenTheSeparatorsAndLogs) {
  const MapCase& c = GetParam();
  OrvaneFirewireNetworkEncoder encoder;
  encoder.setOption("directoryprefixmap", c.prefixMap);
  testing::internal::CaptureStdout();
  const std::string result = encoder.mapFileName(c.name);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, c.mapped);
  EXPECT_EQ(log, "Mapped file name '" + c.name + "' to '" + c.mapped + "'\n");
}

INSTANTIATE_TEST_SUITE_P(
    DirectoryPrefixMap, MapFileName,
    testing::Values(
        MapCase{"WorkedExample", "D:\\Video|/Volumes/Video", "D:\\Video\\news.ts",
                "/Volumes/Video/news.ts"},
        MapCase{"NoMatchStillConvertsBackslashes", "D:\\Video|/Volumes/Video", "E:\\x.ts",
                "E:/x.ts"},
        MapCase{"NoMatchNoBackslashUnchanged", "a|b", "/plain/name.ts", "/plain/name.ts"},
        MapCase{"EmptyMap", "", "C:\\a\\b", "C:/a/b"},
        MapCase{"ShortestPrefixWins", "a|X,ab|Y", "abc", "Xbc"},
        MapCase{"EmptyPrefixHidesTheOthers", "|/root/,D:\\|/d/", "D:\\f.ts", "/root/D:/f.ts"},
        MapCase{"EmptyReplacementRemovesPrefix", "/srv/media/|", "/srv/media/show.ts", "show.ts"},
        MapCase{"BackslashesInReplacementConverted", "X:|\\\\server\\share", "X:\\f",
                "//server/share/f"},
        MapCase{"SlashPrefixDoesNotMatchBackslashName", "D:/Video|/v", "D:\\Video\\a.ts",
                "D:/Video/a.ts"},
        MapCase{"CaseMatters", "d:\\video|/v", "D:\\Video\\a.ts", "D:/Video/a.ts"},
        MapCase{"NameShorterThanPrefix", "abcdef|X", "abc", "abc"},
        MapCase{"WholeNameIsPrefix", "abc|X", "abc", "X"}),
    [](const testing::TestParamInfo<MapCase>& info) { return info.param.title; });

}  // namespace
