// The daemon through bus resets as firewire-core delivers them: device files that hear of a
// reset late, nodes whose device file appears half a second after the reset or later, boxes
// switched on after the daemon started. Prints the packets each reset cost.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

#include "tests/kernel_bus/kernel_bus_control.h"
#include "tests/kernel_bus/kernel_bus_daemon.h"

namespace kernel_bus {
namespace {

constexpr uint64_t kPacketsPerSecond = 15000;  // the emulated box's stream

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(FieldResets, RecordingSurvivesFiftyResetsWhateverTheDeviceFilesLag) {
  struct Case {
    const char* boxConfig;
    int resets;
  } cases[] = {
      {"box_lag_ms=300\n", 50},  // the box's file hears of each reset 300 ms late
      {"local_lag_ms=300\n", 10},
      {"", 10},
      // A box that keeps its point-to-point count through a reset, and goes on sending: the
      // connection it kept is still the daemon's own, with one count.
      {"keep_p2p_on_reset=1\nbox_lag_ms=300\n", 50},
      {"keep_p2p_on_reset=1\nlocal_lag_ms=300\n", 10},
      {"keep_p2p_on_reset=1\n", 10},
  };
  for (const Case& c : cases) {
    KernelBusControl bus(c.boxConfig);
    Daemon daemon({});
    ASSERT_TRUE(daemon.listening()) << daemon.process->err();
    std::string file = bus.file("capture.ts");
    ASSERT_EQ(daemon.send("START x|5|0|" + file + "|w"), "OK");
    ASSERT_TRUE(eventually([&] { return daemon.size() > 188 * 3000; }));
    for (int reset = 0; reset < c.resets; ++reset) {
      long long before = daemon.size();
      ASSERT_TRUE(bus.command("reset"));
      // The connection comes back (its channel allocated again: a box that kept its count
      // never stopped sending) and the recording goes on.
      ASSERT_TRUE(eventually(
          [&] {
            return daemon.size() > before + 188 * 3000 &&
                   bus.status()["channels_available"] == "7fffffffffffffff";
          },
          10))
          << c.boxConfig << "reset " << reset << "\n"
          << daemon.process->err();
    }
    ASSERT_EQ(daemon.send("STOP"), "OK");
    CaptureRuns capture = analyseCapture(testing_support::readFile(file));
    EXPECT_EQ(capture.fault, "") << c.boxConfig << daemon.process->err();
    EXPECT_LE(capture.gaps.size(), static_cast<size_t>(c.resets)) << c.boxConfig;
    uint64_t worst =
        capture.gaps.empty() ? 0 : *std::max_element(capture.gaps.begin(), capture.gaps.end());
    uint64_t total = std::accumulate(capture.gaps.begin(), capture.gaps.end(), uint64_t{0});
    printf(
        "[ figures  ] %s%d resets: %llu packets lost in all, %.1f ms a reset on average, "
        "%.1f ms at worst\n",
        c.boxConfig, c.resets, static_cast<unsigned long long>(total),
        1000.0 * total / c.resets / kPacketsPerSecond, 1000.0 * worst / kPacketsPerSecond);
    // The owner of a connection must restore it within a second of the reset (IEC 61883-1), or
    // lose it. What a reset costs below that is a figure (printed above, and measured by
    // kernel_bus_reset_cost), not something a test on a loaded machine can promise.
    for (uint64_t lost : capture.gaps) EXPECT_LT(lost, kPacketsPerSecond) << c.boxConfig;
    std::string out = daemon.process->out();
    EXPECT_FALSE(contains(out, "message type: 2")) << c.boxConfig << out;
    // The bus as before the recording: the connection and its resources are gone.
    auto status = bus.status();
    EXPECT_EQ(status["p2p"], "0") << c.boxConfig;
    EXPECT_EQ(status["transmit_channel"], "-1") << c.boxConfig;
    EXPECT_EQ(status["channels_available"], "ffffffffffffffff") << c.boxConfig;
    EXPECT_EQ(status["bandwidth_available"], "4915") << c.boxConfig;
  }
}

TEST(FieldResets, ABoxThatJoinsLateIsFoundAndRecorded) {
  struct Case {
    const char* boxConfig;
  } cases[] = {
      {"present=0\n"},                    // its device file comes 550 ms after the reset
      {"present=0\nnew_node_ms=1300\n"},  // a slow kernel, or a box slow to give its ROM
  };
  for (const Case& c : cases) {
    KernelBusControl bus(c.boxConfig);
    Daemon daemon({});
    ASSERT_TRUE(daemon.listening()) << daemon.process->err();
    std::string file = bus.file("late.ts");
    EXPECT_EQ(daemon.send("START x|5|0|" + file + "|w"), "Error 'Cannot find device '0''");
    ASSERT_TRUE(bus.command("join"));
    EXPECT_TRUE(eventually([&] { return daemon.send("START x|5|0|" + file + "|w") == "OK"; }, 8))
        << c.boxConfig << daemon.process->err();
    EXPECT_TRUE(eventually([&] { return daemon.size() > 188 * 3000; })) << c.boxConfig;
    EXPECT_EQ(daemon.send("STOP"), "OK");
  }
}

TEST(FieldResets, ABoxAwayForAMomentKeepsItsRecordingAndOneAwayForGoodIsRemoved) {
  KernelBusControl bus("shutdown_ms=300\n");
  Daemon daemon({});
  ASSERT_TRUE(daemon.listening()) << daemon.process->err();
  std::string file = bus.file("capture.ts");
  ASSERT_EQ(daemon.send("START x|5|0|" + file + "|w"), "OK");
  ASSERT_TRUE(eventually([&] { return daemon.size() > 188 * 3000; }));
  // A box restarting: off the bus for a second, its device file gone and made anew.
  ASSERT_TRUE(bus.command("leave"));
  sleepSeconds(1);
  ASSERT_TRUE(bus.command("join"));
  long long back = daemon.size();
  EXPECT_TRUE(eventually([&] { return daemon.size() > back + 188 * 3000; }, 8))
      << daemon.process->err();
  sleepSeconds(4);  // past the time after which a unit still away counts as gone
  EXPECT_FALSE(contains(daemon.process->out(), "message type: 2")) << daemon.process->out();

  // Away for good: removed within seconds, and the recording stops growing.
  ASSERT_TRUE(bus.command("leave"));
  EXPECT_TRUE(
      daemon.process->waitForOutput("notificationdeviceVirtual Cable Box, message type: 2\n", 8));
  EXPECT_EQ(daemon.send("STOP"), "OK");
  CaptureRuns capture = analyseCapture(testing_support::readFile(file));
  EXPECT_EQ(capture.fault, "");
  // One gap: the second the box was away. (Had the scans made that look like two seconds or
  // more, the box would have been tuned again, as one back from a reboot is: then also the
  // moments it spends on channel 0 and 00 as it is keyed 0, 0, 5.)
  const bool tunedAgain =
      contains(daemon.process->err(), "the box is back on the bus: tuning channel 5 again");
  ASSERT_GE(capture.gaps.size(), 1u);
  EXPECT_LE(capture.gaps.size(), tunedAgain ? 3u : 1u) << daemon.process->err();
  EXPECT_GE(capture.gaps[0], kPacketsPerSecond / 2) << "first, the time away";
}

}  // namespace
}  // namespace kernel_bus
