// Configuration ROM images for the emulated nodes: a bus info block with the GUID, a root
// directory with vendor and model IDs (each optionally followed by a textual descriptor leaf),
// node capabilities and, for an AV/C unit, a unit directory (spec ID 0x00A02D, version 0x010001).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kbus {

struct NodeRomContents {
  uint64_t guid = 0;
  uint32_t vendorId = 0;
  uint32_t modelId = 0;
  std::string vendorName;  // empty: no leaf
  std::string modelName;   // empty: no leaf
  bool avcUnit = false;
};

// The ROM as quadlets in host order, from 0xFFFFF0000400 on, with correct CRCs (IEEE 1212).
std::vector<uint32_t> buildNodeRom(const NodeRomContents& contents);

}  // namespace kbus
