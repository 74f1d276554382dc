/*
 * Composes a node's ROM in memory: first the root directory's entries with blank pointers, then
 * the position of each block behind it, then the headers. The order matters because a CRC must
 * cover finished data: offsets enter the root before place() writes its header, and the first
 * quadlet, whose CRC spans the rest, comes last. Blocks without a pointer are left out.
 */
#include "tests/kernel_bus/node_rom.h"

namespace kbus {
namespace {

uint16_t crc16(const uint32_t* quadlets, size_t count) {
  uint32_t crc = 0;
  for (size_t i = 0; i < count; ++i) {
    // Four bits at a time, highest first, by the polynomial x^16 + x^12 + x^5 + 1. Bits pushed
    // above the sixteenth do not affect the nibble taken, so one mask per quadlet is enough.
    for (int shift = 28; shift >= 0; shift -= 4) {
      uint32_t sum = ((crc >> 12) ^ (quadlets[i] >> shift)) & 0xf;
      crc = (crc << 4) ^ (sum << 12) ^ (sum << 5) ^ sum;
    }
    crc &= 0xffff;
  }
  return static_cast<uint16_t>(crc);
}

using Block = std::vector<uint32_t>;  // a directory's or leaf's body, without its header

Block textLeaf(const std::string& text) {
  Block leaf{0, 0};  // textual descriptor, minimal ASCII
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t q = 0;
    // The first character goes into the top byte and zeros fill the end: "ABCDE" gives 0x41424344
    // and 0x45000000.
    for (size_t j = 0; j < 4; ++j) {
      uint8_t c = i + j < text.size() ? static_cast<uint8_t>(text[i + j]) : 0;
      q |= static_cast<uint32_t>(c) << (24 - 8 * j);
    }
    leaf.push_back(q);
  }
  return leaf;
}

void place(std::vector<uint32_t>& rom, size_t at, const Block& body) {
  rom[at] = static_cast<uint32_t>(body.size()) << 16 | crc16(body.data(), body.size());
  for (size_t i = 0; i < body.size(); ++i) rom[at + 1 + i] = body[i];
}

}  // namespace

std::vector<uint32_t> buildNodeRom(const NodeRomContents& d) {
  struct Pointer {
    size_t entry;  // index in the root body
    int target;    // 0 vendor leaf, 1 model leaf, 2 unit directory
  };
  Block root;
  std::vector<Pointer> pointers;
  root.push_back(0x03u << 24 | (d.vendorId & 0xffffff));
  if (!d.vendorName.empty()) {
    // A descriptor belongs to the entry directly before it, so this must follow the vendor ID at
    // once.
    pointers.push_back({root.size(), 0});
    root.push_back(0x81u << 24);
  }
  root.push_back(0x17u << 24 | (d.modelId & 0xffffff));
  if (!d.modelName.empty()) {
    pointers.push_back({root.size(), 1});
    root.push_back(0x81u << 24);
  }
  root.push_back(0x0Cu << 24 | 0x0083C0);  // node capabilities
  if (d.avcUnit) {
    pointers.push_back({root.size(), 2});
    root.push_back(0xD1u << 24);
  }
  Block blocks[3] = {textLeaf(d.vendorName), textLeaf(d.modelName),
                     Block{0x12u << 24 | 0x00A02D, 0x13u << 24 | 0x010001}};
  const size_t rootAt = 5;
  size_t next = rootAt + 1 + root.size();
  size_t placeOf[3] = {0, 0, 0};
  for (const Pointer& p : pointers) {
    placeOf[p.target] = next;
    next += 1 + blocks[p.target].size();
  }
  for (const Pointer& p : pointers) {
    // Offsets count from the entry itself: with both names and a unit, the vendor leaf at 12 and
    // its entry at 7 give 5.
    root[p.entry] |= static_cast<uint32_t>(placeOf[p.target] - (rootAt + 1 + p.entry)) & 0xffffff;
  }
  std::vector<uint32_t> rom(next, 0);
  rom[1] = 0x31333934;  // "1394"
  rom[2] = 0xE0FF8000;  // irmc, cmc, isc; max_rec 8
  rom[3] = static_cast<uint32_t>(d.guid >> 32);
  rom[4] = static_cast<uint32_t>(d.guid);
  place(rom, rootAt, root);
  for (const Pointer& p : pointers) place(rom, placeOf[p.target], blocks[p.target]);
  uint32_t crcLength = static_cast<uint32_t>(rom.size() - 1);
  // The CRC length has eight bits, so the ROM may hold at most 256 quadlets.
  rom[0] = 4u << 24 | crcLength << 16 | crc16(rom.data() + 1, crcLength);
  return rom;
}

}  // namespace kbus
