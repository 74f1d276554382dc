// The daemon on the virtual FireWire bus: the real libavc1394, librom1394 and libiec61883 over
// the test libraw1394, driven through the command line and TCP.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/capture_check.h"
#include "tests/support/process.h"
#include "tests/virtual_bus/bus_control.h"

namespace {

using virtual_bus::BusControl;
using virtual_bus::eventually;

using testing_support::kStartUpLine;
// A daemon on a port of its own, with no channel-change pause, and `args` after that.
using Daemon = testing_support::ListeningDaemon;

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::string listingOf(const std::string& out) {
  size_t at = out.find("[Device 0]");
  return at == std::string::npos ? "" : out.substr(at, out.find(kStartUpLine) - at);
}

TEST(VirtualBusDaemon, ListShowsTheBoxWithItsRomAndAvcProperties) {
  struct Case {
    const char* boxConfig;
    const char* names;  // the two name lines
    const char* ids;    // guid, vendorID, modelID lines
  } cases[] = {
      {"", "deviceName:Virtual Cable Box\nvendorName:Orvane Labs\n",
       "guid:63227416167907310\nvendorID:57505\nmodelID:49328\n"},
      // A ROM without textual leaves: the names say which unit it is.
      {"guid=0011223344556677\nvendor_id=001122\nmodel_id=000042\nvendor_name=\nmodel_name=\n",
       "deviceName:FireWire device 0011223344556677\nvendorName:FireWire vendor 001122\n",
       "guid:4822678189205111\nvendorID:4386\nmodelID:66\n"},
  };
  for (const Case& c : cases) {
    BusControl bus(c.boxConfig);
    Daemon daemon({"--list"});
    ASSERT_TRUE(daemon.listening()) << daemon.process->err();
    EXPECT_EQ(listingOf(daemon.process->out()),
              std::string("[Device 0]\n") + c.names + c.ids +
                  "isAttached:1\nsupportsFCP:1\nhasTapeSubunit:0\nhasMonitorOrTunerSubunit:1\n"
                  "subUnits:2\nnumInputPlugs:0\nnumOutputPlugs:1\ncapabilitiesDiscovered:1\n"
                  "isDVDevice:0\nisDVCProDevice:0\ndvMode:0\nisMPEGDevice:1\nmpegMode:0\n"
                  // A box on FireWire: what its card and bus have left.
                  "isoReceiveContextsInUse:0\nisoReceiveContextsTotal:unknown\n"
                  "isoBandwidthAvailable:4915\nisoChannelsAvailable:64\n\n")
        << c.boxConfig;
    // The capabilities came from the box itself, over FCP.
    std::vector<std::string> frames = bus.avcCommands();
    EXPECT_TRUE(contains(frames, "01 ff 30 ff ff ff ff ff")) << "UNIT INFO";
    EXPECT_TRUE(contains(frames, "01 ff 02 00 ff ff ff ff")) << "PLUG INFO";
  }
}

TEST(VirtualBusDaemon, PowerAndChannelReachTheBoxAsAvcFrames) {
  struct Case {
    std::vector<std::string> args;
    // Sent after the discovery, in this order, zero-padded to whole quadlets as FCP carries them.
    std::vector<std::string> frames;
  } cases[] = {
      {{"--on"}, {"00 ff b2 70"}},
      {{"--off"}, {"00 ff b2 60"}},
      {{"--channel", "345"},
       {"00 48 7c 23 00 00 00 00", "00 48 7c 24 00 00 00 00", "00 48 7c 25 00 00 00 00"}},
      {{"--channelchangemethod", "scientific-atlanta", "--channel", "1000"},
       {"00 48 7c e7 04 03 e8 00 00 00 00 00"}},
  };
  for (const Case& c : cases) {
    BusControl bus;
    // With a recording directory the daemon has no start-up warning: standard error is the
    // backend's alone.
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), {"--recordingdirectory", bus.dir()});
    Daemon daemon(args);
    ASSERT_TRUE(daemon.listening()) << daemon.process->err();
    std::vector<std::string> frames = bus.avcCommands();
    // Discovery asks only STATUS questions; what follows is the action's.
    auto action = std::find_if(frames.begin(), frames.end(),
                               [](const std::string& f) { return f.rfind("01 ", 0) != 0; });
    EXPECT_EQ(std::vector<std::string>(action, frames.end()), c.frames) << c.args.back();
    EXPECT_EQ(daemon.process->err(), "");
  }
}

TEST(VirtualBusDaemon, StartRecordsExactlyThePacketsTheBoxSent) {
  BusControl bus;
  Daemon daemon({"--recordingdirectory", bus.dir()});
  ASSERT_TRUE(daemon.listening()) << daemon.process->err();
  std::string file = bus.file("capture.ts");
  ASSERT_EQ(daemon.send("START x|27|0|" + file + "|w"), "OK");
  EXPECT_EQ(bus.status()["p2p"], "1");
  ASSERT_TRUE(eventually([&] { return daemon.size() > 188 * 5000; }));
  ASSERT_EQ(daemon.send("STOP"), "OK");

  vbox::CaptureCheck check = vbox::checkSyntheticCapture(testing_support::readFile(file));
  EXPECT_EQ(check.fault, "");
  EXPECT_GT(check.packets, 5000u);
  EXPECT_EQ(check.channels, std::vector<uint32_t>{27});
  // The connection, its channel and its bandwidth are given back.
  auto status = bus.status();
  EXPECT_EQ(status["p2p"], "0");
  EXPECT_EQ(status["channels_available"], "ffffffffffffffff");
  EXPECT_EQ(status["bandwidth_available"], "4915");
  EXPECT_EQ(daemon.process->err(), "");
}

// A card that cannot start isochronous reception: START says so, nothing records, the box's
// connection is given back, and the daemon goes on serving.
TEST(VirtualBusDaemon, StartIsAnErrorWhenReceptionCannotBegin) {
  BusControl bus("iso_start_fails=1\n");
  Daemon daemon({});
  ASSERT_TRUE(daemon.listening()) << daemon.process->err();
  std::string file = bus.file("never.ts");
  std::string reply = daemon.send("START x|5|0|" + file + "|w");
  // The recording's words, then the backend's reason.
  EXPECT_EQ(reply.rfind("Error 'Could not start the stream of Virtual Cable Box: cannot receive "
                        "on isochronous channel ",
                        0),
            0u)
      << reply;
  EXPECT_EQ(reply.back(), '\'') << reply;
  EXPECT_EQ(daemon.send("GET_SIZE"), "Error 'Not Recording'");
  virtual_bus::sleepSeconds(0.1);
  EXPECT_EQ(testing_support::readFile(file), "");
  auto status = bus.status();
  EXPECT_EQ(status["p2p"], "0");
  EXPECT_EQ(status["channels_available"], "ffffffffffffffff");
  EXPECT_EQ(status["bandwidth_available"], "4915");
  EXPECT_EQ(daemon.send("NOOP"), "OK");
  EXPECT_TRUE(daemon.process->running());
}

// Starts a recording, waits for it to be well under way, and returns the capture's file name.
std::string startRecording(BusControl& bus, Daemon& daemon) {
  std::string file = bus.file("capture.ts");
  EXPECT_EQ(daemon.send("START x|5|0|" + file + "|w"), "OK");
  EXPECT_TRUE(eventually([&] { return daemon.size() > 188 * 3000; }));
  return file;
}

TEST(VirtualBusDaemon, BusResetOrLostPacketsCostOnlyThosePackets) {
  struct Case {
    const char* boxConfig;
    const char* event;
    int times;
    int fewestGaps;  // a reset may fall between two packets; forty lost packets always show
  } cases[] = {
      {"", "reset", 1, 0},
      {"", "drop 40", 1, 1},
      {"", "reset", 50, 0},
      // A box that keeps its point-to-point count through resets: the connection it kept is
      // still the daemon's own, with one count, and STOP takes it down.
      {"keep_p2p_on_reset=1\n", "reset", 50, 0},
  };
  for (const auto& [boxConfig, event, times, fewestGaps] : cases) {
    BusControl bus(boxConfig);
    Daemon daemon({});
    ASSERT_TRUE(daemon.listening()) << daemon.process->err();
    std::string file = startRecording(bus, daemon);
    for (int time = 0; time < times; ++time) {
      long long before = daemon.size();
      ASSERT_TRUE(bus.command(event));
      // Recording goes on after the event.
      ASSERT_TRUE(eventually([&] { return daemon.size() > before + 188 * 3000; }))
          << boxConfig << event << " " << time;
    }
    ASSERT_EQ(daemon.send("STOP"), "OK");
    auto status = bus.status();
    EXPECT_EQ(status["p2p"], "0") << boxConfig << event;
    EXPECT_EQ(status["transmit_channel"], "-1") << boxConfig << event;
    EXPECT_EQ(status["channels_available"], "ffffffffffffffff") << boxConfig << event;
    EXPECT_EQ(status["bandwidth_available"], "4915") << boxConfig << event;

    std::string fault;
    int gaps = virtual_bus::countCaptureGaps(testing_support::readFile(file), &fault);
    EXPECT_EQ(fault, "") << event;
    EXPECT_GE(gaps, fewestGaps) << event;
    EXPECT_LE(gaps, times) << event;
    if (std::string(event) == "reset") {
      std::string out = daemon.process->out();
      EXPECT_NE(out.find("notificationdeviceVirtual Cable Box, message type: 1\n"),
                std::string::npos)
          << out;
      EXPECT_NE(out.find("notificationdeviceVirtual Cable Box, message type: 3\n"),
                std::string::npos)
          << out;
    }
  }
}

TEST(VirtualBusDaemon, BoxLeavingMidRecordingStopsTheGrowthAndStopStillWorks) {
  BusControl bus;
  Daemon daemon({});
  ASSERT_TRUE(daemon.listening()) << daemon.process->err();
  std::string file = startRecording(bus, daemon);
  ASSERT_TRUE(bus.command("leave"));
  ASSERT_TRUE(
      daemon.process->waitForOutput("notificationdeviceVirtual Cable Box, message type: 2\n"));
  long long after = daemon.size();
  virtual_bus::sleepSeconds(0.5);
  EXPECT_EQ(daemon.size(), after);
  EXPECT_EQ(daemon.send("STOP"), "OK");
  EXPECT_TRUE(daemon.process->running());
  // Nothing to record from now.
  EXPECT_EQ(daemon.send("START x|5|0|" + bus.file("next.ts") + "|w"),
            "Error 'Cannot find device '0''");

  // The box coming back is a device again, and records.
  ASSERT_TRUE(bus.command("join"));
  ASSERT_TRUE(eventually([&] {
    std::string out = daemon.process->out();
    return out.find("notificationcontroller Virtual Cable Box") !=
           out.rfind("notificationcontroller Virtual Cable Box");
  }));
  EXPECT_EQ(daemon.send("START x|5|0|" + bus.file("again.ts") + "|w"), "OK");
  EXPECT_TRUE(eventually([&] { return daemon.size() > 188 * 1000; }));
  EXPECT_EQ(daemon.send("STOP"), "OK");
  EXPECT_EQ(vbox::checkSyntheticCapture(testing_support::readFile(bus.file("again.ts"))).fault, "");
}

TEST(VirtualBusDaemon, BoxComingBackMidRecordingResumesTheSameFile) {
  BusControl bus;
  Daemon daemon({});
  ASSERT_TRUE(daemon.listening()) << daemon.process->err();
  std::string file = startRecording(bus, daemon);
  ASSERT_TRUE(bus.command("leave"));
  ASSERT_TRUE(
      daemon.process->waitForOutput("notificationdeviceVirtual Cable Box, message type: 2\n"));
  long long away = daemon.size();
  ASSERT_TRUE(bus.command("join"));
  EXPECT_TRUE(eventually([&] { return daemon.size() > away + 188 * 3000; }));
  ASSERT_EQ(daemon.send("STOP"), "OK");
  std::string fault;
  EXPECT_EQ(virtual_bus::countCaptureGaps(testing_support::readFile(file), &fault), 1);
  EXPECT_EQ(fault, "");
  EXPECT_NE(daemon.process->out().find("notificationdeviceVirtual Cable Box, message type: 3\n"),
            std::string::npos);
}

TEST(NoFireWire, DaemonStartsWithNoDevices) {
  for (const auto& entry : std::filesystem::directory_iterator("/dev")) {
    if (entry.path().filename().string().rfind("fw", 0) == 0) {
      GTEST_SKIP() << "this machine has FireWire (" << entry.path() << ")";
    }
  }
  // The real libraw1394, not the virtual bus.
  unsetenv("LD_LIBRARY_PATH");
  testing_support::TempDir dir;
  Daemon daemon({"--list"});
  ASSERT_TRUE(daemon.listening()) << daemon.process->err();
  EXPECT_EQ(daemon.process->out(), kStartUpLine);
  EXPECT_EQ(daemon.send("START x|5|0|" + dir.file("none.ts") + "|w"),
            "Error 'Cannot find device '0''");
}

}  // namespace
