// The daemon on the emulated FireWire kernel telling what its recordings are: the copy-control
// state from the isochronous header's sy through Debian's libraw1394 to the reply, a channel
// without signal refused, and every packet lost on the bus told in the log, the status line and
// the summary, with counts equal to what the capture misses.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <numeric>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/kernel_bus/kernel_bus_control.h"
#include "tests/kernel_bus/kernel_bus_daemon.h"

namespace kernel_bus {
namespace {

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The numbers that follow `prefix` up to the next non-digit, in every line of `text` that
// holds it.
std::vector<uint64_t> numbersAfter(const std::string& text, const std::string& prefix) {
  std::vector<uint64_t> numbers;
  for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1))
    numbers.push_back(std::stoull(text.substr(at + prefix.size())));
  return numbers;
}

TEST(KernelBusHealth, CopyProtectionAndNoSignalAreRefusedWithWhatTheBoxSent) {
  KernelBusControl bus("protect=5\nempty=7\n");
  Daemon daemon({"--streamcheck", "800", "--poweroffdelay", "0"});
  ASSERT_TRUE(daemon.listening()) << daemon.process->err();
  EXPECT_EQ(daemon.send("START x|5|0|" + bus.file("five.ts") + "|w"),
            "Error 'Channel 5 of Virtual Cable Box is copy-protected'");
  sleepSeconds(1.1);  // the box takes digits keyed within a second as one number
  EXPECT_EQ(daemon.send("START x|7|0|" + bus.file("seven.ts") + "|w"),
            "Error 'No program in the stream of Virtual Cable Box on channel 7'");
  EXPECT_FALSE(std::filesystem::exists(bus.file("five.ts")));
  EXPECT_FALSE(std::filesystem::exists(bus.file("seven.ts")));
  sleepSeconds(1.1);
  ASSERT_EQ(daemon.send("START x|9|0|" + bus.file("nine.ts") + "|w"), "OK");
  ASSERT_EQ(daemon.send("STOP"), "OK");
  EXPECT_EQ(analyseCapture(testing_support::readFile(bus.file("nine.ts"))).fault, "");
  // Refused streams leave nothing allocated on the bus.
  auto status = bus.status();
  EXPECT_EQ(status["p2p"], "0");
  EXPECT_EQ(status["channels_available"], "ffffffffffffffff");
  EXPECT_EQ(status["bandwidth_available"], "4915");
}

// The cable operator marks the programme copy-never in the middle of a recording, then clear
// again: told when it comes and when it goes, and counted in the summary.
TEST(KernelBusHealth, AChannelThatTurnsEncryptedMidRecordingIsToldBothWays) {
  KernelBusControl bus;
  Daemon daemon({});
  ASSERT_TRUE(daemon.listening()) << daemon.process->err();
  const std::string file = bus.file("turning.ts");
  ASSERT_EQ(daemon.send("START x|5|0|" + file + "|w"), "OK");
  const auto err = [&] { return daemon.process->err(); };
  ASSERT_TRUE(eventually([&] { return daemon.size() > 188 * 2000; }, 8));
  ASSERT_TRUE(bus.command("protect 5"));
  EXPECT_TRUE(eventually(
      [&] {
        return err().find(
                   "Virtual Cable Box: the stream on channel 5 is encrypted "
                   "(copy-protected)") != std::string::npos;
      },
      5))
      << err();
  ASSERT_TRUE(bus.command("protect none"));
  EXPECT_TRUE(eventually(
      [&] {
        return err().find("Virtual Cable Box: the stream on channel 5 is clear again after ") !=
               std::string::npos;
      },
      5))
      << err();
  ASSERT_EQ(daemon.send("STOP"), "OK");
  std::smatch encrypted;
  const std::string out = daemon.process->out();
  ASSERT_TRUE(std::regex_search(out, encrypted, std::regex(", ([0-9]+) encrypted packets\n")))
      << out;
  EXPECT_GT(std::stoull(encrypted[1]), 0u);
  EXPECT_EQ(numbersAfter(err(), "is clear again after "),
            std::vector<uint64_t>{std::stoull(encrypted[1])})
      << "the episode's count is the summary's";
}

// Three losses on the bus: three episodes in the log, each ended with its total, and the same
// total in the status line and the summary, all equal to what the capture misses.
TEST(KernelBusHealth, PacketsLostOnTheBusAreToldOncePerEpisodeWithWhatTheCaptureMisses) {
  KernelBusControl bus;
  Daemon daemon({});
  ASSERT_TRUE(daemon.listening()) << daemon.process->err();
  const std::string file = bus.file("lossy.ts");
  ASSERT_EQ(daemon.send("START x|5|0|" + file + "|w"), "OK");
  ASSERT_TRUE(eventually([&] { return daemon.size() > 188 * 2000; }, 8));
  const auto err = [&] { return daemon.process->err(); };
  const std::string ended = "loss to gaps in the data block counter ended, packets lost: ";
  for (size_t gap = 1; gap <= 3; ++gap) {
    ASSERT_TRUE(bus.command("drop 40"));
    // Ended once a second of readings has seen no more loss.
    EXPECT_TRUE(eventually([&] { return occurrences(err(), ended) == gap; }, 6)) << err();
  }
  daemon.process->signal(SIGUSR1);
  ASSERT_TRUE(eventually([&] { return err().find("Status: ") != std::string::npos; }));
  ASSERT_EQ(daemon.send("STOP"), "OK");

  const CaptureRuns capture = analyseCapture(testing_support::readFile(file));
  ASSERT_EQ(capture.fault, "");
  ASSERT_EQ(capture.gaps.size(), 3u);
  const uint64_t missing = std::accumulate(capture.gaps.begin(), capture.gaps.end(), uint64_t{0});

  const std::string log = err();
  EXPECT_EQ(occurrences(log,
                        "Virtual Cable Box: packets lost on channel 5 to a gap in the data "
                        "block counter: "),
            3u)
      << log;
  const std::vector<uint64_t> totals = numbersAfter(log, ended);
  EXPECT_EQ(totals, capture.gaps) << log;
  const std::string lost = std::to_string(missing) + " packets lost (" + std::to_string(missing) +
                           " to gaps in the data block counter)";
  EXPECT_NE(log.find("Status: recording channel 5 into '" + file + "'"), std::string::npos) << log;
  EXPECT_NE(log.find(lost + ", program 1: 0x0100 private data, "), std::string::npos) << log;
  const std::string out = daemon.process->out();
  EXPECT_NE(out.find("Recorded file '" + file + "' from Virtual Cable Box on channel 5: "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(lost + ", "), std::string::npos) << out;
  // A lost packet is also a jump of its PID's continuity counter: told, and counted alike.
  EXPECT_EQ(occurrences(log, "continuity errors in the stream on channel 5: "), 3u) << log;
}

// A box that reboots mid-recording keeps quiet until it is tuned again: once the watchdog's
// reconnection brought nothing, the recording tunes its channel again and makes its stream anew.
TEST(KernelBusHealth, ABoxBackFromARebootIsTunedAgainAndRecordsOn) {
  KernelBusControl bus;
  Daemon daemon({});
  ASSERT_TRUE(daemon.listening()) << daemon.process->err();
  const std::string file = bus.file("rebooted.ts");
  ASSERT_EQ(daemon.send("START x|5|0|" + file + "|w"), "OK");
  ASSERT_TRUE(eventually([&] { return daemon.size() > 188 * 2000; }, 8));
  const size_t keysBefore = bus.avcCommands().size();
  ASSERT_TRUE(bus.command("reboot"));
  const auto err = [&] { return daemon.process->err(); };
  // Three seconds to restore, three more to reconnect, three more to give up: then the tune.
  ASSERT_TRUE(eventually(
      [&] {
        return err().find("Virtual Cable Box: stream made anew on channel 5") != std::string::npos;
      },
      20))
      << err();
  const long long after = daemon.size();
  EXPECT_TRUE(eventually([&] { return daemon.size() > after + 188 * 3000; }, 5)) << err();
  ASSERT_EQ(daemon.send("STOP"), "OK");

  const std::string log = err();
  EXPECT_EQ(occurrences(log,
                        "Virtual Cable Box: no data from the box after reconnecting: tuning "
                        "channel 5 again"),
            1u)
      << log;
  EXPECT_EQ(occurrences(log, "stream made anew on channel 5"), 1u) << log;
  const std::vector<std::string> frames = bus.avcCommands();
  const std::vector<std::string> again(frames.begin() + static_cast<long>(keysBefore),
                                       frames.end());
  EXPECT_NE(std::find(again.begin(), again.end(), "00 48 7c 25 00"), again.end())
      << "the digit 5 keyed again";
  const CaptureRuns capture = analyseCapture(testing_support::readFile(file));
  EXPECT_EQ(capture.fault, "");
}

// A box that left the bus for a while (unplugged, switched off at the mains) may come back on
// another channel: it is tuned again once it is back, and its stream goes on.
TEST(KernelBusHealth, ABoxBackOnTheBusIsTunedAgain) {
  KernelBusControl bus("shutdown_ms=3000\n");
  Daemon daemon({});
  ASSERT_TRUE(daemon.listening()) << daemon.process->err();
  const std::string file = bus.file("returned.ts");
  ASSERT_EQ(daemon.send("START x|5|0|" + file + "|w"), "OK");
  ASSERT_TRUE(eventually([&] { return daemon.size() > 188 * 2000; }, 8));
  ASSERT_TRUE(bus.command("leave"));
  sleepSeconds(2.5);  // longer than a reset answered late could make it seem
  ASSERT_TRUE(bus.command("join"));
  const auto err = [&] { return daemon.process->err(); };
  // Its stream flows again once its connection is restored: only the channel is sent again.
  ASSERT_TRUE(eventually(
      [&] {
        return err().find("Virtual Cable Box: the stream goes on on channel 5") !=
               std::string::npos;
      },
      10))
      << err();
  EXPECT_EQ(err().find("stream made anew"), std::string::npos) << err();
  EXPECT_EQ(occurrences(err(),
                        "Virtual Cable Box: the box is back on the bus: tuning channel 5 "
                        "again"),
            1u)
      << err();
  const long long after = daemon.size();
  EXPECT_TRUE(eventually([&] { return daemon.size() > after + 188 * 3000; }, 5)) << err();
  ASSERT_EQ(daemon.send("STOP"), "OK");
  EXPECT_EQ(analyseCapture(testing_support::readFile(file)).fault, "");
}

// A STOP while the recording waits for its box to settle after tuning it again ends it at once.
TEST(KernelBusHealth, AStopDuringTheTuneAfterARebootEndsTheRecordingAtOnce) {
  KernelBusControl bus;
  Daemon daemon({"--channelchangedelay", "4000"});
  ASSERT_TRUE(daemon.listening()) << daemon.process->err();
  const std::string file = bus.file("stopped.ts");
  ASSERT_EQ(daemon.send("START x|5|0|" + file + "|w"), "OK");
  ASSERT_TRUE(eventually([&] { return daemon.size() > 188 * 2000; }, 8));
  ASSERT_TRUE(bus.command("reboot"));
  const auto err = [&] { return daemon.process->err(); };
  ASSERT_TRUE(
      eventually([&] { return err().find("tuning channel 5 again") != std::string::npos; }, 20))
      << err();
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(daemon.send("STOP"), "OK");
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(2));
  sleepSeconds(4.5);  // past the delay the recovery would have waited
  EXPECT_EQ(err().find("stream made anew"), std::string::npos) << err();
  EXPECT_EQ(daemon.send("GET_SIZE"), "Error 'Not Recording'");
  auto status = bus.status();
  EXPECT_EQ(status["p2p"], "0");
}

}  // namespace
}  // namespace kernel_bus
