// PROPERTIES: the name rules, the boxes offered from a device list, and the reply's lines.
#include "server/properties.h"

#include <gtest/gtest.h>

#include "platform/avs/avs_testing.h"
#include "platform/avs/virtual/virtual_boxes.h"

namespace {

// Replacement goes byte by byte and comes before trimming, so only blanks at the ends shorten a
// name. With nothing but blanks left, the search for a first non-blank finds none and the fixed
// fallback name is returned.
TEST(PropertiesNames, AsciiSafe) {
  const std::pair<std::string, std::string> cases[] = {
      {"Virtual Cable Box", "Virtual Cable Box"},
      {"Caf\xC3\xA9 Box", "Caf__ Box"},  // each byte of a UTF-8 sequence
      {"a/b=c|d", "a_b_c_d"},
      {"tab\there\x7F\x01", "tab_here__"},
      {"  Den  ", "Den"},
      {"", "FireWire Box"},
      {"   ", "FireWire Box"},
      {"~!#$%&'()*+,-.:;<>?@[\\]^_`{}", "~!#$%&'()*+,-.:;<>?@[\\]^_`{}"},
  };
  for (const auto& [name, safe] : cases) EXPECT_EQ(server::asciiSafeName(name), safe) << name;
}

// All the names are entered as taken before the first one is given out, which is why a later "Box
// 2" keeps its name. For "Box", "Box", "Box 2" the second "Box" tries 2, finds it taken, and
// settles on 3. Only the comparison is in lower case: "box" after "Box" becomes "box 2" in its own
// spelling.
TEST(PropertiesNames, UniqueCaseInsensitivelyKeepingNamesOfTheirOwn) {
  using Names = std::vector<std::string>;
  const std::pair<Names, Names> cases[] = {
      {{"Box", "Box"}, {"Box", "Box 2"}},
      {{"Box", "Box", "Box"}, {"Box", "Box 2", "Box 3"}},
      {{"Box", "box"}, {"Box", "box 2"}},
      {{"Box", "Box", "Box 2"}, {"Box", "Box 3", "Box 2"}},
      {{"Box 2", "Box", "Box"}, {"Box 2", "Box", "Box 3"}},
      {{"A", "B"}, {"A", "B"}},
      {{}, {}},
  };
  for (const auto& [names, unique] : cases) EXPECT_EQ(server::uniqueNames(names), unique);
}

TEST(PropertiesReply, OneBoxIsTheElevenLinesTheServerNeeds) {
  EXPECT_EQ(server::propertiesReply({"FireWire Box 1"}),
            "11\r\n"
            "mmc/encoders/0/video_capture_device_name=FireWire Box 1\r\n"
            "mmc/encoders/0/video_capture_device_num=0\r\n"
            "mmc/encoders/0/capture_config=8192\r\n"
            "mmc/encoders/0/device_class=NetworkEncoder\r\n"
            "mmc/encoders/0/fast_network_encoder_switch=true\r\n"
            "mmc/encoders/0/100/0/video_crossbar_type=100\r\n"
            "mmc/encoders/0/100/0/video_crossbar_index=0\r\n"
            "mmc/encoders/0/100/0/provider_id=0\r\n"
            "mmc/encoders/0/100/0/tuning_mode=Cable\r\n"
            "mmc/encoders/0/100/0/broadcast_standard=\r\n"
            "mmc/encoders/0/100/0/encode_digital_tv_as_program_stream=false");
  // CR LF is put before each line, not after it, so without boxes the reply is the bare count.
  EXPECT_EQ(server::propertiesReply({}), "0");
}

TEST(PropertiesReply, GroupsAreNumberedFromZero) {
  const std::vector<std::string> lines = server::propertiesLines({"A", "B", "C"});
  // Three groups of eleven lines. This must be an ASSERT, as lines[22] is read below.
  ASSERT_EQ(lines.size(), 33u);
  // The prefix is 15 characters long: 13 for "mmc/encoders/", one digit and the slash. It
  // therefore fits IDs 0 to 9 only.
  for (size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(lines[i].substr(0, 15), "mmc/encoders/" + std::to_string(i / 11) + "/") << lines[i];
  EXPECT_EQ(lines[22], "mmc/encoders/2/video_capture_device_name=C");
}

// A device list of virtual boxes around one device that gives no MPEG-2 stream (it answers no
// AV/C at all).
class Offered : public testing::Test {
 protected:
  // The order of adding fixes the numbers that the tests use as selectors. The device without
  // MPEG-2 takes number 1, so numbers 2 and 3 show that selectors count it although it is not
  // offered.
  void SetUp() override {
    add("name=Virtual Cable Box");  // 0
    devices.add(std::make_unique<avs_testing::ScriptedDevice>(record, [](const auto&) {
      return platform::Result<avs::avc::Frame>(platform::Status::failure("no response"));
    }));                            // 1: "Scripted"
    add("name=Virtual Cable Box");  // 2
    add("name=Caf\xC3\xA9/Bar");    // 3
    ASSERT_FALSE(devices.devices()[1]->properties().isMPEGDevice);
  }
  // Returns void because ASSERT_TRUE leaves the function it stands in with a plain return.
  void add(const std::string& options) {
    const platform::Status added = avs::addVirtualBox(devices, options);
    ASSERT_TRUE(added.ok()) << added.message();
  }
  std::vector<std::string> offered() {
    std::vector<std::string> names;
    for (const server::OfferedBox& box : server::offeredBoxes(devices, settings)) {
      names.push_back(box.name);
      EXPECT_TRUE(box.device->properties().isMPEGDevice) << box.name;
    }
    return names;
  }
  // Declared before `devices`, which is built on it: members are destroyed in reverse order, so
  // the loop outlives the list.
  loop::EventLoop loop;
  avs::DeviceList devices{loop, nullptr};
  avs_testing::ScriptedDevice::Record record;
  config::Settings settings;
};

TEST_F(Offered, EveryMpegBoxByDefaultSafeAndUnique) {
  EXPECT_EQ(offered(),
            (std::vector<std::string>{"Virtual Cable Box", "Virtual Cable Box 2", "Caf___Bar"}));
}

TEST_F(Offered, EncodersLimitTheListKeepingItsOrder) {
  struct Case {
    std::vector<std::string> encoders;
    std::vector<std::string> names;
  };
  // The selected devices form a set that only filters the walk through the device list: "3", "0"
  // still gives box 0 first, and "0" twice gives one box. Selectors that match nothing leave the
  // set empty but the setting is not, so no box is offered rather than all of them.
  const Case cases[] = {
      {{"3", "0"}, {"Virtual Cable Box", "Caf___Bar"}},
      {{"2"}, {"Virtual Cable Box"}},                  // alone, it needs no number
      {{"Virtual Cable Box"}, {"Virtual Cable Box"}},  // a name selects the first of its name
      {{"1"}, {}},                                     // gives no MPEG-2 stream
      {{"9", "Nobody"}, {}},
      {{"0", "0"}, {"Virtual Cable Box"}},
  };
  for (const Case& c : cases) {
    settings.encoders = c.encoders;
    EXPECT_EQ(offered(), c.names) << testing::PrintToString(c.encoders);
  }
}

TEST_F(Offered, EncoderNamesApplyLastOneWinningThenTheRules) {
  // Box 0 is named twice and the later entry wins; the star is three UTF-8 bytes, hence three
  // underscores. Boxes 2 and 3 both ask for "Den", and the later in the device list gets the
  // number. "Nobody" selects no device, so "Ghost" goes unused.
  settings.encoderNames = {{"0", "Living Room"},
                           {"2", "Den"},
                           {"Virtual Cable Box", "Lounge \xE2\x98\x85"},  // box 0 again
                           {"Nobody", "Ghost"},
                           {"3", "Den"}};
  EXPECT_EQ(offered(), (std::vector<std::string>{"Lounge ___", "Den", "Den 2"}));
}

}  // namespace
