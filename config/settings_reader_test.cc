// The command line: options from left to right, actions handed over at their place, and where
// reading stops.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "config/settings.h"
#include "config/settings_test_support.h"
#include "tests/support/process.h"

namespace {

using config::Action;
using config::Settings;
using config::SettingsReader;
using config::testing::ActionLog;
using config::testing::failureOf;
using Kind = config::Action::Kind;
using Kinds = std::vector<Kind>;

// Reads `args` as the command line of a program; argv[0] is never read as an option.
struct CommandLine {
  Settings settings;
  ActionLog log;
  // Members are initialised in the order they are declared, so `settings` and `log` must stay
  // above `reader`, which is built from both.
  SettingsReader reader{settings, log.sink()};
  // Set only when readCommandLine returns. After a throw it keeps its old value, so tests that
  // expect a failure look at the message instead.
  bool goOn = false;

  explicit CommandLine(std::vector<std::string> args) : args_(std::move(args)) {}
  // Throws what the reader throws.
  void read() {
    // The first element has a leading dash on purpose: a reader that started at index 0 would take
    // it for an unknown option and swallow the first real argument as its value. The pointers
    // added below point into `args_`, which must not change while the reader runs.
    std::vector<const char*> argv{"-argv0-is-the-program"};
    for (const std::string& arg : args_) argv.push_back(arg.c_str());
    goOn = reader.readCommandLine(static_cast<int>(argv.size()), argv.data());
  }
  // Gives the message of what read() throws, or an empty string when it throws nothing. Each call
  // reads the arguments again, on top of the settings and log left by the call before.
  std::string failure() {
    return failureOf([this] { read(); });
  }

 private:
  std::vector<std::string> args_;
};

// The port is applied first, then --help is handed over and the reader returns false, so neither
// --list nor the second port is reached and 7000 stands.
TEST(CommandLine, HelpIsHandedOverAndEndsTheReading) {
  CommandLine line({"--portnumber", "7000", "--help", "--list", "--portnumber", "8000"});
  line.read();
  EXPECT_FALSE(line.goOn);
  EXPECT_EQ(line.log.kinds(), Kinds{Kind::kHelp});
  EXPECT_EQ(line.settings.portNumber, 7000);
}

// The five switches take one argument each and the other options two. A wrong step would read a
// value such as "9" as an argument without a dash and stop before the device is set.
TEST(CommandLine, OneOrTwoDashesAreTheSame) {
  CommandLine line({"-list", "--list", "-on", "--off", "-probe", "-portnumber", "7000", "-channel",
                    "9", "-device", "Box"});
  line.read();
  EXPECT_TRUE(line.goOn);
  EXPECT_EQ(line.log.kinds(),
            (Kinds{Kind::kList, Kind::kList, Kind::kOn, Kind::kOff, Kind::kProbe, Kind::kChannel}));
  EXPECT_EQ(line.log.handed.back().action.channel, "9");
  EXPECT_EQ(line.settings.portNumber, 7000);
  EXPECT_EQ(line.settings.deviceSelector, "Box");
}

// What comes after `first` decides whether the --list at the end is reached.
TEST(CommandLine, ArgumentsThatAreNotOptionsAreNotActedOn) {
  // In the last three cases the reader passes "--list" to apply() as the value of a name it
  // ignores, then steps past both. "---list" loses two dashes at most, which leaves "-list", and
  // that is not the action `list`.
  const std::vector<std::vector<std::string>> cases = {
      {"listing", "--list"},  // no dash: reading stops, and the rest is not looked at
      {"", "--list"},         // an empty argument stops it too
      {"--bogus", "--list"},  // an unknown name takes a value
      {"-", "--list"},        // so does the empty name
      {"---list", "--list"},  // and the name "-list"
  };
  for (const auto& args : cases) {
    CommandLine line(args);
    line.read();
    // Stopping at an argument without a dash still returns true; false is kept for --help and for
    // missing values.
    EXPECT_TRUE(line.goOn) << args[0];
    EXPECT_TRUE(line.log.handed.empty()) << args[0];
    EXPECT_EQ(line.settings.portNumber, 6969);
  }
}

// The check for a following argument comes before the name is compared with anything but the
// switches, so even the empty name "-" reports a missing value. --record alone gives kMissingValue
// too; its own kRecordUsage needs at least one value after it.
TEST(CommandLine, OptionWithoutItsValueEndsTheReading) {
  for (const char* option : {"--channel", "--portnumber", "--record", "--device", "-",
                             "--configfile", "--simulateddevice"}) {
    CommandLine line({"--device", "Box", option});
    line.read();
    EXPECT_FALSE(line.goOn) << option;
    EXPECT_EQ(line.log.kinds(), Kinds{Kind::kMissingValue}) << option;
    EXPECT_EQ(line.settings.deviceSelector, "Box") << option;
  }
}

// --record needs three values. With "--record 5 10" the count is 4 and the option stands at index
// 1, so 1 + 3 reaches the count and the usage action is handed over instead of a recording.
TEST(CommandLine, RecordWithTooFewValuesEndsTheReading) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--record", "5"},
                                               std::vector<std::string>{"--record", "5", "10"}}) {
    CommandLine line(args);
    line.read();
    EXPECT_FALSE(line.goOn);
    EXPECT_EQ(line.log.kinds(), Kinds{Kind::kRecordUsage});
  }
}

struct RecordCase {
  std::string minutes;
  int64_t durationMs;
};

// The minutes are read as atoi reads them, then turned into milliseconds in 64 bits.
TEST(CommandLine, RecordTakesChannelMinutesAndFileName) {
  // 100000 minutes are 6000000000 ms, beyond 32 bits, and the largest 32-bit count still fits in
  // 64. "5x" stops at the x and gives 5 minutes, "abc" gives 0, and a negative count is handed
  // over as it is: the reader sets no range.
  const RecordCase cases[] = {{"60", 3600000},
                              {"100000", 6000000000},
                              {"2147483647", 2147483647LL * 60000},
                              {"5x", 300000},
                              {"abc", 0},
                              {"-2", -120000},
                              {" \t+7", 420000}};
  for (const RecordCase& c : cases) {
    // The trailing --off shows that --record used exactly its three values: reading on from any of
    // them would stop at an argument without a dash.
    CommandLine line({"--record", "705", c.minutes, "D:\\tv\\show.ts", "--off"});
    line.read();
    EXPECT_TRUE(line.goOn);
    // An assertion that ends the test, because the next line indexes the first entry.
    ASSERT_EQ(line.log.kinds(), (Kinds{Kind::kRecord, Kind::kOff})) << c.minutes;
    const Action& record = line.log.handed[0].action;
    EXPECT_EQ(record.channel, "705");
    EXPECT_EQ(record.durationMs, c.durationMs) << c.minutes;
    EXPECT_EQ(record.fileName, "D:\\tv\\show.ts");
  }
}

// Each action sees the settings given before it and none given after it.
TEST(CommandLine, ActionsComeInOrderWithTheSettingsAsTheyStand) {
  // The log has to keep a copy of the settings with each action. With a reference, all entries
  // would show the final values, and the differing method and device checks below would fail.
  CommandLine line({"--channelchangedelay", "0", "--simulateddevice", "name=Box", "--on",
                    "--channel", "123", "--channelchangemethod", "scientific-atlanta", "--channel",
                    "1000", "--off", "--device", "Other", "--help", "--device", "NotReached"});
  line.read();
  EXPECT_FALSE(line.goOn);
  const auto& handed = line.log.handed;
  ASSERT_EQ(line.log.kinds(), (Kinds{Kind::kSimulatedDevice, Kind::kOn, Kind::kChannel,
                                     Kind::kChannel, Kind::kOff, Kind::kHelp}));
  EXPECT_EQ(handed[0].action.text, "name=Box");
  for (const auto& h : handed) EXPECT_EQ(h.settings.channelChangeDelayMs, 0);
  EXPECT_EQ(handed[2].action.channel, "123");
  // The method is given only after channel 123, so the first tune still sees the empty default and
  // the second, to 1000, sees the new one.
  EXPECT_EQ(handed[2].settings.channelChangeMethod, "");
  EXPECT_EQ(handed[3].action.channel, "1000");
  EXPECT_EQ(handed[3].settings.channelChangeMethod, "scientific-atlanta");
  // --off stands before "--device Other", so it still sees the default selector; --help comes
  // after it and sees "Other".
  EXPECT_EQ(handed[4].settings.deviceSelector, "0");
  EXPECT_EQ(handed[5].settings.deviceSelector, "Other");
  EXPECT_EQ(line.settings.deviceSelector, "Other");
}

// The file's `device` line replaces "Before", and its simulated device is handed over while the
// file is being read, thus ahead of --list. The last --device then replaces the file's value:
// whichever comes later wins, file or command line.
TEST(CommandLine, ConfigurationFileIsReadAtItsPlace) {
  testing_support::TempDir dir;
  testing_support::writeFile(dir.file("box.conf"), "device = FromFile\nsimulateddevice = name=F\n");
  CommandLine line(
      {"--device", "Before", "--configfile", dir.file("box.conf"), "--list", "--device", "After"});
  line.read();
  ASSERT_EQ(line.log.kinds(), (Kinds{Kind::kSimulatedDevice, Kind::kList}));
  EXPECT_EQ(line.log.handed[0].settings.deviceSelector, "FromFile");
  EXPECT_EQ(line.log.handed[1].settings.deviceSelector, "FromFile");
  EXPECT_EQ(line.settings.deviceSelector, "After");
}

struct FailureCase {
  std::vector<std::string> args;
  std::string message;
};

// A rejected setting ends the reading with its message; actions before it were handed over.
TEST(CommandLine, RejectedSettingStopsTheReadingWithItsMessage) {
  // Nothing creates missing.conf in this directory, so opening it is sure to fail, and the message
  // carries the full path.
  testing_support::TempDir dir;
  const std::vector<FailureCase> cases = {
      {{"--portnumber", "0"}, "Port must be from 1-65535"},
      {{"--portnumber", "65536", "--list"}, "Port must be from 1-65535"},
      {{"--channelchangedelay", "-1", "--list"}, "channelchangedelay must not be negative"},
      {{"--directoryprefixmap", "a|b|c", "--list"}, "a|b|c is malformed, expected ','!"},
      {{"--configfile", dir.file("missing.conf"), "--list"},
       "could not open configuration file " + dir.file("missing.conf")},
  };
  for (const auto& c : cases) {
    // --on in front proves that earlier actions are kept, and the --list behind most cases proves
    // that nothing after the rejected setting runs.
    std::vector<std::string> args{"--on"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CommandLine line(args);
    EXPECT_EQ(line.failure(), c.message);
    EXPECT_EQ(line.log.kinds(), Kinds{Kind::kOn}) << c.message;
  }
}

// An action's own failure (a device that is not there, a refused tune) ends the reading too.
TEST(CommandLine, ActionFailurePassesThroughAndStopsTheReading) {
  // The test brings its own sink because this one has to throw. It records the kind before
  // throwing, so the failed kChannel is in `seen` while the --list after it is not.
  Settings settings;
  std::vector<Kind> seen;
  SettingsReader reader(settings, [&seen](const Action& action, const Settings& now) {
    seen.push_back(action.kind);
    if (action.kind == Kind::kChannel)
      throw std::runtime_error("Cannot find device '" + now.deviceSelector + "'");
  });
  const char* argv[] = {"daemon", "--device", "Nowhere", "--on", "--channel", "5", "--list"};
  try {
    reader.readCommandLine(7, argv);
    FAIL() << "no failure";
  } catch (const std::runtime_error& failure) {
    EXPECT_STREQ(failure.what(), "Cannot find device 'Nowhere'");
  }
  EXPECT_EQ(seen, (Kinds{Kind::kOn, Kind::kChannel}));
}

// With a count of 1 the reading loop never starts, and the result is true: the program may go on
// with its defaults.
TEST(CommandLine, NothingButTheProgramNameChangesNothing) {
  CommandLine line({});
  line.read();
  EXPECT_TRUE(line.goOn);
  EXPECT_TRUE(line.log.handed.empty());
  EXPECT_EQ(line.settings.portNumber, 6969);
}

}  // namespace
