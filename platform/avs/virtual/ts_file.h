// The virtual box's handling of transport-stream files: checked before it plays one, and
// scrambled as a copy-protected box would send it. Depends only on the standard library.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace vbox {

// Reads the whole file at `path` once: true when it can be read and holds whole 188-byte packets
// (at least one), each starting with the sync byte 0x47. Otherwise false, and *error (when not
// null) says why, naming the file, e.g. "source file 'x.ts' has no sync byte 0x47 at packet 1" or
// "cannot read source file 'x.ts'".
bool checkTsFile(const std::string& path, std::string* error);

// Makes one packet of a file what a box sends on a copy-protected channel, without knowing the
// file's program: every packet with a payload on a PID other than 0x0000 (the PAT) and 0x1FFF
// (null) gets transport_scrambling_control 10 and its payload (the bytes after the adaptation
// field) changed by the keystream that scramblePacket uses. The PAT, null packets and packets
// without payload stay as they were. (A file's PMT is scrambled too: its PID is not looked up.)
void scrambleTsPacket(uint8_t* packet);

// Keeps each PID's continuity counters running on across the loops of a file played again and
// again, as a box's stream runs on: once the file starts again, each PID's counters are shifted
// to follow on from the last one sent (a packet without payload repeats it), so that a receiver
// sees no continuity error at the loop. Null packets are left alone.
class ContinuityAcrossLoops {
 public:
  // Forgets every PID (a new file, or the same one as a new stream).
  void reset();
  // The file starts again from its first packet.
  void rewound();
  // Rewrites the continuity counter of one packet as sent.
  void fix(uint8_t* packet);

 private:
  static constexpr size_t kPids = 8192;
  std::array<uint8_t, kPids> shift_{};  // added to the file's counter, modulo 16
  std::array<int8_t, kPids> last_{};    // the counter sent last, or -1
  std::array<bool, kPids> rederive_{};  // the shift is found at the PID's next packet
  bool any_ = false;                    // last_ is valid only once reset() has run
};

}  // namespace vbox
