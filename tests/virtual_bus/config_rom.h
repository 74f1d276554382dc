// Configuration ROM images for the virtual bus's nodes: a bus info block with the GUID, a root
// directory with vendor and model IDs (each optionally followed by a textual descriptor leaf),
// node capabilities, and for an AV/C unit a unit directory (spec ID 0x00A02D, version 0x010001).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vbus {

struct RomDescription {
  uint64_t guid = 0;
  uint32_t vendorId = 0;
  uint32_t modelId = 0;
  std::string vendorName;  // empty: no leaf
  std::string modelName;   // empty: no leaf
  bool avcUnit = false;
};

// The ROM as quadlets in host order, starting at 0xFFFFF0000400, with correct CRCs.
std::vector<uint32_t> buildConfigRom(const RomDescription& description);

// IEEE 1212 CRC-16 over `count` quadlets.
uint16_t romCrc16(const uint32_t* quadlets, size_t count);

}  // namespace vbus
