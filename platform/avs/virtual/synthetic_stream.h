// The virtual cable box's synthetic MPEG-2 transport stream. Tests check captures of it with
// tests/support/capture_check.h.
//
// Packet number i of the stream (counting from 0 since the box's stream was created) is:
//   i % kTablePeriod == 0: the PAT (PID 0, program kProgramNumber -> PMT on kPmtPid);
//   i % kTablePeriod == 1: the PMT (PID kPmtPid, one stream on kDataPid, PCR on kDataPid);
//   otherwise a data packet on kDataPid whose payload starts with the magic "ORVN", the tuned
//   channel (32-bit, big-endian) and i (64-bit, big-endian).
// Every PID has correct continuity counters. Depends only on the standard library, so test
// programs of any kind may link it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vbox {

constexpr uint16_t kPatPid = 0x0000;
constexpr uint16_t kPmtPid = 0x1000;
constexpr uint16_t kDataPid = 0x0100;
constexpr uint16_t kProgramNumber = 1;
constexpr uint64_t kTablePeriod = 64;
constexpr size_t kPacketSize = 188;

// Writes packet number `index` of the stream of `channel` into out[0..187].
void syntheticPacket(uint64_t index, uint32_t channel, uint8_t* out);

// What a box without signal (or in standby, or on a channel it is not subscribed to) sends: null
// packets (PID 0x1FFF) only. Writes the null packet that stands at `index` into out[0..187].
void nullPacket(uint64_t index, uint8_t* out);

// The isochronous `sy` of a copy-protected channel: EMI 11 (copy-never) in bits 3-2.
constexpr uint8_t kProtectedSy = 0x0C;
// Makes a packet of the synthetic stream what a box sends on a copy-protected channel: the data
// packets' payload scrambled (transport_scrambling_control 10 and the bytes after the
// adaptation field changed), the PAT and PMT left readable, as DTCP leaves the headers. Such a
// packet is no longer a synthetic packet (parseSyntheticPacket refuses it).
void scramblePacket(uint8_t* packet);

struct SyntheticPacket {
  uint16_t pid = 0;
  uint64_t index = 0;    // for data packets: the packet's number in the stream
  uint32_t channel = 0;  // for data packets: the channel tuned when it was made
  bool isData = false;
};
// Reads a packet of the synthetic stream; false when it is not one (bad sync, PID, magic).
bool parseSyntheticPacket(const uint8_t* packet, SyntheticPacket* out);

}  // namespace vbox
