// Who a node is, read from its configuration ROM: GUID, vendor and model IDs and names, and
// whether it is an AV/C unit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/avs/backend.h"
#include "platform/avs/linux/raw1394_handle.h"

namespace avs::linux_firewire {

struct NodeIdentity {
  backend::Identity identity;
  bool isAvc = false;
};

// Reads node number `node` (0 to 63) of the handle's port; nullopt when its ROM cannot be read.
std::optional<NodeIdentity> readNodeIdentity(raw1394handle_t handle, int node);

// The names that stand in when the ROM has none.
std::string fallbackDeviceName(uint64_t guid);
std::string fallbackVendorName(uint32_t vendorId);

}  // namespace avs::linux_firewire

namespace avs::linux_firewire {

// The GUID in node `node`'s bus info block (0xFFFFF000040C and 0x410), each read retried while
// the bus settles (for `budget`); nullopt when it stays unreadable.
std::optional<uint64_t> readGuid(raw1394handle_t handle, int node,
                                 std::chrono::milliseconds budget = kSettleTime);

}  // namespace avs::linux_firewire
