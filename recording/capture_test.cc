// The capture path on its own: batches handed to CaptureFile::write on a file the test chooses,
// checked byte for byte, and the stream's reports counted.
#include "recording/capture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <type_traits>

#include "recording/recording_test_support.h"
#include "tests/support/process.h"

namespace {

using recording::CaptureFile;
using recording_testing::PacketBatch;
using recording_testing::ScriptedFile;
using testing_support::readFile;

// A capture file, plain or a ring, on a file the test gives it; the test plays the stream.
class CaptureTest : public ::testing::Test {
 protected:
  void make(int64_t ringSize = -1) { capture = std::make_unique<CaptureFile>(ringSize); }

  // Gives the capture a real file in the test's directory.
  void openFile(const std::string& name = "capture.ts") {
    if (!capture) make();
    path = dir.file(name);
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    capture->adopt(file, path);
    file_ = file;
  }
  std::string fileContents() {
    std::fflush(file_);
    return readFile(path);
  }
  // Gives the capture a scripted file stream (kept until the capture is gone), the next byte
  // going to `position`.
  ScriptedFile& openScripted(int failAt = 0, size_t acceptOnFailure = 0, int64_t position = 0) {
    if (!capture) make();
    scripted.emplace(failAt, acceptOnFailure);
    FILE* file = scripted->open();
    EXPECT_NE(file, nullptr);
    if (position != 0) {
      EXPECT_EQ(fseeko(file, position, SEEK_SET), 0);
    }
    capture->adopt(file, "scripted", position);
    return *scripted;
  }
  bool deliver(const PacketBatch& batch) { return capture->write(batch.span()); }

  testing_support::TempDir dir;
  std::string path;
  FILE* file_ = nullptr;
  std::optional<ScriptedFile> scripted;
  std::unique_ptr<CaptureFile> capture;  // declared last: closes its file before the script goes
};

TEST_F(CaptureTest, PlainFileGetsEveryPacketBackToBack) {
  openFile();
  PacketBatch first(0, 5), second(5, 3);

  EXPECT_TRUE(deliver(first));
  EXPECT_EQ(fileContents(), first.all());
  EXPECT_EQ(capture->bytesWritten(), 5 * 188);
  EXPECT_EQ(capture->fileBytesWritten(), 5 * 188);
  EXPECT_EQ(capture->packetCount(), 5u);

  EXPECT_TRUE(deliver(second));
  EXPECT_EQ(fileContents(), first.all() + second.all());
  EXPECT_EQ(capture->bytesWritten(), 8 * 188);
  EXPECT_EQ(capture->fileBytesWritten(), 8 * 188);
  EXPECT_EQ(capture->packetCount(), 8u);
  EXPECT_EQ(capture->ringPosition(), 0) << "plain files have no ring position";
}

TEST_F(CaptureTest, EmptyBatchChangesNothing) {
  for (int64_t ringSize : {-1, 1000}) {
    make(ringSize);
    openFile();
    EXPECT_TRUE(capture->write({}));
    EXPECT_EQ(fileContents(), "");
    EXPECT_EQ(capture->bytesWritten(), 0);
    EXPECT_EQ(capture->fileBytesWritten(), 0);
    EXPECT_EQ(capture->packetCount(), 0u);
    EXPECT_EQ(capture->ringPosition(), 0);
  }
}

// 2^32 packets are too many to hand over in a test: the counters' types carry the wrap.
TEST_F(CaptureTest, PacketCountWrapsAt32BitsAndBytesDoNot) {
  static_assert(std::is_same_v<decltype(std::declval<CaptureFile>().packetCount()), uint32_t>);
  static_assert(std::is_same_v<decltype(std::declval<CaptureFile>().bytesWritten()), int64_t>);
  openFile();
  PacketBatch batch(0, 2);
  EXPECT_TRUE(deliver(batch));
  EXPECT_EQ(capture->packetCount(), 2u);
  EXPECT_EQ(capture->bytesWritten(), 376);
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
  make(c.ringSize);
  openFile();

  uint64_t next = 0;
  std::string stream;
  for (uint32_t n : c.batches) {
    PacketBatch batch(next, n);
    next += n;
    stream += batch.all();
    ASSERT_TRUE(deliver(batch));
  }
  std::string file = fileContents();

  EXPECT_EQ(file.size(), c.fileLength);
  EXPECT_EQ(capture->bytesWritten(), c.bytesWritten);
  EXPECT_EQ(capture->fileBytesWritten(), c.bytesWritten);
  EXPECT_EQ(capture->ringPosition(), c.bufferPosition);
  EXPECT_EQ(capture->packetCount(), next);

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
  make(c.ringSize);
  ScriptedFile& log = openScripted(0, 0, c.startPosition);

  PacketBatch batch(0, c.packets);
  ASSERT_TRUE(deliver(batch));

  ASSERT_EQ(log.writes().size(), c.writes.size());
  for (size_t i = 0; i < c.writes.size(); ++i) {
    EXPECT_EQ(log.writes()[i].offset, c.writes[i].first) << "write " << i;
    EXPECT_EQ(log.writes()[i].bytes.size(), c.writes[i].second) << "write " << i;
  }
  EXPECT_EQ(log.concatenated(), batch.all());
  EXPECT_EQ(capture->ringPosition(), c.bufferPosition);
  EXPECT_EQ(capture->bytesWritten(), 188 * static_cast<int64_t>(c.packets));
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
  make(c.ringSize);
  ScriptedFile& log = openScripted(c.failAt, c.acceptedPart);

  PacketBatch failing(0, c.packets);
  testing::internal::CaptureStderr();
  const bool written = deliver(failing);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error writing capture file");
  EXPECT_FALSE(written);
  EXPECT_EQ(capture->packetCount(), c.packets) << "the whole batch is counted";
  EXPECT_EQ(capture->bytesWritten(), c.bytesWritten);
  EXPECT_EQ(capture->fileBytesWritten(), c.bytesWritten);
  EXPECT_EQ(capture->ringPosition(), c.bufferPosition);
  std::string handedOver = log.concatenated();
  EXPECT_EQ(handedOver, failing.all().substr(0, c.bytesHandedOver))
      << "nothing after the failing write";

  // The file stays open and the next batch is written as usual.
  PacketBatch next(100, 2);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(deliver(next));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(log.concatenated(), handedOver + next.all());
  EXPECT_EQ(capture->bytesWritten(), c.bytesWritten + 376);
  EXPECT_EQ(capture->packetCount(), c.packets + 2);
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
  make();
  FILE* full = std::fopen("/dev/full", "wb");
  ASSERT_NE(full, nullptr);
  capture->adopt(full, "/dev/full");
  PacketBatch batch(0, 100);  // more than a stream buffer holds
  testing::internal::CaptureStderr();
  const bool accepted = deliver(batch);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error writing capture file");
  EXPECT_FALSE(accepted);
  EXPECT_EQ(capture->packetCount(), 100u);
  const int64_t written = capture->bytesWritten();
  EXPECT_LT(written, 100 * 188);
  EXPECT_EQ(written % 188, 0) << "only whole packets that the stream took are counted";
}

// The stream's reports: counted by kind, several at once, wrapping; never packets or bytes.
TEST_F(CaptureTest, CountsOverrunsAndBadPacketsApart) {
  make();
  capture->count(avs::StreamMessage::kOverrun, 1);
  capture->count(avs::StreamMessage::kOverrun, 2);
  capture->count(avs::StreamMessage::kBadPacket, 1);
  EXPECT_EQ(capture->overrunCount(), 3);
  EXPECT_EQ(capture->badPacketCount(), 1);
  EXPECT_EQ(capture->packetCount(), 0u);
  EXPECT_EQ(capture->bytesWritten(), 0);

  capture->count(avs::StreamMessage::kBadPacket, 0xFFFFFFFFu);  // one short of 2^32: -1
  EXPECT_EQ(capture->badPacketCount(), 0);
  capture->count(avs::StreamMessage::kOverrun, 0x80000000u);
  EXPECT_EQ(capture->overrunCount(), static_cast<int32_t>(0x80000003u));
}

}  // namespace
