#include "platform/avs/virtual/ts_file.h"

#include <gtest/gtest.h>

#include <array>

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

}  // namespace
}  // namespace vbox
