// Receiver streams of the virtual cable box, through the device services.
#include <gtest/gtest.h>

#include <thread>

#include "platform/avs/avs.h"
#include "platform/avs/avs_testing.h"
#include "platform/avs/virtual/virtual_boxes.h"
#include "tests/support/capture_check.h"
#include "tests/support/process.h"

namespace avs {
namespace {

using avs_testing::Capture;
using Clock = std::chrono::steady_clock;

// Drives a virtual box's receiver stream from creation to teardown. The fixture adds a box from an
// option string, opens it and creates a stream on plug 0 whose handlers feed a Capture; a test
// then starts the stream, waits for packets or time to pass, stops it and checks what was
// captured. `device_` follows the box added last, so after a second makeStream() it no longer
// means the first one.
class StreamTest : public ::testing::Test {
 protected:
  // Adds a box with `options`, opens it and makes its stream, delivering to `capture`.
  Result<std::unique_ptr<Stream>> makeStream(const std::string& options, Capture& capture) {
    Status added = addVirtualBox(devices_, options);
    // The helpers return values, and gtest's ASSERT_ macros need a void function, so failures here
    // are EXPECTs.
    EXPECT_TRUE(added.ok()) << added.message();
    device_ = devices_.devices().back();
    EXPECT_TRUE(device_->open(nullptr).ok());
    return device_->createStream(0, capture.handlers());
  }
  // The same, for a test that needs the stream.
  std::unique_ptr<Stream> stream(const std::string& options, Capture& capture) {
    auto made = makeStream(options, capture);
    EXPECT_TRUE(made.ok()) << made.message();
    // Null after a failure, so callers assert on the pointer before they use it.
    return made.ok() ? std::move(made.value()) : nullptr;
  }

  // Declared before `devices_`, which is built from it and so is destroyed first.
  loop::EventLoop loop_;
  DeviceList devices_{loop_, nullptr};
  Device* device_ = nullptr;
  testing_support::TempDir dir_;
};

TEST_F(StreamTest, PacketsArriveOnAnotherThreadWholeAndInOrder) {
  // Declared before the stream: locals die in reverse order, so the stream is gone before the
  // capture its handlers feed.
  Capture capture;
  auto s = stream("", capture);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->start().ok());
  EXPECT_TRUE(s->running());
  ASSERT_TRUE(capture.waitFor(600));
  s->stop();
  EXPECT_FALSE(s->running());
  for (auto id : capture.threads()) EXPECT_NE(id, std::this_thread::get_id());
  auto check = vbox::checkSyntheticCapture(capture.bytes());
  EXPECT_EQ(check.fault, "");
  EXPECT_EQ(check.firstIndex, 0u);
  // Starting at 0, a run without gaps or repeats has as many packets as its last index plus one:
  // 600 packets end at 599.
  EXPECT_EQ(check.lastIndex + 1, check.packets);
}

TEST_F(StreamTest, DataPacketsCarryTheChannelTuned) {
  Capture capture;
  auto s = stream("rate=max", capture);
  ASSERT_NE(s, nullptr);
  // Tuned before the start, so that no packet carries an earlier channel; the last check allows
  // only 42 and 1000.
  ASSERT_TRUE(Panel(*device_, 0).tune(42).ok());
  ASSERT_TRUE(s->start().ok());
  ASSERT_TRUE(capture.waitFor(100));
  s->stop();
  // Digits keyed within a second would extend the number: retune with the tune function.
  const uint8_t operands[] = {0x03, 0xe8, 0x00, 0x00};
  // The first two operand bytes are the channel, high byte first: 0x03 * 256 + 0xE8 = 768 + 232 =
  // 1000.
  ASSERT_TRUE(Panel(*device_, 0).passThrough(0x67, true, operands).ok());
  // The capture keeps the first run's packets, so the next wait must count on from them or it
  // would be met at once.
  size_t before = capture.packets();
  ASSERT_TRUE(s->start().ok());
  ASSERT_TRUE(capture.waitFor(before + 100));
  s->stop();
  auto check = vbox::checkSyntheticCapture(capture.bytes());
  EXPECT_EQ(check.fault, "");
  EXPECT_EQ(check.channels, (std::vector<uint32_t>{42, 1000}));
}

TEST_F(StreamTest, NumberingGoesOnAcrossStopAndStart) {
  Capture capture;
  auto s = stream("rate=max", capture);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->start().ok());
  ASSERT_TRUE(capture.waitFor(1000));
  s->stop();
  // The size of this copy marks where the second run's bytes begin.
  std::string first = capture.bytes();
  ASSERT_TRUE(s->start().ok());
  ASSERT_TRUE(s->start().ok());  // starting a running stream succeeds and changes nothing
  ASSERT_TRUE(capture.waitFor(first.size() / kPacketSize + 1000));
  s->stop();
  std::string second = capture.bytes().substr(first.size());

  auto a = vbox::checkSyntheticCapture(first);
  auto b = vbox::checkSyntheticCapture(second);
  EXPECT_EQ(a.fault, "");
  EXPECT_EQ(b.fault, "");
  EXPECT_EQ(b.firstIndex, a.lastIndex + 1);  // a switch of files loses nothing
  EXPECT_EQ(vbox::checkSyntheticCapture(first + second).fault, "");
}

TEST_F(StreamTest, StopWaitsForTheRunningCallback) {
  Capture capture;
  // Holds a callback open long enough for the 1 ms polling below to find it and for stop() to be
  // called during it.
  capture.delay = std::chrono::milliseconds(150);
  auto s = stream("", capture);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->start().ok());
  // The deadline turns a stream that never calls back into a failed assertion instead of a hang.
  for (auto until = Clock::now() + std::chrono::seconds(10);
       !capture.inCallback && Clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(capture.inCallback);
  s->stop();
  EXPECT_FALSE(capture.inCallback);
  // Read only after stop() has returned; the sleep then gives a late callback time to show itself.
  int calls = capture.calls();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(capture.calls(), calls);  // and none comes after
}

TEST_F(StreamTest, AfterDestructionNoCallbackComes) {
  Capture capture;
  auto s = stream("rate=max", capture);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->start().ok());
  ASSERT_TRUE(capture.waitFor(10));
  // Destroying the stream has to end delivery just as stop() does, without a stop() first.
  s.reset();  // while running
  int calls = capture.calls();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(capture.calls(), calls);
}

TEST_F(StreamTest, ClosingTheDeviceStopsItsStreamsAndAClosedDeviceStartsNone) {
  Capture capture;
  auto s = stream("rate=max", capture);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->start().ok());
  ASSERT_TRUE(capture.waitFor(10));
  // The test still owns the stream here: the object outlives the close and must report itself
  // stopped.
  device_->close();
  EXPECT_FALSE(s->running());
  int calls = capture.calls();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(capture.calls(), calls);
  EXPECT_FALSE(s->start().ok());
  EXPECT_FALSE(s->running());
}

TEST_F(StreamTest, AStreamWithoutAPacketHandlerDropsItsBatches) {
  Status added = addVirtualBox(devices_, "rate=max");
  ASSERT_TRUE(added.ok()) << added.message();
  Device& box = *devices_.devices().back();
  ASSERT_TRUE(box.open(nullptr).ok());
  // Made by hand, since makeStream() passes a capture's handlers and this test needs empty ones.
  auto s = box.createStream(0, StreamHandlers{});
  ASSERT_TRUE(s.ok()) << s.message();
  ASSERT_TRUE((*s)->start().ok());
  // Time for batches to be produced with nobody to take them; the stream must still be running
  // afterwards.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE((*s)->running());
  (*s)->stop();
}

TEST_F(StreamTest, MaxRateIsNotPaced) {
  Capture capture;
  auto s = stream("rate=max", capture);
  ASSERT_NE(s, nullptr);
  auto started = Clock::now();
  ASSERT_TRUE(s->start().ok());
  // At the default rate 200,000 packets take 7.8 s.
  ASSERT_TRUE(capture.waitFor(200000, 30));
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  s->stop();
  // 200,000 packets of 188 bytes are 300.8 Mbit, so passing takes more than about 43 Mbit/s, a
  // rate the default pace does not reach.
  EXPECT_LT(seconds, 7.0);
  EXPECT_EQ(vbox::checkSyntheticCapture(capture.bytes()).fault, "");
}

TEST_F(StreamTest, ASetRateIsNotExceeded) {
  Capture capture;
  auto s = stream("rate=1504000", capture);  // 1,000 packets a second
  ASSERT_NE(s, nullptr);
  // Read before start() and again after stop(), so the measured time covers the whole delivery and
  // the limit is not set too low.
  auto started = Clock::now();
  ASSERT_TRUE(s->start().ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  s->stop();
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  size_t packets = capture.packets();
  EXPECT_GT(packets, 0u);
  // If 0.3 s were measured, up to 300 + 40 = 340 packets would pass. A slow machine delivers
  // fewer, which is why the lower bound is just one packet.
  EXPECT_LE(packets, static_cast<size_t>(seconds * 1000) + 40);  // one batch is 40 packets
}

TEST_F(StreamTest, ASourceFilePlaysInALoop) {
  std::string source;
  // Each packet is filled with its own number behind the 0x47 sync byte, so a skipped, repeated or
  // misplaced one shows in the comparison.
  for (int i = 0; i < 10; ++i) {
    std::string packet(kPacketSize, static_cast<char>(i));
    packet[0] = 0x47;
    source += packet;
  }
  testing_support::writeFile(dir_.file("source.ts"), source);
  Capture capture;
  auto s = stream("rate=max,source=" + dir_.file("source.ts"), capture);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->start().ok());
  // 35 packets are three and a half rounds of the ten-packet file, so the wrap to the start is
  // crossed three times.
  ASSERT_TRUE(capture.waitFor(35));
  s->stop();
  std::string bytes = capture.bytes();
  ASSERT_EQ(bytes.size() % kPacketSize, 0u);
  // Captured packet k must equal source packet k % 10: packet 23 is compared with source packet 3.
  for (size_t k = 0; k < bytes.size() / kPacketSize; ++k)
    ASSERT_EQ(
        bytes.compare(k * kPacketSize, kPacketSize, source, (k % 10) * kPacketSize, kPacketSize), 0)
        << "packet " << k;
}

TEST_F(StreamTest, AStreamNeedsAnOpenDeviceAPlugAndABoxThatGivesOne) {
  Capture capture;
  auto refused = makeStream("name=Mean,fail=receiver", capture);
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "Mean gives no receiver");
  EXPECT_FALSE(device_->createStream(1, capture.handlers()).ok());  // no such plug

  // This adds a second box, and `device_` now points to it.
  auto s = stream("", capture);
  ASSERT_NE(s, nullptr);
  // Asked again of a box that has just given a receiver, so the refusal can only be due to the
  // plug number.
  EXPECT_FALSE(device_->createStream(1, capture.handlers()).ok());
  // Released before the close, so that the last request fails for the closed device and not for a
  // stream still held.
  s.reset();
  device_->close();
  EXPECT_FALSE(device_->createStream(0, capture.handlers()).ok());
}

TEST_F(StreamTest, AStreamThatCannotStartSaysSoAndDeliversNothing) {
  Capture capture;
  std::string log = dir_.file("box.log");
  // With fail=stream the stream is still created; the failure appears only at start().
  auto s = stream("rate=max,fail=stream,avclog=" + log, capture);
  ASSERT_NE(s, nullptr);
  Status started = s->start();
  EXPECT_FALSE(started.ok());
  EXPECT_EQ(started.message(), "stream could not start");
  EXPECT_FALSE(s->running());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(capture.calls(), 0);
  EXPECT_FALSE(s->start().ok());  // and again: a failed start is not remembered as running
  s.reset();
  device_->close();
  // Read after the stream is gone and the device closed, so that the log already holds its close
  // line.
  std::string text = testing_support::readFile(log);
  // Two refusals in a row show that the second start() reached the box too.
  EXPECT_NE(text.find("open\nstream start refused\nstream start refused\nclose\n"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace avs
