/*
 * Checks the parser of `simulateddevice` from the text to the settings and, through modes(), on to
 * what the model is given. Accepted values are compared field by field; rejected ones by their
 * whole error message, so a change of wording in the parser must be made here too. The fixture
 * supplies a scratch directory with one good and three faulty TS files, because the parser looks
 * at the files and directories it is given. Several tests parse more than once into the same
 * VirtualBoxOptions and so also check that nothing is left over from the parse before.
 */
#include "platform/avs/virtual/virtual_box_options.h"

#include <gtest/gtest.h>

#include <set>

#include "tests/support/process.h"

namespace vbox {
namespace {

// googletest builds a new fixture object for each test, so each one has its own directory and
// freshly written files, and a log made by one test cannot change the result of another.
class OptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two copies of this packet make good.ts: 376 bytes with 0x47 at offsets 0 and 188. The filler
    // 0x11 differs from the sync byte, so 0x47 stands only where a packet starts.
    std::string packet(kPacketSizeForTests, '\x11');
    packet[0] = 0x47;
    testing_support::writeFile(dir_.file("good.ts"), packet + packet);
    // One whole packet and 2 bytes more, 190 in all, which is not a multiple of 188. The tail
    // begins with 0x47, so only its length is at fault. The explicit length 2 is needed because
    // the literal holds a zero byte, where a plain C string would end.
    testing_support::writeFile(dir_.file("short.ts"), packet + std::string("\x47\x00", 2));
    std::string bad = packet + packet;
    // Offset 188 is the first byte of the second packet, reported as packet 1 because packets
    // count from 0. The first packet stays good, so a check of only the start of the file would
    // miss the fault.
    bad[kPacketSizeForTests] = 0x46;
    testing_support::writeFile(dir_.file("nosync.ts"), bad);
    testing_support::writeFile(dir_.file("empty.ts"), "");
  }
  std::string path(const std::string& name) { return dir_.file(name); }
  static constexpr size_t kPacketSizeForTests = 188;
  testing_support::TempDir dir_;
};

TEST_F(OptionsTest, AnEmptyValueTakesEveryDefault) {
  VirtualBoxOptions options;
  std::string error;
  ASSERT_TRUE(parseVirtualBoxOptions("", &options, &error)) << error;
  EXPECT_EQ(options.name, "Virtual Cable Box");
  EXPECT_EQ(options.source, "");
  EXPECT_EQ(options.bitsPerSecond, 38800000u);
  // Null means that nothing is logged: VirtualCableBox tests this pointer before each write.
  EXPECT_EQ(options.avclog, nullptr);
  EXPECT_FALSE(options.failOpen || options.failTune || options.failReceiver || options.failStream);
  EXPECT_EQ(options.keyGap.count(), 0);
  EXPECT_FALSE(options.keyRelease);
  EXPECT_EQ(options.powerUp.count(), 0);
  EXPECT_FALSE(options.modes().channelStatus) << "the box says its channel only when told to";
  EXPECT_EQ(options.modes().dropDigit, 0);
}

// Follows the settings one step further than the parser, into the BoxModes that VirtualCableBox
// hands to its model. A mode that is parsed but left out of modes() would fail here.
TEST_F(OptionsTest, TheUnkindModesReachTheModel) {
  VirtualBoxOptions options;
  std::string error;
  // 999999999, nine digits, is accepted for powerup; the table of bad values holds the other side
  // of the limit, 1000000000, for keygap. fail=tune is the one fail word that reaches the model,
  // as rejectPanel.
  ASSERT_TRUE(
      parseVirtualBoxOptions("keygap=250,keyrelease,powerup=999999999,fail=tune", &options, &error))
      << error;
  const BoxModes modes = options.modes();
  EXPECT_EQ(modes.keyGap.count(), 250);
  EXPECT_TRUE(modes.keyRelease);
  EXPECT_EQ(modes.powerUp.count(), 999999999);
  EXPECT_TRUE(modes.rejectPanel);
  // The same object is parsed into again: keygap=0 may be given outright, and powerUp must fall
  // back from 999999999 to 0 because this text does not name it.
  ASSERT_TRUE(parseVirtualBoxOptions("keyrelease,keygap=0", &options, &error)) << error;
  EXPECT_TRUE(options.keyRelease);
  EXPECT_EQ(options.keyGap.count(), 0);
  EXPECT_EQ(options.powerUp.count(), 0);
  // Without the '!' the digit is dropped but not from every entry: "2" gives dropDigit 2 and
  // dropAlways false, "9!" below gives 9 and true.
  ASSERT_TRUE(parseVirtualBoxOptions("dropdigit=2,channelstatus", &options, &error)) << error;
  EXPECT_EQ(options.modes().dropDigit, 2);
  EXPECT_FALSE(options.modes().dropAlways);
  EXPECT_TRUE(options.modes().channelStatus);
  // 9 is the largest digit position accepted. channelstatus was set by the parse before and must
  // be off again after this one.
  ASSERT_TRUE(parseVirtualBoxOptions("dropdigit=9!", &options, &error)) << error;
  EXPECT_EQ(options.modes().dropDigit, 9);
  EXPECT_TRUE(options.modes().dropAlways);
  EXPECT_FALSE(options.modes().channelStatus);
}

// Combines several keys in one text, in an order other than that of the struct's fields, and
// checks the fields that are not named as well as those that are.
TEST_F(OptionsTest, GoodValues) {
  VirtualBoxOptions options;
  std::string error;
  // Only the first '=' of an entry parts key from value, so the name keeps its own: "name=Living
  // Room=2" gives "Living Room=2". A space within a value is kept too.
  std::string text = "name=Living Room=2,rate=max,fail=tune+receiver,source=" + path("good.ts") +
                     ",avclog=" + path("box.log");
  ASSERT_TRUE(parseVirtualBoxOptions(text, &options, &error)) << error;
  EXPECT_EQ(options.name, "Living Room=2");
  // 0 is how "max" is stored. The text "rate=0" is rejected, so a stored 0 cannot come from a
  // number the user typed.
  EXPECT_EQ(options.bitsPerSecond, 0u);
  EXPECT_FALSE(options.failOpen);
  EXPECT_TRUE(options.failTune);
  EXPECT_TRUE(options.failReceiver);
  EXPECT_EQ(options.source, path("good.ts"));
  ASSERT_NE(options.avclog, nullptr);
  // The parse has already opened the log, so it can be written to at once. The file is read back
  // while the log is still open, so write() must add the newline and get the line to the file
  // before it returns, not when the log is closed.
  options.avclog->write("hello");
  EXPECT_EQ(testing_support::readFile(path("box.log")), "hello\n");

  EXPECT_FALSE(options.failStream);

  ASSERT_TRUE(parseVirtualBoxOptions("rate=1000000,fail=open", &options, &error)) << error;
  EXPECT_EQ(options.bitsPerSecond, 1000000u);
  EXPECT_TRUE(options.failOpen);
  EXPECT_FALSE(options.failTune);
  // The words of fail may come in any order, and the flags that are not named stay false.
  ASSERT_TRUE(parseVirtualBoxOptions("fail=stream+open", &options, &error)) << error;
  EXPECT_TRUE(options.failStream);
  EXPECT_TRUE(options.failOpen);
  EXPECT_FALSE(options.failReceiver);
  ASSERT_TRUE(parseVirtualBoxOptions("rate=1000000", &options, &error)) << error;
  EXPECT_EQ(options.name, "Virtual Cable Box");  // each parse starts from the defaults
  // 255 bytes is the longest name accepted; the table of bad values tries 256.
  ASSERT_TRUE(parseVirtualBoxOptions("name=" + std::string(255, 'x'), &options, &error)) << error;
}

// Covers the keys that depend on the tuned channel. The sets hold numbers, not text: "5+704+5"
// gives {5, 704} because a repeat is no fault and is kept once, and "007" gives 7. 0 and
// 4294967295, the ends of uint32_t, are both accepted. One channel may be protected and empty at
// once, and protectafter may stand without protect.
TEST_F(OptionsTest, ChannelKeysAndTheSourceDirectory) {
  struct Case {
    std::string text;
    std::set<uint32_t> protectedChannels, emptyChannels;
    long protectAfter;
    std::string sourceDir;
  } cases[] = {
      {"", {}, {}, 0, ""},
      {"protect=5", {5}, {}, 0, ""},
      {"protect=5+704+5,protectafter=2500", {5, 704}, {}, 2500, ""},
      {"protect=0+4294967295,empty=007", {0, 4294967295u}, {7}, 0, ""},
      {"empty=3+2,protect=3", {3}, {2, 3}, 0, ""},
      {"protectafter=0", {}, {}, 0, ""},
      {"sourcedir=" + dir_.path() + ",protect=1", {1}, {}, 0, dir_.path()},
      {"sourcedir=/", {}, {}, 0, "/"},
  };
  // A new object for each case, so that a channel or directory set by one case cannot make a later
  // one pass.
  for (const Case& c : cases) {
    VirtualBoxOptions options;
    std::string error;
    // ASSERT stops the whole loop at the first text that does not parse, since its fields would
    // mean nothing; the EXPECT lines below let the other fields and cases go on. Each prints the
    // text to tell which case failed.
    ASSERT_TRUE(parseVirtualBoxOptions(c.text, &options, &error)) << c.text << ": " << error;
    EXPECT_EQ(options.protectedChannels, c.protectedChannels) << c.text;
    EXPECT_EQ(options.emptyChannels, c.emptyChannels) << c.text;
    EXPECT_EQ(options.protectAfter.count(), c.protectAfter) << c.text;
    EXPECT_EQ(options.sourceDir, c.sourceDir) << c.text;
  }
}

// The file holds a line before the parse, so a log opened for writing from the start would lose
// "before". This is what lets several boxes, or several runs, share one log.
TEST_F(OptionsTest, TheAvcLogIsAppendedTo) {
  testing_support::writeFile(path("old.log"), "before\n");
  VirtualBoxOptions options;
  std::string error;
  ASSERT_TRUE(parseVirtualBoxOptions("avclog=" + path("old.log"), &options, &error)) << error;
  options.avclog->write("after");
  EXPECT_EQ(testing_support::readFile(path("old.log")), "before\nafter\n");
}

// Each text has one fault, and the message must name it exactly. The path cases take their
// expected text from the fixture's directory, which is not known until the test runs.
TEST_F(OptionsTest, BadValuesAreRejectedWithTheirFault) {
  // These shared prefixes stop just after the opening quote; a case adds the rejected value and
  // the closing quote. "rate=12k" thus expects "... or 'max', not '12k'".
  const std::string rateFault =
      "simulateddevice: rate must be a positive number of bits per second or 'max', not '";
  const std::string protectFault =
      "simulateddevice: protect must be channel numbers joined by '+', not '";
  // A char array, unlike the std::string prefixes around it, so each use wraps it in std::string:
  // the language has no '+' for an array and a literal.
  constexpr char kDropFault[] =
      "simulateddevice: dropdigit must be a digit from 1 to 9, with '!' to drop it always, not '";
  const std::string failFault =
      "simulateddevice: fail must be open, tune or receiver (several joined by '+'), not '";
  // Some cases show the order of the steps. The text is split at commas first, so "protect=5,6"
  // fails on the entry '6', not on the channel list. Keys and words match in full and by case:
  // 'Name', 'MAX' and 'streams' are refused. Numbers must fit their type: 99999999999999999999 is
  // beyond 64 bits and 4294967296 is one past uint32_t. source and sourcedir clash in either
  // order.
  struct Case {
    std::string text, error;
  } cases[] = {
      {"colour=red", "simulateddevice: unknown key 'colour'"},
      {"Name=x", "simulateddevice: unknown key 'Name'"},
      {"name", "simulateddevice: 'name' is not key=value"},
      {"name=a,,rate=max",
       "simulateddevice: empty entry in 'name=a,,rate=max' (expected key=value)"},
      {"name=a,", "simulateddevice: empty entry in 'name=a,' (expected key=value)"},
      {"name=a,name=b", "simulateddevice: key 'name' given twice"},
      {"name=", "simulateddevice: name must not be empty"},
      {"name=" + std::string(256, 'x'), "simulateddevice: name must be at most 255 bytes long"},
      {"rate=fast", rateFault + "fast'"},
      {"rate=0", rateFault + "0'"},
      {"rate=-5", rateFault + "-5'"},
      {"rate=", rateFault + "'"},
      {"rate=12k", rateFault + "12k'"},
      {"rate=99999999999999999999", rateFault + "99999999999999999999'"},
      {"rate=MAX", rateFault + "MAX'"},
      {"fail=", failFault + "'"},
      {"fail=power", failFault + "power'"},
      {"fail=open+", failFault + "open+'"},
      {"fail=streams", failFault + "streams'"},
      {"source=", "simulateddevice: source must name a file"},
      {"source=" + path("missing.ts"),
       "simulateddevice: cannot read source file '" + path("missing.ts") + "'"},
      {"source=" + dir_.path(), "simulateddevice: cannot read source file '" + dir_.path() + "'"},
      {"source=" + path("empty.ts"),
       "simulateddevice: source file '" + path("empty.ts") + "' holds no packets"},
      {"source=" + path("short.ts"), "simulateddevice: source file '" + path("short.ts") +
                                         "' does not hold whole 188-byte packets (190 bytes)"},
      {"source=" + path("nosync.ts"), "simulateddevice: source file '" + path("nosync.ts") +
                                          "' has no sync byte 0x47 at packet 1"},
      {"keygap=", "simulateddevice: keygap must be a whole number of milliseconds, not ''"},
      {"keygap=-1", "simulateddevice: keygap must be a whole number of milliseconds, not '-1'"},
      {"keygap=1000000000",
       "simulateddevice: keygap must be a whole number of milliseconds, not '1000000000'"},
      {"powerup=2s", "simulateddevice: powerup must be a whole number of milliseconds, not '2s'"},
      {"powerup=1,powerup=1", "simulateddevice: key 'powerup' given twice"},
      {"keyrelease,keyrelease", "simulateddevice: key 'keyrelease' given twice"},
      {"keyrelease=on", "simulateddevice: keyrelease takes no value, not 'on'"},
      {"keygap", "simulateddevice: 'keygap' is not key=value"},
      {"channelstatus=on", "simulateddevice: channelstatus takes no value, not 'on'"},
      {"channelstatus,channelstatus", "simulateddevice: key 'channelstatus' given twice"},
      {"dropdigit=0", std::string(kDropFault) + "0'"},
      {"dropdigit=10", std::string(kDropFault) + "10'"},
      {"dropdigit=!", std::string(kDropFault) + "!'"},
      {"dropdigit=2!!", std::string(kDropFault) + "2!!'"},
      {"dropdigit=", std::string(kDropFault) + "'"},
      {"avclog=", "simulateddevice: avclog must name a file"},
      {"protect=", protectFault + "'"},
      {"protect=x", protectFault + "x'"},
      {"protect=5+", protectFault + "5+'"},
      {"protect=+5", protectFault + "+5'"},
      {"protect=5++6", protectFault + "5++6'"},
      {"protect=5,6", "simulateddevice: '6' is not key=value"},
      {"protect=-1", protectFault + "-1'"},
      {"protect=4294967296", protectFault + "4294967296'"},
      {"protect=12345678901", protectFault + "12345678901'"},
      {"protect=5 ", protectFault + "5 '"},
      {"protect=1,protect=2", "simulateddevice: key 'protect' given twice"},
      {"empty=ch5", "simulateddevice: empty must be channel numbers joined by '+', not 'ch5'"},
      {"empty=", "simulateddevice: empty must be channel numbers joined by '+', not ''"},
      {"protectafter=",
       "simulateddevice: protectafter must be a whole number of milliseconds, not ''"},
      {"protectafter=1.5",
       "simulateddevice: protectafter must be a whole number of milliseconds, not '1.5'"},
      {"sourcedir=", "simulateddevice: sourcedir must name a directory"},
      {"sourcedir=" + path("missing"),
       "simulateddevice: cannot read source directory '" + path("missing") + "'"},
      {"sourcedir=" + path("good.ts"),
       "simulateddevice: cannot read source directory '" + path("good.ts") + "'"},
      {"source=" + path("good.ts") + ",sourcedir=" + dir_.path(),
       "simulateddevice: source and sourcedir cannot be given together"},
      {"sourcedir=" + dir_.path() + ",source=" + path("good.ts"),
       "simulateddevice: source and sourcedir cannot be given together"},
      {"avclog=" + path("no/such/dir.log"), "simulateddevice: cannot open avclog file '" +
                                                path("no/such/dir.log") +
                                                "': No such file or directory"},
  };
  for (const auto& c : cases) {
    VirtualBoxOptions options;
    // A mark to show that a failed parse leaves the caller's object alone. Cases such as
    // "name=a,name=b" meet a good name before the fault, so a parser that wrote straight into
    // *options would leave "a" here.
    options.name = "untouched";
    std::string error;
    EXPECT_FALSE(parseVirtualBoxOptions(c.text, &options, &error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
    EXPECT_EQ(options.name, "untouched") << c.text;
  }
}

// avclog comes before the bad rate, so a parser that opened the log as soon as it met the key
// would leave a file behind. The opening has to wait until the rest of the text is known to be
// good.
TEST_F(OptionsTest, ARejectedValueCreatesNoAvcLog) {
  VirtualBoxOptions options;
  std::string error;
  EXPECT_FALSE(parseVirtualBoxOptions("avclog=" + path("new.log") + ",rate=x", &options, &error));
  EXPECT_EQ(testing_support::readFile(path("new.log")), "");
  // Reading "" above would also fit a file that was created and left empty; only a failed open for
  // reading shows that there is none.
  FILE* file = std::fopen(path("new.log").c_str(), "r");
  EXPECT_EQ(file, nullptr);
  if (file) std::fclose(file);
}

}  // namespace
}  // namespace vbox
