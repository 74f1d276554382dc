// The Linux FireWire backend in this process, over the virtual bus (the test program is linked
// to run on it): streams, device messages, the device list across bus events, and AV/C waiting.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "platform/avs/AVS.h"
#include "tests/virtual_bus/bus_control.h"

namespace {

using namespace AVS;
using virtual_bus::BusControl;
using virtual_bus::eventually;

struct Capture {
  std::atomic<int> inCall{0};
  std::atomic<bool> overlapped{false};
  std::atomic<uint64_t> packets{0};
  std::atomic<uint64_t> withoutSync{0};
  std::atomic<unsigned> largestBatch{0};
  std::atomic<int> overruns{0};
  std::atomic<int> badPacketMessages{0};
};

IOReturn dataCallBack(UInt32 count, UInt32** packets, void* refCon, UInt32, UInt32, UInt32,
                      UInt32) {
  auto* capture = static_cast<Capture*>(refCon);
  if (capture->inCall++) capture->overlapped = true;
  for (UInt32 i = 0; i < count; ++i) {
    if (reinterpret_cast<const uint8_t*>(packets[i])[0] != 0x47) ++capture->withoutSync;
  }
  capture->packets += count;
  if (count > capture->largestBatch) capture->largestBatch = count;
  --capture->inCall;
  return kIOReturnSuccess;
}

void receiverMessageCallBack(UInt32 type, UInt32, UInt32, void* refCon) {
  auto* capture = static_cast<Capture*>(refCon);
  if (type == kMpeg2ReceiverDCLOverrun) ++capture->overruns;
  if (type == kMpeg2ReceiverReceivedBadPacket) ++capture->badPacketMessages;
}

struct Messages {
  std::mutex mutex;
  std::vector<UInt32> types;
  bool has(UInt32 type) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::find(types.begin(), types.end(), type) != types.end();
  }
};

IOReturn deviceMessageCallBack(AVCDevice*, UInt32 type, void*, void* refCon) {
  auto* messages = static_cast<Messages*>(refCon);
  std::lock_guard<std::mutex> lock(messages->mutex);
  messages->types.push_back(type);
  return kIOReturnSuccess;
}

int added = 0;
IOReturn controllerCallBack(AVCDeviceController*, void*, AVCDevice*) {
  ++added;
  return kIOReturnSuccess;
}

CFIndex deviceCount(AVCDeviceController* controller) {
  return CFArrayGetCount(controller->avcDeviceArray);
}
AVCDevice* deviceAt(AVCDeviceController* controller, CFIndex i) {
  return static_cast<AVCDevice*>(
      const_cast<void*>(CFArrayGetValueAtIndex(controller->avcDeviceArray, i)));
}

// Serves the controller's run loop (where the bus posts list changes) until `predicate` holds.
template <typename Predicate>
bool serveUntil(Predicate predicate) {
  return eventually([&] {
    CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.02, false);
    return predicate();
  });
}

TEST(LinuxBackend, StreamDeliversInOrderlyBatchesReportsBadAndLostPacketsAndStopsCleanly) {
  BusControl bus;
  AVCDeviceController* controller = nullptr;
  CreateAVCDeviceController(&controller, nullptr, nullptr, nullptr);
  ASSERT_EQ(deviceCount(controller), 1);
  AVCDevice* device = deviceAt(controller, 0);
  Messages messages;
  ASSERT_EQ(device->openDevice(deviceMessageCallBack, &messages), kIOReturnSuccess);
  Capture capture;
  AVCDeviceStream* stream = device->CreateMPEGReceiverForDevicePlug(
      0, nullptr, nullptr, receiverMessageCallBack, &capture, nullptr, 2000, 6);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(bus.status()["p2p"], "1");
  stream->pMPEGReceiver->registerExtendedDataPushCallback(dataCallBack, &capture);
  device->StartAVCDeviceStream(stream);
  ASSERT_TRUE(eventually([&] { return capture.packets > 2000; }));

  ASSERT_TRUE(bus.command("corrupt 3"));
  ASSERT_TRUE(bus.command("drop 5"));
  ASSERT_TRUE(eventually([&] { return capture.badPacketMessages == 3 && capture.overruns > 0; }));
  device->StopAVCDeviceStream(stream);
  uint64_t atStop = capture.packets;
  virtual_bus::sleepSeconds(0.1);
  EXPECT_EQ(capture.packets, atStop) << "no delivery after stop";
  EXPECT_EQ(capture.withoutSync, 3u) << "bad packets are still handed over";
  EXPECT_FALSE(capture.overlapped);
  EXPECT_LE(capture.largestBatch, 64u);

  // A stopped stream starts again; the controller's end stops it and gives everything back.
  device->StartAVCDeviceStream(stream);
  ASSERT_TRUE(eventually([&] { return capture.packets > atStop + 1000; }));
  DestroyAVCDeviceController(controller);
  uint64_t atEnd = capture.packets;
  virtual_bus::sleepSeconds(0.05);
  EXPECT_EQ(capture.packets, atEnd);
  auto status = bus.status();
  EXPECT_EQ(status["p2p"], "0");
  EXPECT_EQ(status["channels_available"], "ffffffffffffffff");
  EXPECT_EQ(status["bandwidth_available"], "4915");
}

TEST(LinuxBackend, DeviceListFollowsResetsDeparturesAndReturns) {
  BusControl bus;
  added = 0;
  AVCDeviceController* controller = nullptr;
  CreateAVCDeviceController(&controller, controllerCallBack, nullptr, nullptr);
  ASSERT_EQ(deviceCount(controller), 1);
  EXPECT_EQ(added, 1) << "the first enumeration reports each device";
  AVCDevice* first = deviceAt(controller, 0);
  Messages messages;
  ASSERT_EQ(first->openDevice(deviceMessageCallBack, &messages), kIOReturnSuccess);

  ASSERT_TRUE(bus.command("reset"));
  ASSERT_TRUE(eventually([&] { return messages.has(kAVCDeviceMessageBusReset); }));
  EXPECT_EQ(deviceCount(controller), 1);
  EXPECT_EQ(deviceAt(controller, 0), first);
  EXPECT_EQ(first->SetPowerState(kAVCPowerStateOn), kIOReturnSuccess) << "usable after a reset";

  ASSERT_TRUE(bus.command("leave"));
  ASSERT_TRUE(serveUntil([&] { return deviceCount(controller) == 0; }));
  EXPECT_EQ(first->isAttached, 0);
  EXPECT_TRUE(messages.has(kAVCDeviceMessageRemoved));
  EXPECT_NE(first->SetPowerState(kAVCPowerStateOn), kIOReturnSuccess);

  ASSERT_TRUE(bus.command("join"));
  ASSERT_TRUE(serveUntil([&] { return deviceCount(controller) == 1; }));
  AVCDevice* second = deviceAt(controller, 0);
  EXPECT_NE(second, first);
  EXPECT_EQ(added, 2);
  EXPECT_STREQ(second->deviceName, "Virtual Cable Box");
  EXPECT_STREQ(first->deviceName, "Virtual Cable Box") << "the departed device stays readable";
  first->closeDevice();
  DestroyAVCDeviceController(controller);
}

TEST(LinuxBackend, CommandsWaitPastInterimForTheFinalResponse) {
  BusControl bus("interim=1\n");
  AVCDeviceController* controller = nullptr;
  CreateAVCDeviceController(&controller, nullptr, nullptr, nullptr);
  ASSERT_EQ(deviceCount(controller), 1);
  AVCDevice* device = deviceAt(controller, 0);
  ASSERT_EQ(device->openDevice(deviceMessageCallBack, nullptr), kIOReturnSuccess);
  const UInt8 powerOn[] = {0x00, 0xff, 0xb2, 0x70};
  UInt8 response[512];
  UInt32 length = sizeof response;
  ASSERT_EQ(device->AVCCommand(powerOn, sizeof powerOn, response, &length), kIOReturnSuccess);
  ASSERT_EQ(length, 4u);
  EXPECT_EQ(response[0], 0x09) << "ACCEPTED, not the INTERIM before it";
  device->closeDevice();
  DestroyAVCDeviceController(controller);
}

}  // namespace

namespace {

TEST(LinuxBackend, ABoxThatNeverAnswersTimesOutAndKeepsItsIdentity) {
  BusControl bus("silent=1\n");
  AVCDeviceController* controller = nullptr;
  CreateAVCDeviceController(&controller, nullptr, nullptr, nullptr);
  ASSERT_EQ(deviceCount(controller), 1);
  AVCDevice* device = deviceAt(controller, 0);
  EXPECT_STREQ(device->deviceName, "Virtual Cable Box") << "the ROM still names it";
  EXPECT_EQ(device->capabilitiesDiscovered, 0);
  ASSERT_EQ(device->openDevice(deviceMessageCallBack, nullptr), kIOReturnSuccess);
  const UInt8 powerOn[] = {0x00, 0xff, 0xb2, 0x70};
  UInt8 response[512];
  UInt32 length = sizeof response;
  EXPECT_EQ(device->AVCCommand(powerOn, sizeof powerOn, response, &length), kIOReturnTimeout);
  device->closeDevice();
  DestroyAVCDeviceController(controller);
}

}  // namespace
