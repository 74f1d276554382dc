// What the box's channel carries, through the real libraw1394 and the Linux backend: a
// copy-protected channel (sy 0x0C in every isochronous header, the data packets scrambled), a
// clear one, a change between the two in the middle of a stream, and a channel without signal
// (null packets in the usual CIP framing). One card per process: ctest runs each test alone.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/avs/avs.h"
#include "platform/avs/linux/firewire_bus.h"
#include "platform/avs/virtual/synthetic_stream.h"
#include "tests/kernel_bus/kernel_bus_control.h"

namespace kernel_bus {
namespace {

using namespace avs;

constexpr char kOneCardPerProcess[] =
    "the card of this process belongs to an earlier test; run one test per process (ctest does)";

// What a TS packet of the capture is.
struct Seen {
  enum Kind { kClearData, kScrambledData, kTable, kNull, kForeign } kind = kForeign;
  uint64_t index = 0;  // data packets: the packet's number in the box's stream
  uint32_t channel = 0;
};

Seen classify(const uint8_t* packet) {
  Seen seen;
  vbox::SyntheticPacket parsed;
  if (vbox::parseSyntheticPacket(packet, &parsed)) {
    seen.kind = parsed.isData ? Seen::kClearData : Seen::kTable;
    seen.index = parsed.index;
    seen.channel = parsed.channel;
    return seen;
  }
  std::array<uint8_t, vbox::kPacketSize> model;
  vbox::nullPacket(packet[3] & 0x0F, model.data());
  if (memcmp(model.data(), packet, model.size()) == 0) {
    seen.kind = Seen::kNull;
    return seen;
  }
  // A scrambled data packet: its keystream undone (scrambling it again), its header put back,
  // it must be a packet of the stream, and scrambling that packet must give it exactly.
  std::array<uint8_t, vbox::kPacketSize> plain;
  memcpy(plain.data(), packet, plain.size());
  if ((plain[3] >> 6) != 2) return seen;
  vbox::scramblePacket(plain.data());
  plain[3] = static_cast<uint8_t>(0x30 | (plain[3] & 0x0F));
  if (!vbox::parseSyntheticPacket(plain.data(), &parsed) || !parsed.isData) return seen;
  vbox::syntheticPacket(parsed.index, parsed.channel, model.data());
  vbox::scramblePacket(model.data());
  if (memcmp(model.data(), packet, model.size()) != 0) return seen;
  seen.kind = Seen::kScrambledData;
  seen.index = parsed.index;
  seen.channel = parsed.channel;
  return seen;
}

// The number of the data packet that follows data packet `index` (the PAT and PMT take the
// first two places of every period).
uint64_t nextDataIndex(uint64_t index) {
  ++index;
  while (index % vbox::kTablePeriod < 2) ++index;
  return index;
}

// Every batch a stream handed over, with its sy, and the losses it reported.
struct BatchRecorder {
  struct Batch {
    uint8_t sy;
    std::vector<uint8_t> bytes;
  };
  std::mutex mutex;
  std::vector<Batch> batches;
  uint64_t packets = 0, lost = 0;

  StreamHandlers handlers() {
    return {[this](std::span<const uint8_t> bytes, uint8_t sy) {
              std::lock_guard<std::mutex> lock(mutex);
              batches.push_back({sy, std::vector<uint8_t>(bytes.begin(), bytes.end())});
              packets += bytes.size() / vbox::kPacketSize;
            },
            [this](StreamMessage message, uint32_t count) {
              std::lock_guard<std::mutex> lock(mutex);
              if (message == StreamMessage::kCounterGap) lost += count;
            }};
  }
  uint64_t packetCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return packets;
  }
  uint64_t lostCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return lost;
  }
};

// What a capture held, judged batch by batch against the sy each batch came with.
struct Judged {
  std::string fault;          // empty when every packet fits its batch's sy
  std::vector<uint8_t> runs;  // the sy of each run of batches with one sy, in order
  uint64_t clearData = 0, scrambledData = 0, tables = 0, nulls = 0;
  std::vector<uint32_t> channels;  // of the data packets, each change once
};

Judged judge(BatchRecorder& recorder) {
  std::lock_guard<std::mutex> lock(recorder.mutex);
  Judged judged;
  bool haveData = false;
  uint64_t lastData = 0;
  for (size_t b = 0; b < recorder.batches.size() && judged.fault.empty(); ++b) {
    const BatchRecorder::Batch& batch = recorder.batches[b];
    if (judged.runs.empty() || judged.runs.back() != batch.sy) judged.runs.push_back(batch.sy);
    for (size_t at = 0; at + vbox::kPacketSize <= batch.bytes.size(); at += vbox::kPacketSize) {
      Seen seen = classify(batch.bytes.data() + at);
      std::string where = "batch " + std::to_string(b) + " (sy " + std::to_string(batch.sy) +
                          ") packet " + std::to_string(at / vbox::kPacketSize) + ": ";
      bool data = seen.kind == Seen::kClearData || seen.kind == Seen::kScrambledData;
      if (seen.kind == Seen::kForeign) {
        judged.fault = where + "not a packet of the box";
      } else if (seen.kind == Seen::kClearData && batch.sy != 0) {
        judged.fault = where + "clear data in a protected batch";
      } else if (seen.kind == Seen::kScrambledData && batch.sy != vbox::kProtectedSy) {
        judged.fault = where + "scrambled data in a clear batch";
      } else if (data && haveData && seen.index != nextDataIndex(lastData)) {
        judged.fault = where + "data packet " + std::to_string(seen.index) + " after " +
                       std::to_string(lastData);
      }
      if (!judged.fault.empty()) break;
      if (data) {
        haveData = true;
        lastData = seen.index;
        if (judged.channels.empty() || judged.channels.back() != seen.channel)
          judged.channels.push_back(seen.channel);
      }
      judged.clearData += seen.kind == Seen::kClearData;
      judged.scrambledData += seen.kind == Seen::kScrambledData;
      judged.tables += seen.kind == Seen::kTable;
      judged.nulls += seen.kind == Seen::kNull;
    }
  }
  return judged;
}

class FieldSignal : public testing::Test {
 protected:
  bool start(const std::string& boxConfig) {
    bus_ = std::make_unique<KernelBusControl>(boxConfig);
    devices_ = std::make_unique<DeviceList>(loop_, nullptr);
    linux_firewire::attachBus(*devices_, {});
    return std::filesystem::exists(bus_->file("status")) && devices_->devices().size() == 1;
  }
  Device& box() { return *devices_->devices()[0]; }
  void openStream() {
    ASSERT_TRUE(box().open([](DeviceMessage) {}).ok());
    auto stream = box().createStream(0, recorder_.handlers());
    ASSERT_TRUE(stream.ok()) << stream.message();
    stream_ = std::move(stream.value());
    ASSERT_TRUE(stream_->start().ok());
  }
  // Waits for `count` more packets than now.
  bool morePackets(uint64_t count) {
    uint64_t before = recorder_.packetCount();
    return eventually([&] { return recorder_.packetCount() >= before + count; }, 10);
  }

  loop::EventLoop loop_;
  std::unique_ptr<KernelBusControl> bus_;
  std::unique_ptr<DeviceList> devices_;
  BatchRecorder recorder_;
  std::unique_ptr<Stream> stream_;
};

TEST_F(FieldSignal, AProtectedChannelIsMarkedAndScrambledUntilTheBoxIsTunedToAClearOne) {
  // The box starts on channel 0; tuning to 5 passes through 0 and 0 again ("005").
  ASSERT_TRUE(start("protect=0+7\n")) << kOneCardPerProcess;
  ASSERT_NO_FATAL_FAILURE(openStream());
  ASSERT_TRUE(morePackets(3000));
  ASSERT_TRUE(Panel(box()).tune(5).ok());
  ASSERT_TRUE(morePackets(3000));
  stream_->stop();
  Judged judged = judge(recorder_);
  ASSERT_EQ(judged.fault, "");
  EXPECT_EQ(judged.runs, (std::vector<uint8_t>{vbox::kProtectedSy, 0}));
  EXPECT_EQ(judged.channels, (std::vector<uint32_t>{0, 5}));
  EXPECT_GT(judged.scrambledData, 2000u);
  EXPECT_GT(judged.clearData, 2000u);
  EXPECT_GT(judged.tables, 0u) << "the PAT and PMT stay readable";
  EXPECT_EQ(judged.nulls, 0u);
  EXPECT_EQ(recorder_.lostCount(), 0u);
}

TEST_F(FieldSignal, ProtectionTurnedOnAndOffMidStreamSplitsTheBatchesWhereItChanges) {
  ASSERT_TRUE(start("")) << kOneCardPerProcess;
  ASSERT_NO_FATAL_FAILURE(openStream());
  ASSERT_TRUE(morePackets(2000));
  // Other channels' protection does not touch the tuned one's stream.
  ASSERT_TRUE(bus_->command("protect 3+7"));
  ASSERT_TRUE(morePackets(2000));
  for (const char* command : {"protect 0", "protect none", "protect 7+0", "protect 7"}) {
    ASSERT_TRUE(bus_->command(command));
    ASSERT_TRUE(morePackets(2000)) << command;
  }
  stream_->stop();
  Judged judged = judge(recorder_);
  ASSERT_EQ(judged.fault, "") << "every packet is what its batch's sy says, and none is missing";
  EXPECT_EQ(judged.runs, (std::vector<uint8_t>{0, vbox::kProtectedSy, 0, vbox::kProtectedSy, 0}));
  EXPECT_EQ(judged.nulls, 0u);
  EXPECT_EQ(recorder_.lostCount(), 0u);
  EXPECT_FALSE(std::filesystem::exists(bus_->file("errors.log"))) << "every command understood";
}

TEST_F(FieldSignal, AChannelWithoutSignalDeliversNullPacketsInTheUsualFraming) {
  ASSERT_TRUE(start("empty=0\n")) << kOneCardPerProcess;
  ASSERT_NO_FATAL_FAILURE(openStream());
  ASSERT_TRUE(morePackets(3000));
  EXPECT_EQ(recorder_.lostCount(), 0u);
  // The data block counter still counts: packets lost on the bus are reported.
  ASSERT_TRUE(bus_->command("drop 20"));
  ASSERT_TRUE(morePackets(3000));
  EXPECT_GT(recorder_.lostCount(), 20u);
  Judged empty = judge(recorder_);
  ASSERT_EQ(empty.fault, "");
  EXPECT_EQ(empty.runs, std::vector<uint8_t>{0});
  EXPECT_EQ(empty.clearData + empty.scrambledData + empty.tables, 0u);
  EXPECT_GT(empty.nulls, 5000u);
  // The signal comes back: the stream with it.
  ASSERT_TRUE(bus_->command("empty none"));
  ASSERT_TRUE(morePackets(3000));
  stream_->stop();
  Judged back = judge(recorder_);
  ASSERT_EQ(back.fault, "");
  EXPECT_GT(back.clearData, 2000u);
}

}  // namespace
}  // namespace kernel_bus
