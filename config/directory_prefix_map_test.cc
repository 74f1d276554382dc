// The directory prefix map: its value syntax, its order, and how names are mapped.
#include "config/directory_prefix_map.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "config/config_error.h"

namespace {

using config::DirectoryPrefixMap;
using Map = std::map<std::string, std::string>;

// Checks in two tables how a directoryprefixmap value becomes entries and how those entries
// rewrite a file name. Parse cases compare the entries after a throw as well, because add stores
// each entry as soon as it is complete. Mapping cases build their map through add too, so they
// depend on the syntax the first table covers. Separate tests cover repeated calls to add and the
// order of the prefixes, which decides the match that wins.
struct ParseCase {
  const char* title;
  std::string value;
  std::string failure;  // empty when accepted
  Map entries;          // what the map holds afterwards
};

class PrefixMapValue : public testing::TestWithParam<ParseCase> {};

TEST_P(PrefixMapValue, AddsEntriesUpToTheFirstFault) {
  const ParseCase& c = GetParam();
  DirectoryPrefixMap map;
  std::string failure;
  try {
    map.add(c.value);
  } catch (const config::ConfigError& e) {
    failure = e.what();
  }
  EXPECT_EQ(failure, c.failure);
  EXPECT_EQ(map.entries(), c.entries);
  EXPECT_EQ(map.empty(), c.entries.empty());
}

// After each entry the scan resumes behind its comma. A trailing comma thus puts it at the end of
// the text and is accepted, whereas "a|1,,b|2" resumes on the second comma, where a '|' must come
// first, and fails with a already stored. "a|1|2" fails before anything is stored.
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

TEST(DirectoryPrefixMap, ValuesAccumulateAndLaterReplacementWins) {
  DirectoryPrefixMap map;
  map.add("a|1,b|2");
  map.add("b|3");
  EXPECT_EQ(map.entries(), (Map{{"a", "1"}, {"b", "3"}}));
}

// Bytes compare as unsigned: a prefix beginning with a byte above 0x7f sorts after 'z'.
TEST(DirectoryPrefixMap, PrefixesSortBytewiseUnsigned) {
  DirectoryPrefixMap map;
  map.add("\xC3\xA9|high,z|low,|empty,zz|longer");
  std::vector<std::string> order;
  for (const auto& entry : map.entries()) order.push_back(entry.first);
  // std::string compares char values as unsigned even where char is signed, so 0xC3 comes after
  // 'z' (0x7A).
  EXPECT_EQ(order, (std::vector<std::string>{"", "z", "zz", "\xC3\xA9"}));
  // The empty prefix sorts first and matches any name, so the replacement "high" is never reached.
  EXPECT_EQ(map.map("\xC3\xA9t\xC3\xA9"), "empty\xC3\xA9t\xC3\xA9");
}

struct MapCase {
  const char* title;
  std::string prefixMap;
  std::string name;
  std::string mapped;
};

class MapFileName : public testing::TestWithParam<MapCase> {};

// The caller logs the mapping; mapping itself writes nothing.
TEST_P(MapFileName, RewritesThePrefixThenTheSeparatorsSilently) {
  const MapCase& c = GetParam();
  DirectoryPrefixMap map;
  map.add(c.prefixMap);
  // Capturing starts after add, so only output from map itself would show up.
  testing::internal::CaptureStdout();
  const std::string result = map.map(c.name);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, c.mapped);
  EXPECT_EQ(log, "");
}

// Prefixes are compared with the name as given and slashes are turned afterwards: "D:/Video" does
// not match "D:\Video\a.ts", although the result looks as if it should have. Backslashes in a
// replacement are turned too. For "abc" the prefix "a" comes before "ab", giving "X" + "bc".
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
