// Receiver streams of the virtual cable box, through the device services.
#include <gtest/gtest.h>

#include <thread>

#include "platform/avs/AVS.h"
#include "platform/avs/avs_testing.h"
#include "platform/avs/virtual/synthetic_stream.h"
#include "tests/support/process.h"

namespace AVS {
namespace {

using avs_testing::Capture;
using Clock = std::chrono::steady_clock;

struct ReceiverMessages {
  std::atomic<int> count{0};
  static void proc(UInt32, UInt32, UInt32, void* refCon) {
    ++static_cast<ReceiverMessages*>(refCon)->count;
  }
};

class StreamTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (controller_) DestroyAVCDeviceController(controller_);
  }
  // Adds a box with `options`, opens it and makes its stream, with `capture` registered.
  AVCDeviceStream* makeStream(const std::string& options, Capture& capture) {
    CreateAVCDeviceController(&controller_, nullptr, nullptr, nullptr);
    std::string error;
    EXPECT_TRUE(AddSimulatedDevice(controller_, options, &error)) << error;
    CFIndex n = CFArrayGetCount(controller_->avcDeviceArray);
    device_ = static_cast<AVCDevice*>(
        const_cast<void*>(CFArrayGetValueAtIndex(controller_->avcDeviceArray, n - 1)));
    EXPECT_EQ(device_->openDevice(nullptr, nullptr), kIOReturnSuccess);
    AVCDeviceStream* stream = device_->CreateMPEGReceiverForDevicePlug(
        0, nullptr, nullptr, ReceiverMessages::proc, &messages_, nullptr, 2000, 6);
    if (stream) stream->pMPEGReceiver->registerExtendedDataPushCallback(Capture::push, &capture);
    return stream;
  }

  AVCDeviceController* controller_ = nullptr;
  AVCDevice* device_ = nullptr;
  ReceiverMessages messages_;
  testing_support::TempDir dir_;
};

TEST_F(StreamTest, PacketsArriveOnAnotherThreadWholeAndInOrder) {
  Capture capture;
  AVCDeviceStream* stream = makeStream("", capture);
  ASSERT_NE(stream, nullptr);
  device_->StartAVCDeviceStream(stream);
  ASSERT_TRUE(capture.waitFor(600));
  device_->StopAVCDeviceStream(stream);
  for (auto id : capture.threads()) EXPECT_NE(id, std::this_thread::get_id());
  auto check = vbox::checkSyntheticCapture(capture.bytes());
  EXPECT_EQ(check.fault, "");
  EXPECT_EQ(check.firstIndex, 0u);
  EXPECT_EQ(check.lastIndex + 1, check.packets);
}

TEST_F(StreamTest, DataPacketsCarryTheChannelTuned) {
  Capture capture;
  AVCDeviceStream* stream = makeStream("rate=max", capture);
  ASSERT_NE(stream, nullptr);
  ASSERT_EQ(PanelSubunitController(device_, 0).Tune(42), kIOReturnSuccess);
  device_->StartAVCDeviceStream(stream);
  ASSERT_TRUE(capture.waitFor(100));
  device_->StopAVCDeviceStream(stream);
  // Digits keyed within a second would extend the number: retune with the tune function.
  const UInt8 operands[] = {0x03, 0xe8, 0x00, 0x00};
  ASSERT_EQ(PanelSubunitController(device_, 0).PassThrough(0x67, true, 4, operands),
            kIOReturnSuccess);
  size_t before = capture.packets();
  device_->StartAVCDeviceStream(stream);
  ASSERT_TRUE(capture.waitFor(before + 100));
  device_->StopAVCDeviceStream(stream);
  auto check = vbox::checkSyntheticCapture(capture.bytes());
  EXPECT_EQ(check.fault, "");
  EXPECT_EQ(check.channels, (std::vector<uint32_t>{42, 1000}));
}

TEST_F(StreamTest, NumberingGoesOnAcrossStopAndStart) {
  Capture first, second;
  AVCDeviceStream* stream = makeStream("rate=max", first);
  ASSERT_NE(stream, nullptr);
  device_->StartAVCDeviceStream(stream);
  ASSERT_TRUE(first.waitFor(1000));
  device_->StopAVCDeviceStream(stream);
  stream->pMPEGReceiver->registerExtendedDataPushCallback(Capture::push, &second);
  device_->StartAVCDeviceStream(stream);
  ASSERT_TRUE(second.waitFor(1000));
  device_->StopAVCDeviceStream(stream);

  auto a = vbox::checkSyntheticCapture(first.bytes());
  auto b = vbox::checkSyntheticCapture(second.bytes());
  EXPECT_EQ(a.fault, "");
  EXPECT_EQ(b.fault, "");
  EXPECT_EQ(b.firstIndex, a.lastIndex + 1);  // a switch of files loses nothing
  EXPECT_EQ(vbox::checkSyntheticCapture(first.bytes() + second.bytes()).fault, "");
}

TEST_F(StreamTest, StopWaitsForTheRunningCallback) {
  Capture capture;
  capture.delay = std::chrono::milliseconds(150);
  AVCDeviceStream* stream = makeStream("", capture);
  ASSERT_NE(stream, nullptr);
  device_->StartAVCDeviceStream(stream);
  for (auto until = Clock::now() + std::chrono::seconds(10);
       !capture.inCallback && Clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(capture.inCallback);
  device_->StopAVCDeviceStream(stream);
  EXPECT_FALSE(capture.inCallback);
  int calls = capture.calls();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(capture.calls(), calls);  // and none comes after
}

TEST_F(StreamTest, AfterDestroyNoCallbackComes) {
  Capture capture;
  AVCDeviceStream* stream = makeStream("rate=max", capture);
  ASSERT_NE(stream, nullptr);
  device_->StartAVCDeviceStream(stream);
  ASSERT_TRUE(capture.waitFor(10));
  EXPECT_EQ(device_->DestroyAVCDeviceStream(stream), kIOReturnSuccess);  // while running
  int calls = capture.calls();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(capture.calls(), calls);
  EXPECT_NE(device_->StartAVCDeviceStream(stream), kIOReturnSuccess);  // no longer known
}

TEST_F(StreamTest, MaxRateIsNotPaced) {
  Capture capture;
  AVCDeviceStream* stream = makeStream("rate=max", capture);
  ASSERT_NE(stream, nullptr);
  auto started = Clock::now();
  device_->StartAVCDeviceStream(stream);
  // At the default rate 200,000 packets take 7.8 s.
  ASSERT_TRUE(capture.waitFor(200000, 30));
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  device_->StopAVCDeviceStream(stream);
  EXPECT_LT(seconds, 7.0);
  EXPECT_EQ(vbox::checkSyntheticCapture(capture.bytes()).fault, "");
}

TEST_F(StreamTest, ASetRateIsNotExceeded) {
  Capture capture;
  AVCDeviceStream* stream = makeStream("rate=1504000", capture);  // 1,000 packets a second
  ASSERT_NE(stream, nullptr);
  auto started = Clock::now();
  device_->StartAVCDeviceStream(stream);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  device_->StopAVCDeviceStream(stream);
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  size_t packets = capture.packets();
  EXPECT_GT(packets, 0u);
  EXPECT_LE(packets, static_cast<size_t>(seconds * 1000) + 40);  // one batch is 40 packets
}

TEST_F(StreamTest, ASourceFilePlaysInALoop) {
  std::string source;
  for (int i = 0; i < 10; ++i) {
    std::string packet(kMPEG2TSPacketSize, static_cast<char>(i));
    packet[0] = 0x47;
    source += packet;
  }
  testing_support::writeFile(dir_.file("source.ts"), source);
  Capture capture;
  AVCDeviceStream* stream = makeStream("rate=max,source=" + dir_.file("source.ts"), capture);
  ASSERT_NE(stream, nullptr);
  device_->StartAVCDeviceStream(stream);
  ASSERT_TRUE(capture.waitFor(35));
  device_->StopAVCDeviceStream(stream);
  std::string bytes = capture.bytes();
  ASSERT_EQ(bytes.size() % kMPEG2TSPacketSize, 0u);
  for (size_t k = 0; k < bytes.size() / kMPEG2TSPacketSize; ++k)
    ASSERT_EQ(bytes.compare(k * kMPEG2TSPacketSize, kMPEG2TSPacketSize, source,
                            (k % 10) * kMPEG2TSPacketSize, kMPEG2TSPacketSize),
              0)
        << "packet " << k;
}

TEST_F(StreamTest, AReceiverNeedsAnOpenDeviceAndABoxThatGivesOne) {
  Capture capture;
  EXPECT_EQ(makeStream("fail=receiver", capture), nullptr);
  DestroyAVCDeviceController(controller_);
  controller_ = nullptr;
  AVCDeviceStream* stream = makeStream("", capture);
  ASSERT_NE(stream, nullptr);
  device_->DestroyAVCDeviceStream(stream);
  device_->closeDevice();
  EXPECT_EQ(device_->CreateMPEGReceiverForDevicePlug(0, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                     2000, 6),
            nullptr);
}

TEST(MPEG2Receiver, DropsBatchesWithoutACallbackAndPassesStatusAndMessages) {
  struct Seen {
    UInt32 count = 0, message = 0;
  } seen;
  MPEG2Receiver receiver(
      [](UInt32 type, UInt32, UInt32, void* refCon) { static_cast<Seen*>(refCon)->message = type; },
      &seen);
  EXPECT_EQ(receiver.deliver(3, nullptr), kIOReturnSuccess);
  receiver.registerExtendedDataPushCallback(
      [](UInt32 count, UInt32**, void* refCon, UInt32, UInt32, UInt32, UInt32) {
        static_cast<Seen*>(refCon)->count = count;
        return kIOReturnError;
      },
      &seen);
  EXPECT_EQ(receiver.deliver(5, nullptr), kIOReturnError);
  EXPECT_EQ(seen.count, 5u);
  receiver.message(kMpeg2ReceiverDCLOverrun);
  EXPECT_EQ(seen.message, kMpeg2ReceiverDCLOverrun);
}

}  // namespace
}  // namespace AVS
