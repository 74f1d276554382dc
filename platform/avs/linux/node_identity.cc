/*
 * Builds a node's identity from its configuration ROM over raw1394. readNodeIdentity takes the IDs
 * and the node type from librom1394, then walks the root directory itself, and if need be the unit
 * directory, to tell the vendor's name from the model's. Names still missing come from
 * librom1394's unlabelled leaves, and last from the GUID or the vendor ID. readGuid leaves the
 * directories alone and reads just two quadlets, with retries for a bus that is still settling.
 */
#include "platform/avs/linux/node_identity.h"

#include <arpa/inet.h>
#include <libavc1394/rom1394.h>

#include <cstdio>

namespace avs::linux_firewire {
namespace {

constexpr uint64_t kConfigRom = 0xFFFFF0000400ull;
constexpr uint32_t kKeyVendorId = 0x03, kKeyModelId = 0x17, kKeyTextLeaf = 0x81,
                   kKeyUnitDirectory = 0xD1;

// The ROM is big-endian on the bus, hence ntohl. On failure *value is left untouched, so callers
// must test the result before using it.
bool readQuadlet(raw1394handle_t h, nodeid_t node, uint64_t addr, uint32_t* value) {
  quadlet_t q = 0;
  if (raw1394_read(h, node, addr, 4, &q) != 0) return false;
  *value = ntohl(q);
  return true;
}

// A textual descriptor leaf (minimal ASCII); empty when it is not one or cannot be read.
std::string readTextLeaf(raw1394handle_t h, nodeid_t node, uint64_t addr) {
  uint32_t header, type;
  if (!readQuadlet(h, node, addr, &header) || !readQuadlet(h, node, addr + 4, &type)) return {};
  uint32_t length = header >> 16;
  // The length counts the quadlets after the header: two describe the text and the rest hold it,
  // so length 5 means three quadlets, up to 12 characters. The limit of 64 bounds the number of
  // reads.
  if (type != 0 || length < 2 || length > 64) return {};
  std::string text;
  for (uint32_t i = 2; i < length; ++i) {
    uint32_t q;
    if (!readQuadlet(h, node, addr + 4 + 4 * i, &q)) return {};
    for (int shift = 24; shift >= 0; shift -= 8) {
      char c = static_cast<char>(q >> shift & 0xff);
      // A zero byte ends this quadlet only: 0x41424300 adds "ABC", and the next quadlet is still
      // read.
      if (c == 0) break;
      text += c;
    }
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == 0)) text.pop_back();
  return text;
}

struct DirectoryNames {
  std::string vendor, model;
  uint32_t modelId = 0;
  uint64_t unitDirectory = 0;
};

// Walks one directory: a textual leaf right after the vendor ID names the vendor, one right after
// the model ID names the model (librom1394 gives the leaves without saying which is which).
DirectoryNames walkDirectory(raw1394handle_t h, nodeid_t node, uint64_t addr) {
  DirectoryNames names;
  uint32_t header;
  if (!readQuadlet(h, node, addr, &header)) return names;
  uint32_t length = std::min<uint32_t>(header >> 16, 64);
  uint32_t previousKey = 0;
  for (uint32_t i = 1; i <= length; ++i) {
    uint64_t entryAddr = addr + 4 * i;
    uint32_t entry;
    if (!readQuadlet(h, node, entryAddr, &entry)) break;
    uint32_t key = entry >> 24, value = entry & 0xffffff;
    if (key == kKeyTextLeaf) {
      // The offset counts quadlets from the entry's own address: entry 0x81000005 at
      // 0xFFFFF0000420 points to a leaf at 0xFFFFF0000434.
      std::string text = readTextLeaf(h, node, entryAddr + 4 * value);
      if (previousKey == kKeyVendorId && names.vendor.empty()) names.vendor = text;
      if (previousKey == kKeyModelId && names.model.empty()) names.model = text;
    } else if (key == kKeyModelId) {
      names.modelId = value;
    } else if (key == kKeyUnitDirectory && !names.unitDirectory) {
      names.unitDirectory = entryAddr + 4 * value;
    }
    // Set for every entry, so that a leaf counts only directly after its ID; of two leaves in a
    // row the second is ignored.
    previousKey = key;
  }
  return names;
}

}  // namespace

std::string fallbackDeviceName(uint64_t guid) {
  char text[64];
  snprintf(text, sizeof text, "FireWire device %016llx", static_cast<unsigned long long>(guid));
  return text;
}

std::string fallbackVendorName(uint32_t vendorId) {
  char text[64];
  snprintf(text, sizeof text, "FireWire vendor %06x", vendorId);
  return text;
}

std::optional<NodeIdentity> readNodeIdentity(raw1394handle_t h, int node) {
  rom1394_directory dir{};
  if (rom1394_get_directory(h, static_cast<nodeid_t>(node), &dir) < 0) return std::nullopt;
  NodeIdentity result;
  result.isAvc = rom1394_get_node_type(&dir) == ROM1394_NODE_TYPE_AVC ||
                 (dir.unit_spec_id == 0x00A02D && dir.unit_sw_version == 0x010001);
  backend::Identity& id = result.identity;
  id.guid = rom1394_get_guid(h, static_cast<nodeid_t>(node));
  id.vendorID = dir.vendor_id & 0xffffff;
  id.modelID = dir.model_id & 0xffffff;
  id.supportsFCP = result.isAvc;

  // raw1394_read wants the bus number in the upper ten bits, so node 2 becomes 0xffc2, while the
  // librom1394 calls above take the bare number.
  nodeid_t nodeId = static_cast<nodeid_t>(0xffc0 | node);
  DirectoryNames root = walkDirectory(h, nodeId, kConfigRom + 0x14);
  std::string vendor = root.vendor, model = root.model;
  if (root.unitDirectory && (model.empty() || !id.modelID)) {
    // Many units keep their model ID and name in the unit directory instead.
    DirectoryNames unit = walkDirectory(h, nodeId, root.unitDirectory);
    if (model.empty()) model = unit.model;
    if (!id.modelID) id.modelID = unit.modelId;
  }
  if (vendor.empty() && model.empty() && dir.nr_textual_leafs > 0) {
    // Leaves we could not place: the last names the model, an earlier one the vendor.
    model = dir.textual_leafs[dir.nr_textual_leafs - 1];
    if (dir.nr_textual_leafs > 1) vendor = dir.textual_leafs[0];
  }
  // Frees the leaf strings too, so it must come after they are copied into vendor and model.
  rom1394_free_directory(&dir);
  id.deviceName = model.empty() ? fallbackDeviceName(id.guid) : model;
  id.vendorName = vendor.empty() ? fallbackVendorName(id.vendorID) : vendor;
  return result;
}

}  // namespace avs::linux_firewire

namespace avs::linux_firewire {

std::optional<uint64_t> readGuid(raw1394handle_t handle, int node,
                                 std::chrono::milliseconds budget) {
  nodeid_t id = static_cast<nodeid_t>(0xffc0 | node);
  std::optional<uint32_t> high = readQuadlet(handle, id, kConfigRom + 0x0C, budget);
  if (!high) return std::nullopt;
  std::optional<uint32_t> low = readQuadlet(handle, id, kConfigRom + 0x10, budget);
  if (!low) return std::nullopt;
  // The cast comes before the shift, as shifting a 32-bit value by 32 is undefined: 0x00112233 and
  // 0x44556677 give 0x0011223344556677.
  return static_cast<uint64_t>(*high) << 32 | *low;
}

}  // namespace avs::linux_firewire
