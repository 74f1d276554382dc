// The Linux FireWire backend in this process, over the virtual bus (the test program is linked
// to run on it): streams, device messages, the device list across bus events, and AV/C waiting.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "platform/avs/avc_frames.h"
#include "platform/avs/avs.h"
#include "platform/avs/linux/firewire_bus.h"
#include "tests/virtual_bus/bus_control.h"

namespace {

using namespace avs;
using virtual_bus::BusControl;
using virtual_bus::eventually;

// Counts what a stream hands over. The fields are atomic so that the test body can poll them while
// deliveries go on.
struct Capture {
  std::atomic<int> inCall{0};
  std::atomic<bool> overlapped{false};
  std::atomic<uint64_t> packets{0};
  std::atomic<uint64_t> withoutSync{0};
  std::atomic<unsigned> largestBatch{0};
  std::atomic<int> counterGaps{0};
  std::atomic<uint32_t> badPacketsReported{0};  // reports come batched, with a count
  std::atomic<bool> ragged{false};              // a batch that is not whole packets

  // Both lambdas hold a pointer to this Capture, so it must outlive every delivery of the stream
  // that gets them.
  StreamHandlers handlers() {
    return {[this](std::span<const uint8_t> batch, uint8_t) {
              // The old value of inCall is nonzero only if another call has not yet reached its
              // decrement, so deliveries that overlap leave a lasting mark.
              if (inCall++) overlapped = true;
              if (batch.size() % kPacketSize != 0) ragged = true;
              // Integer division leaves out a trailing fragment, which the line above has already
              // recorded as ragged.
              unsigned count = static_cast<unsigned>(batch.size() / kPacketSize);
              for (unsigned i = 0; i < count; ++i) {
                // 0x47 is the sync byte that opens each MPEG transport stream packet.
                if (batch[i * kPacketSize] != 0x47) ++withoutSync;
              }
              packets += count;
              if (count > largestBatch) largestBatch = count;
              --inCall;
            },
            [this](StreamMessage message, uint32_t count) {
              // Gaps are counted by report, while bad packets are added up from the count each
              // report carries.
              if (message == StreamMessage::kCounterGap) ++counterGaps;
              if (message == StreamMessage::kBadPacket) badPacketsReported += count;
            }};
  }
};

// Keeps the device messages in order of arrival. The mutex covers types because a message can
// arrive while the test looks for one.
struct Messages {
  std::mutex mutex;
  std::vector<DeviceMessage> types;
  std::function<void(DeviceMessage)> callback() {
    return [this](DeviceMessage message) {
      std::lock_guard<std::mutex> lock(mutex);
      types.push_back(message);
    };
  }
  bool has(DeviceMessage type) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::find(types.begin(), types.end(), type) != types.end();
  }
};

// A device list with the FireWire bus attached, as the daemon makes it.
struct Bus {
  // The initialiser of devices uses loop, which works because loop is declared first and so
  // constructed first.
  explicit Bus(std::function<void(Device&)> onAdded = nullptr)
      : devices(std::make_unique<DeviceList>(loop, std::move(onAdded))) {
    linux_firewire::attachBus(*devices);
  }
  size_t count() const { return devices->devices().size(); }
  // There is no range check here, so the tests assert count() before they call it.
  Device& at(size_t i) const { return *devices->devices()[i]; }
  // Serves the loop (where the bus posts list changes) until `predicate` holds.
  template <typename Predicate>
  bool serveUntil(Predicate predicate) {
    // The loop runs for 20 ms before each check, and the predicate is evaluated on the same
    // thread, so it reads the list between loop runs and not during one.
    return eventually([&] {
      loop.runFor(std::chrono::milliseconds(20));
      return predicate();
    });
  }

  // Must stay above devices: members are destroyed in reverse order, so the list goes while the
  // loop it refers to still exists.
  loop::EventLoop loop;
  std::unique_ptr<DeviceList> devices;
};

TEST(LinuxBackend, StreamDeliversInOrderlyBatchesReportsBadAndLostPacketsAndStopsCleanly) {
  BusControl bus;
  Bus list;
  ASSERT_EQ(list.count(), 1u);
  Device& device = list.at(0);
  Messages messages;
  ASSERT_TRUE(device.open(messages.callback()).ok());
  Capture capture;
  auto stream = device.createStream(0, capture.handlers());
  ASSERT_TRUE(stream.ok()) << stream.message();
  // The connection is made by createStream, before start() is called.
  EXPECT_EQ(bus.status()["p2p"], "1");
  ASSERT_TRUE((*stream)->start().ok());
  ASSERT_TRUE(eventually([&] { return capture.packets > 2000; }));

  ASSERT_TRUE(bus.command("corrupt 3"));
  ASSERT_TRUE(bus.command("drop 5"));
  // Three corrupted packets must give a total of exactly 3, however the reports are batched. Five
  // dropped packets may show as one gap, so any number above zero will do.
  ASSERT_TRUE(
      eventually([&] { return capture.badPacketsReported == 3 && capture.counterGaps > 0; }));
  (*stream)->stop();
  // Read after stop() has returned, so a delivery still under way would show up as a higher count
  // below.
  uint64_t atStop = capture.packets;
  virtual_bus::sleepSeconds(0.1);
  EXPECT_EQ(capture.packets, atStop) << "no delivery after stop";
  EXPECT_EQ(capture.withoutSync, 3u) << "bad packets are still handed over";
  EXPECT_FALSE(capture.overlapped);
  EXPECT_FALSE(capture.ragged);
  EXPECT_LE(capture.largestBatch, 64u);

  // A stopped stream starts again; the list's end stops it and gives everything back.
  ASSERT_TRUE((*stream)->start().ok());
  ASSERT_TRUE(eventually([&] { return capture.packets > atStop + 1000; }));
  // Destroys the list while the stream is running. The stream is not used after this, and Capture
  // and Messages are still alive for any last callback.
  list.devices.reset();
  uint64_t atEnd = capture.packets;
  virtual_bus::sleepSeconds(0.05);
  EXPECT_EQ(capture.packets, atEnd);
  auto status = bus.status();
  EXPECT_EQ(status["p2p"], "0");
  // One bit stands for each of the 64 channels, so all bits set means that none is still
  // allocated.
  EXPECT_EQ(status["channels_available"], "ffffffffffffffff");
  EXPECT_EQ(status["bandwidth_available"], "4915");
}

TEST(LinuxBackend, AStreamWhoseReceptionCannotBeginFailsToStartAndDeliversNothing) {
  BusControl bus("iso_start_fails=1\n");
  Bus list;
  ASSERT_EQ(list.count(), 1u);
  Device& device = list.at(0);
  ASSERT_TRUE(device.open(nullptr).ok());
  Capture capture;
  auto stream = device.createStream(0, capture.handlers());
  ASSERT_TRUE(stream.ok()) << stream.message();
  Status started = (*stream)->start();
  ASSERT_FALSE(started.ok());
  // Only the start of the message is compared, since the channel number follows it.
  EXPECT_EQ(started.message().rfind("cannot receive on isochronous channel ", 0), 0u)
      << started.message();
  EXPECT_FALSE((*stream)->running());
  virtual_bus::sleepSeconds(0.1);
  EXPECT_EQ(capture.packets, 0u);
  // The bus still refuses reception, so a second start() has to fail as well; success would mean
  // the first had left the stream marked as running.
  EXPECT_FALSE((*stream)->start().ok()) << "a failed start is not taken for a running stream";
  // This reset() acts on the owning pointer inside the result. It destroys the stream, and that is
  // what gives back the connection made by createStream.
  stream->reset();
  EXPECT_EQ(bus.status()["p2p"], "0") << "the connection is given back";
}

TEST(LinuxBackend, DeviceListFollowsResetsDeparturesAndReturns) {
  BusControl bus;
  int added = 0;
  Bus list([&added](Device&) { ++added; });
  ASSERT_EQ(list.count(), 1u);
  EXPECT_EQ(added, 1) << "the first enumeration reports each device";
  Device& first = list.at(0);
  Messages messages;
  ASSERT_TRUE(first.open(messages.callback()).ok());

  ASSERT_TRUE(bus.command("reset"));
  // Plain eventually() is enough here, as device messages arrive without the loop being served;
  // changes to the list below need serveUntil().
  ASSERT_TRUE(eventually([&] { return messages.has(DeviceMessage::kBusReset); }));
  EXPECT_EQ(list.count(), 1u);
  // Comparing addresses shows that the reset kept the same Device object and did not replace it
  // with an equal one.
  EXPECT_EQ(&list.at(0), &first);
  Status powered = first.setPower(true);
  EXPECT_TRUE(powered.ok()) << "usable after a reset: " << powered.message();

  ASSERT_TRUE(bus.command("leave"));
  ASSERT_TRUE(list.serveUntil([&] { return list.count() == 0; }));
  EXPECT_FALSE(first.attached());
  EXPECT_TRUE(messages.has(DeviceMessage::kRemoved));
  EXPECT_FALSE(first.setPower(true).ok());

  ASSERT_TRUE(bus.command("join"));
  ASSERT_TRUE(list.serveUntil([&] { return list.count() == 1; }));
  Device& second = list.at(0);
  // The departed Device still exists, so its address cannot have been reused and the comparison is
  // meaningful.
  EXPECT_NE(&second, &first);
  EXPECT_EQ(added, 2);
  EXPECT_EQ(second.name(), "Virtual Cable Box");
  EXPECT_EQ(first.name(), "Virtual Cable Box") << "the departed device stays readable";
  // The callback given to open() points into messages, which is destroyed before list, so the
  // device is closed first.
  first.close();
}

TEST(LinuxBackend, CommandsWaitPastInterimForTheFinalResponse) {
  BusControl bus("interim=1\n");
  Bus list;
  ASSERT_EQ(list.count(), 1u);
  Device& device = list.at(0);
  ASSERT_TRUE(device.open(nullptr).ok());
  auto response = device.command(avc::powerControl(avc::kPowerOn));
  ASSERT_TRUE(response.ok()) << response.message();
  // The power command is four bytes, 00 ff b2 70, and the final response has the same length with
  // its first byte replaced by the response code.
  ASSERT_EQ(response->size(), 4u);
  EXPECT_EQ((*response)[0], 0x09) << "ACCEPTED, not the INTERIM before it";
  device.close();
}

TEST(LinuxBackend, ABoxThatNeverAnswersTimesOutAndKeepsItsIdentity) {
  BusControl bus("silent=1\n");
  Bus list;
  ASSERT_EQ(list.count(), 1u);
  Device& device = list.at(0);
  // The name comes from reading the configuration ROM, which needs no AV/C answer; the
  // capabilities do need one and stay undiscovered.
  EXPECT_EQ(device.name(), "Virtual Cable Box") << "the ROM still names it";
  EXPECT_FALSE(device.properties().capabilitiesDiscovered);
  ASSERT_TRUE(device.open(nullptr).ok());
  auto response = device.command(avc::powerControl(avc::kPowerOn));
  EXPECT_FALSE(response.ok());
  EXPECT_EQ(response.message(), "Virtual Cable Box did not answer the AV/C frame");
  device.close();
}

}  // namespace
