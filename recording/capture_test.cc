// The capture path on its own: batches handed to notificationMPEGPacketData (and through the
// trampolines) on a recording whose file the test chooses, checked byte for byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>

#include "platform/avs/AVS.h"
#include "platform/runloop/run_loop_testing.h"
#include "recording/recording.h"
#include "recording/recording_test_support.h"
#include "tests/support/process.h"

namespace {

using Recording = OrvaneFirewireNetworkEncoder::Recording;
using recording_testing::PacketBatch;
using recording_testing::ScriptedFile;
using testing_support::readFile;

constexpr uint32_t kWriteFailed = 0xE00002BC;

// A recording opened on a virtual box but never started: the test gives it a file and plays
// the receiver's part.
class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runloop_testing::UseVirtualClock();
    encoder = std::make_unique<OrvaneFirewireNetworkEncoder>();
    std::string error;
    ASSERT_TRUE(AVS::AddSimulatedDevice(encoder->deviceController, "name=CaptureBox", &error))
        << error;
    CFArrayRef devices = encoder->deviceController->avcDeviceArray;
    auto* device = static_cast<AVS::AVCDevice*>(
        const_cast<void*>(CFArrayGetValueAtIndex(devices, CFArrayGetCount(devices) - 1)));
    recording = std::make_unique<Recording>(*encoder, device);
  }
  void TearDown() override {
    recording.reset();
    encoder.reset();
    runloop_testing::UseRealClock();
  }

  // Gives the recording a real file in the test's directory.
  void openFile(const std::string& name = "capture.ts") {
    path = dir.file(name);
    recording->file = std::fopen(path.c_str(), "wb");
    recording->fileName = path;
    ASSERT_NE(recording->file, nullptr);
  }
  std::string fileContents() {
    std::fflush(recording->file);
    return readFile(path);
  }
  // Gives the recording a scripted file stream (kept until the recording is gone).
  ScriptedFile& openScripted(int failAt = 0, size_t acceptOnFailure = 0) {
    scripted.emplace(failAt, acceptOnFailure);
    recording->file = scripted->open();
    EXPECT_NE(recording->file, nullptr);
    return *scripted;
  }
  int32_t deliver(PacketBatch& batch) {
    return recording->notificationMPEGPacketData(batch.count(), batch.pointers(), 0, 0, 0, 0);
  }

  testing_support::TempDir dir;
  std::string path;
  std::optional<ScriptedFile> scripted;
  std::unique_ptr<OrvaneFirewireNetworkEncoder> encoder;
  std::unique_ptr<Recording> recording;
};

TEST_F(CaptureTest, PlainFileGetsEveryPacketBackToBack) {
  openFile();
  PacketBatch first(0, 5), second(5, 3);

  // The trampoline is what the receiver calls; it must reach the same recording.
  EXPECT_EQ(
      MPEGPacketDataStoreHandler(first.count(), first.pointers(), recording.get(), 1, 2, 3, 4), 0);
  EXPECT_EQ(fileContents(), first.all());
  EXPECT_EQ(recording->bytesWritten.load(), 5 * 188);
  EXPECT_EQ(recording->fileBytesWritten.load(), 5 * 188);
  EXPECT_EQ(recording->packetCount, 5u);

  EXPECT_EQ(deliver(second), 0);
  EXPECT_EQ(fileContents(), first.all() + second.all());
  EXPECT_EQ(recording->bytesWritten.load(), 8 * 188);
  EXPECT_EQ(recording->fileBytesWritten.load(), 8 * 188);
  EXPECT_EQ(recording->packetCount, 8u);
  EXPECT_EQ(recording->bufferPosition, 0) << "plain files have no ring position";
}

TEST_F(CaptureTest, EmptyBatchChangesNothing) {
  openFile();
  EXPECT_EQ(recording->notificationMPEGPacketData(0, nullptr, 0, 0, 0, 0), 0);
  recording->circularBufferSize = 1000;
  EXPECT_EQ(recording->notificationMPEGPacketData(0, nullptr, 0, 0, 0, 0), 0);
  EXPECT_EQ(fileContents(), "");
  EXPECT_EQ(recording->bytesWritten.load(), 0);
  EXPECT_EQ(recording->fileBytesWritten.load(), 0);
  EXPECT_EQ(recording->packetCount, 0u);
  EXPECT_EQ(recording->bufferPosition, 0);
}

TEST_F(CaptureTest, PacketCountWrapsAt32Bits) {
  openFile();
  recording->packetCount = 0xFFFFFFFFu;
  PacketBatch batch(0, 2);
  EXPECT_EQ(deliver(batch), 0);
  EXPECT_EQ(recording->packetCount, 1u);
  EXPECT_EQ(recording->bytesWritten.load(), 376) << "bytes never wrap with the packet count";
}

// A span of the file that must hold part of one packet.
struct Span {
  size_t fileOffset;
  size_t packet;
  size_t packetOffset;
  size_t length;
};
struct RingCase {
  int64_t ringSize;
  std::vector<uint32_t> batches;  // packets per call, in order
  size_t fileLength;
  int64_t bytesWritten;
  int64_t bufferPosition;
  std::vector<Span> spans;
};

class RingCaptureTest : public CaptureTest, public ::testing::WithParamInterface<RingCase> {};

TEST_P(RingCaptureTest, WrapsAtTheRingSizeSplittingPackets) {
  const RingCase& c = GetParam();
  openFile();
  recording->circularBufferSize = c.ringSize;

  uint64_t next = 0;
  std::string stream;
  for (uint32_t n : c.batches) {
    PacketBatch batch(next, n);
    next += n;
    stream += batch.all();
    ASSERT_EQ(deliver(batch), 0);
  }
  std::string file = fileContents();

  EXPECT_EQ(file.size(), c.fileLength);
  EXPECT_EQ(recording->bytesWritten.load(), c.bytesWritten);
  EXPECT_EQ(recording->fileBytesWritten.load(), c.bytesWritten);
  EXPECT_EQ(recording->bufferPosition, c.bufferPosition);
  EXPECT_EQ(recording->packetCount, next);

  // The n-th byte of the stream lies at offset n modulo the ring size, the newest on top.
  std::string expected(std::min<size_t>(stream.size(), c.ringSize), '\0');
  for (size_t n = 0; n < stream.size(); ++n) expected[n % c.ringSize] = stream[n];
  EXPECT_EQ(file, expected);

  PacketBatch all(0, static_cast<uint32_t>(next));
  for (const Span& s : c.spans) {
    ASSERT_LE(s.fileOffset + s.length, file.size());
    EXPECT_EQ(file.substr(s.fileOffset, s.length),
              all.bytes(s.packet).substr(s.packetOffset, s.length))
        << "file offset " << s.fileOffset;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rings, RingCaptureTest,
    ::testing::Values(
        // Two packets' worth: the third overwrites the first.
        RingCase{376, {3}, 376, 564, 188, {{0, 2, 0, 188}, {188, 1, 0, 188}}},
        // The sixth packet is split 60 + 128 across the end of the ring.
        RingCase{1000,
                 {2, 3, 1},
                 1000,
                 1128,
                 128,
                 {{0, 5, 60, 128}, {128, 0, 128, 60}, {188, 1, 0, 188}, {940, 5, 0, 60}}},
        // A ring smaller than one packet: 100 bytes, rewind, then the last 88 on top.
        RingCase{100, {1}, 100, 188, 88, {{0, 0, 100, 88}, {88, 0, 88, 12}}},
        // A ring of exactly one packet rewinds after every packet.
        RingCase{188, {1, 1}, 188, 376, 0, {{0, 1, 0, 188}}},
        // A ring that has not wrapped yet is a plain file so far.
        RingCase{1000000, {10}, 1880, 1880, 1880, {{1692, 9, 0, 188}}}));

// Rings of 4 GiB and more, on the scripted file so that nothing that size is written: the
// position arithmetic must wrap at exactly the ring size.
struct LargeRingCase {
  int64_t ringSize;
  int64_t startPosition;
  uint32_t packets;
  std::vector<std::pair<int64_t, size_t>> writes;  // offset, length
  int64_t bufferPosition;
};

class LargeRingCaptureTest : public CaptureTest,
                             public ::testing::WithParamInterface<LargeRingCase> {};

TEST_P(LargeRingCaptureTest, WrapsAtExactlyItsSize) {
  const LargeRingCase& c = GetParam();
  ScriptedFile& log = openScripted();
  recording->circularBufferSize = c.ringSize;
  recording->bufferPosition = c.startPosition;
  ASSERT_EQ(fseeko(recording->file, c.startPosition, SEEK_SET), 0);

  PacketBatch batch(0, c.packets);
  ASSERT_EQ(deliver(batch), 0);

  ASSERT_EQ(log.writes().size(), c.writes.size());
  for (size_t i = 0; i < c.writes.size(); ++i) {
    EXPECT_EQ(log.writes()[i].offset, c.writes[i].first) << "write " << i;
    EXPECT_EQ(log.writes()[i].bytes.size(), c.writes[i].second) << "write " << i;
  }
  EXPECT_EQ(log.concatenated(), batch.all());
  EXPECT_EQ(recording->bufferPosition, c.bufferPosition);
  EXPECT_EQ(recording->bytesWritten.load(), 188 * static_cast<int64_t>(c.packets));
}

constexpr int64_t k4GiB = int64_t{1} << 32;

INSTANTIATE_TEST_SUITE_P(
    Rings, LargeRingCaptureTest,
    ::testing::Values(
        // Room left beyond 2^32: a 32-bit chunk length would see only 100 bytes.
        LargeRingCase{k4GiB + 100, 0, 1, {{0, 188}}, 188},
        // The end of a ring beyond 2^32: the split happens there, not 2^32 earlier.
        LargeRingCase{k4GiB + 100, k4GiB + 40, 2, {{k4GiB + 40, 60}, {0, 128}, {128, 188}}, 316},
        // A ring of exactly 2^32 bytes wraps when the position reaches it.
        LargeRingCase{k4GiB, k4GiB - 188, 2, {{k4GiB - 188, 188}, {0, 188}}, 188}));

struct FailureCase {
  const char* name;
  int64_t ringSize;
  int failAt;           // the write (from 1) that fails
  size_t acceptedPart;  // bytes of the failing write the stream still takes
  uint32_t packets;
  int64_t bytesWritten;  // after the failing batch
  int64_t bufferPosition;
  size_t bytesHandedOver;  // what reached the file in the failing batch
};

class CaptureFailureTest : public CaptureTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(CaptureFailureTest, ReportsOnceStopsTheBatchAndGoesOnWithTheNext) {
  const FailureCase& c = GetParam();
  ScriptedFile& log = openScripted(c.failAt, c.acceptedPart);
  recording->circularBufferSize = c.ringSize;

  PacketBatch failing(0, c.packets);
  testing::internal::CaptureStderr();
  int32_t status = deliver(failing);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error writing capture file");
  EXPECT_EQ(static_cast<uint32_t>(status), kWriteFailed);
  EXPECT_EQ(recording->packetCount, c.packets) << "the whole batch is counted";
  EXPECT_EQ(recording->bytesWritten.load(), c.bytesWritten);
  EXPECT_EQ(recording->fileBytesWritten.load(), c.bytesWritten);
  EXPECT_EQ(recording->bufferPosition, c.bufferPosition);
  std::string handedOver = log.concatenated();
  EXPECT_EQ(handedOver, failing.all().substr(0, c.bytesHandedOver))
      << "nothing after the failing write";

  // The file stays open and the next batch is written as usual.
  PacketBatch next(100, 2);
  testing::internal::CaptureStderr();
  EXPECT_EQ(deliver(next), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(log.concatenated(), handedOver + next.all());
  EXPECT_EQ(recording->bytesWritten.load(), c.bytesWritten + 376);
  EXPECT_EQ(recording->packetCount, c.packets + 2);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, CaptureFailureTest,
    ::testing::Values(
        // Plain: packets 0 and 1 go in, packet 2 is refused, packet 3 is never tried.
        FailureCase{"PlainRefused", -1, 3, 0, 4, 376, 0, 376},
        // A failing write that the stream took in part counts nothing of it.
        FailureCase{"PlainPartlyTaken", -1, 2, 100, 4, 188, 0, 288},
        // Ring of 250: packet 1 is split 62 + 126 and the second half fails after the wrap.
        FailureCase{"RingSecondChunk", 250, 3, 0, 3, 250, 0, 250},
        FailureCase{"RingFirstChunk", 250, 2, 0, 3, 188, 188, 188}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CaptureTest, FullDiskReportsOnceAndCountsOnlyWhatWasTaken) {
  recording->file = std::fopen("/dev/full", "wb");
  ASSERT_NE(recording->file, nullptr);
  PacketBatch batch(0, 100);  // more than a stream buffer holds
  testing::internal::CaptureStderr();
  int32_t status = deliver(batch);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error writing capture file");
  EXPECT_EQ(static_cast<uint32_t>(status), kWriteFailed);
  EXPECT_EQ(recording->packetCount, 100u);
  int64_t written = recording->bytesWritten.load();
  EXPECT_LT(written, 100 * 188);
  EXPECT_EQ(written % 188, 0) << "only whole packets that the stream took are counted";
}

struct MessageCase {
  uint32_t type;
  int32_t overruns;
  int32_t badPackets;
};

class ReceiverMessageTest : public CaptureTest,
                            public ::testing::WithParamInterface<MessageCase> {};

TEST_P(ReceiverMessageTest, CountsOverrunsAndBadPacketsOnly) {
  const MessageCase& c = GetParam();
  MPEGReceiverMessageReceivedProc(c.type, 7, 9, recording.get());
  MPEGReceiverMessageReceivedProc(c.type, 0, 0, recording.get());
  EXPECT_EQ(recording->dclOverrunCount, 2 * c.overruns);
  EXPECT_EQ(recording->badPacketCount, 2 * c.badPackets);
  EXPECT_EQ(recording->packetCount, 0u);
  EXPECT_EQ(recording->bytesWritten.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Messages, ReceiverMessageTest,
                         ::testing::Values(MessageCase{1, 0, 0}, MessageCase{2, 1, 0},
                                           MessageCase{3, 0, 0}, MessageCase{4, 0, 1},
                                           MessageCase{5, 0, 0}));

}  // namespace
