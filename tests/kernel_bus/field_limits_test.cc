// The card's and the bus's limits, through the real libraw1394 and the Linux backend: a card
// with two isochronous receive contexts runs two streams and refuses a third until one ends,
// and what --list and --probe read of the card and the resource manager. One card per process:
// ctest runs each test alone.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "platform/avs/avs.h"
#include "platform/avs/linux/firewire_bus.h"
#include "platform/avs/linux/probe.h"
#include "platform/avs/virtual/synthetic_stream.h"
#include "tests/kernel_bus/kernel_bus_control.h"

namespace kernel_bus {
namespace {

using namespace avs;

constexpr char kOneCardPerProcess[] =
    "the card of this process belongs to an earlier test; run one test per process (ctest does)";

struct Counter {
  std::atomic<uint64_t> packets{0};
  StreamHandlers handlers() {
    return {[this](std::span<const uint8_t> bytes, uint8_t) {
              packets += bytes.size() / vbox::kPacketSize;
            },
            nullptr};
  }
};

class FieldLimits : public testing::Test {
 protected:
  bool start(const std::string& boxConfig) {
    bus_ = std::make_unique<KernelBusControl>(boxConfig);
    devices_ = std::make_unique<DeviceList>(loop_, nullptr);
    linux_firewire::attachBus(*devices_, {});
    return std::filesystem::exists(bus_->file("status")) && devices_->devices().size() == 1;
  }
  Device& box() { return *devices_->devices()[0]; }
  std::unique_ptr<Stream> makeStream(Counter& counter) {
    auto stream = box().createStream(0, counter.handlers());
    EXPECT_TRUE(stream.ok()) << stream.message();
    return stream.ok() ? std::move(stream.value()) : nullptr;
  }

  loop::EventLoop loop_;
  std::unique_ptr<KernelBusControl> bus_;
  std::unique_ptr<DeviceList> devices_;
};

TEST_F(FieldLimits, StreamsStartOnAsManyReceiveContextsAsTheCardHasAndTheNextWaitsForOne) {
  // Another controller holds 500 bandwidth units: the manager's registers show them taken.
  ASSERT_TRUE(start("ircontexts=2\nother_bandwidth=500\n")) << kOneCardPerProcess;
  ASSERT_TRUE(box().open([](DeviceMessage) {}).ok());
  Counter counters[3];
  std::unique_ptr<Stream> streams[3];
  for (int i = 0; i < 3; ++i) {
    streams[i] = makeStream(counters[i]);
    ASSERT_TRUE(streams[i]);
  }
  ASSERT_TRUE(streams[0]->start().ok());
  ASSERT_TRUE(streams[1]->start().ok());
  EXPECT_FALSE(streams[2]->start().ok()) << "the card has no third receive context";
  EXPECT_FALSE(streams[2]->running());
  EXPECT_EQ(bus_->status()["receive_contexts"], "2");
  ASSERT_TRUE(eventually([&] { return counters[1].packets > 3000; }));
  EXPECT_EQ(counters[2].packets, 0u);

  // What --list shows of it: the contexts this process holds, the manager's registers.
  auto resources = linux_firewire::busResources(box());
  ASSERT_TRUE(resources.has_value());
  EXPECT_EQ(resources->receiveContextsHeld, 2);
  ASSERT_TRUE(resources->manager.has_value());
  EXPECT_EQ(resources->manager->bandwidthAvailable, 4915u - 500 - 1108);
  EXPECT_EQ(resources->manager->freeChannels(), 63) << "the three streams share one channel";
  EXPECT_FALSE(resources->manager->channelFree(0));

  // One stream ends: its context is free, and the waiting stream starts on it. (The one that
  // joined the first one's connection: the first, which made it, goes last and frees its
  // channel and bandwidth.)
  streams[1].reset();
  EXPECT_EQ(bus_->status()["receive_contexts"], "1");
  Status third = streams[2]->start();
  ASSERT_TRUE(third.ok()) << third.message();
  ASSERT_TRUE(eventually([&] { return counters[2].packets > 3000; }));
  EXPECT_EQ(linux_firewire::busResources(box())->receiveContextsHeld, 2);

  streams[2].reset();
  streams[0].reset();
  auto status = bus_->status();
  EXPECT_EQ(status["receive_contexts"], "0");
  EXPECT_EQ(status["p2p"], "0");
  EXPECT_EQ(status["channels_available"], "ffffffffffffffff");
  EXPECT_EQ(status["bandwidth_available"], "4415");
  EXPECT_EQ(linux_firewire::busResources(box())->receiveContextsHeld, 0);
}

TEST_F(FieldLimits, ABusWithoutBandwidthOrChannelRefusesTheStreamAndLeavesNothingTaken) {
  ASSERT_TRUE(start("other_bandwidth=4000\n")) << kOneCardPerProcess;
  ASSERT_TRUE(box().open([](DeviceMessage) {}).ok());
  Counter counter;
  std::unique_ptr<Stream> stream = makeStream(counter);
  ASSERT_TRUE(stream);
  EXPECT_FALSE(stream->start().ok()) << "1108 units needed, 915 free";
  EXPECT_EQ(bus_->status()["bandwidth_available"], "915");
  EXPECT_EQ(bus_->status()["p2p"], "0");
  EXPECT_EQ(bus_->status()["receive_contexts"], "0");
  // What --list shows of such a bus.
  stream.reset();
  auto resources = linux_firewire::busResources(box());
  ASSERT_TRUE(resources && resources->manager);
  EXPECT_EQ(resources->manager->bandwidthAvailable, 915u);
  EXPECT_EQ(resources->manager->freeChannels(), 64);
  const auto lines = linux_firewire::listingLines(*resources);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2].second, "915");
  EXPECT_EQ(lines[3].second, "64");
}

}  // namespace
}  // namespace kernel_bus
