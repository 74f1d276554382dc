// The capture path on its own: batches handed to CaptureFile::write on a file the test chooses,
// through a scripted file system that fills up or fails, checked byte for byte against what the
// sizes claim; and the stream's reports counted.
#include "recording/capture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <type_traits>

#include "recording/recording_test_support.h"
#include "tests/support/capture_check.h"
#include "tests/support/process.h"
#include "tests/support/virtual_clock.h"

namespace {

using recording::CaptureFile;
using recording_testing::PacketBatch;
using recording_testing::ScriptedWriter;
using testing_support::readFile;

constexpr int64_t kBufferBytes = CaptureFile::kFileBufferSize;
constexpr uint32_t kBufferPackets = CaptureFile::kBufferPackets;

// A capture file, plain or a ring, writing through a scripted file system into files of the
// test's directory; the test plays the stream and moves the clock.
class CaptureTest : public ::testing::Test {
 protected:
  void make(int64_t ringSize = -1) {
    capture = std::make_unique<CaptureFile>(ringSize, clock, writer);
  }
  // Gives the capture a fresh file of the test's directory.
  void openFile(const std::string& name = "capture.ts") {
    if (!capture) make();
    path = dir.file(name);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0);
    capture->adopt(fd, path);
  }
  std::string fileContents() const { return readFile(path); }
  // Hands over the next `count` packets of the stream; returns what write() said.
  bool deliver(uint32_t count) {
    PacketBatch batch(next, count);
    next += count;
    return capture->write(batch.span());
  }
  // Every packet ever handed over, from packet 0.
  std::string stream() const { return PacketBatch(0, static_cast<uint32_t>(next)).all(); }

  testing_support::TempDir dir;
  testing_support::VirtualClock clock;
  ScriptedWriter writer;
  std::string path;
  uint64_t next = 0;
  std::unique_ptr<CaptureFile> capture;  // declared last: closes its file before the rest goes
};

TEST_F(CaptureTest, PacketsReachThePlainFileAWholeBufferAtATimeAndTheRestAtClose) {
  static_assert(kBufferBytes == 65424, "348 whole packets");
  openFile();
  EXPECT_TRUE(deliver(5));
  EXPECT_EQ(fileContents(), "") << "five packets wait in the buffer";
  EXPECT_EQ(capture->bytesWritten(), 0) << "nothing is counted before the kernel took it";
  EXPECT_EQ(capture->packetCount(), 5u);

  EXPECT_TRUE(deliver(400));
  EXPECT_EQ(fileContents(), stream().substr(0, kBufferBytes));
  EXPECT_EQ(capture->bytesWritten(), kBufferBytes);
  EXPECT_EQ(capture->fileBytesWritten(), kBufferBytes);
  EXPECT_EQ(capture->packetCount(), 405u);
  EXPECT_EQ(writer.writes().size(), 1u) << "one write per buffer";

  capture->close();
  EXPECT_EQ(fileContents(), stream());
  EXPECT_EQ(capture->bytesWritten(), 405 * 188);
  EXPECT_EQ(capture->fileBytesWritten(), 405 * 188);
  EXPECT_EQ(capture->lostPacketCount(), 0u);
  EXPECT_EQ(capture->ringPosition(), 0) << "plain files have no ring position";
}

TEST_F(CaptureTest, EmptyBatchChangesNothing) {
  for (int64_t ringSize : {-1, 1000}) {
    make(ringSize);
    openFile();
    EXPECT_TRUE(capture->write({}));
    capture->close();
    EXPECT_EQ(fileContents(), "");
    EXPECT_EQ(capture->bytesWritten(), 0);
    EXPECT_EQ(capture->packetCount(), 0u);
    EXPECT_EQ(writer.calls(), 0);
  }
}

// 2^32 packets are too many to hand over in a test: the counters' types carry the wrap.
TEST_F(CaptureTest, PacketCountWrapsAt32BitsAndBytesDoNot) {
  static_assert(std::is_same_v<decltype(std::declval<CaptureFile>().packetCount()), uint32_t>);
  static_assert(std::is_same_v<decltype(std::declval<CaptureFile>().bytesWritten()), int64_t>);
  openFile();
  EXPECT_TRUE(deliver(2));
  capture->close();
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
  int64_t ringPosition;
  std::vector<Span> spans;
};

class RingCaptureTest : public CaptureTest, public ::testing::WithParamInterface<RingCase> {};

TEST_P(RingCaptureTest, WrapsAtTheRingSizeSplittingPackets) {
  const RingCase& c = GetParam();
  make(c.ringSize);
  openFile();
  for (uint32_t n : c.batches) ASSERT_TRUE(deliver(n));
  capture->close();
  const std::string file = fileContents();

  EXPECT_EQ(file.size(), c.fileLength);
  EXPECT_EQ(capture->bytesWritten(), c.bytesWritten);
  EXPECT_EQ(capture->fileBytesWritten(), c.bytesWritten);
  EXPECT_EQ(capture->ringPosition(), c.ringPosition);
  EXPECT_EQ(capture->packetCount(), next);

  // The n-th byte of the stream lies at offset n modulo the ring size, the newest on top.
  const std::string all = stream();
  std::string expected(std::min<size_t>(all.size(), c.ringSize), '\0');
  for (size_t n = 0; n < all.size(); ++n) expected[n % c.ringSize] = all[n];
  EXPECT_EQ(file, expected);

  PacketBatch packets(0, static_cast<uint32_t>(next));
  for (const Span& s : c.spans) {
    ASSERT_LE(s.fileOffset + s.length, file.size());
    EXPECT_EQ(file.substr(s.fileOffset, s.length),
              packets.bytes(s.packet).substr(s.packetOffset, s.length))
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
        // A ring smaller than one packet: 100 bytes, then the last 88 on top.
        RingCase{100, {1}, 100, 188, 88, {{0, 0, 100, 88}, {88, 0, 88, 12}}},
        // A ring of exactly one packet: each packet replaces the one before.
        RingCase{188, {1, 1}, 188, 376, 0, {{0, 1, 0, 188}}},
        // Rings far smaller than one buffer: a flush goes round them many times.
        RingCase{10000, {400, 5}, 10000, 405 * 188, 405 * 188 % 10000, {}},
        // A ring larger than a buffer, wrapping inside the second flush.
        RingCase{100000, {700}, 100000, 700 * 188, 700 * 188 - 100000, {{0, 531, 172, 16}}},
        // A ring that has not wrapped yet is a plain file so far.
        RingCase{1000000, {10}, 1880, 1880, 1880, {{1692, 9, 0, 188}}}));

// Rings of 4 GiB and more, on a file system that keeps nothing, so that nothing that size is
// written: the offsets must wrap at exactly the ring size.
struct LargeRingCase {
  int64_t ringSize;
  int64_t alreadyWritten;
  uint32_t packets;
  std::vector<std::pair<int64_t, size_t>> writes;  // offset, length
  int64_t ringPosition;
};

class LargeRingCaptureTest : public CaptureTest,
                             public ::testing::WithParamInterface<LargeRingCase> {};

TEST_P(LargeRingCaptureTest, WrapsAtExactlyItsSize) {
  const LargeRingCase& c = GetParam();
  ScriptedWriter nowhere(/*forward=*/false);
  CaptureFile ring(c.ringSize, clock, nowhere);
  ring.adopt(/*fd=*/1000, "nowhere", c.alreadyWritten);
  PacketBatch batch(0, c.packets);
  ASSERT_TRUE(ring.write(batch.span()));
  ring.close();

  const std::vector<ScriptedWriter::Write> writes = nowhere.writes();
  ASSERT_EQ(writes.size(), c.writes.size());
  for (size_t i = 0; i < c.writes.size(); ++i) {
    EXPECT_EQ(writes[i].offset, c.writes[i].first) << "write " << i;
    EXPECT_EQ(writes[i].size, c.writes[i].second) << "write " << i;
  }
  EXPECT_EQ(ring.ringPosition(), c.ringPosition);
  EXPECT_EQ(ring.bytesWritten(), 188 * static_cast<int64_t>(c.packets));
}

constexpr int64_t k4GiB = int64_t{1} << 32;

INSTANTIATE_TEST_SUITE_P(
    Rings, LargeRingCaptureTest,
    ::testing::Values(
        // Room left beyond 2^32: a 32-bit chunk length would see only 100 bytes.
        LargeRingCase{k4GiB + 100, 0, 1, {{0, 188}}, 188},
        // The end of a ring beyond 2^32: the split happens there, not 2^32 earlier.
        LargeRingCase{k4GiB + 100, k4GiB + 40, 2, {{k4GiB + 40, 60}, {0, 316}}, 316},
        // A ring of exactly 2^32 bytes wraps when the position reaches it.
        LargeRingCase{k4GiB, k4GiB - 188, 2, {{k4GiB - 188, 188}, {0, 188}}, 188}));

// ---- Writes that fail ----

struct FailureCase {
  const char* name;
  int64_t ringSize;
  int64_t capacity;  // the file system's size; ScriptedWriter::kUnlimited for none
  int error;         // 0, or every write fails with this after the first buffer
  const char* reason;
};

class CaptureFailureTest : public CaptureTest, public ::testing::WithParamInterface<FailureCase> {};

// The fault comes in the second buffer; the sizes must say exactly what the file holds, whole
// packets only, through the failure and after it; writing resumes at a packet boundary once the
// disk takes data again, and the packets in between are counted and said to be lost.
TEST_P(CaptureFailureTest, IsReportedOnceSurvivedAndResumedAtAPacketBoundary) {
  const FailureCase& c = GetParam();
  make(c.ringSize);
  writer.setCapacity(c.capacity);
  openFile();

  testing::internal::CaptureStderr();
  EXPECT_TRUE(deliver(kBufferPackets + 10));  // the first buffer goes in
  if (c.error != 0) writer.failWith(c.error);
  EXPECT_FALSE(deliver(kBufferPackets));  // the second one meets the fault
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Error writing capture file " + path + ": " + c.reason +
                "; packets are lost until it can be written again\n");
  EXPECT_TRUE(capture->writeFailing());

  const std::string before = fileContents();
  EXPECT_EQ(static_cast<int64_t>(before.size()), capture->fileBytesWritten());
  EXPECT_EQ(capture->bytesWritten(), capture->fileBytesWritten());
  EXPECT_EQ(before.size() % 188, 0u) << "no partial packet is left in the file";
  EXPECT_GE(static_cast<int64_t>(before.size()), kBufferBytes);
  EXPECT_EQ(before, stream().substr(0, before.size()));
  const uint64_t inFile = before.size() / 188;
  EXPECT_EQ(capture->lostPacketCount(), next - inFile);

  // Within the second after the failure nothing is tried: the batches are lost, quietly.
  const int calls = writer.calls();
  testing::internal::CaptureStderr();
  for (int i = 0; i < 9; ++i) {
    clock.set(clock.now() + std::chrono::milliseconds(100));
    EXPECT_FALSE(deliver(50));
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(writer.calls(), calls) << "no write while waiting to retry";
  EXPECT_EQ(capture->fileBytesWritten(), static_cast<int64_t>(before.size()));

  // Space comes back; the first batch a second after the failure is written at once.
  writer.setCapacity(ScriptedWriter::kUnlimited);
  writer.failWith(0);
  clock.set(clock.now() + std::chrono::milliseconds(100));
  const uint64_t resumedAt = next;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(deliver(20));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Writing capture file " + path + " again; " +
                                                        std::to_string(resumedAt - inFile) +
                                                        " packets were lost\n");
  EXPECT_FALSE(capture->writeFailing());
  EXPECT_EQ(capture->lostPacketCount(), resumedAt - inFile);

  const std::string after = fileContents();
  EXPECT_EQ(static_cast<int64_t>(after.size()), capture->fileBytesWritten());
  ASSERT_EQ(after.size(), before.size() + 20 * 188);
  EXPECT_EQ(after.substr(0, before.size()), before);
  vbox::CaptureCheck resumed = vbox::checkSyntheticCapture(after.substr(before.size()));
  EXPECT_EQ(resumed.fault, "");
  EXPECT_EQ(resumed.firstIndex, resumedAt) << "the file goes on with the packet that came next";
  EXPECT_EQ(capture->bytesWritten(), static_cast<int64_t>(after.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CaptureFailureTest,
    ::testing::Values(
        // The disk fills 50 bytes into a packet: the short write is cut back to the packet before.
        FailureCase{"PlainDiskFull", -1, kBufferBytes + 100 * 188 + 50, 0,
                    "No space left on device"},
        FailureCase{"PlainIoError", -1, ScriptedWriter::kUnlimited, EIO, "Input/output error"},
        // A ring on its first lap grows like a plain file, and is cut back like one.
        FailureCase{"RingDiskFull", 200000, kBufferBytes + 7 * 188 + 100, 0,
                    "No space left on device"},
        // The write up to the end of the ring is the short one: the flush before the wrap.
        FailureCase{"RingFullBeforeTheWrap", kBufferBytes + 8000, kBufferBytes + 3000, 0,
                    "No space left on device"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CaptureTest, FailingFileIsTriedAtMostOnceASecond) {
  writer.failWith(ENOSPC);
  openFile();
  testing::internal::CaptureStderr();
  // Five seconds of stream in batches every 40 ms, as a box delivers it.
  for (int i = 0; i < 125; ++i) {
    deliver(kBufferPackets / 3);
    clock.set(clock.now() + std::chrono::milliseconds(40));
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_GE(writer.calls(), 5);
  EXPECT_LE(writer.calls(), 6) << "one attempt a second at most";
  EXPECT_EQ(capture->bytesWritten(), 0);
  EXPECT_EQ(capture->lostPacketCount(), next);
}

// The kernel takes nothing: the sizes stay 0, one line says why, the stream goes on.
TEST_F(CaptureTest, DevFullTakesNothingAndSaysSoOnce) {
  CaptureFile full(-1, clock);
  const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  full.adopt(fd, "/dev/full");
  PacketBatch batch(0, kBufferPackets * 2);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(full.write(batch.span()));
  EXPECT_FALSE(full.write(batch.span()));
  clock.set(clock.now() + std::chrono::seconds(2));
  EXPECT_FALSE(full.write(batch.span()));
  full.close();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Error writing capture file /dev/full: No space left on device; packets are lost "
            "until it can be written again\n"
            "Closed capture file /dev/full with " +
                std::to_string(3 * 2 * kBufferPackets) + " packets lost\n");
  EXPECT_EQ(full.bytesWritten(), 0);
  EXPECT_EQ(full.fileBytesWritten(), 0);
  EXPECT_EQ(full.packetCount(), 3 * 2 * kBufferPackets);
  EXPECT_EQ(full.lostPacketCount(), 3 * 2 * kBufferPackets);
}

// ---- Changing files ----

TEST_F(CaptureTest, AdoptPutsTheBufferedPacketsIntoTheOldFileAndGoesOnInTheNew) {
  for (int64_t ringSize : {int64_t{-1}, int64_t{1000}}) {
    SCOPED_TRACE(ringSize);
    next = 0;
    make(ringSize);
    openFile("old.ts");
    const std::string oldPath = path;
    ASSERT_TRUE(deliver(7));
    openFile("new.ts");
    EXPECT_EQ(capture->fileBytesWritten(), 0) << "the new file's count starts at 0";
    EXPECT_EQ(capture->bytesWritten(), 7 * 188) << "the total goes on";
    ASSERT_TRUE(deliver(9));
    capture->close();

    const std::string all = stream();
    auto ring = [ringSize](const std::string& bytes) {
      if (ringSize <= 0) return bytes;
      std::string file(std::min<size_t>(bytes.size(), ringSize), '\0');
      for (size_t n = 0; n < bytes.size(); ++n) file[n % ringSize] = bytes[n];
      return file;
    };
    EXPECT_EQ(readFile(oldPath), ring(all.substr(0, 7 * 188)));
    EXPECT_EQ(readFile(path), ring(all.substr(7 * 188))) << "a new ring starts at offset 0";
    EXPECT_EQ(capture->fileBytesWritten(), 9 * 188);
    EXPECT_EQ(capture->bytesWritten(), 16 * 188);
  }
}

// A switch away from a full disk need not wait for the retry: the new file is written at once.
TEST_F(CaptureTest, NewFileIsWrittenAtOnceAfterAFailingOne) {
  writer.failWith(EIO);
  openFile("failing.ts");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(deliver(kBufferPackets));
  writer.failWith(0);
  openFile("good.ts");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Closed capture file " + dir.file("failing.ts") + " with 348 packets lost\n"),
            std::string::npos)
      << err;
  EXPECT_FALSE(capture->writeFailing());
  EXPECT_TRUE(deliver(kBufferPackets));
  EXPECT_EQ(capture->fileBytesWritten(), kBufferBytes);
  EXPECT_EQ(vbox::checkSyntheticCapture(fileContents()).firstIndex, kBufferPackets);
}

TEST_F(CaptureTest, KnowsItsFileByAnyOfItsNamesAndWhenItLostThemAll) {
  openFile("show.ts");
  ASSERT_EQ(::link(path.c_str(), dir.file("other name.ts").c_str()), 0);
  EXPECT_TRUE(capture->isOpenAs(path));
  EXPECT_TRUE(capture->isOpenAs(dir.path() + "/./show.ts"));
  EXPECT_TRUE(capture->isOpenAs(dir.file("other name.ts")));
  testing_support::writeFile(dir.file("else.ts"), "x");
  EXPECT_FALSE(capture->isOpenAs(dir.file("else.ts")));
  EXPECT_FALSE(capture->isOpenAs(dir.file("missing.ts")));

  EXPECT_FALSE(capture->unlinked());
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_FALSE(capture->unlinked()) << "one name is left";
  ASSERT_EQ(::unlink(dir.file("other name.ts").c_str()), 0);
  EXPECT_TRUE(capture->unlinked());
  capture->close();
  EXPECT_FALSE(capture->unlinked());
  EXPECT_FALSE(capture->isOpenAs(path));
}

}  // namespace
