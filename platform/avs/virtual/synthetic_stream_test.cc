/*
 * Checks the synthetic stream's generator and the capture checker that reads it back. packetAt and
 * streamOf turn packet numbers into bytes, which the first tests take apart by hand, with a CRC of
 * their own and with ffprobe. The CaptureCheck tests then give whole and deliberately damaged
 * streams to checkSyntheticCapture and compare its fault text word for word. A change to the
 * packet layout, to kTablePeriod or to the wording of a fault therefore has to be matched here.
 */
#include "platform/avs/virtual/synthetic_stream.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "tests/support/capture_check.h"
#include "tests/support/process.h"

namespace vbox {
namespace {

std::string packetAt(uint64_t index, uint32_t channel) {
  // The string must have its full size before the call, because syntheticPacket writes 188 bytes
  // straight into its storage.
  std::string packet(kPacketSize, '\0');
  syntheticPacket(index, channel, reinterpret_cast<uint8_t*>(packet.data()));
  return packet;
}

// Packet k of the result starts at byte k * kPacketSize. Later tests count on the default channel
// 5 when they compare check.channels.
std::string streamOf(uint64_t first, uint64_t count, uint32_t channel = 5) {
  std::string bytes;
  for (uint64_t i = first; i < first + count; ++i) bytes += packetAt(i, channel);
  return bytes;
}

uint16_t pidOf(const std::string& packet) {
  // The cast matters where char is signed: a low byte such as 0xFF would turn negative and
  // overwrite the high bits of the PID.
  return static_cast<uint16_t>((packet[1] & 0x1F) << 8 | static_cast<uint8_t>(packet[2]));
}

// The MPEG-2 CRC over a whole section, its CRC included, leaves zero.
uint32_t crcResidue(const uint8_t* data, size_t length) {
  // After the section's data the register holds its CRC, and the four stored bytes, most
  // significant first, cancel it to zero.
  uint32_t crc = 0xFFFFFFFF;
  for (size_t i = 0; i < length; ++i) {
    crc ^= uint32_t{data[i]} << 24;
    for (int bit = 0; bit < 8; ++bit) crc = crc & 0x80000000 ? (crc << 1) ^ 0x04C11DB7 : crc << 1;
  }
  return crc;
}

TEST(SyntheticStream, LayoutOfTablesAndData) {
  // Slots 0, 1 and 2 of the second period, so the tables are seen with counter 1 rather than the
  // template's 0.
  std::string pat = packetAt(64, 9), pmt = packetAt(65, 9), data = packetAt(66, 9);
  EXPECT_EQ(pidOf(pat), kPatPid);
  EXPECT_EQ(pidOf(pmt), kPmtPid);
  EXPECT_EQ(pidOf(data), kDataPid);
  for (const std::string* table : {&pat, &pmt}) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(table->data());
    EXPECT_EQ(bytes[1] & 0x40, 0x40);  // a section starts here
    // The length counts the bytes after itself, CRC included, so adding 3 covers the whole
    // section: 16 bytes for the PAT (3 + 13), 21 for the PMT (3 + 18).
    size_t sectionLength = (bytes[6] & 0x0F) << 8 | bytes[7];
    EXPECT_EQ(crcResidue(bytes + 5, 3 + sectionLength), 0u);
  }
  // PAT: program 1 on the PMT PID. PMT: PCR and the one stream on the data PID.
  EXPECT_EQ(static_cast<uint8_t>(pat[13]) << 8 | static_cast<uint8_t>(pat[14]), kProgramNumber);
  EXPECT_EQ((pat[15] & 0x1F) << 8 | static_cast<uint8_t>(pat[16]), kPmtPid);
  EXPECT_EQ((pmt[13] & 0x1F) << 8 | static_cast<uint8_t>(pmt[14]), kDataPid);
  EXPECT_EQ(pmt[17], 0x06);  // private data
  EXPECT_EQ((pmt[18] & 0x1F) << 8 | static_cast<uint8_t>(pmt[19]), kDataPid);
  // Data: magic, channel, number, right after an adaptation field.
  EXPECT_EQ(data.substr(12, 4), "ORVN");
  // The explicit length is needed because the literal starts with zero bytes, which would
  // otherwise end it at once. The next line's \x42 is 66, the packet's number.
  EXPECT_EQ(data.substr(16, 4), std::string("\0\0\0\x09", 4));
  EXPECT_EQ(data.substr(20, 8), std::string("\0\0\0\0\0\0\0\x42", 8));
  SyntheticPacket parsed;
  ASSERT_TRUE(parseSyntheticPacket(reinterpret_cast<const uint8_t*>(data.data()), &parsed));
  EXPECT_TRUE(parsed.isData);
  EXPECT_EQ(parsed.index, 66u);
  EXPECT_EQ(parsed.channel, 9u);
  EXPECT_EQ(parsed.pid, kDataPid);
}

TEST(SyntheticStream, ContinuityCountersRunPerPid) {
  // Each table comes once in 64 packets, so its counter wraps from 15 to 0 only after 16 periods;
  // 20 periods cover that.
  std::string bytes = streamOf(0, 64 * 20);
  // One entry for each 13-bit PID; -1 means not seen yet, so a PID's first counter is accepted
  // whatever it is.
  int last[0x2000];
  std::fill(std::begin(last), std::end(last), -1);
  for (size_t k = 0; k < bytes.size() / kPacketSize; ++k) {
    std::string packet = bytes.substr(k * kPacketSize, kPacketSize);
    int cc = packet[3] & 0x0F, pid = pidOf(packet);
    if (last[pid] >= 0) {
      ASSERT_EQ(cc, (last[pid] + 1) % 16) << "packet " << k;
    }
    last[pid] = cc;
  }
}

TEST(SyntheticStream, FfprobeReadsACaptureAsProgramOneWithItsStream) {
  if (std::system("command -v ffprobe >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ffprobe";
  testing_support::TempDir dir;
  testing_support::writeFile(dir.file("capture.ts"), streamOf(0, 5000));
  std::string command = "ffprobe -v error -show_programs -show_streams '" + dir.file("capture.ts") +
                        "' > '" + dir.file("probe.txt") + "' 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << testing_support::readFile(dir.file("probe.txt"));
  std::string probe = testing_support::readFile(dir.file("probe.txt"));
  EXPECT_NE(probe.find("program_num=1"), std::string::npos) << probe;
  EXPECT_NE(probe.find("pmt_pid=4096"), std::string::npos) << probe;
  EXPECT_NE(probe.find("id=0x100"), std::string::npos) << probe;
  // Matches both "Error" and "error"; the command sends stderr to the same file, so messages are
  // caught here too.
  EXPECT_EQ(probe.find("rror"), std::string::npos) << probe;
}

TEST(CaptureCheck, AcceptsAWholeCaptureFromAnywhereInTheStream) {
  // A PAT, a PMT, the first and last data packets of a period, the next PAT, and a PMT far into
  // the stream (1000001 % 64 = 1). Tables carry no packet number, so firstIndex cannot simply be
  // read from them.
  for (uint64_t first : {0ull, 1ull, 2ull, 63ull, 64ull, 1000001ull}) {
    CaptureCheck check = checkSyntheticCapture(streamOf(first, 300));
    EXPECT_EQ(check.fault, "") << "from " << first;
    EXPECT_EQ(check.packets, 300u);
    EXPECT_EQ(check.firstIndex, first);
    EXPECT_EQ(check.lastIndex, first + 299);
    EXPECT_EQ(check.channels, std::vector<uint32_t>{5});
  }
}

TEST(CaptureCheck, FollowsChannelChanges) {
  // The packet numbers run on across both changes, so only the channel differs. Channel 3 comes
  // back but is expected once.
  CaptureCheck check =
      checkSyntheticCapture(streamOf(0, 100, 3) + streamOf(100, 100, 8) + streamOf(200, 100, 3));
  EXPECT_EQ(check.fault, "");
  EXPECT_EQ(check.channels, (std::vector<uint32_t>{3, 8}));
}

TEST(CaptureCheck, FindsEveryKindOfFault) {
  // Starts at 0, so a packet's place in the capture equals its stream number until the damage.
  // Tables stand at 0, 1, 64, 65, 128, 129, 192 and 193.
  const std::string good = streamOf(0, 200);
  auto without = [&](size_t k) {
    return good.substr(0, k * kPacketSize) + good.substr((k + 1) * kPacketSize);
  };
  auto packet = [&](size_t k) { return good.substr(k * kPacketSize, kPacketSize); };
  auto swapped = [&](size_t a, size_t b) {
    std::string bytes = good;
    // Both packets are taken from the undamaged stream; read from bytes, the second would already
    // be overwritten.
    bytes.replace(a * kPacketSize, kPacketSize, packet(b));
    bytes.replace(b * kPacketSize, kPacketSize, packet(a));
    return bytes;
  };
  auto patched = [&](size_t offset, char value) {
    std::string bytes = good;
    bytes[offset] = value;
    return bytes;
  };
  // Packets 0 to 10, then 10 again, so the copy stands where 11 is expected.
  std::string duplicated =
      good.substr(0, 11 * kPacketSize) + packet(10) + good.substr(11 * kPacketSize);
  std::string badCc = good;
  // Packet 20 is the 19th data packet, with counter 18 % 16 = 2; this makes it 3 and keeps the
  // upper four bits.
  badCc[20 * kPacketSize + 3] = static_cast<char>((badCc[20 * kPacketSize + 3] & 0xF0) |
                                                  ((badCc[20 * kPacketSize + 3] + 1) & 0x0F));
  std::string badTableCc = good;
  // Packet 128 opens period 2, so its counter is 2 and the flipped bit makes it 3.
  badTableCc[128 * kPacketSize + 3] ^= 0x01;
  struct Case {
    std::string name, bytes, fault;
  } cases[] = {
      {"missing data packet", without(10),
       "packet 10 (stream number 10) carries number 11: 1 packets missing"},
      {"missing PAT", without(64),
       "packet 64 (stream number 64) should be the PAT: packets "
       "missing, duplicated or out of order"},
      {"missing PMT", without(129),
       "packet 129 (stream number 129) should be the PMT: packets "
       "missing, duplicated or out of order"},
      {"duplicated packet", duplicated,
       "packet 11 (stream number 11) carries number 10: duplicated or out of order"},
      {"reordered packets", swapped(30, 31),
       "packet 30 (stream number 30) carries number 31: 1 packets missing"},
      {"wrong data continuity counter", badCc,
       "packet 20 (stream number 20) has continuity counter 3, expected 2"},
      {"wrong table continuity counter", badTableCc,
       "packet 128 (stream number 128) has continuity counter 3, expected 2"},
      {"corrupted payload", patched(40 * kPacketSize + 100, 0x55),
       "packet 40 (stream number 40) is corrupted"},
      {"bad sync byte", patched(50 * kPacketSize, 0x46),
       "packet 50 (stream number 50) is not a packet of the synthetic stream"},
      {"truncated last packet", good.substr(0, good.size() - 1),
       "the capture ends with a partial packet of 187 bytes"},
      {"packet cut in the middle",
       good.substr(0, 70 * kPacketSize + 100) + good.substr(71 * kPacketSize),
       "packet 70 (stream number 70) is corrupted"},
      {"foreign first packet", std::string(kPacketSize, '\x47') + good,
       "packet 0 is not a packet of the synthetic stream"},
      {"less than a packet", good.substr(0, 100), "the capture holds no whole packet (100 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(checkSyntheticCapture(c.bytes).fault, c.fault) << c.name;
}

TEST(CaptureCheck, AnEmptyCaptureIsWholeButHoldsNothing) {
  CaptureCheck check = checkSyntheticCapture("");
  EXPECT_EQ(check.fault, "");
  EXPECT_EQ(check.packets, 0u);
}

TEST(CaptureCheck, ACaptureOfTablesOnlyIsPlacedByItsCounter) {
  // The PAT and PMT of period 2 both have counter 2, which gives 2 * 64 = 128. Counters repeat
  // every 16 periods, so 1152 would look the same; the lowest place is expected.
  CaptureCheck check = checkSyntheticCapture(streamOf(128, 2));
  EXPECT_EQ(check.fault, "");
  EXPECT_EQ(check.firstIndex, 128u);
}

}  // namespace
}  // namespace vbox
