// One setting at a time: defaults, number conversion, the checks, names that are no setting.
#include "config/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/settings_test_support.h"

namespace {

using config::Action;
using config::Settings;
using config::SettingsReader;
using config::testing::ActionLog;
using config::testing::failureOf;

// Also used by the discovery port and status port tests further down.
struct NumberCase {
  std::string key, value;
  int32_t stored;       // what the field holds afterwards, accepted or not
  std::string failure;  // empty when accepted
};

class NumericSetting : public testing::TestWithParam<NumberCase> {};

// A number is stored before its range is checked, so a rejected value stays in the field:
// "portnumber" with "65536" throws and leaves 65536 behind. Code that catches the error must not
// go on using the settings as if they were unchanged.
TEST_P(NumericSetting, ConvertsWithAtoiStoresThenChecks) {
  const NumberCase& c = GetParam();
  Settings settings;
  // Stays false when applySetting throws, since the assignment is then never reached. That is why
  // the check below accepts either a true result or an expected failure.
  bool known = false;
  EXPECT_EQ(failureOf([&] { known = config::applySetting(settings, c.key, c.value); }), c.failure);
  EXPECT_TRUE(known || !c.failure.empty());
  // Any key not listed here falls through to the power-off delay. A case with a new key needs its
  // own branch, or it is compared with the wrong field.
  const int32_t* field = c.key == "portnumber"             ? &settings.portNumber
                         : c.key == "channelchangedelay"   ? &settings.channelChangeDelayMs
                         : c.key == "linetimeout"          ? &settings.lineTimeoutMs
                         : c.key == "maxconnections"       ? &settings.maxConnections
                         : c.key == "keygap"               ? &settings.keyGapMs
                         : c.key == "streamcheck"          ? &settings.streamCheckMs
                         : c.key == "channelchangetimeout" ? &settings.channelChangeTimeoutMs
                                                           : &settings.powerOffDelayMs;
  EXPECT_EQ(*field, c.stored);
}

const char kPortMessage[] = "Port must be from 1-65535";
const char kDelayMessage[] = "channelchangedelay must not be negative";
const char kLineTimeOutMessage[] = "linetimeout must be positive";
const char kConnectionsMessage[] = "maxconnections must not be negative";

// The cases sit at the edges of each range. Text without a leading number converts to 0, so its
// fate depends on the range: "http" fails as a port, while "soon" passes as a channel change delay
// of 0. The power-off delay has no lower limit here, and -5000 is accepted. Digits before other
// text count, as in "8080abc".
INSTANTIATE_TEST_SUITE_P(
    Settings, NumericSetting,
    testing::Values(
        NumberCase{"portnumber", "65535", 65535, ""}, NumberCase{"portnumber", "1", 1, ""},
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
        NumberCase{"poweroffdelay", "-5000", -5000, ""}, NumberCase{"poweroffdelay", "0", 0, ""},
        NumberCase{"poweroffdelay", "30000ms", 30000, ""},
        NumberCase{"linetimeout", "500", 500, ""},
        NumberCase{"linetimeout", "0", 0, kLineTimeOutMessage},
        NumberCase{"linetimeout", "-1", -1, kLineTimeOutMessage},
        NumberCase{"maxconnections", "0", 0, ""}, NumberCase{"maxconnections", "200", 200, ""},
        NumberCase{"maxconnections", "-3", -3, kConnectionsMessage},
        NumberCase{"keygap", "150", 150, ""},
        NumberCase{"keygap", "-1", -1, "keygap must not be negative"},
        NumberCase{"streamcheck", "0", 0, ""}, NumberCase{"streamcheck", "5000", 5000, ""},
        NumberCase{"streamcheck", "-1", -1, "streamcheck must not be negative"},
        NumberCase{"channelchangetimeout", "1", 1, ""},
        NumberCase{"channelchangetimeout", "0", 0, "channelchangetimeout must be positive"},
        NumberCase{"channelchangetimeout", "-1", -1, "channelchangetimeout must be positive"}));

TEST(Settings, DefaultsBeforeAnySetting) {
  // Other tests take port 6969 and selector "0" as the sign that nothing was set, in the command
  // line tests as well. A change of either default has to be carried over to them.
  const Settings settings;
  EXPECT_EQ(settings.portNumber, 6969);
  EXPECT_EQ(settings.channelChangeDelayMs, 10000);
  EXPECT_EQ(settings.streamCheckMs, 3000);
  EXPECT_EQ(settings.powerOffDelayMs, 120000);
  EXPECT_EQ(settings.deviceSelector, "0");
  EXPECT_EQ(settings.channelChangeMethod, "");
  EXPECT_EQ(settings.channelChangeCommand, "");
  EXPECT_EQ(settings.channelChangeTimeoutMs, 10000);
  EXPECT_TRUE(settings.prefixMap.empty());
  EXPECT_TRUE(settings.recordingDirectories.empty());
  EXPECT_EQ(settings.listenAddress, "");
  EXPECT_EQ(settings.lineTimeoutMs, 15000);
  EXPECT_EQ(settings.maxConnections, 0);
  EXPECT_EQ(settings.probeReport, "");
}

// Each occurrence appends, and a path with a space stays one entry. Here the check comes before
// the store, unlike with numbers: the refused empty value leaves the list at two entries.
TEST(Settings, RecordingDirectoriesAddUpAndMustNameOne) {
  Settings settings;
  EXPECT_TRUE(config::applySetting(settings, "recordingdirectory", "/srv/tv"));
  EXPECT_TRUE(config::applySetting(settings, "recordingdirectory", "/srv/TV Recordings"));
  EXPECT_EQ(settings.recordingDirectories,
            (std::vector<std::string>{"/srv/tv", "/srv/TV Recordings"}));
  EXPECT_EQ(failureOf([&] { config::applySetting(settings, "recordingdirectory", ""); }),
            "recordingdirectory must name a directory");
  EXPECT_EQ(settings.recordingDirectories.size(), 2u);
}

// The words are compared exactly, case included, so "P2P" is refused although "p2p" is a valid
// value.
TEST(Settings, SwitchesTakeOnlyTheirWords) {
  Settings settings;
  EXPECT_FALSE(settings.keyRelease);
  EXPECT_FALSE(settings.broadcastConnection);
  EXPECT_TRUE(config::applySetting(settings, "keyrelease", "on"));
  EXPECT_TRUE(config::applySetting(settings, "connection", "broadcast"));
  EXPECT_TRUE(settings.keyRelease);
  EXPECT_TRUE(settings.broadcastConnection);
  EXPECT_EQ(failureOf([&] { config::applySetting(settings, "keyrelease", "yes"); }),
            "keyrelease must be on or off");
  EXPECT_EQ(failureOf([&] { config::applySetting(settings, "connection", "P2P"); }),
            "connection must be p2p or broadcast");
  // Both switches were turned on above, so going back to "off" and "p2p" tests a real change and
  // not just the defaults.
  EXPECT_TRUE(config::applySetting(settings, "keyrelease", "off"));
  EXPECT_TRUE(config::applySetting(settings, "connection", "p2p"));
  EXPECT_FALSE(settings.keyRelease);
  EXPECT_FALSE(settings.broadcastConnection);
}

// An IPv6 literal keeps all its colons; no part of it is split off as a port.
TEST(Settings, ListenAddressIsCopiedAsGiven) {
  Settings settings;
  EXPECT_TRUE(config::applySetting(settings, "listenaddress", "::1"));
  EXPECT_EQ(settings.listenAddress, "::1");
}

// Leading, trailing and doubled spaces survive, as does upper case. applySetting neither trims nor
// folds these values, so a caller that wants clean text has to prepare it first.
TEST(Settings, TextSettingsAreCopiedAsGiven) {
  Settings settings;
  EXPECT_TRUE(config::applySetting(settings, "device", " Living Room "));
  EXPECT_TRUE(config::applySetting(settings, "channelchangemethod", "Scientific-Atlanta"));
  EXPECT_TRUE(config::applySetting(settings, "channelchangecommand", " irsend  SEND_ONCE box "));
  EXPECT_EQ(settings.channelChangeCommand, " irsend  SEND_ONCE box ");
  EXPECT_EQ(settings.deviceSelector, " Living Room ");
  EXPECT_EQ(settings.channelChangeMethod, "Scientific-Atlanta");
  // An empty value is accepted and replaces the earlier one. It does not mean "leave as it is";
  // the same holds for the probe report below.
  config::applySetting(settings, "device", "");
  EXPECT_EQ(settings.deviceSelector, "");
  EXPECT_TRUE(config::applySetting(settings, "probereport", "/tmp/box report.txt"));
  EXPECT_EQ(settings.probeReport, "/tmp/box report.txt");
  EXPECT_TRUE(config::applySetting(settings, "probereport", ""));
  EXPECT_EQ(settings.probeReport, "");
}

// The rule "a|1" turns the leading "a" of "a/x" into "1". The value with a second bar is refused
// in between, and the lookup at the end shows that the first rule still works after that failure.
TEST(Settings, PrefixMapSettingAddsToTheMap) {
  Settings settings;
  EXPECT_TRUE(config::applySetting(settings, "directoryprefixmap", "a|1"));
  EXPECT_EQ(failureOf([&] { config::applySetting(settings, "directoryprefixmap", "b|2|3"); }),
            "b|2|3 is malformed, expected ','!");
  EXPECT_EQ(settings.prefixMap.map("a/x"), "1/x");
}

// Neither applySetting nor the reader acts on a name that is no setting: the command line's
// actions among them, spelt in a configuration file or with the wrong case.
TEST(Settings, NamesThatAreNoSettingChangeNothing) {
  Settings settings;
  ActionLog log;
  SettingsReader reader(settings, log.sink());
  // Names must match to the letter, trailing spaces included. The value "1" would show a false
  // match: a trimmed "configfile " would try to open a file named "1" and most likely fail,
  // "PortNumber" would change the port, and "SimulatedDevice" would leave an entry in the log.
  for (const char* name : {"list", "help", "record", "on", "channel", "PortNumber", "port", "",
                           "device ", "configfile ", "SimulatedDevice"}) {
    EXPECT_FALSE(config::applySetting(settings, name, "1")) << name;
    // The reader stays silent on an unknown name, so a misspelt setting raises no error; only its
    // lack of effect shows it.
    EXPECT_EQ(failureOf([&] { reader.apply(name, "1"); }), "") << name;
  }
  EXPECT_EQ(settings.portNumber, 6969);
  EXPECT_EQ(settings.deviceSelector, "0");
  EXPECT_TRUE(log.handed.empty());
}

// The reader does not add the box itself: each occurrence is handed over, with its text as
// given, in order.
TEST(Settings, EachSimulatedDeviceIsHandedOverOnce) {
  Settings settings;
  ActionLog log;
  SettingsReader reader(settings, log.sink());
  // applySetting has no sink to hand a box to, so it answers false and "First" is dropped. Only
  // calls through the reader count, which is why the log ends with two entries and not three.
  EXPECT_FALSE(config::applySetting(settings, "simulateddevice", "name=First"));
  // An empty value is still an occurrence: the action goes out with empty text.
  reader.apply("simulateddevice", "");
  reader.apply("device", "Second");
  reader.apply("simulateddevice", "name=Second");
  ASSERT_EQ(log.handed.size(), 2u);
  for (const auto& handed : log.handed)
    EXPECT_EQ(handed.action.kind, Action::Kind::kSimulatedDevice);
  EXPECT_EQ(log.handed[0].action.text, "");
  EXPECT_EQ(log.handed[1].action.text, "name=Second");
  // The device was set between the two boxes, so the first entry shows the default selector and
  // the second shows "Second". The log holds the settings as they stood at each handover.
  EXPECT_EQ(log.handed[0].settings.deviceSelector, "0");
  EXPECT_EQ(log.handed[1].settings.deviceSelector, "Second");
}

// A box the device services refuse fails the setting with their message, unchanged.
TEST(Settings, RefusedSimulatedDevicePassesTheSinksFailureOn) {
  // The sink throws from inside reader.apply, which has no handler of its own, so the exception
  // reaches the caller with its type and text intact. It is a plain std::runtime_error here, so a
  // caller that catches only the configuration error type cannot count on seeing it.
  Settings settings;
  SettingsReader reader(settings, [](const Action&, const Settings&) {
    throw std::runtime_error("unknown virtual box option nonsense-key");
  });
  try {
    reader.apply("simulateddevice", "nonsense-key=1");
    FAIL() << "no failure";
  } catch (const std::runtime_error& failure) {
    EXPECT_STREQ(failure.what(), "unknown virtual box option nonsense-key");
  }
}

// Only the given character is removed, and only from the end. "a \t" ends in a tab, so the space
// before it is out of reach and the text stays as it is. Text made up of nothing else becomes
// empty, and empty input stays empty.
TEST(TrimR, RemovesOnlyTrailingOccurrences) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc  ", "abc"}, {"   ", ""}, {"", ""}, {"a b", "a b"}, {" a", " a"}, {"a \t", "a \t"}};
  for (const auto& [text, trimmed] : cases) {
    // trimR changes its argument in place, so it needs a copy of the constant test text.
    std::string s = text;
    config::trimR(s, ' ');
    EXPECT_EQ(s, trimmed) << '[' << text << ']';
  }
  std::string dashes = "x--";
  config::trimR(dashes, '-');
  EXPECT_EQ(dashes, "x");
}

}  // namespace

// ---- Discovery and PROPERTIES ----

TEST(Settings, DiscoveryAndPropertiesDefaults) {
  // These tests stand outside the unnamed namespace but can still use its helpers and
  // using-declarations, as both are in the same source file.
  const Settings settings;
  EXPECT_TRUE(settings.discovery);
  EXPECT_EQ(settings.discoveryPort, 8271);
  EXPECT_EQ(settings.discoveryName, "");
  EXPECT_TRUE(settings.encoders.empty());
  EXPECT_TRUE(settings.encoderNames.empty());
  EXPECT_EQ(settings.commandVersion, Settings::CommandVersion::kAuto);
}

// Conversion stops at the first character that is no digit, so "9000/udp" gives 9000. "off"
// converts to 0, which is out of range: the port cannot switch discovery off, the separate
// `discovery` setting does that. As with the command port, the rejected number remains in the
// field.
TEST(Settings, DiscoveryPortIsReadLikeTheCommandPort) {
  const char kMessage[] = "discoveryport must be from 1-65535";
  const NumberCase cases[] = {{"discoveryport", "1", 1, ""},
                              {"discoveryport", "65535", 65535, ""},
                              {"discoveryport", "9000/udp", 9000, ""},
                              {"discoveryport", "0", 0, kMessage},
                              {"discoveryport", "65536", 65536, kMessage},
                              {"discoveryport", "off", 0, kMessage}};
  for (const NumberCase& c : cases) {
    Settings settings;
    EXPECT_EQ(failureOf([&] { config::applySetting(settings, c.key, c.value); }), c.failure)
        << c.value;
    EXPECT_EQ(settings.discoveryPort, c.stored) << c.value;
  }
}

TEST(Settings, DiscoveryAndCommandVersionTakeOnlyTheirWords) {
  Settings settings;
  EXPECT_TRUE(config::applySetting(settings, "discovery", "off"));
  EXPECT_FALSE(settings.discovery);
  EXPECT_EQ(failureOf([&] { config::applySetting(settings, "discovery", "ON"); }),
            "discovery must be on or off");
  // A refused word leaves the switch as it was: it is still off from the accepted value before,
  // not back at its default of on.
  EXPECT_FALSE(settings.discovery);
  EXPECT_TRUE(config::applySetting(settings, "discovery", "on"));
  EXPECT_TRUE(settings.discovery);

  EXPECT_TRUE(config::applySetting(settings, "commandversion", "2.1"));
  EXPECT_EQ(settings.commandVersion, Settings::CommandVersion::kVersion2);
  EXPECT_TRUE(config::applySetting(settings, "commandversion", "3.0"));
  EXPECT_EQ(settings.commandVersion, Settings::CommandVersion::kVersion3);
  // Short forms and other spellings are refused; only the three exact words in the message count.
  for (const char* refused : {"3", "2", "", "AUTO"})
    EXPECT_EQ(failureOf([&] { config::applySetting(settings, "commandversion", refused); }),
              "commandversion must be auto, 2.1 or 3.0")
        << refused;
  // The last accepted version was 3.0, so this shows that "auto" can be chosen again and is more
  // than the starting value.
  EXPECT_TRUE(config::applySetting(settings, "commandversion", "auto"));
  EXPECT_EQ(settings.commandVersion, Settings::CommandVersion::kAuto);

  // The spaces around the name are kept, unlike those around the entries of the `encoders` list.
  EXPECT_TRUE(config::applySetting(settings, "discoveryname", "  Den Tuner  "));
  EXPECT_EQ(settings.discoveryName, "  Den Tuner  ");
}

// The value is split at commas, spaces around each entry are dropped and empty entries are
// skipped, while the space inside "Living Room" stays. So "a,,b," gives two entries and " , "
// gives none.
TEST(Settings, EncodersListReplacesTheLastOne) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"0", {"0"}},
      {"Living Room, 1 ,Den", {"Living Room", "1", "Den"}},
      {"a,,b,", {"a", "b"}},
      {" , ", {}},
      {"", {}},
  };
  // One object serves all the cases on purpose. If the setting appended, the second case would
  // hold four entries instead of three, and " , " would not empty the list.
  Settings settings;
  for (const auto& [value, expected] : cases) {
    EXPECT_TRUE(config::applySetting(settings, "encoders", value));
    EXPECT_EQ(settings.encoders, expected) << '[' << value << ']';
  }
}

// The text is split at the first bar only: "Virtual Cable Box|Den|Left" gives that device and the
// name "Den|Left". A value with no bar, or with nothing on one side of it, is refused and adds no
// entry, so the two accepted pairs are all that remains, in the order given.
TEST(Settings, EncoderNamesAddUpAndNeedBothHalves) {
  using Name = Settings::EncoderName;
  Settings settings;
  EXPECT_TRUE(config::applySetting(settings, "encodername", "0|Living Room"));
  EXPECT_TRUE(config::applySetting(settings, "encodername", "Virtual Cable Box|Den|Left"));
  for (const char* refused : {"Den", "|Den", "0|", "", "|"})
    EXPECT_EQ(failureOf([&] { config::applySetting(settings, "encodername", refused); }),
              "encodername must be <device>|<name>")
        << refused;
  EXPECT_EQ(settings.encoderNames,
            (std::vector<Name>{{"0", "Living Room"}, {"Virtual Cable Box", "Den|Left"}}));
}

// ---- Uploads to the media server ----

TEST(Settings, UploadSettings) {
  Settings settings;
  EXPECT_TRUE(settings.upload);
  EXPECT_EQ(settings.mediaServerPort, 7818);
  // 20 MiB: 20 * 1024 * 1024 bytes.
  EXPECT_EQ(settings.uploadQueueBytes, 20971520);

  EXPECT_TRUE(config::applySetting(settings, "upload", "off"));
  EXPECT_FALSE(settings.upload);
  EXPECT_EQ(failureOf([&] { config::applySetting(settings, "upload", "yes"); }),
            "upload must be on or off");
  // The refused "yes" has not turned uploads back on; the earlier "off" stands.
  EXPECT_FALSE(settings.upload);
  EXPECT_TRUE(config::applySetting(settings, "upload", "on"));
  EXPECT_TRUE(settings.upload);

  struct Case {
    std::string key, value;
    int64_t stored;
    std::string failure;
  };
  const char kPort[] = "mediaserverport must be from 1-65535";
  const char kQueue[] = "uploadqueue must be from 188 to 1073741824 bytes";
  // The queue size is a plain count of bytes with no unit suffixes. "8M" is read as 8, which is
  // below the minimum and so refused, whereas "8388608 bytes" passes because the full number comes
  // first. The upper limit of 1073741824 is itself allowed; one more is not. Refused numbers are
  // stored here too.
  const Case cases[] = {{"mediaserverport", "7819", 7819, ""},
                        {"mediaserverport", "65535", 65535, ""},
                        {"mediaserverport", "0", 0, kPort},
                        {"mediaserverport", "65536", 65536, kPort},
                        {"uploadqueue", "188", 188, ""},
                        {"uploadqueue", "1073741824", 1073741824, ""},
                        {"uploadqueue", "8388608 bytes", 8388608, ""},
                        {"uploadqueue", "187", 187, kQueue},
                        {"uploadqueue", "1073741825", 1073741825, kQueue},
                        {"uploadqueue", "8M", 8, kQueue},
                        {"uploadqueue", "-1", -1, kQueue}};
  for (const Case& c : cases) {
    // A new object for each case, so that a stored value can only come from that case and not from
    // the one before.
    Settings fresh;
    EXPECT_EQ(failureOf([&] { config::applySetting(fresh, c.key, c.value); }), c.failure)
        << c.key << " " << c.value;
    // Every key other than "uploadqueue" is compared with the media server port, so a case for a
    // third setting needs a branch here.
    EXPECT_EQ(c.key == "uploadqueue" ? fresh.uploadQueueBytes : fresh.mediaServerPort, c.stored)
        << c.key << " " << c.value;
  }
}

// ---- The status page ----

TEST(Settings, StatusPortIsReadLikeTheCommandPortButZeroTurnsItOff) {
  // Zero lies inside this range, so "off", which converts to 0, is accepted here, while the
  // discovery port refuses the same word. Negative numbers and those above 65535 still fail after
  // being stored.
  const char kMessage[] = "statusport must be from 0-65535";
  EXPECT_EQ(Settings().statusPort, 8969);
  const NumberCase cases[] = {{"statusport", "0", 0, ""},
                              {"statusport", "1", 1, ""},
                              {"statusport", "65535", 65535, ""},
                              {"statusport", "9000/tcp", 9000, ""},
                              {"statusport", "off", 0, ""},
                              {"statusport", "-1", -1, kMessage},
                              {"statusport", "65536", 65536, kMessage}};
  for (const NumberCase& c : cases) {
    Settings settings;
    EXPECT_EQ(failureOf([&] { config::applySetting(settings, c.key, c.value); }), c.failure)
        << c.value;
    EXPECT_EQ(settings.statusPort, c.stored) << c.value;
  }
}

TEST(Settings, StatusAddressTakesOnlyAnAddressLiteral) {
  EXPECT_EQ(Settings().statusAddress, "127.0.0.1");
  for (const char* accepted : {"0.0.0.0", "192.168.1.20", "::", "::1", "fe80::1"}) {
    Settings settings;
    EXPECT_TRUE(config::applySetting(settings, "statusaddress", accepted));
    EXPECT_EQ(settings.statusAddress, accepted);
  }
  // Host names, an added port, an IPv4 address with a part missing, a zone suffix and a leading
  // space are all refused; nothing is resolved or trimmed.
  for (const char* refused : {"", "localhost", "127.0.0.1:8969", "1.2.3", "::1%lo", " ::1"}) {
    Settings settings;
    EXPECT_EQ(failureOf([&] { config::applySetting(settings, "statusaddress", refused); }),
              "statusaddress must be an IPv4 or IPv6 address")
        << refused;
    // The address is checked before it is stored, so a refused one leaves the default in place.
    // The numeric settings do the opposite and keep the rejected value.
    EXPECT_EQ(settings.statusAddress, "127.0.0.1") << refused;
  }
}
