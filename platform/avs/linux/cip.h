// The CIP header of IEC 61883 isochronous packets, and a counter that finds lost source packets
// from the gaps in the data block counter (DBC). The DBC counts data blocks modulo 256, which
// is only 32 MPEG-2 TS source packets: a longer loss is placed by the cycles it took, at the
// stream's measured rate.
#pragma once

#include <cstdint>

namespace avs::linux_firewire {

struct CipHeader {
  unsigned dataBlockSize = 0;  // quadlets per data block (DBS)
  unsigned fractions = 0;      // data blocks per source packet (1 << FN)
  unsigned counter = 0;        // DBC
  bool sourcePacketHeader = false;
  unsigned format = 0;  // FMT: 0x20 MPEG-2 TS
};

// Parses the first eight bytes; false when they are not a two-quadlet CIP header.
bool parseCip(const uint8_t* data, unsigned length, CipHeader* header);

class CipCounter {
 public:
  // One packet of `blocks` data blocks with header `header`, received in `cycle` (0..7999).
  // Returns the source packets lost before it (0 for the first packet after a reset()).
  uint64_t packet(const CipHeader& header, unsigned blocks, unsigned cycle);
  void reset() { started_ = false; }

 private:
  bool started_ = false;
  unsigned expected_ = 0;  // the DBC the next packet should carry
  unsigned lastCycle_ = 0;
  uint64_t blocksSeen_ = 0, cyclesSeen_ = 0;  // the rate, in blocks per cycle
  unsigned pendingBlocks_ = 0;                // lost blocks short of a whole source packet
};

}  // namespace avs::linux_firewire
