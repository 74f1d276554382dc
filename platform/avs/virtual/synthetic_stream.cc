// The synthetic stream is built from three templates made once (PAT, PMT, data packet); a packet
// is a copy of its template with the counters patched in, so that making one costs a copy.
#include "platform/avs/virtual/synthetic_stream.h"

#include <array>
#include <cstring>
#include <vector>

namespace vbox {

namespace {

using Packet = std::array<uint8_t, kPacketSize>;

// The data PID's elementary stream: private data that no decoder tries to read.
constexpr uint8_t kStreamType = 0x06;
constexpr uint64_t kDataPerPeriod = kTablePeriod - 2;
constexpr size_t kPcrOffset = 6;
constexpr size_t kPayloadOffset = 12;  // after the 4-byte header and the 8-byte adaptation field
constexpr uint8_t kMagic[4] = {'O', 'R', 'V', 'N'};
constexpr uint64_t kNominalBitsPerSecond = 38800000;

uint32_t crc32(const uint8_t* data, size_t length) {
  uint32_t crc = 0xFFFFFFFF;
  for (size_t i = 0; i < length; ++i) {
    crc ^= uint32_t{data[i]} << 24;
    for (int bit = 0; bit < 8; ++bit) crc = crc & 0x80000000 ? (crc << 1) ^ 0x04C11DB7 : crc << 1;
  }
  return crc;
}

void putBigEndian(uint8_t* out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i, value >>= 8) out[i] = static_cast<uint8_t>(value);
}
uint64_t getBigEndian(const uint8_t* in, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = value << 8 | in[i];
  return value;
}

// A packet holding one PSI section (pointer field 0), stuffed with 0xFF.
Packet sectionPacket(uint16_t pid, const std::vector<uint8_t>& sectionWithoutCrc) {
  Packet packet;
  packet.fill(0xFF);
  packet[0] = 0x47;
  packet[1] = static_cast<uint8_t>(0x40 | pid >> 8);  // payload_unit_start
  packet[2] = static_cast<uint8_t>(pid);
  packet[3] = 0x10;  // payload only, CC 0
  packet[4] = 0x00;  // pointer field
  std::memcpy(&packet[5], sectionWithoutCrc.data(), sectionWithoutCrc.size());
  putBigEndian(&packet[5 + sectionWithoutCrc.size()],
               crc32(sectionWithoutCrc.data(), sectionWithoutCrc.size()), 4);
  return packet;
}

struct Templates {
  Packet pat, pmt, data;
  Templates() {
    pat = sectionPacket(
        kPatPid, {0x00, 0xB0, 13, 0x00, 0x01, 0xC1, 0x00, 0x00,
                  static_cast<uint8_t>(kProgramNumber >> 8), static_cast<uint8_t>(kProgramNumber),
                  static_cast<uint8_t>(0xE0 | kPmtPid >> 8), static_cast<uint8_t>(kPmtPid)});
    pmt = sectionPacket(
        kPmtPid, {0x02, 0xB0, 18, static_cast<uint8_t>(kProgramNumber >> 8),
                  static_cast<uint8_t>(kProgramNumber), 0xC1, 0x00, 0x00,
                  static_cast<uint8_t>(0xE0 | kDataPid >> 8), static_cast<uint8_t>(kDataPid), 0xF0,
                  0x00, kStreamType, static_cast<uint8_t>(0xE0 | kDataPid >> 8),
                  static_cast<uint8_t>(kDataPid), 0xF0, 0x00});
    for (size_t i = 0; i < kPacketSize; ++i) data[i] = static_cast<uint8_t>(i);
    data[0] = 0x47;
    data[1] = static_cast<uint8_t>(kDataPid >> 8);
    data[2] = static_cast<uint8_t>(kDataPid);
    data[3] = 0x30;  // adaptation field and payload, CC 0
    data[4] = 7;     // adaptation field length
    data[5] = 0x10;  // PCR present
    std::memcpy(&data[kPayloadOffset], kMagic, 4);
  }
};

const Templates& templates() {
  static const Templates instance;
  return instance;
}

uint8_t continuityCounter(uint64_t index) {
  uint64_t period = index / kTablePeriod, slot = index % kTablePeriod;
  uint64_t count = slot < 2 ? period : period * kDataPerPeriod + (slot - 2);
  return static_cast<uint8_t>(count & 0x0F);
}

// The PCR of a packet as if the stream ran at the nominal rate, in 27 MHz ticks.
void putPcr(uint8_t* out, uint64_t index) {
  // index * 188 * 8 bits / 38.8 Mbit/s * 27 MHz; split to stay inside 64 bits for any index.
  constexpr uint64_t numerator = kPacketSize * 8 * 27000000ull / 100,
                     denominator = kNominalBitsPerSecond / 100;
  uint64_t ticks =
      (index / denominator) * numerator + (index % denominator) * numerator / denominator;
  uint64_t base = (ticks / 300) & ((1ull << 33) - 1), extension = ticks % 300;
  out[0] = static_cast<uint8_t>(base >> 25);
  out[1] = static_cast<uint8_t>(base >> 17);
  out[2] = static_cast<uint8_t>(base >> 9);
  out[3] = static_cast<uint8_t>(base >> 1);
  out[4] = static_cast<uint8_t>((base & 1) << 7 | 0x7E | extension >> 8);
  out[5] = static_cast<uint8_t>(extension);
}

bool sameIgnoringCounter(const uint8_t* packet, const Packet& model) {
  return std::memcmp(packet, model.data(), 3) == 0 && (packet[3] & 0xF0) == (model[3] & 0xF0) &&
         std::memcmp(packet + 4, model.data() + 4, kPacketSize - 4) == 0;
}

}  // namespace

void syntheticPacket(uint64_t index, uint32_t channel, uint8_t* out) {
  const Templates& t = templates();
  uint64_t slot = index % kTablePeriod;
  const Packet& model = slot == 0 ? t.pat : slot == 1 ? t.pmt : t.data;
  std::memcpy(out, model.data(), kPacketSize);
  out[3] = static_cast<uint8_t>(model[3] | continuityCounter(index));
  if (slot < 2) return;
  putPcr(out + kPcrOffset, index);
  putBigEndian(out + kPayloadOffset + 4, channel, 4);
  putBigEndian(out + kPayloadOffset + 8, index, 8);
}

bool parseSyntheticPacket(const uint8_t* packet, SyntheticPacket* out) {
  const Templates& t = templates();
  if (packet[0] != 0x47) return false;
  SyntheticPacket parsed;
  parsed.pid = static_cast<uint16_t>((packet[1] & 0x1F) << 8 | packet[2]);
  if (parsed.pid == kPatPid || parsed.pid == kPmtPid) {
    if (!sameIgnoringCounter(packet, parsed.pid == kPatPid ? t.pat : t.pmt)) return false;
  } else if (parsed.pid == kDataPid) {
    if (std::memcmp(packet, t.data.data(), 3) != 0 || (packet[3] & 0xF0) != 0x30 ||
        packet[4] != 7 || std::memcmp(packet + kPayloadOffset, kMagic, 4) != 0)
      return false;
    parsed.isData = true;
    parsed.channel = static_cast<uint32_t>(getBigEndian(packet + kPayloadOffset + 4, 4));
    parsed.index = getBigEndian(packet + kPayloadOffset + 8, 8);
  } else {
    return false;
  }
  if (out) *out = parsed;
  return true;
}

void nullPacket(uint64_t index, uint8_t* out) {
  std::memset(out, 0xFF, kPacketSize);
  out[0] = 0x47;
  out[1] = 0x1F;
  out[2] = 0xFF;
  out[3] = static_cast<uint8_t>(0x10 | (index & 0x0F));  // payload only; null packets' CC is free
}

void scramblePacket(uint8_t* packet) {
  const uint16_t pid = static_cast<uint16_t>((packet[1] & 0x1F) << 8 | packet[2]);
  if (pid != kDataPid) return;
  packet[3] = static_cast<uint8_t>(0x80 | (packet[3] & 0x3F));  // scrambled with the even key
  // A keystream that no decoder could undo without the key; the same for every packet is
  // enough here.
  for (size_t i = kPayloadOffset; i < kPacketSize; ++i)
    packet[i] = static_cast<uint8_t>(packet[i] ^ (0x5C + 31 * i));
}

}  // namespace vbox
