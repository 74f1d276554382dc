// The Linux FireWire backend in this process, on the emulated kernel: what a stream reports of
// the packets it lost, what a stalled consumer costs, broadcast connections, FCP answers matched
// to their own command, and the probe. One card per process: ctest runs each test alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>

#include "platform/avs/avc_frames.h"
#include "platform/avs/avs.h"
#include "platform/avs/avs_testing.h"
#include "platform/avs/linux/firewire_bus.h"
#include "platform/avs/linux/probe.h"
#include "tests/kernel_bus/kernel_bus_control.h"

namespace kernel_bus {
namespace {

using namespace avs;

constexpr char kOneCardPerProcess[] =
    "the card of this process belongs to an earlier test; run one test per process (ctest does)";

// Everything a stream handed over, and what it reported.
struct Recorder {
  // Guards bytes alone; the counts are atomic, so a test can read them while the handlers add to
  // them.
  std::mutex mutex;
  std::string bytes;
  std::atomic<uint64_t> lost{0}, overrun{0}, withoutSync{0};
  std::atomic<int> stallMs{0};  // the next delivery sleeps this long, as a stalled disk would

  // The handlers hold this recorder's address, so it must outlive the last delivery of the stream
  // they are given to.
  StreamHandlers handlers() {
    return {[this](std::span<const uint8_t> batch, uint8_t) {
              // Taken by exchange, so one setting stalls one delivery. The sleep comes before the
              // lock, so packets() keeps answering while the consumer is stalled.
              if (int ms = stallMs.exchange(0)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
              }
              std::lock_guard<std::mutex> lock(mutex);
              bytes.append(reinterpret_cast<const char*>(batch.data()), batch.size());
            },
            [this](StreamMessage message, uint32_t count) {
              (message == StreamMessage::kCounterGap ? lost
               : message == StreamMessage::kOverrun  ? overrun
                                                     : withoutSync) += count;
            }};
  }
  uint64_t packets() {
    std::lock_guard<std::mutex> lock(mutex);
    return bytes.size() / kPacketSize;
  }
  CaptureRuns capture() {
    std::lock_guard<std::mutex> lock(mutex);
    return analyseCapture(bytes);
  }
};

// The device list with the FireWire bus attached, as the daemon makes it, on a card of its own.
class FieldStream : public testing::Test {
 protected:
  // The control directory must exist before the bus is attached, because the card finds it through
  // the environment. If the status file is missing there, the card is serving another directory.
  bool start(const std::string& boxConfig, linux_firewire::BusOptions options = {}) {
    bus_ = std::make_unique<KernelBusControl>(boxConfig);
    devices_ = std::make_unique<DeviceList>(loop_, nullptr);
    linux_firewire::attachBus(*devices_, options);
    return std::filesystem::exists(bus_->file("status")) && devices_->devices().size() == 1;
  }
  Device& box() { return *devices_->devices()[0]; }
  Stream& openStream(Recorder& recorder) {
    EXPECT_TRUE(box().open([](DeviceMessage) {}).ok());
    auto stream = box().createStream(0, recorder.handlers());
    EXPECT_TRUE(stream.ok()) << stream.message();
    stream_ = std::move(stream.value());
    EXPECT_TRUE(stream_->start().ok());
    return *stream_;
  }
  bool packetsBeyond(Recorder& recorder, uint64_t count, double seconds = 5) {
    return eventually([&] { return recorder.packets() > count; }, seconds);
  }

  // Members are destroyed in reverse order: the stream before the device list it came from, then
  // the control directory, and last the loop that the list was given.
  loop::EventLoop loop_;
  std::unique_ptr<KernelBusControl> bus_;
  std::unique_ptr<DeviceList> devices_;
  std::unique_ptr<Stream> stream_;
};

TEST_F(FieldStream, LostPacketsAreReportedAsExactlyThoseMissingFromTheCapture) {
  ASSERT_TRUE(start("")) << kOneCardPerProcess;
  Recorder recorder;
  Stream& stream = openStream(recorder);
  // Packets must be in the capture before the first loss, or that loss would lie ahead of the data
  // and leave no gap.
  ASSERT_TRUE(packetsBeyond(recorder, 2000));
  // Losses shorter and far longer than the data block counter's 32 source packets.
  for (int cycles : {1, 7, 40, 300}) {
    uint64_t before = recorder.packets();
    ASSERT_TRUE(bus_->command("drop " + std::to_string(cycles)));
    // The further packets show that the stream went on, and they keep this loss apart from the
    // next, so that four drops make four gaps.
    ASSERT_TRUE(packetsBeyond(recorder, before + 3000)) << cycles;
  }
  stream.stop();
  CaptureRuns capture = recorder.capture();
  ASSERT_EQ(capture.fault, "");
  ASSERT_EQ(capture.gaps.size(), 4u);
  uint64_t missing = std::accumulate(capture.gaps.begin(), capture.gaps.end(), uint64_t{0});
  // Keeps the comparison below from passing on no loss at all; the 348 dropped cycles carry about
  // 650 packets.
  EXPECT_GT(missing, 300u);
  EXPECT_EQ(recorder.lost, missing) << "a packet lost on the bus is a gap in the counter";
  EXPECT_EQ(recorder.overrun, 0u);
  EXPECT_EQ(recorder.withoutSync, 0u);
}

TEST_F(FieldStream, AConsumerStalledLongerThanTheKernelBufferLosesNothing) {
  ASSERT_TRUE(start("")) << kOneCardPerProcess;
  Recorder recorder;
  Stream& stream = openStream(recorder);
  ASSERT_TRUE(packetsBeyond(recorder, 2000));
  recorder.stallMs = 2000;  // twice the second the kernel buffers
  uint64_t before = recorder.packets();
  // Three seconds' worth of packets, so the capture reaches past the two-second stall and includes
  // what arrived during it.
  ASSERT_TRUE(packetsBeyond(recorder, before + 15000 * 3, 10));
  stream.stop();
  CaptureRuns capture = recorder.capture();
  EXPECT_EQ(capture.fault, "");
  EXPECT_EQ(capture.gaps, std::vector<uint64_t>{});
  EXPECT_EQ(recorder.lost, 0u);
  EXPECT_EQ(recorder.overrun, 0u);
}

TEST_F(FieldStream, ABroadcastConnectionIsMadeAndTakenDownWhenAsked) {
  linux_firewire::BusOptions options;
  options.broadcastConnection = true;
  ASSERT_TRUE(start("", options)) << kOneCardPerProcess;
  Recorder recorder;
  openStream(recorder);
  ASSERT_TRUE(packetsBeyond(recorder, 3000));
  auto during = bus_->status();
  EXPECT_EQ(during["p2p"], "0");
  EXPECT_EQ(during["transmit_channel"], "63") << "the plug's broadcast channel base";
  // Channel 0 is the mask's top bit and channel 63 its lowest, so taking 63 turns the last f into
  // e.
  EXPECT_EQ(during["channels_available"], "fffffffffffffffe");
  // There is no stop() here: destroying the stream must itself release the channel and the
  // bandwidth. It also ends the deliveries before the capture is read.
  stream_.reset();
  auto after = bus_->status();
  EXPECT_EQ(after["transmit_channel"], "-1");
  EXPECT_EQ(after["channels_available"], "ffffffffffffffff");
  EXPECT_EQ(after["bandwidth_available"], "4915");
  CaptureRuns capture = recorder.capture();
  EXPECT_EQ(capture.fault, "");
  EXPECT_EQ(capture.gaps, std::vector<uint64_t>{});
}

TEST_F(FieldStream, FcpFramesAreWholeQuadletsAndEachAnswerIsTakenForItsOwnKey) {
  // Every answer arrives twice, the second a millisecond after the first: the next key's frame
  // goes out in between.
  ASSERT_TRUE(start("duplicate=1\nfcp_delay_ms=30\n")) << kOneCardPerProcess;
  ASSERT_TRUE(box().open([](DeviceMessage) {}).ok());
  // With answers after 30 ms, the duplicate at 31 ms falls into the next command's wait: the
  // second answer to 3 comes in while 4 is awaited. The repeated 4 puts two commands with the same
  // key in a row.
  for (uint8_t digit : {3, 4, 4, 5, 6}) {
    avc::Frame key = avc::passThrough(0, static_cast<uint8_t>(avc::kPanelDigit0 + digit), false);
    Result<avc::Frame> answer = box().command(key);
    ASSERT_TRUE(answer.ok()) << answer.message();
    ASSERT_GE(answer.value().size(), 4u);
    // The operand at index 3 names the key. It exposes a late answer to another digit, but not one
    // to the repeated 4, where both are alike.
    EXPECT_EQ(answer.value()[3], key[3]) << "the answer to digit " << int(digit);
  }
  EXPECT_EQ(bus_->status()["unpadded_frames"], "0");
}

TEST_F(FieldStream, AStatusQuestionWhoseAnswerWasLostIsAskedOnceMore) {
  // The answer to UNIT INFO, the first question the device list asks, never comes.
  ASSERT_TRUE(start("lose_responses=1\n")) << kOneCardPerProcess;
  // The device list asked its questions during start(), so the repeat is over by now and the box
  // need not be opened.
  EXPECT_TRUE(box().properties().capabilitiesDiscovered);
  EXPECT_TRUE(box().properties().isMPEGDevice);
}

TEST_F(FieldStream, TheProbeShowsThePlugCountsPacketsAndLeavesNothingBehind) {
  ASSERT_TRUE(start("")) << kOneCardPerProcess;
  std::ostringstream out;
  ASSERT_TRUE(bus_->command("drop 10"));  // taken by the first cycles of the probe's stream
  Status probed = linux_firewire::probe(box(), out, std::chrono::milliseconds(1500));
  std::string text = out.str();
  EXPECT_TRUE(probed.ok()) << probed.message() << "\n" << text;
  // Each piece is looked for anywhere in the output, so their order is not checked. The card and
  // bus lines come in pairs, without and with the probe's connection: it takes one channel and
  // 4915 - 3807 = 1108 bandwidth units.
  for (const char* line :
       {"oMPR: 1 output plug, broadcast channel base 63, data rate S400",
        "oPCR[0]: online, 0 point-to-point connections, no broadcast connection",
        "oPCR[0]: online, 1 point-to-point connection, no broadcast connection, channel 0",
        "Power on: accepted", "packets per second", "CIP gaps: 1 (", "without a sync byte: 0",
        "Stream: program 1: 0x0100 private data, ", "Encryption: clear (0 packets with EMI",
        "FireWire card: 0 isochronous receive contexts in use by this daemon",
        "FireWire bus: 4915 of 4915 bandwidth units and 64 of 64 isochronous channels free",
        "FireWire card: 1 isochronous receive context in use by this daemon",
        "FireWire bus: 3807 of 4915 bandwidth units and 63 of 64 isochronous channels free"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  EXPECT_FALSE(box().isOpen());
  auto status = bus_->status();
  EXPECT_EQ(status["p2p"], "0");
  EXPECT_EQ(status["channels_available"], "ffffffffffffffff");
  EXPECT_EQ(status["bandwidth_available"], "4915");
  // A POWER control command to the whole unit, with operand 0x70 for on. Being the last one sent,
  // it shows that the probe does not switch the box off afterwards.
  EXPECT_EQ(bus_->avcCommands().back(), "00 ff b2 70");
}

TEST(FieldProbe, ABoxNotOnFireWireIsSaidSo) {
  loop::EventLoop loop;
  DeviceList devices(loop, nullptr);
  avs_testing::ScriptedDevice::Record record;
  Device& device = devices.add(std::make_unique<avs_testing::ScriptedDevice>(record));
  std::ostringstream out;
  Status probed = linux_firewire::probe(device, out);
  EXPECT_FALSE(probed.ok());
  EXPECT_EQ(out.str(), "--probe needs a box on FireWire\n");
  // The opcode is the third byte, so shorter frames are passed over before it is read. The probe
  // must refuse before it touches the box's power.
  EXPECT_TRUE(std::none_of(record.sent.begin(), record.sent.end(), [](const avc::Frame& f) {
    return f.size() > 2 && f[2] == avc::kOpPower;
  })) << "no POWER";
}

}  // namespace
}  // namespace kernel_bus
