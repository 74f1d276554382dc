#include "platform/avs/linux/cip.h"

namespace avs::linux_firewire {

bool parseCip(const uint8_t* data, unsigned length, CipHeader* header) {
  if (length < 8) return false;
  uint32_t q0 = static_cast<uint32_t>(data[0]) << 24 | data[1] << 16 | data[2] << 8 | data[3];
  uint32_t q1 = static_cast<uint32_t>(data[4]) << 24 | data[5] << 16 | data[6] << 8 | data[7];
  // Quadlet 0 starts with the bits 00, quadlet 1 with 10.
  if ((q0 >> 30) != 0 || (q1 >> 30) != 2) return false;
  header->dataBlockSize = q0 >> 16 & 0xff;
  header->fractions = 1u << (q0 >> 14 & 3);
  header->sourcePacketHeader = q0 >> 10 & 1;
  header->counter = q0 & 0xff;
  header->format = q1 >> 24 & 0x3f;
  return true;
}

uint64_t CipCounter::packet(const CipHeader& header, unsigned blocks, unsigned cycle) {
  uint64_t lost = 0;
  if (started_ && header.counter != expected_) {
    unsigned missingBlocks = (header.counter - expected_) & 0xff;
    // The cycles missed since the previous packet tell how many times the counter went round.
    unsigned cycles = (cycle + 8000 - lastCycle_) % 8000;
    if (cyclesSeen_ > 0 && cycles > 1) {
      double estimate = static_cast<double>(blocksSeen_) / cyclesSeen_ * (cycles - 1);
      while (missingBlocks + 256 <= estimate + 128) missingBlocks += 256;
    }
    unsigned perPacket = header.fractions ? header.fractions : 1;
    pendingBlocks_ += missingBlocks;
    lost = pendingBlocks_ / perPacket;
    pendingBlocks_ %= perPacket;
  }
  if (started_) {
    unsigned cycles = (cycle + 8000 - lastCycle_) % 8000;
    if (cycles > 0 && cycles < 16) {  // the rate from packets close together only
      blocksSeen_ += blocks;
      cyclesSeen_ += cycles;
      if (cyclesSeen_ > 80000) {  // keep it recent: about the last ten seconds
        blocksSeen_ /= 2;
        cyclesSeen_ /= 2;
      }
    }
  }
  started_ = true;
  expected_ = (header.counter + blocks) & 0xff;
  lastCycle_ = cycle;
  return lost;
}

}  // namespace avs::linux_firewire
