// The daemon on the emulated FireWire kernel: Debian's libraw1394, librom1394, libavc1394 and
// libiec61883 over the firewire-cdev interface of a card with the emulated box on its bus.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/avs/virtual/synthetic_stream.h"
#include "tests/kernel_bus/kernel_bus_control.h"
#include "tests/kernel_bus/kernel_bus_daemon.h"

namespace kernel_bus {
namespace {

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The lines of the daemon's standard error that tell of trouble with FireWire: the libraries'
// warnings, failures and exceptions (other notices may come and go).
std::string fireWireTrouble(const std::string& err) {
  std::string trouble, line;
  std::istringstream lines(err);
  while (std::getline(lines, line)) {
    for (const char* sign : {"1394", "61883", "ailed", "xception"}) {
      if (contains(line, sign)) {
        trouble += line + "\n";
        break;
      }
    }
  }
  return trouble;
}

std::string listingOf(const std::string& out) {
  size_t at = out.find("[Device 0]");
  return at == std::string::npos ? "" : out.substr(at, out.find(kStartUpLine) - at);
}

// The frames after discovery (which asks only STATUS questions): the action's.
std::vector<std::string> actionFrames(const KernelBusControl& bus) {
  std::vector<std::string> frames = bus.avcCommands();
  auto action = std::find_if(frames.begin(), frames.end(),
                             [](const std::string& f) { return f.rfind("01 ", 0) != 0; });
  return std::vector<std::string>(action, frames.end());
}

TEST(KernelBusDaemon, ListShowsTheBoxFromItsConfigurationRom) {
  struct Case {
    const char* boxConfig;
    const char* names;  // the two name lines
    const char* ids;    // guid, vendorID, modelID lines
    const char* bus;    // the card's and the bus's resources, after the usual lines
  } cases[] = {
      {"", "deviceName:Virtual Cable Box\nvendorName:Orvane Labs\n",
       "guid:63227416167907310\nvendorID:57505\nmodelID:49328\n",
       "isoReceiveContextsInUse:0\nisoReceiveContextsTotal:unknown\nisoBandwidthAvailable:4915\n"
       "isoChannelsAvailable:64\n"},
      // A ROM without textual leaves: the names say which unit it is. Another controller holds
      // bandwidth and two channels at the resource manager.
      {"guid=0011223344556677\nvendor_id=001122\nmodel_id=000042\nvendor_name=\nmodel_name=\n"
       "other_bandwidth=1000\nother_channels=3+40\n",
       "deviceName:FireWire device 0011223344556677\nvendorName:FireWire vendor 001122\n",
       "guid:4822678189205111\nvendorID:4386\nmodelID:66\n",
       "isoReceiveContextsInUse:0\nisoReceiveContextsTotal:unknown\nisoBandwidthAvailable:3915\n"
       "isoChannelsAvailable:62\n"},
  };
  for (const Case& c : cases) {
    KernelBusControl bus(c.boxConfig);
    Daemon daemon({"--list"});
    ASSERT_TRUE(daemon.listening()) << daemon.process->err();
    EXPECT_EQ(listingOf(daemon.process->out()),
              std::string("[Device 0]\n") + c.names + c.ids +
                  "isAttached:1\nsupportsFCP:1\nhasTapeSubunit:0\nhasMonitorOrTunerSubunit:1\n"
                  "subUnits:2\nnumInputPlugs:0\nnumOutputPlugs:1\ncapabilitiesDiscovered:1\n"
                  "isDVDevice:0\nisDVCProDevice:0\ndvMode:0\nisMPEGDevice:1\nmpegMode:0\n" +
                  c.bus + "\n")
        << c.boxConfig;
    std::vector<std::string> frames = bus.avcCommands();
    EXPECT_NE(std::find(frames.begin(), frames.end(), "01 ff 30 ff ff ff ff ff"), frames.end())
        << "UNIT INFO went to the box over FCP";
  }
}

TEST(KernelBusDaemon, PowerAndChannelReachTheBoxWhateverItsFcpManners) {
  const std::vector<std::string> digits{"00 48 7c 23 00", "00 48 7c 24 00", "00 48 7c 25 00"};
  struct Case {
    const char* boxConfig;
    std::vector<std::string> args;
    std::vector<std::string> frames;
  } cases[] = {
      {"", {"--on"}, {"00 ff b2 70"}},
      {"", {"--off"}, {"00 ff b2 60"}},
      {"", {"--channel", "345"}, digits},
      {"",
       {"--channelchangemethod", "scientific-atlanta", "--channel", "1000"},
       {"00 48 7c e7 04 03 e8 00 00"}},
      // Boxes that answer CONTROL with INTERIM first, pad their responses to whole quadlets, or
      // take their time (within what AV/C allows).
      {"interim=1\n", {"--on"}, {"00 ff b2 70"}},
      {"interim=1\n", {"--channel", "345"}, digits},
      {"pad_responses=1\n", {"--channel", "345"}, digits},
      {"pad_responses=1\n",
       {"--channelchangemethod", "scientific-atlanta", "--channel", "1000"},
       {"00 48 7c e7 04 03 e8 00 00"}},
      {"fcp_delay_ms=300\n", {"--channel", "345"}, digits},
  };
  for (const Case& c : cases) {
    KernelBusControl bus(c.boxConfig);
    Daemon daemon(c.args);
    ASSERT_TRUE(daemon.listening()) << daemon.process->err();
    EXPECT_EQ(actionFrames(bus), c.frames) << c.boxConfig << c.args.back();
    EXPECT_EQ(fireWireTrouble(daemon.process->err()), "") << c.boxConfig << c.args.back();
  }
}

TEST(KernelBusDaemon, ABoxThatNeverAnswersFailsTheTuning) {
  KernelBusControl bus("silent=1\n");
  Daemon daemon({"--channel", "345"});
  EXPECT_NE(daemon.process->wait(15), -1);
  EXPECT_TRUE(contains(daemon.process->err(), "Failed to tune Virtual Cable Box to channel 345"))
      << daemon.process->err();
  EXPECT_EQ(actionFrames(bus), std::vector<std::string>{"00 48 7c 23 00"});
}

// Starts a recording of `channel`, waits until `packets` have arrived, returns the file name.
std::string startRecording(KernelBusControl& bus, Daemon& daemon, int channel = 5,
                           long long packets = 3000) {
  std::string file = bus.file("capture.ts");
  EXPECT_EQ(daemon.send("START x|" + std::to_string(channel) + "|0|" + file + "|w"), "OK");
  EXPECT_TRUE(eventually([&] { return daemon.size() > 188 * packets; }));
  return file;
}

TEST(KernelBusDaemon, StartRecordsExactlyThePacketsTheBoxSent) {
  KernelBusControl bus;
  Daemon daemon({});
  ASSERT_TRUE(daemon.listening()) << daemon.process->err();
  std::string file = startRecording(bus, daemon, 27, 5000);
  EXPECT_EQ(bus.status()["p2p"], "1");
  ASSERT_EQ(daemon.send("STOP"), "OK");

  CaptureRuns capture = analyseCapture(testing_support::readFile(file));
  EXPECT_EQ(capture.fault, "");
  EXPECT_GT(capture.packets, 5000u);
  EXPECT_EQ(capture.gaps, std::vector<uint64_t>{});
  // The connection, its channel and its bandwidth are given back.
  auto status = bus.status();
  EXPECT_EQ(status["p2p"], "0");
  EXPECT_EQ(status["transmit_channel"], "-1");
  EXPECT_EQ(status["channels_available"], "ffffffffffffffff");
  EXPECT_EQ(status["bandwidth_available"], "4915");
  EXPECT_EQ(fireWireTrouble(daemon.process->err()), "");
}

TEST(KernelBusDaemon, SwitchRecordsTheNewChannelIntoTheNextFile) {
  KernelBusControl bus;
  Daemon daemon({});
  ASSERT_TRUE(daemon.listening()) << daemon.process->err();
  std::string first = startRecording(bus, daemon, 5, 2000);
  // The box takes digits keyed within a second of one another as one number.
  sleepSeconds(1.1);
  std::string second = bus.file("second.ts");
  ASSERT_EQ(daemon.send("SWITCH 7|" + second), "OK");
  EXPECT_TRUE(eventually([&] {
    struct stat s;
    return stat(second.c_str(), &s) == 0 && s.st_size > 188 * 2000;
  }));
  ASSERT_EQ(daemon.send("STOP"), "OK");
  for (const auto& [file, channel] : {std::pair{first, 5u}, std::pair{second, 7u}}) {
    std::string bytes = testing_support::readFile(file);
    CaptureRuns capture = analyseCapture(bytes);
    EXPECT_EQ(capture.fault, "") << file;
    EXPECT_EQ(capture.gaps, std::vector<uint64_t>{}) << file;
    // The channel is in the data packets (the tables carry none).
    vbox::SyntheticPacket packet;
    for (size_t at = 0; at + 188 <= bytes.size() && !packet.isData; at += 188) {
      ASSERT_TRUE(
          vbox::parseSyntheticPacket(reinterpret_cast<const uint8_t*>(bytes.data()) + at, &packet));
    }
    EXPECT_TRUE(packet.isData) << file;
    EXPECT_EQ(packet.channel, channel) << file;
  }
}

TEST(KernelBusDaemon, EachBusResetCostsAFewMillisecondsOfPackets) {
  KernelBusControl bus;
  Daemon daemon({});
  ASSERT_TRUE(daemon.listening()) << daemon.process->err();
  std::string file = startRecording(bus, daemon);
  for (int reset = 0; reset < 3; ++reset) {
    long long before = daemon.size();
    ASSERT_TRUE(bus.command("reset"));
    // The connection is restored and the recording goes on.
    EXPECT_TRUE(eventually([&] { return daemon.size() > before + 188 * 3000; })) << reset;
  }
  EXPECT_EQ(bus.status()["generation"], "4");
  ASSERT_EQ(daemon.send("STOP"), "OK");
  CaptureRuns capture = analyseCapture(testing_support::readFile(file));
  EXPECT_EQ(capture.fault, "");
  EXPECT_LE(capture.gaps.size(), 3u);
  // Until the connection is back the box sends nothing; it must be back within a second of the
  // reset (IEC 61883-1). How much less is a figure for kernel_bus_reset_cost, not a test.
  for (uint64_t lost : capture.gaps) EXPECT_LT(lost, 15000u);
  std::string out = daemon.process->out();
  EXPECT_TRUE(contains(out, "notificationdeviceVirtual Cable Box, message type: 1\n")) << out;
  EXPECT_FALSE(contains(out, "message type: 2")) << out;
}

TEST(KernelBusDaemon, ResetsThatTheBoxsFileHearsOfLateCostNoMoreThanASecond) {
  for (int lagMs : {20, 500}) {
    KernelBusControl bus("box_lag_ms=" + std::to_string(lagMs) + "\n");
    Daemon daemon({});
    ASSERT_TRUE(daemon.listening()) << daemon.process->err();
    std::string file = startRecording(bus, daemon);
    for (int reset = 0; reset < 2; ++reset) {
      long long before = daemon.size();
      ASSERT_TRUE(bus.command("reset"));
      EXPECT_TRUE(eventually([&] { return daemon.size() > before + 188 * 3000; })) << lagMs;
    }
    ASSERT_EQ(daemon.send("STOP"), "OK");
    CaptureRuns capture = analyseCapture(testing_support::readFile(file));
    EXPECT_EQ(capture.fault, "") << lagMs;
    EXPECT_LE(capture.gaps.size(), 2u) << lagMs;
    // A connection must be restored within a second of the reset (IEC 61883-1).
    for (uint64_t lost : capture.gaps) EXPECT_LT(lost, 15000u) << lagMs;
    EXPECT_FALSE(contains(daemon.process->out(), "message type: 2")) << lagMs;
  }
}

TEST(KernelBusDaemon, ABoxComingBackMidRecordingResumesTheSameFile) {
  // Back before its old device file went away, and after.
  for (const char* boxConfig : {"", "shutdown_ms=200\n"}) {
    KernelBusControl bus(boxConfig);
    Daemon daemon({});
    ASSERT_TRUE(daemon.listening()) << daemon.process->err();
    std::string file = startRecording(bus, daemon);
    ASSERT_TRUE(bus.command("leave"));
    sleepSeconds(0.5);
    long long away = daemon.size();
    ASSERT_TRUE(bus.command("join"));
    EXPECT_TRUE(eventually([&] { return daemon.size() > away + 188 * 3000; }, 10)) << boxConfig;
    ASSERT_EQ(daemon.send("STOP"), "OK");
    CaptureRuns capture = analyseCapture(testing_support::readFile(file));
    EXPECT_EQ(capture.fault, "") << boxConfig;
    EXPECT_EQ(capture.gaps.size(), 1u) << boxConfig;
  }
}

TEST(KernelBusDaemon, ABoxThatArrivesAfterTheStartIsFoundAndRecords) {
  KernelBusControl bus("present=0\n");
  Daemon daemon({});
  ASSERT_TRUE(daemon.listening()) << daemon.process->err();
  EXPECT_EQ(daemon.send("START x|5|0|" + bus.file("early.ts") + "|w"),
            "Error 'Cannot find device '0''");
  ASSERT_TRUE(bus.command("join"));
  std::string file = bus.file("capture.ts");
  EXPECT_TRUE(eventually([&] { return daemon.send("START x|5|0|" + file + "|w") == "OK"; }, 10));
  EXPECT_TRUE(eventually([&] { return daemon.size() > 188 * 3000; }));
  ASSERT_EQ(daemon.send("STOP"), "OK");
  EXPECT_EQ(analyseCapture(testing_support::readFile(file)).fault, "");
}

TEST(KernelBusDaemon, PlugsThatAreNotFreeAreJoinedOrRefused) {
  struct Case {
    const char* boxConfig;
    const char* reply;
    const char* p2pWhileRecording;
    const char* channelWhileRecording;
    const char* p2pAfter;
    const char* channelsAfter;  // the manager's channels after STOP
  } cases[] = {
      // Another controller's connection: joined on its channel, and left to it.
      {"other_p2p=1\nother_channel=40\n", "OK", "2", "40", "1", "ffffffffff7fffff"},
      {"plug_online=0\n",
       "Error 'Could not start the stream of Virtual Cable Box: cannot connect output plug 0 of "
       "Virtual Cable Box: output plug 0 is offline'",
       "0", "-1", "0", "ffffffffffffffff"},
      // The card's and the bus's limits, said plainly.
      {"ircontexts=0\n",
       "Error 'Could not start the stream of Virtual Cable Box: the FireWire card has no free "
       "isochronous receive context (0 in use by this daemon)'",
       "0", "-1", "0", "ffffffffffffffff"},
      {"other_bandwidth=4000\n",
       "Error 'Could not start the stream of Virtual Cable Box: the FireWire bus has no "
       "isochronous bandwidth left for Virtual Cable Box (it needs 1108 units, 915 are free)'",
       "0", "-1", "0", "ffffffffffffffff"},
      {"other_channels=0+1+2+3+4+5+6+7+8+9+10+11+12+13+14+15+16+17+18+19+20+21+22+23+24+25+26+27+"
       "28+29+30+31+32+33+34+35+36+37+38+39+40+41+42+43+44+45+46+47+48+49+50+51+52+53+54+55+56+57+"
       "58+59+60+61+62\n",
       "Error 'Could not start the stream of Virtual Cable Box: the FireWire bus has no free "
       "isochronous channel for Virtual Cable Box'",
       "0", "-1", "0", "0000000000000001"},
  };
  for (const Case& c : cases) {
    KernelBusControl bus(c.boxConfig);
    Daemon daemon({});
    ASSERT_TRUE(daemon.listening()) << daemon.process->err();
    std::string file = bus.file("capture.ts");
    EXPECT_EQ(daemon.send("START x|5|0|" + file + "|w"), c.reply) << c.boxConfig;
    auto status = bus.status();
    EXPECT_EQ(status["p2p"], c.p2pWhileRecording) << c.boxConfig;
    EXPECT_EQ(status["transmit_channel"], c.channelWhileRecording) << c.boxConfig;
    if (std::string(c.reply) == "OK") {
      EXPECT_TRUE(eventually([&] { return daemon.size() > 188 * 3000; })) << c.boxConfig;
      EXPECT_EQ(daemon.send("STOP"), "OK");
      EXPECT_EQ(analyseCapture(testing_support::readFile(file)).fault, "") << c.boxConfig;
    }
    status = bus.status();
    EXPECT_EQ(status["p2p"], c.p2pAfter) << c.boxConfig;
    EXPECT_EQ(status["channels_available"], c.channelsAfter) << c.boxConfig;
  }
}

TEST(KernelBusDaemon, PacketsLostOnTheBusShowAsAGapOnly) {
  KernelBusControl bus;
  Daemon daemon({});
  ASSERT_TRUE(daemon.listening()) << daemon.process->err();
  std::string file = startRecording(bus, daemon);
  long long before = daemon.size();
  ASSERT_TRUE(bus.command("drop 40"));
  EXPECT_TRUE(eventually([&] { return daemon.size() > before + 188 * 3000; }));
  ASSERT_EQ(daemon.send("STOP"), "OK");
  CaptureRuns capture = analyseCapture(testing_support::readFile(file));
  EXPECT_EQ(capture.fault, "");
  ASSERT_EQ(capture.gaps.size(), 1u);
  // Forty isochronous packets of one to three source packets each.
  EXPECT_GE(capture.gaps[0], 40u);
  EXPECT_LE(capture.gaps[0], 120u);
}

TEST(KernelBusDaemon, BoxLeavingMidRecordingStopsTheGrowthAndStopStillWorks) {
  KernelBusControl bus("shutdown_ms=300\n");
  Daemon daemon({});
  ASSERT_TRUE(daemon.listening()) << daemon.process->err();
  startRecording(bus, daemon);
  ASSERT_TRUE(bus.command("leave"));
  ASSERT_TRUE(
      daemon.process->waitForOutput("notificationdeviceVirtual Cable Box, message type: 2\n"));
  long long after = daemon.size();
  // The box's device file goes away after the kernel's shutdown delay.
  EXPECT_TRUE(eventually([&] { return bus.status()["devices"] == "fw0"; }));
  sleepSeconds(0.3);
  EXPECT_EQ(daemon.size(), after);
  EXPECT_EQ(daemon.send("STOP"), "OK");
  EXPECT_TRUE(daemon.process->running());
  EXPECT_EQ(daemon.send("START x|5|0|" + bus.file("next.ts") + "|w"),
            "Error 'Cannot find device '0''");
}

TEST(KernelBusDaemon, APlugWithABroadcastConnectionIsRecordedOnItsChannel) {
  KernelBusControl bus("plug_broadcast_only=1\n");
  Daemon daemon({});
  ASSERT_TRUE(daemon.listening()) << daemon.process->err();
  std::string file = startRecording(bus, daemon);
  ASSERT_EQ(daemon.send("STOP"), "OK");
  CaptureRuns capture = analyseCapture(testing_support::readFile(file));
  EXPECT_EQ(capture.fault, "");
  EXPECT_EQ(capture.gaps, std::vector<uint64_t>{});
  // It took no point-to-point connection and no resources.
  auto status = bus.status();
  EXPECT_EQ(status["p2p"], "0");
  EXPECT_EQ(status["transmit_channel"], "63");
  EXPECT_EQ(status["channels_available"], "ffffffffffffffff");
}

TEST(KernelBusNoFireWire, DaemonStartsWithNoDevices) {
  struct Case {
    const char* name;
    bool emulated;  // the emulated kernel with no card, or the machine's own kernel
  } cases[] = {{"no card", true}, {"this machine", false}};
  for (const Case& c : cases) {
    KernelBusControl bus("card=0\n");
    std::string preload = getenv("LD_PRELOAD") ? getenv("LD_PRELOAD") : "";
    if (!c.emulated) {
      // The kernel lists its FireWire devices in sysfs, which the emulation leaves alone.
      std::error_code error;
      bool hasFireWire = !std::filesystem::is_empty("/sys/bus/firewire/devices", error) && !error;
      if (hasFireWire) continue;  // a machine with FireWire cannot show this
      unsetenv("LD_PRELOAD");
    }
    Daemon daemon({"--list"});
    bool listening = daemon.listening();
    if (!preload.empty()) setenv("LD_PRELOAD", preload.c_str(), 1);
    ASSERT_TRUE(listening) << c.name << daemon.process->err();
    EXPECT_EQ(daemon.process->out(), kStartUpLine) << c.name;
    EXPECT_EQ(daemon.send("START x|5|0|" + bus.file("none.ts") + "|w"),
              "Error 'Cannot find device '0''")
        << c.name;
  }
}

}  // namespace
}  // namespace kernel_bus
