#include "platform/avs/virtual/ts_file.h"

#include <gtest/gtest.h>

#include <array>
#include <utility>
#include <vector>

#include "platform/avs/virtual/synthetic_stream.h"

namespace vbox {
namespace {

// Which packets of a file a copy-protected box scrambles, and which bytes of them.
TEST(ScrambleTsPacket, OnlyPayloadsOfProgramPidsAreScrambled) {
  struct Case {
    const char* name;
    uint16_t pid;
    uint8_t adaptationControl;  // bits 5-4 of byte 3
    uint8_t adaptationLength;   // byte 4, when there is an adaptation field
    size_t payloadFrom;         // 0: the packet stays as it was
  } cases[] = {
      {"PAT", 0x0000, 0x1, 0, 0},
      {"null packet", 0x1FFF, 0x1, 0, 0},
      {"payload only", 0x0100, 0x1, 0, 4},
      {"PMT-like PID, payload only", 0x1000, 0x1, 0, 4},
      {"adaptation field and payload", 0x0101, 0x3, 7, 12},
      {"empty adaptation field and payload", 0x0101, 0x3, 0, 5},
      {"adaptation field only", 0x0101, 0x2, 183, 0},
      {"adaptation field that fills the packet", 0x0101, 0x3, 183, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<uint8_t, kPacketSize> packet;
    for (size_t i = 0; i < kPacketSize; ++i) packet[i] = static_cast<uint8_t>(i * 7);
    packet[0] = 0x47;
    packet[1] = static_cast<uint8_t>(c.pid >> 8);
    packet[2] = static_cast<uint8_t>(c.pid);
    packet[3] = static_cast<uint8_t>(c.adaptationControl << 4 | 0x09);  // CC 9
    if (c.adaptationControl & 0x2) packet[4] = c.adaptationLength;
    const auto before = packet;
    scrambleTsPacket(packet.data());
    if (c.payloadFrom == 0) {
      EXPECT_EQ(packet, before);
      continue;
    }
    EXPECT_EQ(packet[3], 0x80 | before[3]) << "scrambled with the even key, the rest kept";
    EXPECT_TRUE(std::equal(packet.begin(), packet.begin() + 3, before.begin()));
    EXPECT_TRUE(std::equal(packet.begin() + 4, packet.begin() + c.payloadFrom, before.begin() + 4))
        << "the adaptation field is kept";
    size_t changed = 0;
    for (size_t i = c.payloadFrom; i < kPacketSize; ++i) changed += packet[i] != before[i];
    EXPECT_GT(changed, (kPacketSize - c.payloadFrom) * 9 / 10);
  }
}

// A file played again and again keeps each PID's counters running on: no receiver sees a
// continuity error where the file starts again.
TEST(ContinuityAcrossLoops, EachPidFollowsOnFromTheLastCounterSentWhenTheFileStartsAgain) {
  // The file: PID 0x100 with counters 4, 5, 6, a packet of 0x100 without payload (it repeats 6),
  // PID 0x200 with counter 9 once, and a null packet.
  struct Packet {
    uint16_t pid;
    uint8_t control;  // adaptation_field_control
    uint8_t counter;
  };
  const Packet file[] = {{0x100, 1, 4}, {0x200, 1, 9}, {0x100, 1, 5},
                         {0x100, 1, 6}, {0x100, 2, 6}, {0x1FFF, 1, 3}};
  ContinuityAcrossLoops continuity;
  std::vector<std::pair<uint16_t, uint8_t>> sent;
  for (int loop = 0; loop < 3; ++loop) {
    if (loop > 0) continuity.rewound();
    for (const Packet& p : file) {
      std::array<uint8_t, kPacketSize> packet{};
      packet[0] = 0x47;
      packet[1] = static_cast<uint8_t>(p.pid >> 8);
      packet[2] = static_cast<uint8_t>(p.pid);
      packet[3] = static_cast<uint8_t>(p.control << 4 | p.counter);
      continuity.fix(packet.data());
      EXPECT_EQ(packet[3] >> 4, p.control) << "only the counter changes";
      sent.emplace_back(p.pid, packet[3] & 0x0F);
    }
  }
  const std::vector<std::pair<uint16_t, uint8_t>> expected = {
      {0x100, 4},  {0x200, 9},  {0x100, 5},
      {0x100, 6},  {0x100, 6},  {0x1FFF, 3},  // as in the file
      {0x100, 7},  {0x200, 10}, {0x100, 8},
      {0x100, 9},  {0x100, 9},  {0x1FFF, 3},  // follows on
      {0x100, 10}, {0x200, 11}, {0x100, 11},
      {0x100, 12}, {0x100, 12}, {0x1FFF, 3}};
  EXPECT_EQ(sent, expected);

  // A new stream (another channel's file) starts from the file's own counters again.
  continuity.reset();
  std::array<uint8_t, kPacketSize> packet{};
  packet[0] = 0x47;
  packet[1] = 0x01;
  packet[3] = 0x14;
  continuity.fix(packet.data());
  EXPECT_EQ(packet[3], 0x14);
}

}  // namespace
}  // namespace vbox
