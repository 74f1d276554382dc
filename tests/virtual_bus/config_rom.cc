#include "config_rom.h"

namespace vbus {

uint16_t romCrc16(const uint32_t* quadlets, size_t count) {
  uint32_t crc = 0;
  for (size_t i = 0; i < count; ++i) {
    for (int shift = 28; shift >= 0; shift -= 4) {
      uint32_t sum = ((crc >> 12) ^ (quadlets[i] >> shift)) & 0xf;
      crc = (crc << 4) ^ (sum << 12) ^ (sum << 5) ^ sum;
    }
    crc &= 0xffff;
  }
  return static_cast<uint16_t>(crc);
}

namespace {

// A directory or leaf: its body quadlets; the header (length and CRC) is added on placement.
using Block = std::vector<uint32_t>;

Block textLeaf(const std::string& text) {
  Block leaf{0, 0};  // descriptor type 0 / specifier 0; minimal ASCII, language 0
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t q = 0;
    for (size_t j = 0; j < 4; ++j) {
      uint8_t c = i + j < text.size() ? static_cast<uint8_t>(text[i + j]) : 0;
      q |= static_cast<uint32_t>(c) << (24 - 8 * j);
    }
    leaf.push_back(q);
  }
  return leaf;
}

void placeBlock(std::vector<uint32_t>& rom, size_t at, const Block& body) {
  rom[at] = static_cast<uint32_t>(body.size()) << 16 | romCrc16(body.data(), body.size());
  for (size_t i = 0; i < body.size(); ++i) rom[at + 1 + i] = body[i];
}

}  // namespace

std::vector<uint32_t> buildConfigRom(const RomDescription& d) {
  // Root entries that point elsewhere are fixed up once the targets have their places.
  struct Pointer {
    size_t entry;  // index in the root body
    int target;    // 0 vendor leaf, 1 model leaf, 2 unit directory
  };
  Block root;
  std::vector<Pointer> pointers;
  root.push_back(0x03u << 24 | (d.vendorId & 0xffffff));
  if (!d.vendorName.empty()) {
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
  Block unit{0x12u << 24 | 0x00A02D, 0x13u << 24 | 0x010001};
  Block blocks[3] = {textLeaf(d.vendorName), textLeaf(d.modelName), unit};

  const size_t busInfo = 5, rootAt = busInfo;
  size_t next = rootAt + 1 + root.size();
  size_t placeOf[3] = {0, 0, 0};
  for (const Pointer& p : pointers) {
    placeOf[p.target] = next;
    next += 1 + blocks[p.target].size();
  }
  for (const Pointer& p : pointers) {
    size_t entryAt = rootAt + 1 + p.entry;
    root[p.entry] |= static_cast<uint32_t>(placeOf[p.target] - entryAt) & 0xffffff;
  }

  std::vector<uint32_t> rom(next, 0);
  rom[1] = 0x31333934;  // "1394"
  rom[2] = 0xE0FF8000;  // irmc, cmc, isc; max_rec 8
  rom[3] = static_cast<uint32_t>(d.guid >> 32);
  rom[4] = static_cast<uint32_t>(d.guid);
  placeBlock(rom, rootAt, root);
  for (const Pointer& p : pointers) placeBlock(rom, placeOf[p.target], blocks[p.target]);
  // Bus info block: 4 quadlets of info; the CRC covers the whole ROM after the first quadlet.
  uint32_t crcLength = static_cast<uint32_t>(rom.size() - 1);
  rom[0] = 4u << 24 | crcLength << 16 | romCrc16(rom.data() + 1, crcLength);
  return rom;
}

}  // namespace vbus
