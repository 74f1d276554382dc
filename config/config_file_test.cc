// Configuration files: line syntax, nesting, cycles and depth, and their messages.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "config/settings.h"
#include "config/settings_test_support.h"
#include "tests/support/process.h"

namespace {

using config::Action;
using config::Settings;
using config::SettingsReader;
using config::testing::ActionLog;
using config::testing::failureOf;
using testing_support::TempDir;
using testing_support::writeFile;

// Drives SettingsReader over files written to a temporary directory and compares the failure text
// and the settings left behind. A test builds a Reading, reads a file through failureOf or apply,
// then looks at the settings and, where actions matter, at the log. An accepted file yields an
// empty failure text, so one comparison covers both outcomes. Several tests read twice with one
// Reading, because the list of open files lives in the reader and must be empty again after a
// success as well as after a throw.
const char kPortMessage[] = "Port must be from 1-65535";

// A reader of its own settings, with the actions it hands over kept.
struct Reading {
  Settings settings;
  ActionLog log;
  // Must stay last: members are built in declaration order, and the reader keeps a reference to
  // settings and takes the log's sink, so both have to exist first.
  SettingsReader reader{settings, log.sink()};

  // The qualified call is needed because this member hides the free function of the same name.
  std::string failureOf(const std::string& fileName) {
    return config::testing::failureOf([&] { reader.readConfigFile(fileName); });
  }
};

// A row that leaves a setting alone expects its default: port 6969, device "0", empty method. The
// settings are compared after a failure too, since the lines before the fault stay applied.
struct FileCase {
  const char* title;
  std::string contents;
  std::string failure;  // empty when the file is accepted
  int32_t port;
  std::string device;
  std::string method;
};

class ConfigFileLines : public testing::TestWithParam<FileCase> {};

TEST_P(ConfigFileLines, AppliesEachLineInOrder) {
  const FileCase& c = GetParam();
  TempDir dir;
  writeFile(dir.file("settings.conf"), c.contents);
  Reading r;
  EXPECT_EQ(r.failureOf(dir.file("settings.conf")), c.failure);
  EXPECT_EQ(r.settings.portNumber, c.port);
  EXPECT_EQ(r.settings.deviceSelector, c.device);
  EXPECT_EQ(r.settings.channelChangeMethod, c.method);
  // Names such as list, help and record are options of the command line only; met in a file they
  // must neither fail nor reach the sink.
  EXPECT_TRUE(r.log.handed.empty());
}

// Several rows turn on trimR dropping only spaces while the search for a name also skips tabs.
// Three spaces trim to an empty line, but a lone tab survives, has no name and is malformed. '#'
// opens a comment only in the first column: "  # a note" fails for want of '=', while "
// #device=X" sets the unknown name "#device" and is ignored. "device\t" keeps its tab and is
// unknown as well. In EmptyPort the empty text reads as 0, which is stored before the range check
// throws, hence port 0.
INSTANTIATE_TEST_SUITE_P(
    Settings, ConfigFileLines,
    testing::Values(
        FileCase{"Empty", "", "", 6969, "0", ""},
        FileCase{"BlankAndComments", "\n   \n# portnumber = 1\n#\n\n", "", 6969, "0", ""},
        FileCase{"Plain", "portnumber=1234\ndevice=Box\n", "", 1234, "Box", ""},
        FileCase{"SpacesAround", "   portnumber   =   1234   \n", "", 1234, "0", ""},
        FileCase{"TabsAroundValue", "\tdevice =\t Box\n", "", 6969, "Box", ""},
        FileCase{"LastLineWithoutLineFeed", "device=A\ndevice=B", "", 6969, "B", ""},
        FileCase{"LaterValueWins", "portnumber=1\nportnumber=2\n", "", 2, "0", ""},
        FileCase{"TabOnlyLine", "device=A\n\t\ndevice=B\n", "malformed line \t", 6969, "A", ""},
        FileCase{"HashAfterSpaces", "  # a note\n", "malformed line   # a note", 6969, "0", ""},
        FileCase{"HashAfterSpacesWithEquals", "  #device=X\n", "", 6969, "0", ""},
        FileCase{"TabBeforeEquals", "device\t= X\n", "", 6969, "0", ""},
        FileCase{"InnerSpaceInName", "dev ice = X\n", "", 6969, "0", ""},
        FileCase{"NoEquals", "device Box\n", "malformed line device Box", 6969, "0", ""},
        FileCase{"EmptyName", "  = Box\n", "malformed line   = Box", 6969, "0", ""},
        FileCase{"SpacesOnlyName", "   \t  =Box\n", "malformed line    \t  =Box", 6969, "0", ""},
        FileCase{"EmptyDevice", "device =\n", "", 6969, "", ""},
        FileCase{"EmptyPort", "portnumber =\n", kPortMessage, 0, "0", ""},
        FileCase{"SecondEqualsInValue", "channelchangemethod = a=b c\n", "", 6969, "0", "a=b c"},
        FileCase{"CarriageReturnStays", "device = Box\r\n", "", 6969, "Box\r", ""},
        FileCase{"CarriageReturnInName", "device\r= Box\n", "", 6969, "0", ""},
        FileCase{"ActionNamesAreIgnored", "list = 1\nhelp =\nrecord = 5 10 x\ndevice=B\n", "", 6969,
                 "B", ""},
        FileCase{"FailureStopsTheFile", "device=A\nportnumber=0\ndevice=B\n", kPortMessage, 0, "A",
                 ""}),
    [](const testing::TestParamInfo<FileCase>& info) { return info.param.title; });

// The message repeats the name as given; the canonical path is worked out only once the file is
// open.
TEST(ConfigFile, MissingFileIsNamedInTheMessage) {
  Reading r;
  EXPECT_EQ(r.failureOf("/nonexistent/orvane.conf"),
            "could not open configuration file /nonexistent/orvane.conf");
}

// The inner file is read whole at its line: device goes from Outer to Inner and stays, while the
// method goes from inner to outer. Entering through apply covers the route an option takes.
TEST(ConfigFile, NestedFileAppliesBeforeTheNextLine) {
  TempDir dir;
  writeFile(dir.file("inner.conf"), "device=Inner\nchannelchangemethod=inner\nportnumber=2000\n");
  writeFile(dir.file("outer.conf"), "device=Outer\nconfigfile = " + dir.file("inner.conf") +
                                        "\nchannelchangemethod=outer\n");
  Reading r;
  r.reader.apply("configfile", dir.file("outer.conf"));
  EXPECT_EQ(r.settings.deviceSelector, "Inner");
  EXPECT_EQ(r.settings.channelChangeMethod, "outer");
  EXPECT_EQ(r.settings.portNumber, 2000);
}

// A simulated box named in a file is handed over at its line, with the lines before applied and
// the lines after not yet.
TEST(ConfigFile, SimulatedDeviceIsHandedOverAtItsLine) {
  TempDir dir;
  writeFile(dir.file("boxes.conf"),
            "device=One\nsimulateddevice = name=One\ndevice=Two\nsimulateddevice=name=Two\t\n"
            "device=After\n");
  Reading r;
  EXPECT_EQ(r.failureOf(dir.file("boxes.conf")), "");
  ASSERT_EQ(r.log.handed.size(), 2u);
  EXPECT_EQ(r.log.handed[0].action.kind, Action::Kind::kSimulatedDevice);
  // The line is split at its first '=', so the value keeps the one it contains.
  EXPECT_EQ(r.log.handed[0].action.text, "name=One");
  // All lines write to one Settings, so this holds only because the log kept the settings as they
  // stood at the hand-over.
  EXPECT_EQ(r.log.handed[0].settings.deviceSelector, "One");
  // The tab stays: the end of a line loses spaces only, and blanks are skipped only in front of
  // the value.
  EXPECT_EQ(r.log.handed[1].action.text, "name=Two\t");
  EXPECT_EQ(r.log.handed[1].settings.deviceSelector, "Two");
  EXPECT_EQ(r.settings.deviceSelector, "After");
}

// The exception for 70000 passes through both reads, so neither the rest of the inner file nor the
// outer file's next line is applied, while the inner device set before it remains.
TEST(ConfigFile, FailureInNestedFileEndsTheEnclosingFile) {
  TempDir dir;
  writeFile(dir.file("inner.conf"), "device=Inner\nportnumber=70000\ndevice=NotReached\n");
  writeFile(dir.file("outer.conf"),
            "configfile=" + dir.file("inner.conf") + "\nchannelchangemethod=NotReached\n");
  Reading r;
  EXPECT_EQ(r.failureOf(dir.file("outer.conf")), kPortMessage);
  EXPECT_EQ(r.settings.deviceSelector, "Inner");
  EXPECT_EQ(r.settings.channelChangeMethod, "");
  // The failed reading left no file open behind: the outer file reads again as a fresh one.
  writeFile(dir.file("inner.conf"), "device=Fixed\n");
  EXPECT_EQ(r.failureOf(dir.file("outer.conf")), "");
  EXPECT_EQ(r.settings.channelChangeMethod, "NotReached");
}

// The nested name appears as written in the outer file, with neither a directory nor the enclosing
// file's name added.
TEST(ConfigFile, MissingNestedFileNamesTheNestedValue) {
  TempDir dir;
  writeFile(dir.file("outer.conf"), "configfile = missing.conf\n");
  Reading r;
  EXPECT_EQ(r.failureOf(dir.file("outer.conf")), "could not open configuration file missing.conf");
}

// A relative name is taken from the working directory, not from the naming file's folder.
TEST(ConfigFile, RelativeNamesResolveAgainstTheWorkingDirectory) {
  TempDir dir;
  std::filesystem::create_directories(dir.file("sub"));
  writeFile(dir.file("sub/outer.conf"), "configfile=inner.conf\n");
  // Both candidates exist and set different devices, so the result tells which one was opened.
  writeFile(dir.file("sub/inner.conf"), "device=BesideTheFile\n");
  writeFile(dir.file("inner.conf"), "device=InWorkingDirectory\n");
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  Reading r;
  const std::string failure = r.failureOf("sub/outer.conf");
  // The working directory belongs to the whole process, so it is put back before anything is
  // checked and before another test runs.
  std::filesystem::current_path(previous);
  EXPECT_EQ(failure, "");
  EXPECT_EQ(r.settings.deviceSelector, "InWorkingDirectory");
}

// The first read takes prefix.conf off the open list when it ends, so the second finds only
// outer.conf there. The list tracks files being read now, not files ever read.
TEST(ConfigFile, SameFileTwiceInARowIsNoCycle) {
  TempDir dir;
  writeFile(dir.file("prefix.conf"), "directoryprefixmap=a|b\nportnumber=+1\n");
  writeFile(dir.file("outer.conf"),
            "configfile=" + dir.file("prefix.conf") + "\nconfigfile=" + dir.file("prefix.conf"));
  Reading r;
  EXPECT_EQ(r.failureOf(dir.file("outer.conf")), "");
  EXPECT_EQ(r.settings.portNumber, 1);
}

// Chains in the messages hold resolved paths, and the temporary directory may itself lie behind a
// symbolic link, so expected paths are resolved too. The file must exist already, or canonical
// throws.
std::string canonical(const std::string& path) { return std::filesystem::canonical(path).string(); }

TEST(ConfigFile, FileNamingItselfStopsWithTheChain) {
  TempDir dir;
  // The "./" makes the nested name differ as text from the one first opened; only the canonical
  // form shows that they are the same file.
  writeFile(dir.file("self.conf"), "device=Once\nconfigfile=" + dir.file("./self.conf") + "\n");
  Reading r;
  const std::string self = canonical(dir.file("self.conf"));
  const std::string message =
      "configuration files name one another in a cycle: " + self + " -> " + self;
  EXPECT_EQ(r.failureOf(dir.file("self.conf")), message);
  EXPECT_EQ(r.settings.deviceSelector, "Once");
  // Read again by the same reader: the chain starts afresh, it does not grow.
  EXPECT_EQ(r.failureOf(dir.file("self.conf")), message);
}

TEST(ConfigFile, TwoFilesNamingEachOtherStopWithTheChain) {
  TempDir dir;
  writeFile(dir.file("a.conf"), "configfile=" + dir.file("b.conf") + "\n");
  // Leaves the directory and enters it again by name, a second spelling of a.conf that must still
  // be recognised.
  writeFile(dir.file("b.conf"), "configfile=" + dir.path() + "/../" +
                                    std::filesystem::path(dir.path()).filename().string() +
                                    "/a.conf\n");
  Reading r;
  const std::string a = canonical(dir.file("a.conf")), b = canonical(dir.file("b.conf"));
  EXPECT_EQ(r.failureOf(dir.file("a.conf")),
            "configuration files name one another in a cycle: " + a + " -> " + b + " -> " + a);
  // The chain begins with the file the reading started from, so the same cycle is told from b this
  // time.
  EXPECT_EQ(r.failureOf(dir.file("b.conf")),
            "configuration files name one another in a cycle: " + b + " -> " + a + " -> " + b);
}

// Resolving the path follows the link, so the message shows real.conf twice and link.conf not at
// all.
TEST(ConfigFile, SymbolicLinkToAnOpenFileIsACycle) {
  TempDir dir;
  writeFile(dir.file("real.conf"), "configfile=" + dir.file("link.conf") + "\n");
  std::filesystem::create_symlink(dir.file("real.conf"), dir.file("link.conf"));
  Reading r;
  const std::string real = canonical(dir.file("real.conf"));
  EXPECT_EQ(r.failureOf(dir.file("real.conf")),
            "configuration files name one another in a cycle: " + real + " -> " + real);
}

// A chain of distinct files: 64 deep is read, one more is refused (no setup nests that deep).
void writeChain(const TempDir& dir, int files) {
  // Files are numbered from 0, each naming the next. Only the last sets a device, so "Deepest"
  // proves that the whole chain was read.
  for (int i = 0; i < files; ++i)
    writeFile(dir.file(std::to_string(i) + ".conf"),
              i == files - 1 ? "device=Deepest\n"
                             : "configfile=" + dir.file(std::to_string(i + 1) + ".conf") + "\n");
}

// The depth is tested before a file joins the list: 63.conf, the 64th file, finds 63 open and
// passes.
TEST(ConfigFile, SixtyFourNestedFilesAreRead) {
  TempDir dir;
  writeChain(dir, 64);
  Reading r;
  EXPECT_EQ(r.failureOf(dir.file("0.conf")), "");
  EXPECT_EQ(r.settings.deviceSelector, "Deepest");
  // Read twice by one reader: every file was closed again on the way out.
  r.settings.deviceSelector = "0";
  EXPECT_EQ(r.failureOf(dir.file("0.conf")), "");
  EXPECT_EQ(r.settings.deviceSelector, "Deepest");
}

// With 0.conf to 63.conf open the list holds 64, so 64.conf is refused before its only line is
// applied and the device keeps its default.
TEST(ConfigFile, SixtyFiveNestedFilesAreRefused) {
  TempDir dir;
  writeChain(dir, 65);
  Reading r;
  const std::string failure = r.failureOf(dir.file("0.conf"));
  const std::string expectedEnd =
      canonical(dir.file("63.conf")) + " -> " + canonical(dir.file("64.conf"));
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test.
  EXPECT_EQ(failure.rfind("configuration files nested more than 64 deep: " +
                              canonical(dir.file("0.conf")) + " -> ",
                          0),
            0u)
      << failure;
  EXPECT_EQ(failure.substr(failure.size() - expectedEnd.size()), expectedEnd);
  EXPECT_EQ(r.settings.deviceSelector, "0");
  // The refusal closed every file: a chain of 64 starting one further in reads in full.
  EXPECT_EQ(r.failureOf(dir.file("1.conf")), "");
  EXPECT_EQ(r.settings.deviceSelector, "Deepest");
}

// B is given twice and the later line replaces its entry, while A and C stay: a repeated setting
// adds to the map instead of starting it anew.
TEST(ConfigFile, DirectoryPrefixMapLinesAccumulate) {
  TempDir dir;
  writeFile(dir.file("map.conf"), "directoryprefixmap = A|1,B|2\ndirectoryprefixmap = B|3,C|4,\n");
  Reading r;
  r.reader.apply("configfile", dir.file("map.conf"));
  const std::map<std::string, std::string> expected{{"A", "1"}, {"B", "3"}, {"C", "4"}};
  EXPECT_EQ(r.settings.prefixMap.entries(), expected);
}

}  // namespace

namespace {

// Only a regular file is read: a directory is not an empty file, and a device such as /dev/zero
// is not a file without end.
TEST(ConfigFileKinds, AnythingButARegularFileCannotBeOpened) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("settings.d"));
  // The literals are wrapped so that the elements of the braced list share one type, without which
  // the loop cannot deduce it.
  for (const std::string& name : {dir.file("settings.d"), std::string("/dev/zero"),
                                  std::string("/dev/null"), dir.file("missing.conf")}) {
    Reading r;
    EXPECT_EQ(r.failureOf(name), "could not open configuration file " + name);
  }
}

TEST(ConfigFileKinds, ALineLongerThan64KiBIsRefusedAndShorterOnesAreRead) {
  TempDir dir;
  // "device = " takes 9 bytes, so the line is 9 + 65527 = 65536 bytes, exactly the limit; the line
  // feed is not counted.
  const std::string longest = "device = " + std::string(64 * 1024 - 9, 'x');
  writeFile(dir.file("longest.conf"), longest + "\nportnumber = 7000\n");
  Reading accepted;
  EXPECT_EQ(accepted.failureOf(dir.file("longest.conf")), "");
  EXPECT_EQ(accepted.settings.deviceSelector.size(), 64u * 1024 - 9);
  EXPECT_EQ(accepted.settings.portNumber, 7000);

  // The added y is byte 65537 and is refused as it is read. The port lines around it show that
  // earlier lines were applied and later ones were not.
  writeFile(dir.file("long.conf"), "portnumber = 7000\n" + longest + "y\nportnumber = 7001\n");
  Reading refused;
  EXPECT_EQ(refused.failureOf(dir.file("long.conf")),
            "configuration file " + dir.file("long.conf") + " has a line longer than 65536 bytes");
  EXPECT_EQ(refused.settings.portNumber, 7000);
}

}  // namespace
