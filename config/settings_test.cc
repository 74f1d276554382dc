#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "device/orvane_firewire_network_encoder.h"
#include "tests/support/process.h"

namespace {

using testing_support::TempDir;
using testing_support::writeFile;

std::string failureOf(OrvaneFirewireNetworkEncoder& encoder, const std::string& name,
                      const std::string& value) {
  try {
    encoder.setOption(name, value);
  } catch (const StringException& failure) {
    return failure.what();
  }
  return "";
}

struct NumberCase {
  std::string key, value;
  int32_t stored;       // what the field holds afterwards, accepted or not
  std::string failure;  // empty when accepted
};

class NumericSetting : public testing::TestWithParam<NumberCase> {};

TEST_P(NumericSetting, ConvertsWithAtoiStoresThenChecks) {
  const NumberCase& c = GetParam();
  OrvaneFirewireNetworkEncoder encoder;
  EXPECT_EQ(failureOf(encoder, c.key, c.value), c.failure);
  const int32_t* field = c.key == "portnumber"           ? &encoder.portNumber
                         : c.key == "channelchangedelay" ? &encoder.channelChangeDelay
                                                         : &encoder.powerOffDelay;
  EXPECT_EQ(*field, c.stored);
}

const char kPortMessage[] = "Port must be from 1-65535";
const char kDelayMessage[] = "channelchangedelay must not be negative";

INSTANTIATE_TEST_SUITE_P(Settings, NumericSetting,
                         testing::Values(NumberCase{"portnumber", "65535", 65535, ""},
                                         NumberCase{"portnumber", "1", 1, ""},
                                         NumberCase{"portnumber", "65536", 65536, kPortMessage},
                                         NumberCase{"portnumber", "0", 0, kPortMessage},
                                         NumberCase{"portnumber", "-80", -80, kPortMessage},
                                         NumberCase{"portnumber", "http", 0, kPortMessage},
                                         NumberCase{"portnumber", "", 0, kPortMessage},
                                         NumberCase{"portnumber", "8080abc", 8080, ""},
                                         NumberCase{"portnumber", " \t+7000", 7000, ""},
                                         NumberCase{"channelchangedelay", "0", 0, ""},
                                         NumberCase{"channelchangedelay", "2500", 2500, ""},
                                         NumberCase{"channelchangedelay", "-1", -1, kDelayMessage},
                                         NumberCase{"channelchangedelay", "soon", 0, ""},
                                         NumberCase{"poweroffdelay", "-5000", -5000, ""},
                                         NumberCase{"poweroffdelay", "0", 0, ""},
                                         NumberCase{"poweroffdelay", "30000ms", 30000, ""}));

TEST(Settings, DefaultsBeforeAnySetting) {
  OrvaneFirewireNetworkEncoder encoder;
  EXPECT_EQ(encoder.portNumber, 6969);
  EXPECT_EQ(encoder.channelChangeDelay, 10000);
  EXPECT_EQ(encoder.powerOffDelay, 120000);
  EXPECT_EQ(encoder.deviceSelector, "0");
  EXPECT_EQ(encoder.channelChangeMethod, "");
  EXPECT_TRUE(encoder.directoryPrefixMap.empty());
  EXPECT_EQ(encoder.currentRecording, nullptr);
  EXPECT_EQ(encoder.powerOffTimer, nullptr);
  EXPECT_EQ(encoder.powerOffDevice, nullptr);
}

TEST(Settings, TextSettingsAreCopiedAsGiven) {
  OrvaneFirewireNetworkEncoder encoder;
  encoder.setOption("device", " Living Room ");
  encoder.setOption("channelchangemethod", "Scientific-Atlanta");
  EXPECT_EQ(encoder.deviceSelector, " Living Room ");
  EXPECT_EQ(encoder.channelChangeMethod, "Scientific-Atlanta");
  encoder.setOption("device", "");
  EXPECT_EQ(encoder.deviceSelector, "");
}

TEST(Settings, NamesThatAreNoSettingChangeNothing) {
  OrvaneFirewireNetworkEncoder encoder;
  for (const char* name : {"list", "help", "record", "PortNumber", "port", "", "device "})
    EXPECT_EQ(failureOf(encoder, name, "1"), "") << name;
  EXPECT_EQ(encoder.portNumber, 6969);
  EXPECT_EQ(encoder.deviceSelector, "0");
}

TEST(Settings, BadSimulatedDeviceIsRejectedWithTheServicesMessage) {
  OrvaneFirewireNetworkEncoder encoder;
  const CFIndex before = CFArrayGetCount(encoder.deviceController->avcDeviceArray);
  const std::string failure = failureOf(encoder, "simulateddevice", "nonsense-key=1");
  EXPECT_NE(failure, "");
  EXPECT_NE(failure.find("nonsense-key"), std::string::npos) << failure;
  EXPECT_EQ(CFArrayGetCount(encoder.deviceController->avcDeviceArray), before);
}

TEST(Settings, EachSimulatedDeviceAppendsOneBox) {
  OrvaneFirewireNetworkEncoder encoder;
  const CFIndex before = CFArrayGetCount(encoder.deviceController->avcDeviceArray);
  encoder.setOption("simulateddevice", "");
  encoder.setOption("simulateddevice", "name=Second");
  ASSERT_EQ(CFArrayGetCount(encoder.deviceController->avcDeviceArray), before + 2);
  auto* last = static_cast<const AVS::AVCDevice*>(
      CFArrayGetValueAtIndex(encoder.deviceController->avcDeviceArray, before + 1));
  EXPECT_STREQ(last->deviceName, "Second");
}

TEST(TrimR, RemovesOnlyTrailingOccurrences) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc  ", "abc"}, {"   ", ""}, {"", ""}, {"a b", "a b"}, {" a", " a"}, {"a \t", "a \t"}};
  for (const auto& [text, trimmed] : cases) {
    std::string s = text;
    trimR(s, ' ');
    EXPECT_EQ(s, trimmed) << '[' << text << ']';
  }
  std::string dashes = "x--";
  trimR(dashes, '-');
  EXPECT_EQ(dashes, "x");
}

// ---- Configuration files ----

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
  OrvaneFirewireNetworkEncoder encoder;
  EXPECT_EQ(failureOf(encoder, "configfile", dir.file("settings.conf")), c.failure);
  EXPECT_EQ(encoder.portNumber, c.port);
  EXPECT_EQ(encoder.deviceSelector, c.device);
  EXPECT_EQ(encoder.channelChangeMethod, c.method);
  EXPECT_TRUE(encoder.configFilesOpen.empty());
}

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
        FileCase{"FailureStopsTheFile", "device=A\nportnumber=0\ndevice=B\n", kPortMessage, 0, "A",
                 ""}),
    [](const testing::TestParamInfo<FileCase>& info) { return info.param.title; });

TEST(ConfigFile, MissingFileIsNamedInTheMessage) {
  OrvaneFirewireNetworkEncoder encoder;
  EXPECT_EQ(failureOf(encoder, "configfile", "/nonexistent/orvane.conf"),
            "could not open configuration file /nonexistent/orvane.conf");
}

TEST(ConfigFile, NestedFileAppliesBeforeTheNextLine) {
  TempDir dir;
  writeFile(dir.file("inner.conf"), "device=Inner\nchannelchangemethod=inner\nportnumber=2000\n");
  writeFile(dir.file("outer.conf"), "device=Outer\nconfigfile = " + dir.file("inner.conf") +
                                        "\nchannelchangemethod=outer\n");
  OrvaneFirewireNetworkEncoder encoder;
  encoder.setOption("configfile", dir.file("outer.conf"));
  EXPECT_EQ(encoder.deviceSelector, "Inner");
  EXPECT_EQ(encoder.channelChangeMethod, "outer");
  EXPECT_EQ(encoder.portNumber, 2000);
}

TEST(ConfigFile, FailureInNestedFileEndsTheEnclosingFile) {
  TempDir dir;
  writeFile(dir.file("inner.conf"), "device=Inner\nportnumber=70000\ndevice=NotReached\n");
  writeFile(dir.file("outer.conf"),
            "configfile=" + dir.file("inner.conf") + "\nchannelchangemethod=NotReached\n");
  OrvaneFirewireNetworkEncoder encoder;
  EXPECT_EQ(failureOf(encoder, "configfile", dir.file("outer.conf")), kPortMessage);
  EXPECT_EQ(encoder.deviceSelector, "Inner");
  EXPECT_EQ(encoder.channelChangeMethod, "");
  EXPECT_TRUE(encoder.configFilesOpen.empty());
}

TEST(ConfigFile, MissingNestedFileNamesTheNestedValue) {
  TempDir dir;
  writeFile(dir.file("outer.conf"), "configfile = missing.conf\n");
  OrvaneFirewireNetworkEncoder encoder;
  EXPECT_EQ(failureOf(encoder, "configfile", dir.file("outer.conf")),
            "could not open configuration file missing.conf");
}

// A relative name is taken from the working directory, not from the naming file's folder.
TEST(ConfigFile, RelativeNamesResolveAgainstTheWorkingDirectory) {
  TempDir dir;
  std::filesystem::create_directories(dir.file("sub"));
  writeFile(dir.file("sub/outer.conf"), "configfile=inner.conf\n");
  writeFile(dir.file("sub/inner.conf"), "device=BesideTheFile\n");
  writeFile(dir.file("inner.conf"), "device=InWorkingDirectory\n");
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  OrvaneFirewireNetworkEncoder encoder;
  const std::string failure = failureOf(encoder, "configfile", "sub/outer.conf");
  std::filesystem::current_path(previous);
  EXPECT_EQ(failure, "");
  EXPECT_EQ(encoder.deviceSelector, "InWorkingDirectory");
}

TEST(ConfigFile, SameFileTwiceInARowIsNoCycle) {
  TempDir dir;
  writeFile(dir.file("prefix.conf"), "directoryprefixmap=a|b\nportnumber=+1\n");
  writeFile(dir.file("outer.conf"),
            "configfile=" + dir.file("prefix.conf") + "\nconfigfile=" + dir.file("prefix.conf"));
  OrvaneFirewireNetworkEncoder encoder;
  EXPECT_EQ(failureOf(encoder, "configfile", dir.file("outer.conf")), "");
  EXPECT_EQ(encoder.portNumber, 1);
}

std::string canonical(const std::string& path) { return std::filesystem::canonical(path).string(); }

TEST(ConfigFile, FileNamingItselfStopsWithTheChain) {
  TempDir dir;
  writeFile(dir.file("self.conf"), "device=Once\nconfigfile=" + dir.file("./self.conf") + "\n");
  OrvaneFirewireNetworkEncoder encoder;
  const std::string self = canonical(dir.file("self.conf"));
  EXPECT_EQ(failureOf(encoder, "configfile", dir.file("self.conf")),
            "configuration files name one another in a cycle: " + self + " -> " + self);
  EXPECT_EQ(encoder.deviceSelector, "Once");
  EXPECT_TRUE(encoder.configFilesOpen.empty());
}

TEST(ConfigFile, TwoFilesNamingEachOtherStopWithTheChain) {
  TempDir dir;
  writeFile(dir.file("a.conf"), "configfile=" + dir.file("b.conf") + "\n");
  writeFile(dir.file("b.conf"), "configfile=" + dir.path() + "/../" +
                                    std::filesystem::path(dir.path()).filename().string() +
                                    "/a.conf\n");
  OrvaneFirewireNetworkEncoder encoder;
  const std::string a = canonical(dir.file("a.conf")), b = canonical(dir.file("b.conf"));
  EXPECT_EQ(failureOf(encoder, "configfile", dir.file("a.conf")),
            "configuration files name one another in a cycle: " + a + " -> " + b + " -> " + a);
  EXPECT_TRUE(encoder.configFilesOpen.empty());
}

// A chain of distinct files: 64 deep is read, one more is refused (no setup nests that deep).
void writeChain(const TempDir& dir, int files) {
  for (int i = 0; i < files; ++i)
    writeFile(dir.file(std::to_string(i) + ".conf"),
              i == files - 1 ? "device=Deepest\n"
                             : "configfile=" + dir.file(std::to_string(i + 1) + ".conf") + "\n");
}

TEST(ConfigFile, SixtyFourNestedFilesAreRead) {
  TempDir dir;
  writeChain(dir, 64);
  OrvaneFirewireNetworkEncoder encoder;
  EXPECT_EQ(failureOf(encoder, "configfile", dir.file("0.conf")), "");
  EXPECT_EQ(encoder.deviceSelector, "Deepest");
}

TEST(ConfigFile, SixtyFiveNestedFilesAreRefused) {
  TempDir dir;
  writeChain(dir, 65);
  OrvaneFirewireNetworkEncoder encoder;
  const std::string failure = failureOf(encoder, "configfile", dir.file("0.conf"));
  const std::string expectedEnd =
      canonical(dir.file("63.conf")) + " -> " + canonical(dir.file("64.conf"));
  EXPECT_EQ(failure.rfind("configuration files nested more than 64 deep: " +
                              canonical(dir.file("0.conf")) + " -> ",
                          0),
            0u)
      << failure;
  EXPECT_EQ(failure.substr(failure.size() - expectedEnd.size()), expectedEnd);
  EXPECT_EQ(encoder.deviceSelector, "0");
  EXPECT_TRUE(encoder.configFilesOpen.empty());
}

TEST(ConfigFile, DirectoryPrefixMapLinesAccumulate) {
  TempDir dir;
  writeFile(dir.file("map.conf"), "directoryprefixmap = A|1,B|2\ndirectoryprefixmap = B|3,C|4,\n");
  OrvaneFirewireNetworkEncoder encoder;
  encoder.setOption("configfile", dir.file("map.conf"));
  const std::map<std::string, std::string> expected{{"A", "1"}, {"B", "3"}, {"C", "4"}};
  EXPECT_EQ(encoder.directoryPrefixMap, expected);
}

}  // namespace
